// What the commands on one storage share: finding the storage the request names, a command that
// is one call to its server, and one that is one call with one id.

#include <memory>
#include <string>
#include <utility>

#include "client/api_client.h"
#include "service/commands.h"
#include "service/service.h"

namespace sk::service::commands {

// Hands the key over just as the request gives it, so a request without "storage_key" is left for
// the service to resolve or refuse.
Task<Result<std::shared_ptr<StorageRuntime>>> storage_of(Service& service,
                                                         const ipc::Request& request) {
  return service.runtime(request.str("storage_key"));
}

// The local runtime is a shared pointer kept in the coroutine frame, so the storage and its client
// outlive the await of the call.
Reply plain_get(Service& service, const ipc::Request& request, JsonCall call) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto asking = ((*(*runtime)->client).*call)();
  co_return co_await std::move(asking);
}

// The request is read again after the first await, so the caller must keep it alive until the
// reply is done. The storage is found before the id is read: when both are wrong, the caller sees
// the storage error.
Reply by_id(Service& service, const ipc::Request& request, IdRead read, IdCall call) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto id = read(request);
  if (!id) co_return unexpected(std::move(id.error()));
  auto asking = ((*(*runtime)->client).*call)(std::move(*id));
  co_return co_await std::move(asking);
}

// Same order as by_id, but a successful removal carries no data, so the reply is the plain ok
// object.
Reply remove_by_id(Service& service, const ipc::Request& request, IdRead read, RemoveCall call) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto id = read(request);
  if (!id) co_return unexpected(std::move(id.error()));
  auto removing = ((*(*runtime)->client).*call)(std::move(*id));
  auto removed = co_await std::move(removing);
  if (!removed) co_return unexpected(std::move(removed.error()));
  co_return ok_reply();
}

// Refuses an empty id, unlike required_node_id, which checks only that the value is a string and
// lets "" through to the server.
Result<std::string> node_id(const ipc::Request& request) {
  return need(request, "node_id");
}

Result<std::string> required_node_id(const ipc::Request& request) {
  return required(request, "node_id", "нужен node_id");
}

}  // namespace sk::service::commands
