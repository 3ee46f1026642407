#pragma once

// Addresses as the client reads and builds them: absolute URLs read the way browsers read what a
// user typed, path segments and query pairs encoded for the wire.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace sk::client {

struct Url {
  std::string scheme;                 // lower case
  std::string userinfo;               // as written, without "@"; usually empty
  std::string host;                   // ASCII; lower case for http and https
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // percent-encoded
  std::optional<std::string> query;   // percent-encoded, without "?"
  std::optional<std::string> fragment;

  // "scheme://host[:port]".
  std::string origin() const;
  // The whole address with a new path and no query or fragment.
  std::string with_path(std::string_view path) const;
  std::string text() const;
};

// The error is the parser's reason.
Expected<Url, std::string> parse_url(std::string_view text);
// A reference (absolute, or relative as in a Location header) read against `base`.
Expected<Url, std::string> resolve_url(std::string_view base, std::string_view reference);

// A path segment for the wire: bytes outside 0x21..0x7E and each of " # < > ? ` { } / % \ as %XX.
std::string encode_segment(std::string_view segment);

// application/x-www-form-urlencoded: letters, digits and * - . _ as they are, space as "+",
// every other byte as %XX.
std::string form_encode(std::string_view text);

// One application/x-www-form-urlencoded value decoded: "+" as space, %XX as the byte, the bytes
// read as UTF-8 with ill-formed parts replaced.
std::string form_decode_value(std::string_view value);

// The pairs of an application/x-www-form-urlencoded text, decoded, in order.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text);

struct QueryPair {
  std::string_view key;
  std::optional<std::string_view> value;  // a pair without a value is left out
};

// Appends the pairs to the URL's query (before any fragment). A URL without a query gets "?" even
// when no pair has a value.
std::string append_query(std::string url, std::span<const QueryPair> pairs);

}  // namespace sk::client
