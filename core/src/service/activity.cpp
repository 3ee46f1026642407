#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB: remove once built
#include <nlohmann/json.hpp>

#include "service/service.h"

namespace sk::service {

Task<void> Service::record_activity(std::string_view kind, std::string text) {
  co_return;
}

Task<nlohmann::json> Service::activity(std::size_t max) {
  co_return nlohmann::json::array();
}

}  // namespace sk::service
