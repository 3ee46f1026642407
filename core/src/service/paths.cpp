// The drive's mount on request, and the server node behind a local path: in a folder pair, in the
// File Provider folder, or on the mounted drive.

#include "service/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <variant>

#include "base/utf8.h"
#include "client/api_client.h"
#include "models/storage.h"
#include "policy/state.h"
#include "sync/find.h"
#include "webdav/fs/sk_fs.h"

namespace sk::service {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kDriveForbidden =
    "Политика организации запрещает диск на этом устройстве";
constexpr std::string_view kNoDrive = "сначала добавьте хранилище и войдите";
constexpr std::string_view kMountOff = "монтирование выключено в этом процессе";
constexpr std::string_view kNotOnDisk = "{} не на диске Skerry и не в папке синхронизации";
constexpr std::string_view kNoStorages = "у учётной записи нет хранилищ";

Error not_on_disk(std::string_view path) {
  ErrorDetail detail;
  detail.code = "not_on_disk";
  detail.message = fmt::format(kNotOnDisk, path);
  return Error::server(std::move(detail), 404);
}

// The components that name something: neither the empty tail of a final "/" nor ".".
std::vector<stdfs::path> named_parts(const stdfs::path& path) {
  std::vector<stdfs::path> parts;
  for (const auto& part : path) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

using Names = std::vector<std::string>;

// For each base, the names leading from it to the path, or none when the path is not under it.
// Real-path resolution is file work: it runs on the blocking pool.
Task<std::vector<std::optional<Names>>> names_below(boost::asio::any_io_executor pool,
                                                    std::vector<stdfs::path> bases,
                                                    stdfs::path path) {
  std::function<std::vector<std::optional<Names>>()> job = [bases = std::move(bases),
                                                            path = std::move(path)] {
    std::vector<std::optional<Names>> below;
    below.reserve(bases.size());
    for (const auto& base : bases) below.push_back(rel_segments(base, path));
    return below;
  };
  auto resolving = run_blocking(std::move(pool), std::move(job));
  co_return co_await std::move(resolving);
}

// The node a place of the drive stands for; none for the top level and the virtual folders.
Task<Result<std::optional<models::Node>>> drive_node(std::shared_ptr<webdav::Inner> inner,
                                                     Names names) {
  // The drive compares composed names, as its own requests give them.
  for (auto& name : names) name = utf8::nfc(name);
  auto resolving = webdav::resolve_path(inner, std::move(names));
  auto place = co_await std::move(resolving);
  if (!place) co_return unexpected(std::move(place.error()));
  if (auto* item = std::get_if<webdav::resolved::Item>(&*place)) co_return std::move(item->node);
  if (auto* hit = std::get_if<webdav::resolved::SearchHit>(&*place)) co_return std::move(hit->node);
  if (auto* root = std::get_if<webdav::resolved::StorageRoot>(&*place)) {
    auto looking = webdav::cached_lookup(inner, root->storage.root_id);
    auto node = co_await std::move(looking);
    if (!node) co_return unexpected(std::move(node.error()));
    co_return std::move(*node);
  }
  co_return std::nullopt;
}

}  // namespace

stdfs::path resolve_real_path(const stdfs::path& path) {
  std::error_code error;
  auto real = stdfs::canonical(path, error);
  if (!error) return real;
  // "a/b/" names what "a/b" names.
  if (path.has_relative_path() && path.filename().empty())
    return resolve_real_path(path.parent_path());
  // The existing head is resolved; the missing tail stays as written.
  const auto name = path.filename();
  if (path.has_parent_path() && !name.empty() && name != "." && name != "..")
    return resolve_real_path(path.parent_path()) / name;
  return path;
}

std::optional<std::vector<std::string>> rel_segments(const stdfs::path& base,
                                                     const stdfs::path& path) {
  const auto from = named_parts(resolve_real_path(base));
  const auto to = named_parts(resolve_real_path(path));
  if (to.size() < from.size() || !std::equal(from.begin(), from.end(), to.begin()))
    return std::nullopt;
  std::vector<std::string> names;
  for (auto part = to.begin() + static_cast<std::ptrdiff_t>(from.size()); part != to.end();
       ++part) {
    // A ".." left in a missing tail could climb out of the base.
    if (*part == ".." || part->has_root_path()) return std::nullopt;
    names.push_back(utf8::lossy(part->string()));
  }
  return names;
}

Task<Result<stdfs::path>> Service::mount() {
  {
    // Asked for once, the drive is mounted at every start, even when this mount is refused.
    auto guard = co_await settings_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    settings.mount_on_start = true;
    auto saving = save_settings();
    auto saved = co_await std::move(saving);
    if (!saved) co_return unexpected(std::move(saved.error()));
  }
  if (!policy_state->mount_allowed())
    co_return unexpected(Error::message(std::string(kDriveForbidden)));
  auto ensuring = ensure_disk();
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return unexpected(std::move(ensured.error()));

  // Read before the drive is locked: the settings lock comes first in the lock order.
  Result<stdfs::path> point = stdfs::path();
  std::string label;
  {
    auto guard = co_await settings_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    point = settings.mount_point_or_default();
    label = settings.disk_label();
  }

  // Held through the mount: other drive operations wait for it.
  auto guard = co_await drive_lock.lock();
  if (!guard) co_return unexpected(detail::cancelled());
  if (!drive) co_return unexpected(Error::not_signed_in(std::string(kNoDrive)));
  if (!mount_enabled) co_return unexpected(Error::message(std::string(kMountOff)));
  if (!point) co_return unexpected(std::move(point.error()));
  auto mounting = webdav::mount::mount(drive->server.url, drive->server.user,
                                       drive->server.password, *point, label, env.mount_tools);
  auto mounted = co_await std::move(mounting);
  if (!mounted) co_return unexpected(std::move(mounted.error()));
  co_return stdfs::path(*mounted);
}

Task<Result<Ok>> Service::unmount() {
  {
    auto guard = co_await settings_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    settings.mount_on_start = false;
    auto saving = save_settings();
    auto saved = co_await std::move(saving);
    if (!saved) co_return unexpected(std::move(saved.error()));
  }
  auto unmounting = unmount_disk();
  co_return co_await std::move(unmounting);
}

Task<Result<models::Node>> Service::node_by_path(std::string path) {
  // Copies: the lookup sees the settings as they were when it began.
  std::vector<settings::PairConfig> pairs;
  std::optional<stdfs::path> provider_folder;
  std::optional<stdfs::path> configured_point;
  {
    auto guard = co_await settings_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    pairs = settings.pairs;
    provider_folder = settings.file_provider_path;
    if (auto point = settings.mount_point_or_default()) configured_point = std::move(*point);
  }
  const auto& pool = env.executors.blocking;

  // A folder pair: the first that holds the path decides, even when its storage is gone.
  std::vector<stdfs::path> pair_folders;
  for (const auto& pair : pairs) pair_folders.push_back(pair.local_path);
  auto in_pairs = names_below(pool, std::move(pair_folders), path);
  auto pair_names = co_await std::move(in_pairs);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!pair_names[i]) continue;
    auto taking = runtime(pairs[i].storage_key);
    auto taken = co_await std::move(taking);
    if (!taken) co_return unexpected(std::move(taken.error()));
    auto walking =
        sync::find_on_server((*taken)->client, pairs[i].remote_root_id, std::move(*pair_names[i]));
    co_return co_await std::move(walking);
  }

  // The File Provider folder shows the account's own storage, else its first.
  if (provider_folder) {
    auto in_provider = names_below(pool, {*provider_folder}, path);
    auto provider_names = co_await std::move(in_provider);
    if (provider_names.front()) {
      auto taking = runtime(std::nullopt);
      auto taken = co_await std::move(taking);
      if (!taken) co_return unexpected(std::move(taken.error()));
      auto listing = (*taken)->client->storages();
      auto storages = co_await std::move(listing);
      if (!storages) co_return unexpected(std::move(storages.error()));
      if (storages->empty()) co_return unexpected(Error::message(std::string(kNoStorages)));
      auto chosen = std::find_if(storages->begin(), storages->end(), [](const auto& storage) {
        return storage.kind == models::StorageKind::personal;
      });
      if (chosen == storages->end()) chosen = storages->begin();
      auto walking = sync::find_on_server((*taken)->client, chosen->root_id,
                                          std::move(*provider_names.front()));
      co_return co_await std::move(walking);
    }
  }

  // The drive: where its address is mounted now, then where the settings would mount it.
  std::shared_ptr<webdav::SkFs> adapter;
  {
    auto guard = co_await drive_fs_lock.lock();
    if (!guard) co_return unexpected(detail::cancelled());
    adapter = drive_fs;
  }
  if (!adapter) co_return unexpected(not_on_disk(path));
  std::optional<std::string> url;
  {
    auto guard = co_await drive_lock.lock();
    if (!guard) co_return unexpected(detail::cancelled());
    if (drive) url = drive->server.url;
  }
  std::vector<stdfs::path> candidates;
  if (url) {
    std::function<std::optional<std::string>()> lookup = [url = *url, tools = env.mount_tools] {
      return webdav::mount_point(url, tools);
    };
    auto looking = run_blocking(pool, std::move(lookup));
    const auto mounted = co_await std::move(looking);
    if (mounted) candidates.emplace_back(*mounted);
  }
  if (configured_point) candidates.push_back(*configured_point);
  auto on_drive = names_below(pool, candidates, path);
  auto drive_names = co_await std::move(on_drive);
  for (auto& names : drive_names) {
    if (!names) continue;
    auto resolving = drive_node(adapter->inner(), std::move(*names));
    auto node = co_await std::move(resolving);
    if (!node) co_return unexpected(std::move(node.error()));
    if (*node) co_return std::move(**node);
  }
  co_return unexpected(not_on_disk(path));
}

}  // namespace sk::service
