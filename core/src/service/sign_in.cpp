#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB: remove once built
#include "service/service.h"

namespace sk::service {

Task<Result<Ok>> Service::finish_login(std::shared_ptr<StorageRuntime> runtime,
                                       std::string method) {
  co_return Ok{};
}

}  // namespace sk::service
