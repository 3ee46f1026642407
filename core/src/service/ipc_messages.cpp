#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB

#include "service/ipc.h"

namespace sk::service::ipc {

Request Request::make(std::string cmd) {
  return Request{std::move(cmd)};
}

Request Request::param_string(std::string key, std::string value) && {
  params[key] = std::move(value);
  return std::move(*this);
}

Request Request::param_bool(std::string key, bool value) && {
  params[key] = value;
  return std::move(*this);
}

std::optional<std::string> Request::str(std::string_view key) const {
  return std::nullopt;
}

std::optional<bool> Request::boolean(std::string_view key) const {
  return std::nullopt;
}

const nlohmann::json* Request::raw(std::string_view key) const {
  return nullptr;
}

Expected<Request, json::DecodeError> Request::from_json(std::string_view line) {
  return unexpected(json::DecodeError{"не сделано", std::nullopt});
}

std::string Request::to_line() const {
  return {};
}

models::Response from_error(const Error& error) {
  return models::Response::failure(error.human());
}

}  // namespace sk::service::ipc
