/*
 * Carries out the commands on folder pairs: adding, removing, pausing, moving, setting ignore
 * masks and starting a cycle. A pair lives in two places, its saved config in settings under
 * settings_lock and its running engine in pair_runtimes under pairs_lock, and the commands keep
 * the two in step. Those that need a running engine wait for pairs_started first, so a pair still
 * loading is not taken for a missing one. Folder checks and file work go to the blocking pool.
 * Adding and moving check the folder twice, because the settings can change between the first
 * check and the save.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/log.h"
#include "client/api_client.h"
#include "models/answer.h"
#include "service/detail/pair_folders.h"
#include "service/detail/pair_scheduler.h"
#include "service/service.h"
#include "sync/engine.h"
#include "sync/ignore.h"
#include "sync/types.h"
#include "transport/white_space.h"

namespace sk::service {

namespace fs = std::filesystem;

namespace {

constexpr char kNoPair[] = "пары {} нет";
constexpr char kNotAbsolute[] = "путь {} не абсолютный: укажите полный путь к папке";
constexpr char kFolderMissing[] = "папки {} нет: {}";
constexpr char kNotAFolder[] = "{} — не папка";
constexpr char kFolderInOtherPair[] = "папка {} уже участвует в другой паре";
constexpr char kFolderInPair[] = "папка {} уже участвует в паре {}";
constexpr char kRemoteIsFile[] = "на сервере указан файл, а не папка";
constexpr char kMaskWithPath[] =
    "маска «{}» — для имени файла или папки, без пути: например *.bak или node_modules";
constexpr char kMaskUnparsed[] = "маска «{}» не разобралась: {}";

Error no_pair(std::string_view id) {
  return Error::message(fmt::format(kNoPair, id));
}

// The service's working folder means nothing to whoever sent the path.
Result<Ok> absolute_path_only(std::string_view path) {
  // Only a leading "/" counts: "docs" and "~/docs" are refused, "/home/u/docs" passes. The path is
  // not looked up on disk here.
  if (path.starts_with('/')) return Ok{};
  return unexpected(Error::message(fmt::format(kNotAbsolute, path)));
}

// The first pair, other than the one named `skip`, whose folder meets `folder`.
const settings::PairConfig* pair_sharing(const settings::Settings& s, const fs::path& folder,
                                         std::optional<std::string_view> skip) {
  // Compares paths only and touches no disk, so it can run while settings_lock is held. Without
  // `skip` every pair is compared, since an empty optional equals no id. The pointer leads into
  // the settings and holds only under that lock.
  for (const auto& pair : s.pairs) {
    if (pair.id != skip && detail::nested(pair.local_path, folder)) return &pair;
  }
  return nullptr;
}

// What refuses `folder` (canonical) as the folder of a pair other than `skip` beyond the
// instance's own pairs by path: the home folder and those above it, and a folder that meets the
// folder of a pair of any of the user's instances, by path or as the same folder.
Task<std::optional<Error>> folder_refusal(boost::asio::any_io_executor pool,
                                          instance::InstanceDirs dirs, fs::path folder,
                                          std::vector<settings::PairConfig> own,
                                          std::optional<std::string> skip) {
  // The check stats folders and reads the settings files of other instances, so it is packed up
  // with its own copies and run on the blocking pool, with no lock held.
  std::function<std::optional<Error>()> check =
      [dirs = std::move(dirs), folder, own = std::move(own), skip]() -> std::optional<Error> {
    if (auto refused = detail::home_refusal(folder)) return refused;
    auto met = detail::pair_meeting(dirs, folder, own, skip);
    if (!met) return std::nullopt;
    // With `skip` set a pair is being moved, and the message names only the folder. When adding,
    // it also names the pair that was met.
    if (skip) return Error::message(fmt::format(kFolderInOtherPair, folder.string()));
    return Error::message(fmt::format(kFolderInPair, folder.string(), *met));
  };
  auto checking = run_blocking(std::move(pool), std::move(check));
  co_return co_await std::move(checking);
}

// Returns a pointer into settings.pairs, or null when no pair has the id. It holds only while
// settings_lock is held and the list does not grow or shrink.
settings::PairConfig* pair_in(settings::Settings& s, std::string_view id) {
  const auto found =
      std::find_if(s.pairs.begin(), s.pairs.end(), [&](const auto& p) { return p.id == id; });
  return found == s.pairs.end() ? nullptr : &*found;
}

// A missing or unknown text means both directions, so a misspelt value is not reported as an
// error.
settings::Direction direction_of(const std::optional<std::string>& text) {
  if (text == "upload_only") return settings::Direction::upload_only;
  if (text == "download_only") return settings::Direction::download_only;
  return settings::Direction::both;
}

// {"id", "local_path"}: the answer of adding and of moving a pair.
Result<nlohmann::json> pair_answer(std::string id, const fs::path& folder) {
  // The folder may fail to turn into JSON text, and then the caller gets that error instead of an
  // answer.
  auto text = ipc_json::path(folder);
  if (!text) return unexpected(Error::message(std::move(text).error()));
  nlohmann::json answer = nlohmann::json::object();
  answer["id"] = std::move(id);
  answer["local_path"] = std::move(*text);
  return answer;
}

// Keys in the summary's own order; answers are written with their keys sorted all the same.
nlohmann::json cycle_summary(const sync::CycleReport& r) {
  nlohmann::json out = nlohmann::json::object();
  out["uploaded"] = r.uploaded;
  out["downloaded"] = r.downloaded;
  out["deleted_local"] = r.deleted_local;
  out["deleted_remote"] = r.deleted_remote;
  out["moved_local"] = r.moved_local;
  out["moved_remote"] = r.moved_remote;
  out["conflicts"] = r.conflicts;
  out["folders_created"] = r.folders_created;
  out["errors"] = ipc_json::texts(r.errors);
  out["skipped"] = ipc_json::texts(r.skipped);
  out["stopped"] = ipc_json::text(r.stopped);
  return out;
}

}  // namespace

// Asks a pair to stop and, with `wait`, returns only once its engine is idle. The handle is taken
// by value, so the engine lives through the wait even if the caller's map entry is gone.
Task<void> wait_cycle_idle(PairHandle handle, bool wait) {
  // The scheduler, or a command, may be about to start a cycle with the engine it holds.
  handle.engine->stop();
  handle.stop->notify();
  // Without `wait` the stop is only requested, and a cycle may still be running on return.
  if (!wait) co_return;
  auto idle = handle.engine->wait_idle();
  co_await std::move(idle);
}

// The order goes from cheap to lasting: look up the storage, check the path, prepare the folder,
// look for clashes, ask the server, mark the folder, save, start. The config is saved only when
// every check has passed.
Task<Result<nlohmann::json>> Service::pair_add(std::string local_path, std::string remote_root_id,
                                               std::optional<std::string> direction,
                                               std::optional<std::string> key,
                                               std::string remote_title) {
  auto looking = runtime(std::move(key));
  auto storage = co_await std::move(looking);
  if (!storage) co_return unexpected(std::move(storage.error()));
  if (auto absolute = absolute_path_only(local_path); !absolute)
    co_return unexpected(std::move(absolute.error()));

  std::function<Result<fs::path>()> prepare = [local_path]() -> Result<fs::path> {
    std::error_code ec;
    // Creates the folder and any missing parents; one that exists already is no error. The
    // canonical path can be taken only once the folder exists, and it resolves links, so later
    // comparisons see one spelling of it.
    fs::create_directories(local_path, ec);
    if (ec) return unexpected(Error::io(ec));
    auto canonical = fs::canonical(local_path, ec);
    if (ec) return unexpected(Error::io(ec));
    return canonical;
  };
  auto preparing = run_blocking(env.executors.blocking, std::move(prepare));
  auto folder = co_await std::move(preparing);
  if (!folder) co_return unexpected(std::move(folder.error()));

  // Reads the settings directly, so it must be called under settings_lock. It runs once before the
  // slow steps and again under the write lock.
  const auto clash = [&]() -> std::optional<Error> {
    if (const auto* other = pair_sharing(settings, *folder, std::nullopt))
      return Error::message(fmt::format(kFolderInPair, folder->string(), other->id));
    return std::nullopt;
  };
  std::vector<settings::PairConfig> own;
  {
    auto guard = co_await settings_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    if (auto refused = clash()) co_return unexpected(std::move(*refused));
    // A copy, because the wider check runs after this lock is released.
    own = settings.pairs;
  }
  auto checking =
      folder_refusal(env.executors.blocking, dirs, *folder, std::move(own), std::nullopt);
  if (auto refused = co_await std::move(checking)) co_return unexpected(std::move(*refused));

  auto asking = (*storage)->client->node(remote_root_id);
  auto node = co_await std::move(asking);
  if (!node) co_return unexpected(std::move(node.error()));
  // A pair needs a folder on the server: a file is refused before anything is marked or saved.
  if (node->type == models::NodeKind::file) co_return unexpected(Error::message(kRemoteIsFile));

  settings::PairConfig pair;
  // The first eight characters of a UUID are its first group: "3f2a9c1e-..." gives "3f2a9c1e". The
  // id names the pair in the settings, in the runtime map and in the folder's marker.
  pair.id = crypto::uuid_v4().substr(0, 8);
  pair.storage_key = (*storage)->config.key;
  pair.local_path = *folder;
  pair.remote_root_id = remote_root_id;
  // An empty title falls back to the name the server gave for the node.
  pair.remote_title = remote_title.empty() ? node->name : std::move(remote_title);
  pair.direction = direction_of(direction);
  // The folder's marker first: from its first cycle on, the pair knows its folder by it.
  std::function<Result<Ok>()> claim = [sync_dir = dirs.root / "sync", id = pair.id,
                                       folder = *folder, direction = pair.direction] {
    return sync::PairEngine::claim_folder(sync_dir, id, folder, direction);
  };
  auto claiming = run_blocking(env.executors.blocking, std::move(claim));
  if (auto claimed = co_await std::move(claiming); !claimed)
    co_return unexpected(std::move(claimed.error()));
  {
    auto guard = co_await settings_lock.write();
    // The write guard covers the second check and the save together, so no other pair can slip in
    // between them.
    if (!guard) co_return unexpected(detail::cancelled());
    // Another pair may have taken the folder while the server was asked.
    if (auto refused = clash()) co_return unexpected(std::move(*refused));
    settings.pairs.push_back(pair);
    auto saving = save_settings();
    auto saved = co_await std::move(saving);
    if (!saved) co_return unexpected(std::move(saved.error()));
  }

  // Starts only after the config is saved and the lock released. If the start fails, the error is
  // returned but the pair stays in the settings.
  auto starting = start_pair(pair);
  auto started = co_await std::move(starting);
  if (!started) co_return unexpected(std::move(started.error()));

  auto answer = pair_answer(pair.id, *folder);
  if (!answer) co_return unexpected(std::move(answer.error()));
  (*answer)["remote_root_id"] = std::move(remote_root_id);
  co_return std::move(*answer);
}

// Takes the pair apart from the running side inwards: out of the map, engine stopped, its files
// removed, config erased, marker dropped. An id that is not known passes through all of it and
// ends in Ok.
Task<Result<Ok>> Service::pair_remove(std::string id) {
  auto loading = pairs_started();
  co_await std::move(loading);
  std::optional<PairHandle> handle;
  {
    auto guard = co_await pairs_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    if (auto found = pair_runtimes.find(id); found != pair_runtimes.end()) {
      // The runtime leaves the map under the write lock, so no later command can find this engine,
      // while the moved handle keeps it alive for the clean-up.
      handle = std::move(found->second);
      pair_runtimes.erase(found);
    }
  }
  if (handle) {
    // A cycle still running would write the database after it is gone.
    auto stopping = wait_cycle_idle(*handle, true);
    co_await std::move(stopping);
    // Parts of unfinished downloads are the pair's own files; the user's stay.
    auto parts = handle->engine->remove_part_files();
    co_await std::move(parts);
    std::function<void()> remove = [db = handle->engine->db().path()] {
      // SQLite keeps its log and shared memory beside the database under these suffixes: "x.db"
      // goes with "x.db-wal" and "x.db-shm". A file that is not there is passed over.
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ignored;
        fs::remove(fs::path(db.string() + suffix), ignored);
      }
    };
    auto removing = run_blocking(env.executors.blocking, std::move(remove));
    co_await std::move(removing);
    // Lets go of this handle's hold on the engine before the settings are changed.
    handle.reset();
  }

  std::vector<fs::path> folders;
  {
    auto guard = co_await settings_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    // The paths are collected before the configs are erased, because the markers are dropped only
    // after the save.
    for (const auto& pair : settings.pairs)
      if (pair.id == id) folders.push_back(pair.local_path);
    std::erase_if(settings.pairs, [&](const auto& p) { return p.id == id; });
    auto saving = save_settings();
    auto saved = co_await std::move(saving);
    if (!saved) co_return unexpected(std::move(saved.error()));
  }
  // The folder is no pair's any more, for the pairs around it too.
  std::function<void()> unmark = [id, folders = std::move(folders)] {
    for (const auto& folder : folders) sync::PairEngine::drop_marker(folder, id);
  };
  auto unmarking = run_blocking(env.executors.blocking, std::move(unmark));
  co_await std::move(unmarking);
  co_return Ok{};
}

// Saves the flag first and touches the engine only when resuming. The pair must be running, or the
// call ends with an error before the settings change.
Task<Result<Ok>> Service::set_pair_paused(std::string id, bool paused) {
  auto loading = pairs_started();
  co_await std::move(loading);
  PairHandle handle;
  {
    auto guard = co_await pairs_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    const auto found = pair_runtimes.find(id);
    if (found == pair_runtimes.end()) co_return unexpected(no_pair(id));
    // The handle is copied out, so pairs_lock is not held while the settings are saved.
    handle = found->second;
  }
  {
    auto guard = co_await settings_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    if (auto* pair = pair_in(settings, id)) {
      pair->paused = paused;
      // Resuming clears the reason of the last pause; pausing leaves it as it is.
      if (!paused) pair->paused_reason.reset();
    }
    auto saving = save_settings();
    auto saved = co_await std::move(saving);
    if (!saved) co_return unexpected(std::move(saved.error()));
  }
  if (!paused) {
    // Resume comes before the wake, so the scheduler finds an engine that may run again.
    handle.engine->resume();
    handle.wake->notify();
  }
  co_return Ok{};
}

// Moves a pair to a folder that exists already: check, stop the pair, check again, mark the
// folder, save, start. A refusal after the stop brings the pair back at its old folder if it was
// running.
Task<Result<nlohmann::json>> Service::pair_relocate(std::string id, std::string local_path) {
  auto loading = pairs_started();
  co_await std::move(loading);
  if (auto absolute = absolute_path_only(local_path); !absolute)
    co_return unexpected(std::move(absolute.error()));
  std::function<Result<fs::path>()> resolve = [local_path]() -> Result<fs::path> {
    std::error_code ec;
    // Unlike adding, moving creates nothing: a missing folder is an error, and so is a path that
    // leads to a file.
    auto real = fs::canonical(local_path, ec);
    if (ec)
      return unexpected(Error::message(fmt::format(kFolderMissing, local_path, ec.message())));
    if (!fs::is_directory(real, ec))
      return unexpected(Error::message(fmt::format(kNotAFolder, real.string())));
    return real;
  };
  auto resolving = run_blocking(env.executors.blocking, std::move(resolve));
  auto folder = co_await std::move(resolving);
  if (!folder) co_return unexpected(std::move(folder.error()));

  // Needs settings_lock, like the check used when adding. It skips the pair itself, so moving into
  // a folder inside its own old one is not a clash. It also refuses an id that has gone from the
  // settings.
  const auto refusal = [&]() -> std::optional<Error> {
    if (pair_sharing(settings, *folder, id))
      return Error::message(fmt::format(kFolderInOtherPair, folder->string()));
    if (!pair_in(settings, id)) return no_pair(id);
    return std::nullopt;
  };
  // What would refuse the move refuses it before the pair is stopped.
  std::vector<settings::PairConfig> own;
  {
    auto guard = co_await settings_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    if (auto refused = refusal()) co_return unexpected(std::move(*refused));
    own = settings.pairs;
  }
  auto checking = folder_refusal(env.executors.blocking, dirs, *folder, std::move(own), id);
  if (auto refused = co_await std::move(checking)) co_return unexpected(std::move(*refused));

  std::optional<PairHandle> handle;
  {
    auto guard = co_await pairs_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    if (auto found = pair_runtimes.find(id); found != pair_runtimes.end()) {
      handle = std::move(found->second);
      pair_runtimes.erase(found);
    }
  }
  // Remembered because the handle is dropped below, and only a pair that was running is started
  // again after a refusal.
  const bool was_running = handle.has_value();
  if (handle) {
    auto stopping = wait_cycle_idle(*handle, true);
    co_await std::move(stopping);
    // The old engine's handle is released before start_pair makes a new runtime for the same id.
    handle.reset();
  }

  std::optional<Error> refused;
  std::optional<settings::PairConfig> restart;  // the pair at its old folder after a refusal
  settings::PairConfig moved;
  {
    auto guard = co_await settings_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    // The settings may have changed while the pair was stopping.
    refused = refusal();
    // Null only when the pair is gone from the settings, and then `refused` is already set. The
    // write guard is held through the awaits below, which keeps the pointer good.
    auto* pair = pair_in(settings, id);
    if (!refused) {
      // Before the new folder is saved: its first cycle must not take the files the old folder
      // held for deleted ones, and knows the new folder by its marker.
      std::function<Result<Ok>()> mark = [sync_dir = dirs.root / "sync", id, folder = *folder,
                                          direction =
                                              pair ? pair->direction : settings::Direction::both] {
        return sync::PairEngine::mark_relocated(sync_dir, id, folder, direction);
      };
      auto marking = run_blocking(env.executors.blocking, std::move(mark));
      if (auto marked = co_await std::move(marking); !marked) refused = std::move(marked.error());
    }
    if (!refused) {
      // The whole config is kept, so a failed save puts the one in memory back as it was and the
      // restart uses the old path.
      const settings::PairConfig before = *pair;
      pair->local_path = *folder;
      auto saving = save_settings();
      auto saved = co_await std::move(saving);
      if (saved) {
        moved = *pair;
      } else {
        *pair = before;
        refused = std::move(saved.error());
      }
    }
    // Copied while the lock is held; the start itself waits until the guard is gone.
    if (refused && was_running && pair) restart = *pair;
  }
  if (refused) {
    if (restart) {
      // A failed restart is only logged. The caller is told why the move was refused, which is the
      // error that matters to them.
      auto starting = start_pair(std::move(*restart));
      if (auto started = co_await std::move(starting); !started)
        log_warn(log::service,
                 fmt::format("пара не поднялась: {} pair={}", started.error().human(), id));
    }
    co_return unexpected(std::move(*refused));
  }

  auto starting = start_pair(moved);
  auto started = co_await std::move(starting);
  if (!started) co_return unexpected(std::move(started.error()));
  co_return pair_answer(std::move(id), *folder);
}

// Replaces the whole mask list; an empty one clears it. Every mask is checked before anything
// changes, so one bad mask leaves the old list in force.
Task<Result<nlohmann::json>> Service::pair_ignore_set(std::string id,
                                                      std::vector<std::string> patterns) {
  auto loading = pairs_started();
  co_await std::move(loading);
  std::vector<std::string> masks;
  for (const auto& pattern : patterns) {
    // Blank entries are dropped without an error: " *.bak " and "" together give the single mask
    // "*.bak".
    const auto mask = transport::trim_white_space(pattern);
    if (!mask.empty()) masks.emplace_back(mask);
  }
  for (const auto& mask : masks) {
    // Both slashes count as a path, even a trailing one: "build/" is refused, "build" goes on to
    // the parser.
    if (mask.find_first_of("/\\") != std::string::npos)
      co_return unexpected(Error::message(fmt::format(kMaskWithPath, mask)));
    if (auto why = sync::mask_error(mask))
      co_return unexpected(Error::message(fmt::format(kMaskUnparsed, mask, *why)));
  }

  {
    auto guard = co_await settings_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    auto* pair = pair_in(settings, id);
    if (!pair) co_return unexpected(no_pair(id));
    pair->ignore = masks;
    auto saving = save_settings();
    auto saved = co_await std::move(saving);
    if (!saved) co_return unexpected(std::move(saved.error()));
  }
  {
    auto guard = co_await pairs_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    // A pair that is not running reads its masks from the settings when it starts.
    if (const auto found = pair_runtimes.find(id); found != pair_runtimes.end()) {
      // New masks first, then the wake, so the cycle it starts already works with them.
      found->second.engine->set_ignore(masks);
      found->second.wake->notify();
    }
  }

  nlohmann::json answer = nlohmann::json::object();
  answer["ignore"] = ipc_json::texts(masks);
  // The built-in masks are sent beside the pair's own, so the two can be told apart.
  answer["default"] = ipc_json::list(
      sync::kBuiltinMasks, [](std::string_view m) { return nlohmann::json(std::string(m)); });
  co_return answer;
}

// Wakes the scheduler and returns at once: Ok means the pair was woken, not that a cycle has run.
// A pair that is not running is an error.
Task<Result<Ok>> Service::pair_kick(std::string id) {
  auto loading = pairs_started();
  co_await std::move(loading);
  auto guard = co_await pairs_lock.read();
  if (!guard) co_return unexpected(detail::cancelled());
  const auto found = pair_runtimes.find(id);
  if (found == pair_runtimes.end()) co_return unexpected(no_pair(id));
  found->second.wake->notify();
  co_return Ok{};
}

// Runs a cycle in this call instead of through the scheduler and returns its report.
Task<Result<sync::CycleReport>> Service::pair_sync_now(std::string id) {
  auto loading = pairs_started();
  co_await std::move(loading);
  std::shared_ptr<sync::PairEngine> engine;
  {
    auto guard = co_await pairs_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    const auto found = pair_runtimes.find(id);
    if (found == pair_runtimes.end()) co_return unexpected(no_pair(id));
    // The shared pointer keeps the engine alive after the lock is released. Holding the lock for a
    // whole cycle would block the commands that add or remove runtimes.
    engine = found->second.engine;
  }
  auto cycle = engine->reconcile(true);
  auto report = co_await std::move(cycle);
  // The engine is let go and the cycle's memory released before the report is looked at, so this
  // happens after a failed cycle too.
  engine.reset();
  auto releasing = detail::release_cycle_memory(*this);
  co_await std::move(releasing);
  co_return report;
}

// Chooses between three answers. A closed gate with respect_network gives waiting_wifi and runs
// nothing. A closed gate without it, or `wait`, runs the cycle here and returns its counts.
// Otherwise the scheduler is woken and the answer is just ok.
Task<Result<nlohmann::json>> Service::pair_sync(std::string id, bool respect_network, bool wait) {
  // Read once, so both conditions below judge the same state even if the network changes in
  // between.
  const bool gate_closed = wifi_gate_closed();
  if (respect_network && gate_closed) co_return nlohmann::json{{"waiting_wifi", true}};
  if (wait || gate_closed) {
    // The scheduler runs nothing behind a closed gate, so the request runs the cycle itself.
    auto syncing = pair_sync_now(std::move(id));
    auto report = co_await std::move(syncing);
    if (!report) co_return unexpected(std::move(report.error()));
    co_return cycle_summary(*report);
  }
  auto kicking = pair_kick(std::move(id));
  auto kicked = co_await std::move(kicking);
  if (!kicked) co_return unexpected(std::move(kicked.error()));
  co_return nlohmann::json{{"ok", true}};
}

}  // namespace sk::service
