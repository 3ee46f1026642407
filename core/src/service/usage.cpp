#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB: remove once built
#include "service/service.h"
#include "sync/types.h"

namespace sk::service {

Task<void> Service::telemetry_sync(const sync::CycleReport& report,
                                   Monotonic::time_point started) {
  co_return;
}

}  // namespace sk::service
