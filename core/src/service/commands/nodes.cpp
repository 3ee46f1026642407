#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB

#include "service/commands.h"

#include "service/service.h"

namespace sk::service::commands {

Reply list_children(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("list_children: не сделано"));
}

Reply node_info(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("node_info: не сделано"));
}

Reply changes(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("changes: не сделано"));
}

Reply create_folder(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("create_folder: не сделано"));
}

Reply delete_node(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("delete_node: не сделано"));
}

Reply rename_node(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("rename_node: не сделано"));
}

Reply copy_node(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("copy_node: не сделано"));
}

Reply shortcut_create(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("shortcut_create: не сделано"));
}

Reply node_versions(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("node_versions: не сделано"));
}

Reply version_restore(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("version_restore: не сделано"));
}

Reply nodes_bulk(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("nodes_bulk: не сделано"));
}

Reply search(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("search: не сделано"));
}

Reply places(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("places: не сделано"));
}

Reply place_items(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("place_items: не сделано"));
}

Reply trash_list(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("trash_list: не сделано"));
}

Reply trash_restore(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("trash_restore: не сделано"));
}

Reply trash_delete(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("trash_delete: не сделано"));
}

Reply trash_empty(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("trash_empty: не сделано"));
}

Reply favorite_set(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("favorite_set: не сделано"));
}

Reply me_usage(Service& service, const ipc::Request& request) {
  co_return unexpected(Error::message("me_usage: не сделано"));
}

}  // namespace sk::service::commands
