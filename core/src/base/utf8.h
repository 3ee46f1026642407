#pragma once

// Bytes that should be UTF-8 text but may not be (server answers, decoded query values).

#include <cstddef>
#include <string>
#include <string_view>

namespace sk::utf8 {

// The bytes as text: each maximal ill-formed part becomes one U+FFFD, as browsers decode.
std::string lossy(std::string_view bytes);

// The first `count` characters of well-formed text.
std::string_view prefix(std::string_view text, std::size_t count);

}  // namespace sk::utf8
