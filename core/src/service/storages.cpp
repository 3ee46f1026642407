#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB
#include <nlohmann/json.hpp>

#include "service/service.h"

namespace sk::service {

Task<Result<nlohmann::json>> Service::add_storage(std::string server,
                                                  std::optional<std::string> tenant) {
  co_return unexpected(Error::message("not built"));
}
Task<Result<Ok>> Service::remove_storage(std::optional<std::string> key) {
  co_return unexpected(Error::message("not built"));
}
Task<Result<Ok>> Service::logout(std::optional<std::string> key) {
  co_return unexpected(Error::message("not built"));
}
Task<Result<nlohmann::json>> Service::list_remote(std::optional<std::string> key,
                                                  std::optional<std::string> folder_id) {
  co_return unexpected(Error::message("not built"));
}

}  // namespace sk::service
