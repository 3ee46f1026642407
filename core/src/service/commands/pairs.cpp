// Folder pair, drive and local-path commands: each reads its parameters and calls one service
// operation. Pair ids from a caller name files (the pair's state database), so a malformed one
// is refused before it reaches any operation.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "models/answer.h"
#include "models/node.h"
#include "service/commands.h"
#include "service/service.h"

namespace sk::service::commands {

namespace {

// Also the answer to a malformed id: the caller is told that no such pair exists, not that the
// format is wrong.
constexpr char kNoPair[] = "пары {} нет";
constexpr std::size_t kPairIdLength = 8;

// The error names the key, so a missing "local_path" gives "нужен local_path". An empty string
// passes, because required checks only the type.
Result<std::string> pair_text(const ipc::Request& request, std::string_view key) {
  return required(request, key, fmt::format("нужен {}", key));
}

// Pair ids are eight lower-case hexadecimal digits; nothing else can name a pair.
Result<std::string> checked_pair_id(Result<std::string> id) {
  // A failure to read the id goes through unchanged, so the caller sees "нужен id" and not the
  // text about a pair that does not exist.
  if (!id) return id;
  // Length and alphabet are both needed: "0a1b2c3d" passes, "0A1B2C3D" fails on the capital A, and
  // "../../ab" has eight characters but fails on the first dot, so no path separator can get into
  // a file name.
  const bool well_formed =
      id->size() == kPairIdLength && std::all_of(id->begin(), id->end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
  if (!well_formed) return unexpected(Error::message(fmt::format(kNoPair, *id)));
  return id;
}

// An empty id passes pair_text and is stopped by the length check, so it is reported as a pair
// that does not exist.
Result<std::string> pair_id(const ipc::Request& request) {
  return checked_pair_id(pair_text(request, "id"));
}

// Pausing and resuming differ only in the flag. The id is checked before the service is called, so
// a bad one changes nothing.
Reply set_paused(Service& service, const ipc::Request& request, bool paused) {
  auto id = pair_id(request);
  if (!id) co_return unexpected(std::move(id.error()));
  auto setting = service.set_pair_paused(std::move(*id), paused);
  auto set = co_await std::move(setting);
  co_return ok_or(set);
}

}  // namespace

// Stops at the first missing parameter, local_path before remote_root_id. A missing direction or
// storage_key is passed on as absent for the service to settle, while a missing remote_title
// becomes an empty string.
Reply pair_add(Service& service, const ipc::Request& request) {
  auto local_path = pair_text(request, "local_path");
  if (!local_path) co_return unexpected(std::move(local_path.error()));
  auto remote_root_id = pair_text(request, "remote_root_id");
  if (!remote_root_id) co_return unexpected(std::move(remote_root_id.error()));
  auto adding = service.pair_add(std::move(*local_path), std::move(*remote_root_id),
                                 request.str("direction"), request.str("storage_key"),
                                 request.str("remote_title").value_or(std::string()));
  co_return co_await std::move(adding);
}

Reply pair_remove(Service& service, const ipc::Request& request) {
  auto id = pair_id(request);
  if (!id) co_return unexpected(std::move(id.error()));
  auto removing = service.pair_remove(std::move(*id));
  auto removed = co_await std::move(removing);
  co_return ok_or(removed);
}

Reply pair_pause(Service& service, const ipc::Request& request) {
  auto pausing = set_paused(service, request, true);
  co_return co_await std::move(pausing);
}

Reply pair_resume(Service& service, const ipc::Request& request) {
  auto resuming = set_paused(service, request, false);
  co_return co_await std::move(resuming);
}

// Uses need where the other pair commands use pair_text: an empty id is answered with "нужен id",
// and an empty local_path is refused here, while pair_add would pass it on to the service.
Reply pair_relocate(Service& service, const ipc::Request& request) {
  auto id = checked_pair_id(need(request, "id"));
  if (!id) co_return unexpected(std::move(id.error()));
  auto local_path = need(request, "local_path");
  if (!local_path) co_return unexpected(std::move(local_path.error()));
  auto moving = service.pair_relocate(std::move(*id), std::move(*local_path));
  co_return co_await std::move(moving);
}

Reply pair_sync(Service& service, const ipc::Request& request) {
  auto id = pair_id(request);
  if (!id) co_return unexpected(std::move(id.error()));
  // Comparing the optional with true folds absent and false together, so both options are off
  // unless the request turns them on.
  auto syncing = service.pair_sync(std::move(*id), request.boolean("respect_network") == true,
                                   request.boolean("wait") == true);
  co_return co_await std::move(syncing);
}

Reply pair_ignore_set(Service& service, const ipc::Request& request) {
  auto id = pair_id(request);
  if (!id) co_return unexpected(std::move(id.error()));
  // Elements that are not strings are dropped, and a missing or non-array "patterns" reaches the
  // service as an empty list, the same as an explicit [].
  auto setting = service.pair_ignore_set(std::move(*id), str_list(request, "patterns"));
  co_return co_await std::move(setting);
}

Reply mount(Service& service, const ipc::Request&) {
  auto mounting = service.mount();
  auto mounted = co_await std::move(mounting);
  if (!mounted) co_return unexpected(std::move(mounted.error()));
  // Turning the path into JSON text can fail by itself, after the mount has already succeeded.
  // That error is plain text, so it is wrapped into the service's own error type.
  auto shown = ipc_json::path(*mounted);
  if (!shown) co_return unexpected(Error::message(std::move(shown.error())));
  co_return nlohmann::json{{"mount_point", std::move(*shown)}};
}

Reply unmount(Service& service, const ipc::Request&) {
  auto unmounting = service.unmount();
  auto unmounted = co_await std::move(unmounting);
  co_return ok_or(unmounted);
}

Reply node_by_path(Service& service, const ipc::Request& request) {
  auto path = pair_text(request, "path");
  if (!path) co_return unexpected(std::move(path.error()));
  auto finding = service.node_by_path(std::move(*path));
  auto node = co_await std::move(finding);
  // The service's error is passed on as it is; only a node that was found is converted to its JSON
  // form.
  if (!node) co_return unexpected(std::move(node.error()));
  co_return ipc_json::node(std::move(*node));
}

}  // namespace sk::service::commands
