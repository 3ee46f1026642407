#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB

#include "service/ipc.h"

namespace sk::service::ipc {

struct Connection::Impl {};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Task<Result<nlohmann::json>> call(Connection& connection, const Request& request) {
  co_return unexpected(Error::message("не сделано"));
}

Task<Result<Connection>> connect(std::filesystem::path socket) {
  co_return unexpected(Error::message("не сделано"));
}

Task<bool> ping(std::filesystem::path socket) {
  co_return false;
}

Error not_running(std::error_code code) {
  return Error::io(code);
}

}  // namespace sk::service::ipc
