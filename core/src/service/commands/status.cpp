#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB

#include "service/commands.h"

#include "service/service.h"

namespace sk::service::commands {

Reply ping(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("ping: не сделано"));
}

Reply status(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("status: не сделано"));
}

Reply activity(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("activity: не сделано"));
}

Reply quit(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("quit: не сделано"));
}

}  // namespace sk::service::commands

namespace sk::service {

Task<nlohmann::json> Service::status() {
  co_return nlohmann::json::object();
}

Task<std::shared_ptr<StorageRuntime>> Service::drive_storage() {
  co_return nullptr;
}

}  // namespace sk::service
