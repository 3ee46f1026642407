#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB

#include "service/ipc.h"

#include "service/service.h"

namespace sk::service {

namespace ipc {

std::filesystem::path control_socket(const std::filesystem::path& instance_root) {
  return instance_root / "control.sock";
}

Task<Result<Ok>> serve(std::shared_ptr<Service> service) {
  co_return unexpected(Error::message("не сделано"));
}

Task<void> serve_extension_channel(std::shared_ptr<Service> service) {
  co_return;
}

}  // namespace ipc

Result<Ok> Service::check_extension_request(const ipc::Request& request) const {
  return unexpected(Error::message("не сделано"));
}

}  // namespace sk::service
