#pragma once

// Request bodies are built member by member like answers, so their keys come out in ascending
// byte order; unlike answers, a member without a value is left out, never sent as null.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sk::models {

using Body = nlohmann::json;

template <class T>
void put_present(Body& body, std::string_view key, const std::optional<T>& value) {
  if (value) body[std::string(key)] = *value;
}

}  // namespace sk::models
