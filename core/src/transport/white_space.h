#pragma once

// Unicode white space in UTF-8 text, for the user's pasted addresses and certificates.

#include <string>
#include <string_view>

namespace sk::transport {

// The White_Space property of Unicode.
bool is_white_space(char32_t c);

// Without white space at both ends.
std::string_view trim_white_space(std::string_view text);
// Without any white space; the text must be valid UTF-8.
std::string strip_white_space(std::string_view text);

}  // namespace sk::transport
