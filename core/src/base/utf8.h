#pragma once

// Bytes that should be UTF-8 text but may not be (server answers, decoded query values).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sk::utf8 {

// The length of the well-formed sequence at the front of the bytes, or 0 (overlong forms,
// surrogates and values past U+10FFFF are not well-formed).
std::size_t sequence_length(std::string_view bytes);

// The code point at the front of the bytes and its length; nothing where they are not well-formed.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view bytes);

bool valid(std::string_view bytes);

// A letter or a number of any script (the Unicode categories L and N).
bool alphanumeric(char32_t c);

// The bytes as text: each maximal ill-formed part becomes one U+FFFD, as browsers decode.
std::string lossy(std::string_view bytes);

// The first `count` characters of well-formed text.
std::string_view prefix(std::string_view text, std::size_t count);

// The longest start of the text of at most `max_bytes` bytes that splits no character.
std::string_view fit_bytes(std::string_view text, std::size_t max_bytes);

// Full Unicode lower-casing (İ becomes two characters, a word-final Σ becomes ς). Bytes that are
// not well-formed are kept as they are.
std::string to_lower(std::string_view text);

// Canonical composition (NFC) of well-formed text; bytes that are not well-formed come back as
// they are.
std::string nfc(std::string_view text);

}  // namespace sk::utf8
