// The content-moving actions of a cycle: downloads, uploads and conflicts, with the copies that
// keep a local edit beside the server's version.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include <boost/asio/steady_timer.hpp>

#include "base/ascii.h"
#include "base/file_stream.h"
#include "base/files.h"
#include "base/log.h"
#include "client/api_client.h"
#include "instance/instance.h"
#include "policy/state.h"
#include "sync/conflict_name.h"
#include "sync/detail/cycle.h"
#include "transfer/download.h"
#include "transfer/upload.h"

namespace sk::sync::detail {

namespace {

constexpr char kChangedDuringUpload[] =
    "{}: файл изменился во время загрузки, повтор в следующем цикле";
constexpr char kNoRoom[] = "{}: на диске не хватает места: файлу нужно {} байт, свободно {}";
constexpr char kBothEdited[] = "{}: правка с обеих сторон, локальная сохранена как {}";
constexpr char kServerFileAside[] =
    "{}: здесь папка, на сервере файл; файл сервера переименован в {}";
// Downloaded files whose rows may wait for one commit, and for how long at most.
constexpr std::size_t kRowBatch = 256;
constexpr std::chrono::seconds kRowBatchAge{2};
// Copies of one file within one second beyond this many are refused rather than searched on.
constexpr unsigned kMaxConflictCounter = 10000;

// Writes the rows that wait once they reach their age, on the pool, while a transfer runs. It
// stands down when the transfer ends; a firing that comes later finds it so and touches nothing.
struct RowTimer {
  explicit RowTimer(const boost::asio::any_io_executor& pool) : timer(pool) {}
  boost::asio::steady_timer timer;
  std::mutex mu;
  bool done = false;            // under mu
  std::optional<Error> failed;  // under mu
};

std::optional<std::string> etag_of(const RemoteNode& node) {
  if (node.etag.empty()) return std::nullopt;
  return node.etag;
}

}  // namespace

Task<Result<bool>> same_content(const RemoteNode& node, std::uint64_t local_size,
                                std::function<Task<Result<std::string>>()> local_sha256) {
  if (!node.sha256) co_return false;
  if (node.size && *node.size != local_size) co_return false;
  auto hashing = local_sha256();
  auto hashed = co_await std::move(hashing);
  if (!hashed) co_return unexpected(std::move(hashed.error()));
  co_return ascii::eq_ignore_case(*hashed, *node.sha256);
}

Result<Ok> Cycle::write_pending() {
  const std::vector<SyncEntry> rows = std::exchange(pending_rows, {});
  // The folders' entries of the placed files reach stable storage before the rows that vouch for
  // them, each folder once.
  std::set<std::string_view> folders;
  for (const SyncEntry& row : rows) folders.insert(parent_of(row.rel_path));
  for (const std::string_view folder : folders) {
    auto opened = open_below(root, folder, false);
    if (!opened) return unexpected(std::move(opened.error()));
    if (auto synced = files::sync_folder(opened->get()); !synced) return synced;
  }
  return s.db->upsert_all(rows);
}

Result<std::optional<Cycle::Looked>> Cycle::look(const std::string& rel) {
  if (!file_mode) file_mode = download::finished_mode();
  if (auto checked = instance::check_relative_path(rel); !checked)
    return unexpected(std::move(checked.error()));
  // The file's folder by the held one, made where missing; from here on the download goes by that
  // descriptor, whatever the pair's path leads to meanwhile.
  if (auto held = check_held(); !held) return unexpected(std::move(held.error()));
  auto opened = open_below(root, parent_of(rel), true);
  if (!opened) return unexpected(std::move(opened.error()));
  auto folder = std::make_shared<const files::Fd>(std::move(*opened));
  const std::string name(name_of(rel));
  auto there = read_meta_at(folder->get(), name, rel);
  if (!there) return unexpected(std::move(there.error()));
  std::optional<download::FileSeen> seen_file;
  if (const auto& meta = *there) {
    // None: the local file changed since the scan and stays for the next cycle to compare.
    const auto scanned = local.find(rel);
    if (scanned == local.end() || scanned->second.is_dir || !meta->is_file ||
        meta->size != scanned->second.size || meta->mtime_ns != scanned->second.mtime_ns)
      return std::optional<Looked>();
    seen_file = download::FileSeen{meta->dev, meta->ino, meta->size, meta->mtime_ns};
  }
  auto first = download::first_look_in(folder, s.cfg.local_path / rel);
  if (!first) return unexpected(std::move(first.error()));
  Looked looked{std::move(*first), seen_file, std::nullopt};
  if (const auto it = snapshot.find(rel); it != snapshot.end() && it->second.size) {
    const std::uint64_t needed = *it->second.size - std::min(*it->second.size, looked.first.kept());
    struct statvfs disk {};
    if (::fstatvfs(folder->get(), &disk) == 0) {
      const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
      if (free < needed) looked.no_room.emplace(needed, free);
    }
  }
  return std::optional(std::move(looked));
}

Task<Result<Ok>> Cycle::pull_file(const std::string& rel) {
  const std::optional<std::string> next = std::exchange(next_download, std::nullopt);
  const auto it = snapshot.find(rel);
  if (it == snapshot.end()) co_return unexpected(Error::message(kNotInSnapshot));
  const RemoteNode node = it->second;
  // The first look at the target, taken already when the download before this one placed its
  // file; otherwise a trip of its own.
  std::optional<Result<std::optional<Looked>>> looked;
  if (ahead && ahead->first == rel) looked.emplace(std::move(ahead->second));
  ahead.reset();
  if (!looked) {
    auto looking = blocking([&] { return look(rel); });
    looked.emplace(co_await std::move(looking));
  }
  if (!*looked) co_return unexpected(std::move(looked->error()));
  if (!**looked) co_return Ok{};
  // A file the disk has no room for is not asked for: its part would hold what room there is. It
  // is skipped, and the rest of the pair goes on: uploads need no room here.
  if (const auto& room = (**looked)->no_room) {
    report.skipped.push_back(fmt::format(kNoRoom, rel, room->first, room->second));
    co_return Ok{};
  }
  download::Placing placing;
  placing.mode = file_mode;
  placing.sync_folder = false;  // synced with the rows that record its files
  placing.known_sha256 = node.sha256;
  // Whatever was saved at the path while the body arrived stays; the next cycle sees both edits.
  placing.only_over.emplace((**looked)->seen);
  placing.placed = [&](int fd) -> Result<Ok> {
    if (node.modified_at) {
      struct timespec times[2] = {};
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = static_cast<time_t>(node.modified_at->seconds);
      times[1].tv_nsec = static_cast<long>(node.modified_at->nanos);
      // The server's time is a courtesy; the row records whatever time the file has.
      (void)::futimens(fd, times);
    }
    auto meta = read_meta(fd);
    if (!meta) return unexpected(std::move(meta.error()));
    {
      std::lock_guard lock(pending_mu);
      if (pending_rows.empty()) pending_since = std::chrono::steady_clock::now();
      pending_rows.push_back(entry_for(rel, node, *meta));
      if (!next || pending_rows.size() >= kRowBatch ||
          std::chrono::steady_clock::now() - pending_since >= kRowBatchAge) {
        if (auto written = write_pending(); !written) return written;
      }
    }
    // The next download's first look rides along with this trip: one trip per small file.
    if (next) ahead.emplace(*next, look(*next));
    return Ok{};
  };
  std::shared_ptr<RowTimer> row_timer;
  if (!pending_rows.empty()) {
    row_timer = std::make_shared<RowTimer>(s.pool);
    row_timer->timer.expires_at(pending_since + kRowBatchAge);
    row_timer->timer.async_wait([this, row_timer](boost::system::error_code ec) {
      if (ec) return;
      std::lock_guard standing(row_timer->mu);
      if (row_timer->done) return;
      std::lock_guard lock(pending_mu);
      if (pending_rows.empty()) return;
      if (auto written = write_pending(); !written) row_timer->failed = std::move(written.error());
    });
  }
  auto fetching = download::fetch_looked(*s.api, node.id, std::nullopt,
                                         std::move((**looked)->first), std::move(placing));
  auto fetched = co_await std::move(fetching);
  std::optional<Error> rows_failed;
  if (row_timer) {
    row_timer->timer.cancel();
    std::lock_guard standing(row_timer->mu);
    row_timer->done = true;
    rows_failed = std::move(row_timer->failed);
  }
  if (!fetched) co_return unexpected(std::move(fetched.error()));
  if (fetched->placed) ++report.downloaded;
  if (rows_failed) co_return unexpected(std::move(*rows_failed));
  co_return Ok{};
}

Task<Result<Cycle::HeldEntry>> Cycle::local_file(const std::string& rel) {
  auto job = blocking([&] { return open_held(rel); });
  co_return co_await std::move(job);
}

Task<Result<Ok>> Cycle::push_file(const std::string& rel, std::optional<RemoteNode> existing) {
  // Opened once, through the held folder: what goes up is what this descriptor reads, and what it
  // saw is what the row records.
  auto opening = local_file(rel);
  auto opened = co_await std::move(opening);
  if (!opened) co_return unexpected(std::move(opened.error()));
  const std::filesystem::path path = s.cfg.local_path / rel;
  const std::shared_ptr<const files::Fd> folder = opened->folder;
  const LocalMeta before = opened->meta;

  upload::UploadParams params;
  if (existing) {
    params.node_id = existing->id;
    params.etag = etag_of(*existing);
  } else {
    auto parent = remote_parent_id(s.cfg.remote_root_id, rel, snapshot);
    if (!parent) co_return unexpected(std::move(parent.error()));
    params.parent_id = std::move(*parent);
    params.name = std::string(name_of(rel));
    params.on_conflict = models::OnConflict::fail;
  }
  auto sending = upload::send_opened_file(s.api, std::move(opened->file), path,
                                          upload_key(s.cfg.id, rel, before.size, before.mtime_ns),
                                          std::move(params));
  auto sent = co_await std::move(sending);
  if (!sent) co_return unexpected(std::move(sent.error()));

  // The server holds the content as it was when the upload began, whatever became of the path
  // since: the row says so. An edit after it is an ordinary local change next cycle, not a
  // conflict; a move or a delete is followed next cycle, rather than the node fetched back to
  // this path.
  const std::string name(name_of(rel));
  auto rereading = blocking([&] { return read_meta_at(folder->get(), name, rel); });
  auto after = co_await std::move(rereading);
  const bool changed =
      after && *after && ((*after)->size != before.size || (*after)->mtime_ns != before.mtime_ns);
  const SyncEntry entry = entry_for(rel, sent->node, before);
  snapshot.insert_or_assign(rel, std::move(sent->node));
  auto recording = upsert(entry);
  if (auto recorded = co_await std::move(recording); !recorded) co_return recorded;
  if (changed)
    report.errors.push_back(fmt::format(kChangedDuringUpload, rel));
  else
    ++report.uploaded;
  co_return Ok{};
}

Task<Result<Ok>> Cycle::do_conflict(const std::string& rel) {
  auto reading = local_file(rel);
  auto read = co_await std::move(reading);
  if (!read) co_return unexpected(std::move(read.error()));
  const std::shared_ptr<const files::Fd> file = std::move(read->file);
  const LocalMeta meta = read->meta;
  const auto server = snapshot.find(rel);
  const bool server_folder =
      server != snapshot.end() && server->second.type == models::NodeKind::folder;
  if (meta.is_dir) {
    if (server == snapshot.end() || server_folder) {
      auto accepting = accept_snapshot(rel);
      co_return co_await std::move(accepting);
    }
    auto moving = server_file_aside(rel);
    co_return co_await std::move(moving);
  }

  if (const auto it = snapshot.find(rel); it != snapshot.end() && !server_folder) {
    const RemoteNode node = it->second;
    std::function<Task<Result<std::string>>()> hash = [this, &file, &meta] {
      return files::file_sha256(file, meta.size, s.pool);
    };
    auto comparing = same_content(node, meta.size, std::move(hash));
    auto same = co_await std::move(comparing);
    if (!same) co_return unexpected(std::move(same.error()));
    if (*same) {
      auto recording = upsert(entry_for(rel, node, meta));
      co_return co_await std::move(recording);
    }
  }

  // The local edit moves aside under a name nothing holds; an existing file is never replaced.
  const Timestamp now = s.clock();
  auto renaming = blocking([&]() -> Result<std::string> {
    const std::string_view parent = parent_of(rel);
    // In its folder as the held pair folder leads to it, never by the path again.
    if (auto held = check_held(); !held) return unexpected(std::move(held.error()));
    auto folder = open_below(root, parent, false);
    if (!folder) return unexpected(std::move(folder.error()));
    const std::string own(name_of(rel));
    for (unsigned counter = 1; counter <= kMaxConflictCounter; ++counter) {
      const std::string name = conflict_name(own, s.device_name, now, counter);
      auto moved =
          files::rename_no_replace(folder->get(), own.c_str(), folder->get(), name.c_str());
      if (!moved) return unexpected(std::move(moved.error()));
      if (*moved) return parent.empty() ? name : fmt::format("{}/{}", parent, name);
    }
    return unexpected(files::errno_error(EEXIST));
  });
  auto renamed = co_await std::move(renaming);
  if (!renamed) co_return unexpected(std::move(renamed.error()));
  const std::string copy = std::move(*renamed);
  ++report.conflicts;
  log_warn(log::sync_engine,
           fmt::format("{} pair={}", fmt::format(kBothEdited, rel, copy), s.cfg.id));

  const bool upload_allowed = s.policy->upload_allowed();
  if (!(upload_allowed && s.cfg.direction == settings::Direction::upload_only)) {
    // The server's folder takes the path where the local file was.
    auto pulling = server_folder ? mkdir_local(rel) : pull_file(rel);
    if (auto pulled = co_await std::move(pulling); !pulled) co_return pulled;
  }
  if (upload_allowed && s.cfg.direction != settings::Direction::download_only) {
    auto pushing = push_file(copy, std::nullopt);
    if (auto pushed = co_await std::move(pushing); !pushed) co_return pushed;
  }
  co_return Ok{};
}

Task<Result<Ok>> Cycle::server_file_aside(const std::string& rel) {
  // Only the server can make room here, and it is not this pair's to change.
  if (!s.policy->upload_allowed() || s.cfg.direction == settings::Direction::download_only)
    co_return Ok{};
  const RemoteNode node = snapshot.at(rel);
  const Timestamp now = utc_now();
  const std::string_view parent = parent_of(rel);
  for (unsigned counter = 1; counter <= kMaxConflictCounter; ++counter) {
    const std::string name = conflict_name(name_of(rel), s.device_name, now, counter);
    auto renaming = s.api->update_node(node.id, name, std::nullopt, "fail", etag_of(node));
    auto renamed = co_await std::move(renaming);
    if (!renamed) {
      if (renamed.error().is_server_code("name_conflict")) continue;
      co_return unexpected(std::move(renamed.error()));
    }
    std::string copy = parent.empty() ? name : fmt::format("{}/{}", parent, name);
    snapshot.erase(rel);
    snapshot.insert_or_assign(copy, std::move(*renamed));
    ++report.conflicts;
    log_warn(log::sync_engine,
             fmt::format("{} pair={}", fmt::format(kServerFileAside, rel, copy), s.cfg.id));
    auto removing = remove_rows(rel);
    if (auto removed = co_await std::move(removing); !removed) co_return removed;
    // The next cycle brings the moved file here under its new name.
    auto making = mkdir_remote(rel);
    co_return co_await std::move(making);
  }
  co_return unexpected(files::errno_error(EEXIST));
}

}  // namespace sk::sync::detail
