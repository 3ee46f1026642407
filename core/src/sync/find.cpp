/*
 * Resolves a path one name at a time, with one request for the root node and one listing for each
 * name, where every match becomes the node listed next and the first error or unmatched name ends
 * the walk.
 */
#include "sync/find.h"

#include <algorithm>

#include <fmt/format.h>

#include "client/api_client.h"
#include "webdav/fs/sk_fs.h"

namespace sk::sync {

namespace {

// Built as a server error with status 404, so callers can handle a missing name just as they
// handle a 404 from the server.
Error not_on_server(std::string_view name) {
  ErrorDetail detail;
  detail.code = "not_on_server";
  detail.message = fmt::format("«{}» нет на сервере: файл ещё не загружен или переименован", name);
  return Error::server(std::move(detail), 404);
}

}  // namespace

Task<Result<models::Node>> find_on_server(std::shared_ptr<client::ApiClient> api,
                                          std::string root_id, std::vector<std::string> names) {
  auto fetching = api->node(std::move(root_id));
  auto current = co_await std::move(fetching);
  if (!current) co_return unexpected(std::move(current.error()));
  for (const auto& name : names) {
    // Listed whatever its kind: below a file the server's own answer decides.
    auto listing = api->children(current->id);
    auto children = co_await std::move(listing);
    if (!children) co_return unexpected(std::move(children.error()));
    const auto found = std::find_if(
        children->begin(), children->end(),
        [&](const models::Node& child) { return webdav::fs::same_name(child.name, name); });
    if (found == children->end()) co_return unexpected(not_on_server(name));
    *current = std::move(*found);
  }
  // After the last name this is the final match.
  co_return std::move(*current);
}

}  // namespace sk::sync
