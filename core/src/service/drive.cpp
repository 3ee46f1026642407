#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB: remove once built
#include "service/service.h"

namespace sk::service {

Task<Result<Ok>> Service::ensure_disk() {
  co_return Ok{};
}

}  // namespace sk::service
