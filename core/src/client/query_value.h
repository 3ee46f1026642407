#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sk::client {

// An optional text as a query value: none leaves the key out.
inline std::optional<std::string_view> query_value(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace sk::client
