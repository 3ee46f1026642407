#pragma once

// The one place that says which platform this build is. Every platform word the core reports to
// the server (registration bodies, token requests, user agents, the diagnostics report) comes
// from here.

#include <array>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace sk::platform {

// In the order of the server's word list.
enum class Platform { macos, windows, linux, ios, android, zoreru };

// The platform of this build.
Platform current();

// The operating-system word and the machine name joined by a space ("linux x86_64").
const std::string& os_version();

// The device kind that token requests carry: "desktop", "mobile" or "zoreru".
std::string_view device_kind(Platform p);

}  // namespace sk::platform

namespace sk::json {

template <>
struct WordTraits<platform::Platform> {
  static constexpr std::array<std::string_view, 6> words{"macos", "windows", "linux",
                                                         "ios",   "android", "zoreru"};
};

}  // namespace sk::json
