/*
 * Tells white space by code point and removes it from UTF-8 text, decoding one character at a time
 * so that multi-byte spaces go as a whole.
 */
#include "transport/white_space.h"

#include <optional>

#include "base/utf8.h"

namespace sk::transport {

namespace {

std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t at) {
  return utf8::decode(s.substr(at));
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto cp = decode_at(text, 0);
    if (!cp || !is_white_space(cp->first)) break;
    text.remove_prefix(cp->second);
  }
  while (!text.empty()) {
    // Steps back over continuation bytes to the last character's first byte: for U+3000, stored as
    // E3 80 80, from the final 80 to E3.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto cp = decode_at(text, start);
    if (!cp || start + cp->second != text.size() || !is_white_space(cp->first)) break;
    text.remove_suffix(cp->second);
  }
  return text;
}

std::string strip_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_at(text, i);
    // A byte that does not decode is copied alone, so the loop still moves on.
    const std::size_t length = cp ? cp->second : 1;
    if (!cp || !is_white_space(cp->first)) out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace sk::transport
