// External storages: the connections the server fronts for the user, their folders, and files
// between them and the local disk. Each command takes the storage first, then its parameters in
// order, and sends nothing until they are read; a connection id is one path segment of the
// request, a path inside the connection goes as it came in the query or the body.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/utf8.h"
#include "client/api_client.h"
#include "policy/state.h"
#include "service/commands.h"
#include "service/service.h"
#include "transfer/upload.h"

namespace sk::service::commands {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kNameForbidden =
    "Политика организации запрещает загружать файлы с таким расширением";

// The organisation's gates of every way up: the read-only mode, and the forbidden names and
// extensions, for the name the file has here.
Result<Ok> upload_gates(const Service& service, std::string_view name) {
  if (!service.policy_state->upload_allowed())
    return unexpected(Error::message(std::string(policy::kReadOnlyUpload)));
  if (service.policy_state->upload_name_forbidden(name))
    return unexpected(Error::message(std::string(kNameForbidden)));
  return Ok{};
}

// The last name of a path inside a connection, in the server's own notation: what the file is
// stored under there.
std::string_view stored_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

using PathCall = Task<Result<Json>> (client::ApiClient::*)(std::string, std::string);

// A command on one path of a connection, answered with the server's answer.
Reply at_path(Service& service, const ipc::Request& request, PathCall call) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto keys = need_all(request, {"conn", "path"});
  if (!keys) co_return unexpected(std::move(keys.error()));
  auto& [conn, path] = *keys;
  auto asking = ((*(*runtime)->client).*call)(std::move(conn), std::move(path));
  co_return co_await std::move(asking);
}

}  // namespace

Reply external_list(Service& service, const ipc::Request& request) {
  return plain_get(service, request, &client::ApiClient::external_sources);
}

Reply external_items(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto conn = need(request, "conn");
  if (!conn) co_return unexpected(std::move(conn.error()));
  auto asking =
      (*runtime)->client->external_items(std::move(*conn), request.str("path").value_or(""));
  co_return co_await std::move(asking);
}

Reply external_download(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto keys = need_all(request, {"dest", "conn", "path"});
  if (!keys) co_return unexpected(std::move(keys.error()));
  auto& [dest, conn, path] = *keys;
  auto fetching =
      (*runtime)->client->external_download(std::move(conn), std::move(path), fs::path(dest));
  auto bytes = co_await std::move(fetching);
  if (!bytes) co_return unexpected(std::move(bytes.error()));
  Json answer = Json::object();
  answer["path"] = std::move(dest);
  answer["bytes"] = *bytes;
  co_return answer;
}

Reply external_upload(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto local_path = need(request, "local_path");
  if (!local_path) co_return unexpected(std::move(local_path.error()));
  const fs::path local(*local_path);
  if (auto gated = upload_gates(service, utf8::lossy(local.filename().native())); !gated)
    co_return unexpected(std::move(gated.error()));
  auto keys = need_all(request, {"conn", "path"});
  if (!keys) co_return unexpected(std::move(keys.error()));
  auto& [conn, path] = *keys;
  if (auto gated = upload_gates(service, stored_name(path)); !gated)
    co_return unexpected(std::move(gated.error()));

  // Opened once, without following a link; the request reads this descriptor and nothing else.
  std::function<Result<std::shared_ptr<const files::Fd>>()> open = [local] {
    return upload::open_regular(local);
  };
  auto opening = run_blocking(service.env.executors.blocking, std::move(open));
  auto file = co_await std::move(opening);
  if (!file) co_return unexpected(std::move(file.error()));
  auto sending =
      (*runtime)->client->external_upload(std::move(conn), std::move(path), std::move(*file));
  co_return co_await std::move(sending);
}

Reply external_mkdir(Service& service, const ipc::Request& request) {
  return at_path(service, request, &client::ApiClient::external_create_folder);
}

Reply external_rename(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto keys = need_all(request, {"conn", "from", "to"});
  if (!keys) co_return unexpected(std::move(keys.error()));
  auto& [conn, from, to] = *keys;
  auto renaming =
      (*runtime)->client->external_rename(std::move(conn), std::move(from), std::move(to));
  co_return co_await std::move(renaming);
}

Reply external_delete(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto keys = need_all(request, {"conn", "path"});
  if (!keys) co_return unexpected(std::move(keys.error()));
  auto& [conn, path] = *keys;
  const bool recursive = request.boolean("recursive").value_or(false);
  auto deleting = (*runtime)->client->external_delete(std::move(conn), std::move(path), recursive);
  co_return ok_or(co_await std::move(deleting));
}

Reply external_copy_to_drive(Service& service, const ipc::Request& request) {
  return at_path(service, request, &client::ApiClient::external_copy_to_drive);
}

}  // namespace sk::service::commands
