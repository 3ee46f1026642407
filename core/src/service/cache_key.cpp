#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB: remove once built
#include "service/service.h"

namespace sk::service {

Task<void> Service::bind_cache_key(std::shared_ptr<StorageRuntime> runtime) {
  co_return;
}

}  // namespace sk::service
