#pragma once

// What the pair engine's parts share: the engine's state, the working data of one cycle, and the
// small blocking steps on local paths and database rows that the scan, the executor and the
// transfers use alike.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "base/files.h"
#include "instance/settings.h"
#include "models/node.h"
#include "sync/db.h"
#include "sync/detail/bounds.h"
#include "sync/detail/packed_tree.h"
#include "sync/engine.h"
#include "sync/ignore.h"
#include "sync/types.h"
#include "transfer/download.h"

namespace sk::client {
class ApiClient;
}
namespace sk::policy {
class PolicyState;
}

namespace sk::sync {

struct PairEngine::State {
  settings::PairConfig cfg;
  std::unique_ptr<SyncDb> db;
  std::string device_name;
  std::function<Timestamp()> clock = utc_now;  // UTC, for names and the status
  std::shared_ptr<client::ApiClient> api;
  std::shared_ptr<policy::PolicyState> policy;
  boost::asio::any_io_executor pool;  // the client's pool for blocking work

  mutable std::shared_mutex ignore_mu;
  IgnoreSet ignore_set;              // under ignore_mu
  std::uint64_t ignore_version = 0;  // under ignore_mu; one more at every rule change

  mutable std::mutex status_mu;
  PairStatus status;  // under status_mu

  std::mutex remote_mu;
  std::optional<detail::PackedTree> remote_tree;  // under remote_mu; the last cycle's server tree
  std::uint64_t remote_tree_rules = 0;  // under remote_mu; the rules version it was walked under

  AsyncMutex cycle_lock;             // held by a cycle for its whole run
  std::atomic<bool> stopped{false};  // set before the stop waits for cycle_lock
  // Rows not yet seen in the folder since the pair's folder became another one (cycles only).
  std::set<std::string, std::less<>> unverified;
  // One resumption lets exactly the next cycle exceed the deletion threshold.
  std::atomic<bool> delete_confirmed{false};
  // What every scan leaves out: the client's own folders and other pairs' folders.
  detail::ScanBounds bounds;
  // Notes the status has shown once, not repeated by later cycles (cycles only).
  std::set<std::string, std::less<>> told;
  // Folders below the pair's that were another file system's root when last seen, as the database
  // keeps them (cycles only).
  std::set<std::string, std::less<>> mounts;
  // Whether a cycle said that the folder is read-only and unmarked since it last found it marked
  // (cycles only).
  bool read_only_noted = false;

