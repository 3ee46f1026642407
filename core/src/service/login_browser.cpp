#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB
#include <nlohmann/json.hpp>

#include "service/service.h"

namespace sk::service {

std::string login_method_name(const std::optional<std::string>& provider,
                              std::string_view fallback) {
  return std::string(fallback);
}
std::optional<std::string> oauth_refusal(std::string_view url) {
  return std::nullopt;
}

Task<Result<nlohmann::json>> Service::login_browser(std::optional<std::string> key,
                                                    std::optional<std::string> provider,
                                                    std::optional<std::string> url) {
  co_return unexpected(Error::message("not built"));
}
Task<Result<nlohmann::json>> Service::login_app(std::optional<std::string> key,
                                                std::optional<std::string> url,
                                                std::optional<std::string> provider) {
  co_return unexpected(Error::message("not built"));
}
Task<Result<nlohmann::json>> Service::login_app_finish(std::string callback_url) {
  co_return unexpected(Error::message("not built"));
}

}  // namespace sk::service
