#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB

#include "service/service.h"

namespace sk::service {

Task<void> delayed_exit(std::shared_ptr<Service> service) {
  co_return;
}

Result<Ok> shutdown_on_sigint(std::shared_ptr<Service> service) {
  return unexpected(Error::message("не сделано"));
}

}  // namespace sk::service