  IgnoreSet ignore() const {
    std::shared_lock lock(ignore_mu);
    return ignore_set;
  }
  std::pair<IgnoreSet, std::uint64_t> ignore_with_version() const {
    std::shared_lock lock(ignore_mu);
    return {ignore_set, ignore_version};
  }
};

namespace detail {

// A transfer or move of a path the cycle's server tree does not hold.
inline constexpr char kNotInSnapshot[] = "узла нет в снимке сервера";

// Size and modification time of a local item, as a database row keeps them.
struct LocalMeta {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // 0 before the epoch
  bool is_dir = false;
  bool is_file = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

// lstat of the path; the Io error when it fails.
Result<LocalMeta> read_meta(const std::filesystem::path& path);
// The same of an open file, by its descriptor.
Result<LocalMeta> read_meta(int fd);
// The entry `name` in the folder `dir` without following it: none when there is none, an error
// naming `rel` when it is a link.
Result<std::optional<LocalMeta>> read_meta_at(int dir, const std::string& name,
                                              std::string_view rel);

// The absolute path of `rel` below `root`, refused when `rel` leaves the folder or when any of its
// components that exists (the last one included) is a symbolic link: nothing is written, moved or
// deleted through a link, which could lead outside the pair's folder. Blocking.
Result<std::filesystem::path> local_target(const std::filesystem::path& root, std::string_view rel);
// What that walk saw: whether the last component's folder exists, and the last component's own
// metadata (not followed) when it exists.
struct TargetSeen {
  bool folder_exists = true;
  std::optional<LocalMeta> last;
};
Result<std::filesystem::path> local_target(const std::filesystem::path& root, std::string_view rel,
                                           TargetSeen& seen);

// The parent part of a relative path ("" at the top) and its last component.
std::string_view parent_of(std::string_view rel);
std::string_view name_of(std::string_view rel);

// The pair's folder held open by one cycle: whatever is mounted or moved at its path meanwhile,
// the scan and the changes reach this folder, and a path that leads elsewhere is noticed.
struct HeldRoot {
  files::Fd fd = files::Fd();
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool fs_root = false;  // the root of a file system (its parent lies on another one)
};

// Opens the folder at `path`, not through a link; none when no folder is there (missing, not a
// folder, a link). Blocking.
Result<std::optional<HeldRoot>> hold_root(const std::filesystem::path& path);
// Whether `path` still leads to the held folder (no link followed). Blocking.
bool still_held(const HeldRoot& root, const std::filesystem::path& path);
// The folder `rel` below the held folder ("": the folder itself), each step opened without
// following a link; with `make`, the missing ones are made on the way (0777 before the process
// mask). Blocking.
Result<files::Fd> open_below(const HeldRoot& root, std::string_view rel, bool make);
// A name at the top of the held folder that is never synced, whatever the rules.
bool not_synced_at_top(const HeldRoot& root, std::string_view name);
// Takes those names out of a server tree of the pair.
void erase_not_synced(const HeldRoot& root, RemoteTree& tree);

// The marker file of a pair's folder: the pair's id and the identity its database keeps for the
// folder. Read back from a file that is not a marker of this form, both are empty.
struct Marker {
  std::string pair_id;
  std::string identity;
  // What only this very file has, its inode and change time: a copy of it (cp -a, rsync -a, a
  // backup put back) is a new file, and no tool sets a change time.
  std::string stamp;
};
// The held folder's marker; none when there is none. Blocking.
Result<std::optional<Marker>> read_marker(int root_fd);
// The marker's part file, made anew in the held folder; the errno when the folder refuses it.
// Blocking.
Expected<files::Fd, int> begin_marker(int root_fd);
// Writes the marker whole through its part (fsync, rename, folder fsync), 0600, and gives its
// stamp. Blocking.
Result<std::string> write_marker(int root_fd, files::Fd part, const Marker& marker);
// Whether the errno means the pair may not write in the folder: a read-only disk, no right to.
bool write_refused(int code);
// A new random identity for a folder: 32 hex digits.
std::string new_identity();

// The local scan of the held folder (no link below it), without ignored names and what lies
// below them. With `unseen`, the paths it could not look into go there. A folder that cannot be
// listed itself fails the scan; `path` names it in the log. Blocking.
// With `bounds`, what they name is left out too and named in `unseen`.
Result<LocalTree> scan_folder(const HeldRoot& root, const std::filesystem::path& path,
                              const IgnoreSet& ignore, LocalUnseen* unseen = nullptr,
                              const ScanBounds* bounds = nullptr);
// The same of the folder found at `path` now.
Result<LocalTree> scan_folder(const std::filesystem::path& path, const IgnoreSet& ignore,
                              LocalUnseen* unseen = nullptr, const ScanBounds* bounds = nullptr);

// Every node below the server folder, keyed by relative path; unsafe names and ignored paths are
// left out with everything below them. A few folders are listed at once. A failed listing fails
// the walk.
Task<Result<RemoteTree>> walk_remote(std::shared_ptr<client::ApiClient> api,
                                     const std::string& root_id, const IgnoreSet& ignore);

// The server folder that holds `rel`: the pair's root at the top, else the tree's node of the
// parent; "на сервере нет папки {}" when the tree lacks it.
Result<std::string> remote_parent_id(const std::string& root_id, std::string_view rel,
                                     const RemoteTree& tree);

// The row for `rel` from its server node and, when known, the local item's size and time.
SyncEntry entry_for(std::string_view rel, const RemoteNode& node,
                    const std::optional<LocalMeta>& meta);

// Records `rel` as the cycle settled it: its rows go when the server tree lacks it; otherwise its
// node is recorded with the local scan's size and time (the item's current ones when the scan
// lacks it). Blocking.
Result<Ok> accept(SyncDb& db, const HeldRoot& root, std::string_view rel, const RemoteTree& tree,
                  const LocalTree& local);

// The key that lets an interrupted upload of the same unchanged file continue: 32 hex digits.
std::string upload_key(std::string_view pair_id, std::string_view rel, std::uint64_t size,
                       std::int64_t mtime_ns);

using files::rename_no_replace;

// Takes `rel` and every path below it out of the tree.
void erase_subtree(RemoteTree& tree, std::string_view rel);

// Moves the key `from` and every key below it under `to`, values unchanged.
template <class Map>
void relocate_keys(Map& map, std::string_view from, std::string_view to) {
  std::vector<std::pair<std::string, typename Map::mapped_type>> moved;
  if (auto it = map.find(std::string(from)); it != map.end()) {
    moved.emplace_back(std::string(to), std::move(it->second));
    map.erase(it);
  }
  const std::string prefix = std::string(from) + "/";
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix);) {
    moved.emplace_back(std::string(to) + it->first.substr(from.size()), std::move(it->second));
    it = map.erase(it);
  }
  for (auto& [key, value] : moved) map.insert_or_assign(std::move(key), std::move(value));
}

// Whether the server's content equals the local file's, by SHA-256 (letter case aside): false
// without a server digest, and false without hashing when the known sizes differ. `local_sha256`
// is called at most once.
Task<Result<bool>> same_content(const RemoteNode& node, std::uint64_t local_size,
                                std::function<Task<Result<std::string>>()> local_sha256);

// Puts back under their own names the entries a delete left aside (their private names' paths,
// found by the scan of the held folder) when it was stopped in between: each may be a save the
// delete was about to check. A name taken meanwhile makes it a conflict copy. Blocking.
void put_aside_back(PairEngine::State& s, const HeldRoot& root,
                    const std::set<std::string, std::less<>>& paths);

// The second half of a cycle: runs the plan's actions in order on a copy of the server tree and
// fills the report; at the end the copy becomes the engine's kept tree.
struct Cycle {
  PairEngine::State& s;
  // The cycle's one set of ignore rules (the walk, the scan and the plan were made under it).
  const IgnoreSet& rules;
  RemoteTree snapshot{};
  // The scan and the rows the plan was made from, kept at the paths where this cycle's moves put
  // them, as the plan names them.
  LocalTree local{};
  std::map<std::string, SyncEntry, std::less<>> base{};
  CycleReport report{};
  // A download followed by another: the next one's path, for its first look to ride along with
  // this one's last trip to the pool, and that look once taken.
  std::optional<std::string> next_download{};
  // A download's first look, and what it saw at the target (none: nothing), the only thing the
  // downloaded file may replace.
  struct Looked {
    download::FirstLook first;
    std::optional<download::FileSeen> seen;
    // Bytes the file still needs and bytes free, when the disk has no room for it.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> no_room;
  };
  std::optional<std::pair<std::string, Result<std::optional<Looked>>>> ahead{};
  std::optional<mode_t> file_mode{};  // of downloaded files, read once a cycle
  // Server folders a delete left in place for what they hold beyond the rows: reported once, at
  // the top.
  std::set<std::string, std::less<>> kept_remote{};
  // Local folders a delete left in place for what they hold: reported once, at the top.
  std::set<std::string, std::less<>> kept_local{};
  // Recorded files whose node a move took in place of the file it was planned for (same size and
  // time, the content decided): the server actions planned for the one run on the other.
  std::map<std::string, std::string, std::less<>> stand_in{};
  // Rows of downloaded files not yet written. They go in one commit, after their folders' sync, in
  // the trip of the download that ends a run of downloads or fills a batch; a crash before that
  // loses rows only, and the next cycle finds those files equal to the server's by their digests.
  // While a later transfer runs, a timer writes them once they reach their age: a rename or a
  // delete made meanwhile, then a crash, must not bring back a file the rows would have vouched
  // for.
  std::vector<SyncEntry> pending_rows{};                  // under pending_mu
  std::chrono::steady_clock::time_point pending_since{};  // under pending_mu
  std::mutex pending_mu{};
  // Writes the pending rows (blocking, pending_mu held); they are gone from memory either way.
  Result<Ok> write_pending();

