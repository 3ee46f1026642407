#pragma once

// One open folder pair: its database, ignore rules and live status, the local scan and the
// reconciliation cycle that keeps the local folder equal to its server folder. Shared by the
// service's map of pairs, the pair's scheduler and control commands; every operation may run on
// any thread of the runtime. Database and file work runs on the client's blocking pool.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "base/time.h"
#include "instance/settings.h"
#include "policy/wipe.h"
#include "sync/db.h"
#include "sync/ignore.h"
#include "sync/types.h"

namespace sk::client {
class ApiClient;
}
namespace sk::policy {
class PolicyState;
}

namespace sk::sync {

class PairEngine {
 public:
  // Opens "<sync_dir>/<pair id>.sqlite"; the local folder is not looked at. `clock` gives the
  // time of conflict copies' names and of the status (the system's UTC time when empty).
  static Result<std::shared_ptr<PairEngine>> open(
      std::shared_ptr<client::ApiClient> api, std::shared_ptr<policy::PolicyState> policy,
      settings::PairConfig cfg, const std::filesystem::path& sync_dir, std::string device_name,
      sqlite::Options db_options = {}, std::function<Timestamp()> clock = {});

  // Makes `folder` the folder of pair `pair_id` of `sync_dir`, for a pair being added: a marker
  // holding a new random identity is written in it and the identity recorded in the pair's
  // database, with what only that marker file has. A cycle trusts the rows only in the folder with
  // that very marker, whatever disk, device number or path it is found on; a copy of it is not
  // trusted. An upload-only pair takes a folder it may not write to unmarked. Blocking.
  static Result<Ok> claim_folder(const std::filesystem::path& sync_dir, const std::string& pair_id,
                                 const std::filesystem::path& folder,
                                 settings::Direction direction = settings::Direction::both);
  // The same for a pair moved to `folder`, before it opens there: until an item is seen there as
  // recorded, its row vouches for nothing, so a recorded item missing from the folder is fetched
  // again rather than deleted on the server. Blocking.
  static Result<Ok> mark_relocated(const std::filesystem::path& sync_dir,
                                   const std::string& pair_id, const std::filesystem::path& folder,
                                   settings::Direction direction = settings::Direction::both);

  const settings::PairConfig& config() const;
  SyncDb& db();
  // The client's own folders, which the pair never syncs nor watches wherever they lie below it.
  const std::vector<FolderId>& client_folders() const;

  // The local folder's files and folders, without links, ignored names and what lies below them.
  Task<Result<LocalTree>> scan_local();
  bool ignored(std::string_view rel_path) const;
  // New user masks; the next cycle walks the server again.
  void set_ignore(const std::vector<std::string>& masks);
  PairStatus status() const;
  // Why the pair waits before its next cycle, shown as its last error until a cycle ends.
  void note_waiting(std::string why);
  // Clears the stop reason and lets exactly the next cycle exceed the deletion threshold.
  void resume();
  // Files known to be on the server unchanged (safe to delete), relative to the pair's folder,
  // and the number of files new or changed since the last sync (kept).
  Task<std::pair<policy::PairFiles, std::uint64_t>> wipe_split();

  // One cycle. `refresh_remote` false reuses the server tree of the last cycle when there is one.
  // Refused once the engine is stopped.
  Task<Result<CycleReport>> reconcile(bool refresh_remote);
  // No cycle starts from now on, whoever still holds the engine: its pair is being removed or
  // moved, and another engine may take over its folder and database.
  void stop();
  // Returns once no cycle runs.
  Task<void> wait_idle();
  // Deletes the part files that downloads of the pair's files left in its folder, for a pair
  // that goes away; call it once the engine is stopped and idle.
  Task<void> remove_part_files();
  // Deletes the marker of pair `pair_id` from `folder`, for a pair that goes away: a marker left
  // behind would make the folder another pair's to every pair around it. A marker of anyone else
  // stays. Blocking.
  static void drop_marker(const std::filesystem::path& folder, const std::string& pair_id);

  struct State;
  explicit PairEngine(std::unique_ptr<State> state);
  ~PairEngine();
  PairEngine(const PairEngine&) = delete;
  PairEngine& operator=(const PairEngine&) = delete;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace sk::sync
