/*
 * Carries out a remote wipe: takes down the drive, stops the sync pairs, removes the local data,
 * empties the pair list, reports to each signed-in storage and clears its tokens. run_wipe admits
 * one wipe at a time and leaves the work to wipe_steps, which saves a WipeProgress record along
 * the way so that a wipe cut short can be carried on. recall_wipe reads that record to tell
 * whether one is unfinished, and forget_wipe deletes it. The order of the steps matters: the pairs
 * are asked about their files before their databases go, and the tokens are cleared after the
 * report that needs them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_record.h"
#include "base/log.h"
#include "client/api_client.h"
#include "models/transfer.h"
#include "models/wipe.h"
#include "policy/wipe.h"
#include "service/detail/open_copies.h"
#include "service/detail/race.h"
#include "service/service.h"
#include "sync/engine.h"

namespace sk::service {

namespace {

namespace fs = std::filesystem;
using models::WipeProgress;

constexpr char kOrdered[] = "получена команда стирания: удаляем данные приложения";
constexpr char kJournalText[] = "Получена команда удалённого стирания: данные приложения удаляются";
constexpr char kPairStuck[] = "стирание: синхронизация не остановилась за 30 секунд";
constexpr char kReportFailed[] = "отчёт о стирании: {}";
constexpr char kProgressLost[] = "стирание: ход стирания не записан: {}";
constexpr auto kPairStopWait = std::chrono::seconds(30);

// The instance folders a wipe removes, in this order.
constexpr std::array<const char*, 5> kWipedFolders{"cache", "sync", "tmp", "favorites", "recent"};

fs::path progress_path(const instance::InstanceDirs& dirs) {
  return dirs.root / models::kWipeFile;
}

// The recorded progress; none without a record. One that cannot be read still says a wipe was
// ordered, so it counts as one that has done nothing yet.
std::optional<WipeProgress> read_progress(const fs::path& path) {
  std::error_code ec;
  // Only a definite absence counts as no record. When the check itself fails, the read below is
  // still tried, and its failure yields an empty progress rather than none.
  if (!fs::exists(path, ec) && !ec) return std::nullopt;
  std::string text;
  auto reading =
      files::read_pieces(path, 64 * 1024, [&](std::string_view piece) { text.append(piece); });
  if (!reading) return WipeProgress{};
  auto progress = json::from_json<WipeProgress>(text);
  return progress ? std::move(*progress) : WipeProgress{};
}

// The wipe goes on when its progress cannot be recorded: removing the data matters more than
// being able to resume.
Task<void> save_progress(Service& service, WipeProgress progress) {
  // The closure owns copies of the folders and the progress, because it runs on the blocking
  // executor.
  std::function<Result<Ok>()> write = [dirs = service.dirs, progress = std::move(progress)] {
    const fs::path target = progress_path(dirs);
    // Written under a second name and then put in place of the record, so a process stopped midway
    // does not leave a half-written one. Mode 0600 keeps it to the owner.
    return files::replace_whole(fs::path(target.string() + ".part"), target,
                                json::to_json(progress), 0600);
  };
  auto writing = run_blocking(service.env.executors.blocking, std::move(write));
  if (auto written = co_await std::move(writing); !written)
    log_warn(log::service, fmt::format(kProgressLost, written.error().human()));
}

// Where tests cut a wipe short, as a stopped process would.
Result<Ok> step(const Service& service, std::string_view name) {
  // An error from the hook makes wipe_steps return at that point, with the record as last saved.
  if (service.env.wipe_step) return service.env.wipe_step(name);
  return Ok{};
}

// Stops the pair and waits, at most 30 seconds, for a running cycle to end.
Task<void> stop_pair(PairHandle handle) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto stopping = wait_cycle_idle(handle, false);
  co_await std::move(stopping);
  auto idle = handle.engine->wait_idle();
  auto timeout = detail::sleep_for(kPairStopWait);
  auto racing = detail::on_own_strand(std::move(idle) || std::move(timeout));
  auto first = co_await std::move(racing);
  // Index 1 is the timer, which means the cycle outlasted the wait. That is only logged: a stuck
  // pair must not hold up the wipe.
  if (first.index() == 1) log_warn(log::service, kPairStuck);
}

// What the pairs know about their files, gathered while their databases still exist and then
// handed to policy::wipe_local as part of its plan.
struct Split {
  std::vector<policy::PairFiles> pairs;
  // Summed over the pairs: one keeping 3 files and another keeping 2 give 5.
  std::uint64_t kept = 0;
};

Task<void> add_split(sync::PairEngine& engine, Split& split) {
  auto splitting = engine.wipe_split();
  auto [files, kept] = co_await std::move(splitting);
  split.pairs.push_back(std::move(files));
  split.kept += kept;
}

// The pairs of the settings that were not running: a start with an unfinished wipe starts none.
// Their databases still tell which of their files the server holds.
Task<void> split_idle_pairs(Service& service, const std::set<std::string>& ran, Split& split) {
  std::vector<settings::PairConfig> idle;
  std::string device;
  {
    auto guard = co_await service.settings_lock.read();
    // Copied, so that the settings lock is not held while storages are looked up and databases
    // opened. Pairs in `ran` have been split already and would be counted twice.
    for (const auto& pair : service.settings.pairs)
      if (!ran.contains(pair.id)) idle.push_back(pair);
    device = service.settings.device_name_or_host();
  }
  for (auto& pair : idle) {
    auto looking = service.runtime(pair.storage_key);
    auto storage = co_await std::move(looking);
    // A pair without a usable storage, or whose engine does not open below, adds nothing to the
    // split; the others are still asked.
    if (!storage) continue;
    std::function<Result<std::shared_ptr<sync::PairEngine>>()> open =
        [client = (*storage)->client, policy = service.policy_state, pair,
         sync_dir = service.dirs.root / "sync",
         device] { return sync::PairEngine::open(client, policy, pair, sync_dir, device); };
    auto opening = run_blocking(service.env.executors.blocking, std::move(open));
    auto engine = co_await std::move(opening);
    if (!engine) continue;
    // The engine is opened for this question alone and let go at the end of the turn.
    auto adding = add_split(**engine, split);
    co_await std::move(adding);
  }
}

// Safe to enter again after an interruption in that the early steps simply run once more, while
// `removed` and `reported` in the progress hold back what must not be repeated. An error leaves
// the record with done still false. On success the totals come back as JSON.
Task<Result<nlohmann::json>> wipe_steps(Service& service) {
  std::function<std::optional<WipeProgress>()> read = [path = progress_path(service.dirs)] {
    return read_progress(path);
  };
  auto reading = run_blocking(service.env.executors.blocking, std::move(read));
  auto held = co_await std::move(reading);
  WipeProgress progress = std::move(held).value_or(WipeProgress{});
  progress.done = false;
  // Recorded before anything is taken down, so that a process stopped at any later step finds the
  // order again at its next start.
  auto saving = save_progress(service, progress);
  co_await std::move(saving);
  log_warn(log::service, kOrdered);
  auto recording = service.record_activity("wipe", kJournalText);
  co_await std::move(recording);

  if (auto ok = step(service, "drive"); !ok) co_return unexpected(std::move(ok.error()));
  // The result is dropped: a disk that will not unmount does not stop the wipe.
  auto unmounting = service.unmount_disk();
  (void)co_await std::move(unmounting);
  {
    auto guard = co_await service.drive_lock.lock();
    if (!guard) co_return unexpected(detail::cancelled());
    if (service.drive) {
      // The server's task is awaited to its end before the drive that holds it is destroyed.
      auto stopping = service.drive->server.task.stop();
      co_await std::move(stopping);
      service.drive.reset();
    }
  }
  {
    auto guard = co_await service.drive_fs_lock.lock();
    if (!guard) co_return unexpected(detail::cancelled());
    service.drive_fs.reset();
  }

  if (auto ok = step(service, "pairs"); !ok) co_return unexpected(std::move(ok.error()));
  // The handles are moved out of the map so that pairs_lock is not held through stop_pair, which
  // may wait 30 seconds for each pair.
  std::vector<std::pair<std::string, PairHandle>> taken;
  {
    // Emptied before any pair stops, so that nothing finds and wakes them any more.
    auto guard = co_await service.pairs_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    for (auto& [id, handle] : service.pair_runtimes) taken.emplace_back(id, std::move(handle));
    service.pair_runtimes.clear();
  }
  Split split;
  std::set<std::string> ran;
  for (auto& [id, handle] : taken) {
    auto stopping = stop_pair(handle);
    co_await std::move(stopping);
    ran.insert(id);
    // Once the data is gone the databases are too: a pair read now would count every file left
    // as unsent a second time.
    if (progress.removed) continue;
    auto adding = add_split(*handle.engine, split);
    co_await std::move(adding);
  }
  // Lets go of these engines before the files step removes the sync folder with their databases.
  taken.clear();
  if (!progress.removed) {
    auto adding = split_idle_pairs(service, ran, split);
    co_await std::move(adding);
  }

  if (auto ok = step(service, "cache"); !ok) co_return unexpected(std::move(ok.error()));
  auto clearing = service.cache->clear();
  (void)co_await std::move(clearing);

  if (auto ok = step(service, "files"); !ok) co_return unexpected(std::move(ok.error()));
  // Skipped when an earlier run got this far; the totals and errors it recorded are then the ones
  // reported.
  if (!progress.removed) {
    policy::WipePlan plan;
    plan.pairs = std::move(split.pairs);
    plan.kept_unsent_files = split.kept;
    for (const char* folder : kWipedFolders) plan.folders.push_back(service.dirs.root / folder);
    // The files opened from the Files page and their fetched versions: the window may not run.
    if (auto open = detail::open_copies_folder(service.dirs)) plan.folders.push_back(*open);
    std::function<policy::WipeResult()> wipe = [plan = std::move(plan)] {
      return policy::wipe_local(plan);
    };
    auto wiping = run_blocking(service.env.executors.blocking, std::move(wipe));
    policy::WipeResult result = co_await std::move(wiping);
    // Set even when some removals failed. Those errors go into the progress and from there into
    // the report, and a resumed wipe does not go through the folders again.
    progress.removed = true;
    progress.removed_files += result.removed_files;
    progress.removed_bytes += result.removed_bytes;
    progress.kept_unsent_files += result.kept_unsent_files;
    for (auto& error : result.errors) progress.errors.push_back(std::move(error));
    // Saved at once, because a resumed wipe could no longer get these totals, nor the split, from
    // data that is gone.
    auto recorded = save_progress(service, progress);
    co_await std::move(recorded);
  }

  if (auto ok = step(service, "settings"); !ok) co_return unexpected(std::move(ok.error()));
  {
    auto guard = co_await service.settings_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    // Comes after the files step because split_idle_pairs reads this list. Emptied earlier, a
    // resumed wipe would not know which pairs to ask.
    service.settings.pairs.clear();
    auto writing = service.save_settings();
    if (auto written = co_await std::move(writing); !written)
      co_return unexpected(std::move(written.error()));
  }

  std::vector<std::shared_ptr<StorageRuntime>> runtimes;
  {
    auto guard = co_await service.runtimes_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    // The runtimes are shared, not borrowed, so the lock can be released before the requests
    // below.
    for (const auto& [key, runtime] : service.storage_runtimes) runtimes.push_back(runtime);
  }
  // Counts the storages that went through this run without a failure. One whose report was
  // accepted in an earlier run counts too, if its tokens were still there to clear.
  std::uint64_t reported = 0;
  for (const auto& runtime : runtimes) {
    if (auto ok = step(service, "report"); !ok) co_return unexpected(std::move(ok.error()));
    // storage_upkeep sleeps on this same stop, so its loop for the storage ends.
    runtime->stop.notify();
    const auto& client = runtime->client;
    const std::string& key = runtime->config.key;
    auto asking = client->has_tokens();
    if (co_await std::move(asking)) {
      std::optional<Error> failed;
      // A report the server took before the wipe was cut short is not sent again.
      if (std::find(progress.reported.begin(), progress.reported.end(), key) ==
          progress.reported.end()) {
        auto url = client->url({"devices", "self", "wiped"});
        if (url) {
          auto sending = client->send_for_unit(
              "POST", std::move(*url),
              models::wipe_report_body(progress.errors, progress.removed_files,
                                       progress.removed_bytes, progress.kept_unsent_files),
              true);
          if (auto sent = co_await std::move(sending); !sent) failed = std::move(sent.error());
        } else {
          failed = std::move(url.error());
        }
        if (!failed) {
          // Recorded before the tokens are cleared. If the process stops in between, the next run
          // finds the key here and goes straight to the tokens.
          progress.reported.push_back(key);
          auto recorded = save_progress(service, progress);
          co_await std::move(recorded);
        }
      }
      if (auto ok = step(service, "tokens"); !ok) co_return unexpected(std::move(ok.error()));
      // Follows the report, which is sent through the same client, and happens even when that
      // report failed.
      auto forgetting = client->clear_tokens();
      if (auto forgot = co_await std::move(forgetting); !forgot) failed = std::move(forgot.error());
      if (failed)
        log_warn(log::service, fmt::format(kReportFailed, failed->human()));
      else
        ++reported;
    }
    // Also reached by a storage that had no tokens or whose clearing just failed, so this one is
    // unconditional and its result is dropped.
    auto forgetting = client->clear_tokens();
    (void)co_await std::move(forgetting);
  }

  if (auto ok = step(service, "done"); !ok) co_return unexpected(std::move(ok.error()));
  // Set once every runtime has been handled. recall_wipe goes by this flag, so setting it sooner
  // would leave the remaining storages unreported after a restart.
  progress.done = true;
  auto finishing = save_progress(service, progress);
  co_await std::move(finishing);
  service.wiped = true;

  nlohmann::json out = nlohmann::json::object();
  // The removal totals come from the progress and so cover earlier runs, while `reported` belongs
  // to this run.
  out["removed_files"] = progress.removed_files;
  out["removed_bytes"] = progress.removed_bytes;
  out["errors"] = progress.errors;
  out["reported"] = reported;
  co_return out;
}

}  // namespace

Task<Result<nlohmann::json>> Service::run_wipe() {
  // The exchange is atomic, so of two orders at once one goes on and the other is answered
  // straight away, without waiting for the result. After a success the flag stays set and later
  // orders get the same answer.
  if (wipe_started.exchange(true)) co_return nlohmann::json{{"already", true}};
  // A pair the start-up brought up after the wipe stopped the others would sync what it removes.
  auto loading = pairs_started();
  co_await std::move(loading);
  auto wiping = wipe_steps(*this);
  auto result = co_await std::move(wiping);
  // Cut short, the wipe stays recorded: the next order, or the next start, carries it on.
  if (!result) wipe_started = false;
  co_return result;
}

Task<void> Service::finish_wipe() {
  auto wiping = run_wipe();
  if (auto result = co_await std::move(wiping); !result)
    log_warn(log::service, fmt::format("стирание: {}", result.error().human()));
}

// True means an unfinished wipe has to be carried on, which includes a record that cannot be read.
// False means there is no record or the wipe is complete; in the latter case the flags are
// restored as well.
Task<bool> Service::recall_wipe() {
  std::function<std::optional<WipeProgress>()> read = [path = progress_path(dirs)] {
    return read_progress(path);
  };
  auto reading = run_blocking(env.executors.blocking, std::move(read));
  const auto progress = co_await std::move(reading);
  if (!progress) co_return false;
  if (!progress->done) co_return true;
  // With this set, run_wipe answers further orders with "already" instead of wiping again.
  wipe_started = true;
  wiped = true;
  co_return false;
}

// A missing record is no error here. The flags in memory are left alone, so a wipe that finished
// in this process still counts as done.
Task<void> Service::forget_wipe() {
  std::function<void()> remove = [path = progress_path(dirs)] {
    std::error_code ignored;
    fs::remove(path, ignored);
  };
  auto removing = run_blocking(env.executors.blocking, std::move(remove));
  co_await std::move(removing);
}

}  // namespace sk::service
