#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB: remove once built
#include "service/service.h"

namespace sk::service {

Task<void> Service::poll_changes(std::shared_ptr<StorageRuntime> runtime) {
  co_return;
}

Task<void> Service::wake_storage_pairs(std::string key) {
  co_return;
}

Task<void> Service::invalidate_drive() {
  co_return;
}

}  // namespace sk::service
