#pragma once

// The query of a link read one way for the core and the interface alike: the core signs in with
// what a pairing link names, and the interface shows it before, so both must read the same
// server out of the same text. The interface includes this header alone, without the core
// library, so it holds nothing but the standard library and base/expected.h.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace sk::client {

namespace link_query_detail {

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace link_query_detail

// One application/x-www-form-urlencoded part as bytes: "+" a space, "%XX" the byte; a "%" without
// two hexadecimal digits stays as it is.
inline std::string form_unescape(std::string_view part) {
  using link_query_detail::hex_digit;
  std::string bytes;
  bytes.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '+') {
      bytes += ' ';
    } else if (part[i] == '%' && i + 2 < part.size() && hex_digit(part[i + 1]) >= 0 &&
               hex_digit(part[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit(part[i + 1]) * 16 + hex_digit(part[i + 2]));
      i += 2;
    } else {
      bytes += part[i];
    }
  }
  return bytes;
}

// The pairs of an application/x-www-form-urlencoded text, in order, split at "&" and at the first
// "=", each side unescaped to bytes; empty items are passed over.
inline std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    pairs.emplace_back(form_unescape(item.substr(0, eq)), eq == std::string_view::npos
                                                              ? std::string()
                                                              : form_unescape(item.substr(eq + 1)));
  }
  return pairs;
}

// What a pairing link's query names.
struct PairQuery {
  std::optional<std::string> code;
  std::optional<std::string> server;
  std::optional<std::string> login;
};

// The code, server and login of the decoded pairs; each key at most once, else the error is the
// key named again.
inline Expected<PairQuery, std::string> pair_query(
    std::vector<std::pair<std::string, std::string>> pairs) {
  PairQuery out;
  for (auto& [key, value] : pairs) {
    std::optional<std::string>* slot = key == "code"     ? &out.code
                                       : key == "server" ? &out.server
                                       : key == "login"  ? &out.login
                                                         : nullptr;
    if (slot == nullptr) continue;
    if (*slot) return unexpected(std::move(key));
    *slot = std::move(value);
  }
  return out;
}

}  // namespace sk::client
