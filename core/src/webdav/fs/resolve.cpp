// Resolution of a drive path: the storage folder, the walk down its tree, and the virtual search
// and versions folders inside every storage folder.

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "client/api_client.h"
#include "models/page.h"
#include "webdav/fs/sk_fs.h"

namespace sk::webdav {

namespace {

constexpr std::string_view kNoStorage = "Нет хранилища {}";

constexpr auto kSearchLife = std::chrono::seconds(5);
// Paging stops once this many results are held; the last page is kept whole.
constexpr std::size_t kSearchEnough = 2000;

Error no_storage(std::string_view name) {
  ErrorDetail detail;
  detail.code = "not_found";
  detail.message = fmt::format(kNoStorage, name);
  return Error::server(std::move(detail), 404);
}

// "{stem} ({n}){extension}", the extension starting at the last "." unless that is a leading one.
std::string numbered(std::string_view name, std::size_t n) {
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view{};
  return fmt::format("{} ({}){}", stem, n, extension);
}

// Gives the second and later results of one name "name (2)", "name (3)" … so that each can be
// told apart in a listing. A number whose name is already taken (by a result of that name or by
// an earlier renaming) is passed over: two entries of one name would hide one of them.
void make_names_distinct(std::vector<models::Node>& results) {
  std::set<std::string, std::less<>> taken;
  for (const auto& node : results) taken.insert(node.name);
  std::map<std::string, std::size_t, std::less<>> seen;
  for (auto& node : results) {
    const std::size_t count = ++seen[node.name];
    if (count == 1) continue;
    std::size_t n = count;
    std::string name = numbered(node.name, n);
    while (taken.contains(name)) name = numbered(node.name, ++n);
    taken.insert(name);
    node.name = std::move(name);
  }
}

Task<Result<Resolved>> resolve_search(std::shared_ptr<Inner> fs, const models::Storage& storage,
                                      const Segments& segs) {
  switch (segs.size()) {
    case 2:
      co_return Resolved{resolved::SearchFolder{}};
    case 3:
      co_return Resolved{resolved::SearchQuery{storage, segs[2]}};
    case 4:
      break;
    default:
      co_return unexpected(fs::not_found(segs.back()));
  }
  auto results = co_await cached_search(fs, storage, segs[2]);
  if (!results) co_return unexpected(std::move(results.error()));
  for (auto& node : *results) {
    if (fs::same_name(node.name, segs[3])) co_return Resolved{resolved::SearchHit{std::move(node)}};
  }
  co_return unexpected(fs::not_found(segs[3]));
}

Task<Result<Resolved>> resolve_versions(std::shared_ptr<Inner> fs, const models::Storage& storage,
                                        const Segments& segs) {
  if (segs.size() == 2) co_return Resolved{resolved::VersionsFolder{}};
  const std::span<const std::string> below(segs.begin() + 2, segs.end());
  auto node = co_await walk_segments(fs, storage, below);
  if (node) co_return Resolved{resolved::VersionsView{std::move(*node)}};
  if (segs.size() == 3) co_return unexpected(std::move(node.error()));

  // Whatever stopped the walk, the last segment may name a version of the file above it.
  const std::string& last = segs.back();
  auto file = co_await walk_segments(fs, storage, below.first(below.size() - 1));
  if (!file) co_return unexpected(std::move(file.error()));
  if (file->type == models::NodeKind::folder) co_return unexpected(fs::not_found(last));
  std::string id = file->id;
  auto versions = co_await fs->api->versions(std::move(id));
  if (!versions) co_return unexpected(std::move(versions.error()));
  for (auto& version : *versions) {
    if (fs::same_name(fs::version_name(version, *file), last))
      co_return Resolved{resolved::VersionEntry{std::move(*file), std::move(version)}};
  }
  co_return unexpected(fs::not_found(last));
}

}  // namespace

Task<Result<models::Node>> walk_segments(std::shared_ptr<Inner> fs, models::Storage storage,
                                         std::span<const std::string> segs) {
  auto current = co_await cached_lookup(fs, storage.root_id);
  if (!current) co_return unexpected(std::move(current.error()));
  for (const auto& seg : segs) {
    // A file holds nothing: the path names nothing, whatever the server would say to listing it.
    if (current->type != models::NodeKind::folder) co_return unexpected(fs::not_found(seg));
    auto children = co_await cached_children(fs, current->id);
    if (!children) co_return unexpected(std::move(children.error()));
    const auto it =
        std::find_if(children->begin(), children->end(),
                     [&](const models::Node& child) { return fs::same_name(child.name, seg); });
    if (it == children->end()) co_return unexpected(fs::not_found(seg));
    *current = std::move(*it);
  }
  co_return std::move(*current);
}

Task<Result<Resolved>> resolve_path(std::shared_ptr<Inner> fs, Segments segs) {
  if (segs.empty()) co_return Resolved{resolved::Top{}};
  auto storages = co_await cached_storages(fs);
  if (!storages) co_return unexpected(std::move(storages.error()));
  const auto it = std::find_if(storages->begin(), storages->end(), [&](const models::Storage& s) {
    return fs::same_name(fs::storage_title(s, *storages), segs[0]);
  });
  if (it == storages->end()) co_return unexpected(no_storage(segs[0]));
  const models::Storage storage = *it;
  if (segs.size() == 1) co_return Resolved{resolved::StorageRoot{storage}};
  // Byte for byte: the virtual folders take the place of server folders of these names.
  if (segs[1] == kSearchFolder) co_return co_await resolve_search(fs, storage, segs);
  if (segs[1] == kVersionsFolder) co_return co_await resolve_versions(fs, storage, segs);
  const std::span<const std::string> below(segs.begin() + 1, segs.end());
  auto node = co_await walk_segments(fs, storage, below);
  if (!node) co_return unexpected(std::move(node.error()));
  co_return Resolved{resolved::Item{std::move(*node)}};
}

Task<Result<std::vector<models::Node>>> cached_search(std::shared_ptr<Inner> fs,
                                                      models::Storage storage, std::string query) {
  std::string key = fmt::format("{}:{}", storage.id, query);
  {
    std::lock_guard lock(fs->searches_mu);
    const auto it = fs->searches.find(key);
    if (it != fs->searches.end() && MonoClock::now() - it->second.fetched_at < kSearchLife)
      co_return it->second.value;
  }
  std::vector<models::Node> results;
  std::optional<std::string> cursor;
  for (;;) {
    std::string q = query;
    std::optional<std::string> storage_id = storage.id;
    auto page = co_await fs->api->search(std::move(q), std::move(storage_id), std::move(cursor));
    if (!page) co_return unexpected(std::move(page.error()));
    results.insert(results.end(), std::make_move_iterator(page->items.begin()),
                   std::make_move_iterator(page->items.end()));
    if (!page->next_cursor || page->next_cursor->empty() || results.size() >= kSearchEnough) break;
    cursor = std::move(page->next_cursor);
  }
  make_names_distinct(results);
  {
    std::lock_guard lock(fs->searches_mu);
    fs->searches.insert_or_assign(std::move(key),
                                  Cached<std::vector<models::Node>>{MonoClock::now(), results});
  }
  co_return results;
}

}  // namespace sk::webdav