  // The action's executor; a failure becomes one line of the report.
  Task<Result<Ok>> execute(const SyncAction& action);

  Task<void> run(const std::vector<SyncAction>& actions);

  // Blocking work on the client's pool; bind the task to a name before awaiting it.
  template <class F>
  Task<std::invoke_result_t<F>> blocking(F f) {
    std::function<std::invoke_result_t<F>()> job = std::move(f);
    return run_blocking(s.pool, std::move(job));
  }

  Task<Result<Ok>> mkdir_local(const std::string& rel);
  Task<Result<Ok>> mkdir_remote(const std::string& rel);
  Task<Result<Ok>> delete_local(const std::string& rel);
  Task<Result<Ok>> delete_remote(const std::string& rel);
  // What a fresh listing of the server folder `rel` (id `folder_id`) holds beyond the rows: new
  // or changed nodes go into `found`, to be placed by the next cycle.
  struct ServerFolder {
    bool excluded = false;     // names this user's masks hide
    bool unplaceable = false;  // names or paths this computer cannot hold
  };
  Task<Result<ServerFolder>> remote_folder_known(const std::string& rel,
                                                 const std::string& folder_id, RemoteTree& found);
  Task<Result<Ok>> move_local(const std::string& from, const std::string& to);
  Task<Result<Ok>> move_remote(const std::string& from, const std::string& to);
  // A recorded file gone from its path, unchanged on the server, with the size and time of the
  // local file `to` and a node holding `sha256`: the file that moved there.
  std::optional<std::string> twin_with(const std::string& to, std::string_view sha256) const;
  Task<Result<Ok>> accept_snapshot(const std::string& rel);
  Task<Result<Ok>> forget(const std::string& rel);
  // Transfers and conflicts.
  // The local file at `rel` (checked for links) and its metadata.
  // An entry of the pair's folder opened through the held one, never by its path again: the
  // folder it lies in, the entry (not followed; a FIFO does not hold the open) and what it is.
  struct HeldEntry {
    std::shared_ptr<const files::Fd> folder;
    std::shared_ptr<const files::Fd> file;
    LocalMeta meta;
  };
  Result<HeldEntry> open_held(std::string_view rel) const;
  Task<Result<HeldEntry>> local_file(const std::string& rel);
  Task<Result<Ok>> pull_file(const std::string& rel);
  // The first look at a download's target (blocking): none when the local file changed since the
  // scan. Made in the same trip, the first time, is the mode of downloaded files.
  Result<std::optional<Looked>> look(const std::string& rel);
  Task<Result<Ok>> push_file(const std::string& rel, std::optional<RemoteNode> existing);
  Task<Result<Ok>> do_conflict(const std::string& rel);
  // A local folder where the server has a file: the server's file moves aside under a conflict
  // name and the folder is made on the server.
  Task<Result<Ok>> server_file_aside(const std::string& rel);
  // The rows of a move, consistent at every point a crash could stop it (blocking). With the
  // node, `to` is recorded from it and the size and time of `row`.
  Result<Ok> move_rows(const std::string& from, const std::string& to, const RemoteNode* node,
                       const SyncEntry* row);
  Task<Result<Ok>> upsert(SyncEntry entry);
  Task<Result<Ok>> remove_rows(std::string rel);
  // The pair's folder as the cycle opened it; its path is checked to lead there before each step.
  HeldRoot root{};
  // The pair's folder joined with `rel`, checked as `local_target`, while the folder's path still
  // leads to the held folder (blocking).
  Result<std::filesystem::path> target(std::string_view rel) const {
    TargetSeen seen;
    return target(rel, seen);
  }
  Result<std::filesystem::path> target(std::string_view rel, TargetSeen& seen) const;
  // Whether the folder's path still leads to the held folder: checked before anything is deleted
  // on the server for what the scan of the held folder lacks (blocking).
  Result<Ok> check_held() const;
};

}  // namespace detail
}  // namespace sk::sync
