/*
 * Reads command parameters out of a request's JSON and builds the small replies that commands
 * share. Lookups go through one helper that treats params that are not an object as having no
 * keys, so the readers above it only judge the value's type. They differ in strictness: some
 * return an error the command can send back, others fall back to zero, an empty list or no value.
 * Nothing here keeps state, and what is returned to callers is a copy.
 */
#include "service/commands.h"

#include <charconv>

#include <fmt/format.h>

#include "transport/white_space.h"

namespace sk::service {

namespace {

// The pointer leads into params itself, so it is good only while the request lives unchanged. A
// key given as null is found and is not the same as an absent key.
const nlohmann::json* param_of(const nlohmann::json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  const auto found = params.find(key);
  return found == params.end() ? nullptr : &*found;
}

// "+" and decimal digits only, fitting 64 bits.
std::optional<std::uint64_t> digits_u64(std::string_view text) {
  // std::from_chars does not accept a leading plus, so one is removed here: "+42" gives 42, "+" is
  // left empty and fails, and "++1" fails on the second plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks are needed: 18446744073709551616 is one past the 64-bit range and sets the error,
  // while "12a" parses as 12 and is caught only because the end stops short of the text.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<std::string> need(const ipc::Request& request, std::string_view key) {
  const auto* value = param_of(request.params, key);
  // The type test must come before get_ref, which throws on a value that is not a string.
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty())
    return unexpected(Error::message(fmt::format("нужен {}", key)));
  return value->get<std::string>();
}

// The caller supplies the error text. Unlike need, this accepts an empty string.
Result<std::string> required(const ipc::Request& request, std::string_view key,
                             std::string_view missing) {
  const auto* value = param_of(request.params, key);
  if (!value || !value->is_string()) return unexpected(Error::message(std::string(missing)));
  return value->get<std::string>();
}

// Never fails: a missing, negative, fractional or non-numeric value is 0, so a caller cannot tell
// these from a real 0. Use whole_count where that matters.
std::uint64_t param_u64(const nlohmann::json& params, std::string_view key) {
  const auto* value = param_of(params, key);
  if (!value) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    return signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
  }
  return 0;
}

std::vector<std::string> str_list(const ipc::Request& request, std::string_view key) {
  std::vector<std::string> out;
  const auto* value = param_of(request.params, key);
  if (!value || !value->is_array()) return out;
  for (const auto& element : *value)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

// Keeps 0 apart from no value: 0 gives 0, while -1, 1.5 and "3" give nothing.
std::optional<std::uint64_t> whole_count(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

nlohmann::json ok_reply() {
  return nlohmann::json{{"ok", true}};
}

Result<nlohmann::json> ok_or(const Result<Ok>& done) {
  if (!done) return unexpected(done.error());
  return ok_reply();
}

// Copies values without checking their type. A key given as null stays null in the result and an
// absent key is left out, so the server can tell "clear" from "unchanged".
nlohmann::json pick(const ipc::Request& request, std::initializer_list<std::string_view> keys) {
  auto out = nlohmann::json::object();
  for (const auto key : keys)
    if (const auto* value = param_of(request.params, key)) out[std::string(key)] = *value;
  return out;
}

// Three outcomes: no value when the id is absent, blank or of another type; JSON null when null
// was given; otherwise the id. Numeric text becomes a number, so " 42 " gives 42, while other text
// keeps its spaces as given.
std::optional<nlohmann::json> offer_id(const ipc::Request& request) {
  const auto* value = param_of(request.params, "offer_id");
  if (!value) return std::nullopt;
  if (value->is_null() || value->is_number()) return *value;
  if (!value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  const auto trimmed = transport::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  // Offers may be named by text: the server takes or refuses such an id, never the client.
  if (const auto number = digits_u64(trimmed)) return nlohmann::json(*number);
  return nlohmann::json(text);
}

}  // namespace sk::service
