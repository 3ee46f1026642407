#pragma once

// Base64 of RFC 4648 in both alphabets. Decoding is strict: only the alphabet's characters, the
// canonical padding (or none, when asked so) and no stray bits in the last character.

#include <optional>
#include <string>
#include <string_view>

namespace sk::base64 {

enum class Alphabet {
  standard,  // A-Z a-z 0-9 + /
  url,       // A-Z a-z 0-9 - _
};

enum class Padding {
  required,  // "=" to a multiple of four characters
  none,      // no "=" at all
};

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::standard,
                   Padding padding = Padding::required);

// The bytes, or nothing when the text is not canonical Base64 of that form.
std::optional<std::string> decode(std::string_view text, Alphabet alphabet = Alphabet::standard,
                                  Padding padding = Padding::required);

}  // namespace sk::base64
