#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB
#include <nlohmann/json.hpp>

#include "service/service.h"

namespace sk::service {

namespace {
Error stub() {
  return Error::message("not built");
}
}  // namespace

Task<Result<nlohmann::json>> Service::login_reply(std::shared_ptr<StorageRuntime> runtime,
                                                  models::LoginOutcome outcome,
                                                  std::string method) {
  co_return unexpected(stub());
}
Task<nlohmann::json> Service::login_status() {
  co_return nlohmann::json::object();
}
Task<Result<nlohmann::json>> Service::login_methods(std::optional<std::string> key) {
  co_return unexpected(stub());
}
Task<Result<nlohmann::json>> Service::login_password(std::string login, std::string password,
                                                     std::optional<std::string> key,
                                                     std::optional<std::string> tenant) {
  co_return unexpected(stub());
}
Task<Result<nlohmann::json>> Service::login_mfa(std::string challenge, std::string code,
                                                std::optional<std::string> key) {
  co_return unexpected(stub());
}
Task<Result<nlohmann::json>> Service::login_pair(std::string text, std::optional<std::string> key) {
  co_return unexpected(stub());
}

}  // namespace sk::service
