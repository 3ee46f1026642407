#pragma once

// Names of conflict copies: the local edit of a file that changed on both sides is kept beside the
// server's version under "{stem}.conflict-{device}-{time}{extension}".

#include <string>
#include <string_view>

#include "base/time.h"

namespace sk::sync {

// The device name as it appears in a copy's name: every character that is not a Unicode letter or
// digit becomes "-", then "-" is stripped at both ends and the rest cut to 32 characters.
std::string device_label(std::string_view device_name);

// The copy's file name for `name` found in conflict at `at` (UTC, to the second). A dot that
// starts the name does not start an extension. A `counter` of 2 or more is added as "-{counter}"
// before the extension, for when the plain name is already taken. A name that would pass the
// file systems' 255 bytes loses the end of its stem (whole characters) until it fits.
std::string conflict_name(std::string_view name, std::string_view device_name, Timestamp at,
                          unsigned counter = 1);

}  // namespace sk::sync
