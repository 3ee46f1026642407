#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB: remove once built
#include "service/service.h"

namespace sk::service {

Task<Result<Ok>> Service::start_pair(settings::PairConfig pair) {
  co_return unexpected(Error::message("not built yet"));
}

Task<bool> Service::pair_paused(std::string id) {
  co_return false;
}

bool Service::wifi_gate_closed() const {
  return sync_wifi_only.load(std::memory_order_relaxed) &&
         network_metered.load(std::memory_order_relaxed);
}

}  // namespace sk::service
