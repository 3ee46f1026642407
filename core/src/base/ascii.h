#pragma once

// Comparisons that fold only the ASCII capitals, whatever the locale.

#include <algorithm>
#include <string_view>

namespace sk::ascii {

constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Same length and equal byte by byte once A-Z are taken as a-z.
constexpr bool eq_ignore_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace sk::ascii
