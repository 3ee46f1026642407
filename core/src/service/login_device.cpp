#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB
#include <nlohmann/json.hpp>

#include "service/service.h"

namespace sk::service {

Task<Result<nlohmann::json>> Service::login_device(std::optional<std::string> key) {
  co_return unexpected(Error::message("not built"));
}

}  // namespace sk::service
