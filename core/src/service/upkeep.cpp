#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB: remove once built
#include "service/service.h"

namespace sk::service {

Task<void> Service::storage_upkeep(std::shared_ptr<StorageRuntime> runtime) {
  co_return;
}

Task<Result<Ok>> Service::refresh_policy(std::shared_ptr<StorageRuntime> runtime) {
  co_return Ok{};
}

}  // namespace sk::service
