// What the commands on one storage share: finding the storage the request names, and a command
// that is one call to its server.

#include <memory>
#include <utility>

#include "client/api_client.h"
#include "service/commands.h"
#include "service/service.h"

namespace sk::service::commands {

Task<Result<std::shared_ptr<StorageRuntime>>> storage_of(Service& service,
                                                         const ipc::Request& request) {
  auto finding = service.runtime(request.str("storage_key"));
  co_return co_await std::move(finding);
}

Reply plain_get(Service& service, const ipc::Request& request, JsonCall call) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto asking = ((*(*runtime)->client).*call)();
  co_return co_await std::move(asking);
}

}  // namespace sk::service::commands
