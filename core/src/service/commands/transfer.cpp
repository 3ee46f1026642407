#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB

#include "service/commands.h"

#include "service/service.h"

namespace sk::service::commands {

Reply download_file(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("download_file: не сделано"));
}

Reply upload_file(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("upload_file: не сделано"));
}

Reply recent_add(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("recent_add: не сделано"));
}

Reply recent_forget(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("recent_forget: не сделано"));
}

Reply offline_favorites_list(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("offline_favorites_list: не сделано"));
}

Reply offline_favorites_sync(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("offline_favorites_sync: не сделано"));
}

}  // namespace sk::service::commands
