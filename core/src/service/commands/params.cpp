#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB

#include "service/commands.h"

namespace sk::service {

Result<std::string> need(const ipc::Request& request, std::string_view key) {
  return unexpected(Error::message("не сделано"));
}

Result<std::string> required(const ipc::Request& request, std::string_view key,
                             std::string_view missing) {
  return unexpected(Error::message("не сделано"));
}

std::uint64_t param_u64(const nlohmann::json& params, std::string_view key) {
  return 0;
}

std::vector<std::string> str_list(const ipc::Request& request, std::string_view key) {
  return {};
}

nlohmann::json pick(const ipc::Request& request, std::initializer_list<std::string_view> keys) {
  return nlohmann::json::object();
}

std::optional<nlohmann::json> offer_id(const ipc::Request& request) {
  return std::nullopt;
}

}  // namespace sk::service
