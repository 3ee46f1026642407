#pragma once

// Unicode white space in UTF-8 text, for the user's pasted addresses and certificates.

#include <string>
#include <string_view>

namespace sk::transport {

// Without white space at both ends.
std::string_view trim_white_space(std::string_view text);
// Without any white space; the text must be valid UTF-8.
std::string strip_white_space(std::string_view text);

}  // namespace sk::transport
