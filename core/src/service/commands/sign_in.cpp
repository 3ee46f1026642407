#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB

#include "service/commands.h"

#include "service/service.h"

namespace sk::service::commands {

Reply add_storage(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("add_storage: не сделано"));
}

Reply remove_storage(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("remove_storage: не сделано"));
}

Reply login_password(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("login_password: не сделано"));
}

Reply login_mfa(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("login_mfa: не сделано"));
}

Reply login_pair(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("login_pair: не сделано"));
}

Reply login_device(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("login_device: не сделано"));
}

Reply login_browser(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("login_browser: не сделано"));
}

Reply login_app(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("login_app: не сделано"));
}

Reply login_app_finish(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("login_app_finish: не сделано"));
}

Reply login_status(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("login_status: не сделано"));
}

Reply login_methods(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("login_methods: не сделано"));
}

Reply logout(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("logout: не сделано"));
}

Reply list_remote(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("list_remote: не сделано"));
}

Reply login_requests(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("login_requests: не сделано"));
}

Reply login_request_decide(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("login_request_decide: не сделано"));
}

}  // namespace sk::service::commands
