#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB

#include "service/commands.h"

#include "service/service.h"

namespace sk::service::commands {

Reply pair_add(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("pair_add: не сделано"));
}

Reply pair_remove(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("pair_remove: не сделано"));
}

Reply pair_pause(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("pair_pause: не сделано"));
}

Reply pair_resume(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("pair_resume: не сделано"));
}

Reply pair_relocate(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("pair_relocate: не сделано"));
}

Reply pair_sync(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("pair_sync: не сделано"));
}

Reply pair_ignore_set(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("pair_ignore_set: не сделано"));
}

Reply mount(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("mount: не сделано"));
}

Reply unmount(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("unmount: не сделано"));
}

Reply node_by_path(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("node_by_path: не сделано"));
}

}  // namespace sk::service::commands
