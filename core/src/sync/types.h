#pragma once

// What a folder pair's sync works on: the recorded agreed state of an item, the two live views of
// the pair (local scan and server tree), the planned steps of a cycle, its report and the pair's
// live status. Relative paths have "/" between components and no leading or trailing "/"; one text
// keys the local scan, the server tree and the database.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "models/node.h"

namespace sk {
class Error;
}

namespace sk::sync {

// One row of a pair's database: an item known to be equal on both sides.
struct SyncEntry {
  std::string rel_path;
  bool is_dir = false;
  std::string node_id;
  std::string etag;
  std::optional<std::string> version_id;
  std::uint64_t size = 0;
  std::int64_t local_mtime_ns = 0;  // 0 when not available
  std::optional<std::string> sha256;

  friend bool operator==(const SyncEntry&, const SyncEntry&) = default;
};

// One item of the local scan. Folders have size and time 0.
struct LocalFile {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // nanoseconds since the epoch; 0 before it
  bool is_dir = false;
  // Which file the scan saw, for a delete to take that one only; not part of the value.
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;

  friend bool operator==(const LocalFile& a, const LocalFile& b) {
    return a.size == b.size && a.mtime_ns == b.mtime_ns && a.is_dir == b.is_dir;
  }
};

using LocalTree = std::map<std::string, LocalFile>;

// A folder below a pair's folder by its device and inode, wherever a path leads to it.
struct FolderId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;

  friend bool operator==(const FolderId&, const FolderId&) = default;
};

// Why the scan leaves a folder below the pair's folder out.
enum class LeftOut {
  client_folder,  // the client's own folder: settings, databases, keys
  pair_folder,    // it holds a pair's marker: another pair syncs it
};

// Local paths whose content the scan could not see. What lies at or below them is unknown, so a
// cycle plans nothing there: an unreadable folder must not read as an emptied one.
struct LocalUnseen {
  std::set<std::string, std::less<>> unreadable;  // listing failed, or the entry could not be read
  std::set<std::string, std::less<>> links;       // symbolic links, never followed
  // Entries a delete moved aside and never finished with (the process stopped in between): put
  // back before the cycle plans, never synced nor deleted under their private names.
  std::set<std::string, std::less<>> aside;
  // Folders that are not this pair's to sync: nothing is planned at or below them either.
  std::map<std::string, LeftOut, std::less<>> left_out;
  // Folders that were another file system's root when last seen (a disk, a share mounted inside
  // the pair) and are found on their parent's disk without any of their recorded items: not
  // mounted now, so nothing at or below them is compared. Filled by the cycle, not the scan.
  std::set<std::string, std::less<>> unmounted;
  // Folders that are another file system's root now.
  std::set<std::string, std::less<>> mounts;

  bool empty() const {
    return unreadable.empty() && links.empty() && left_out.empty() && unmounted.empty();
  }
};
// A server node as a cycle keeps it: the fields a cycle reads, no more. A whole server record is
// near a kilobyte, and a walk holds one for every item of the pair at once.
struct RemoteNode {
  std::string id;
  models::NodeKind type = models::NodeKind::file;
  std::string name;
  std::optional<std::string> parent_id;
  std::string etag;
  std::optional<std::uint64_t> size;
  std::optional<Timestamp> modified_at;
  std::optional<std::string> version_id;
  std::optional<std::string> sha256;
  models::Capabilities can;
  bool shortcut = false;  // what it points at is never followed

  RemoteNode() = default;
  // The kept fields of a server record; implicit: every record a cycle meets comes in this way.
  RemoteNode(models::Node node);  // NOLINT(google-explicit-constructor)

  friend bool operator==(const RemoteNode&, const RemoteNode&) = default;
};
using RemoteTree = std::map<std::string, RemoteNode>;

// The side on which a folder is kept alone: the other side deleted it, and it stays for what that
// side cannot or must not hold (names this user excludes, paths beyond this system's limits). It
// does not come back to the other side empty.
enum class OneSide { local, server };
using OneSided = std::map<std::string, OneSide, std::less<>>;

// Kinds in the order of their numeric codes.
enum class ActionKind {
  mkdir_local,
  mkdir_remote,
  download,
  upload,
  upload_new_version,
  delete_local,
  delete_remote,
  move_local,
  move_remote,
  conflict,
  accept_snapshot,
  forget,
};

// One planned step. Moves use `path` as their source and `to` as their target.
struct SyncAction {
  ActionKind kind;
  std::string path;
  std::string to;

  friend bool operator==(const SyncAction&, const SyncAction&) = default;
};

// The plan's order: folder creations, moves, conflicts, transfers, deletions, forgotten rows.
int rank(ActionKind kind);
// `Upload("a/b")`, or `MoveRemote { from: "a", to: "b" }`, with quotes, backslashes and control
// characters escaped inside the quotes.
std::string to_text(const SyncAction& action);
// The line a person reads when an action fails: the item's path, what could not be done and why,
// in the system's words. The libraries' own texts stay in the log, with `to_text`.
std::string failure_line(const SyncAction& action, const Error& error);
// Why, as a person reads it: the error's Russian text without the detail of the library that
// reported it (a system error is named by its number, a network failure by its kind).
std::string reason_of(const Error& error);

// The result of a cycle that ran its plan or stopped before acting.
struct CycleReport {
  std::uint32_t uploaded = 0;
  std::uint32_t downloaded = 0;
  std::uint32_t deleted_local = 0;
  std::uint32_t deleted_remote = 0;
  std::uint32_t moved_local = 0;
  std::uint32_t moved_remote = 0;
  std::uint32_t conflicts = 0;
  std::uint32_t folders_created = 0;
  std::vector<std::string> errors;
  std::vector<std::string> skipped;
  std::optional<std::string> stopped;  // why nothing was done
  // A step failed for want of local disk space: another cycle soon would only fail again.
  bool out_of_space = false;

  friend bool operator==(const CycleReport&, const CycleReport&) = default;
};

// A snapshot of a pair's live status.
struct PairStatus {
  std::vector<std::string> skipped;
  std::optional<std::string> last_error;
  std::optional<std::string> paused_reason;
  std::uint64_t files_tracked = 0;
  std::uint64_t uploaded_total = 0;
  std::uint64_t downloaded_total = 0;
  std::uint64_t conflicts_total = 0;
  std::uint64_t cycles = 0;
  std::uint64_t work_total = 0;
  std::uint64_t work_done = 0;
  std::optional<Timestamp> last_cycle_at;
};

}  // namespace sk::sync
