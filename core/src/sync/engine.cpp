// The pair engine: opening a pair, its status and ignore rules, the recorded rows, the split of a
// remote wipe, and the first half of a cycle (stop checks, the three views, the plan and the
// mass-delete guard) before the executor runs the plan.

#include "sync/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "base/log.h"
#include "client/api_client.h"
#include "instance/instance.h"
#include "policy/state.h"
#include "sync/detail/cycle.h"
#include "sync/plan.h"

namespace sk::sync {

namespace {

constexpr char kRootMissing[] = "Папка {} не найдена: синхронизация ждёт, ничего не удаляется";
constexpr char kSyncForbidden[] = "Политика организации запрещает синхронизацию на этом устройстве";
constexpr char kOfflineForbidden[] =
    "Политика организации запрещает хранить файлы на этом устройстве";
constexpr char kNoRemoteFolder[] = "на сервере нет папки {}";
constexpr char kCycleCancelled[] = "цикл синхронизации отменён";
constexpr char kMassDelete[] =
    "За один цикл набралось {} удалений при пороге {}. Синхронизация остановлена, пока вы не "
    "подтвердите.";

// Whether the reason is the deletion guard's own stop.
bool held_for_deletions(std::string_view reason) {
  const std::string_view text = kMassDelete;
  return reason.starts_with(text.substr(0, text.find("{}")));
}

constexpr char kRootForeign[] =
    "Папка {} — не та, в которой пара сверялась раньше (другой диск, восстановленная копия или "
    "другой путь): её файлы сверяются с сервером заново, на сервере из-за этого ничего не "
    "удаляется";
constexpr char kRootUnmounted[] =
    "Папка {} пуста или не подключена: в ней нет ни метки пары, ни одного из её файлов. "
    "Синхронизация ждёт, ничего не удаляется и не скачивается";
constexpr char kRootOtherPair[] =
    "Папка {} принадлежит другой паре синхронизации: синхронизация ждёт, ничего не удаляется и "
    "не скачивается";
constexpr char kRootNotOwn[] =
    "Папка {} принадлежит другому пользователю этого компьютера: синхронизация ждёт, из неё "
    "ничего не читается и в неё ничего не записывается";
constexpr char kFolderNotOwn[] =
    "папка {} принадлежит другому пользователю этого компьютера: сделать её папкой пары нельзя";
constexpr char kRootOpenToOthers[] =
    "Папку {} или папку над ней могут изменять другие пользователи этого компьютера: они могут "
    "подменить её файлы. Надёжнее держать папку пары там, куда пишете только вы";
constexpr char kLeftOutPair[] = "{}: в этой папке синхронизируется другая пара, пропущено";
constexpr char kLeftOutClient[] =
    "{}: служебная папка Skerry (настройки, базы и ключи этого компьютера), пропущено";
constexpr char kMarkerFailed[] =
    "Не удалось записать метку пары в папку {}: {}. Синхронизация ждёт, на сервере ничего не "
    "удаляется";

constexpr char kRootReadOnly[] =
    "Папка {} открыта только для чтения, метку пары в неё не записать: её файлы каждый цикл "
    "сверяются с сервером заново, на сервере из-за этого ничего не удаляется";

// The pair's folder as a cycle finds it.
struct RootSeen {
  enum Found {
    held,        // the pair's folder, held open
    missing,     // nothing at the path, or no folder
    unmounted,   // no marker and none of the recorded items: an empty mount point, say
    other_pair,  // the marker of another pair
    not_own,     // a folder of another user: nothing is read from it or written to it
  };
  Found found = missing;
  // Not the folder the rows were made in: they are unverified from now on.
  bool relocated = false;
  // Other users may write to the folder or the one above it.
  bool open_to_others = false;
  // A folder an upload-only pair may not write its marker to: its rows vouch for nothing.
  bool unmarked_read_only = false;
  detail::HeldRoot root;
};

Error marker_failed(const std::filesystem::path& path, const Error& error) {
  return Error::message(fmt::format(kMarkerFailed, path.string(), error.human()));
}

// Marks the held folder as the pair's: the new identity is recorded as pending (with `unverify`,
// every row becomes unverified in the same commit), the marker written, and only then its identity
// and stamp recorded; a stop in between leaves a marker the database knows as the pair's own.
// With `unmarked_ok`, a folder the pair may not write to stays unmarked: false. Blocking.
Result<bool> claim(SyncDb& db, const std::string& pair_id, const std::filesystem::path& path,
                   const detail::HeldRoot& root, bool unverify, bool unmarked_ok) {
  auto part = detail::begin_marker(root.fd.get());
  if (!part) {
    if (unmarked_ok && detail::write_refused(part.error())) return false;
    return unexpected(marker_failed(path, files::errno_error(part.error())));
  }
  const detail::Marker marker{pair_id, detail::new_identity(), {}};
  if (auto begun = db.begin_root_claim(marker.identity, unverify); !begun)
    return unexpected(std::move(begun.error()));
  auto stamp = detail::write_marker(root.fd.get(), std::move(*part), marker);
  if (!stamp) return unexpected(marker_failed(path, stamp.error()));
  if (auto recorded = db.set_root_identity(marker.identity, *stamp); !recorded)
    return unexpected(std::move(recorded.error()));
  return true;
}

Result<Ok> claim_at(const std::filesystem::path& sync_dir, const std::string& pair_id,
                    const std::filesystem::path& folder, bool unverify,
                    settings::Direction direction) {
  if (!instance::safe_server_name(pair_id))
    return unexpected(Error::message(fmt::format("недопустимый идентификатор пары: {}", pair_id)));
  auto held = detail::hold_root(folder);
  if (!held) return unexpected(std::move(held.error()));
  if (!*held) return unexpected(Error::message(fmt::format(kRootMissing, folder.string())));
  if (!detail::owned_by_user(**held))
    return unexpected(Error::message(fmt::format(kFolderNotOwn, folder.string())));
  auto db = SyncDb::open(sync_dir / fmt::format("{}.sqlite", pair_id));
  if (!db) return unexpected(std::move(db.error()));
  // An upload-only pair only reads its folder: one it may not write to serves unmarked.
  auto claimed =
      claim(**db, pair_id, folder, **held, unverify, direction == settings::Direction::upload_only);
  if (!claimed) return unexpected(std::move(claimed.error()));
  return Ok{};
}

// Blocking: runs on the pool. The rows are trusted only in the folder that holds the pair's
// marker, the very file written there: an empty mount point, another disk, a folder restored from
// a copy or a path pointed elsewhere is never read as the old folder with its files deleted, and
// the same disk found under another device number is still the pair's folder.
Result<RootSeen> open_root(PairEngine::State& s) {
  RootSeen seen;
  auto held = detail::hold_root(s.cfg.local_path);
  if (!held) return unexpected(std::move(held.error()));
  if (!*held) return seen;
  seen.root = std::move(**held);
  if (!detail::owned_by_user(seen.root)) {
    seen.found = RootSeen::not_own;
    return seen;
  }
  seen.open_to_others = detail::open_to_others(seen.root);
  auto marker = detail::read_marker(seen.root.fd.get());
  if (!marker) return unexpected(std::move(marker.error()));
  auto recorded = s.db->root_record();
  if (!recorded) return unexpected(std::move(recorded.error()));
  if (*marker && (*marker)->pair_id != s.cfg.id) {
    seen.found = RootSeen::other_pair;
    return seen;
  }
  if (*marker) {
    const detail::Marker& own = **marker;
    // A database from before the stamp takes the marker it finds as the folder's.
    const bool same =
        recorded->identity == own.identity && (!recorded->stamp || recorded->stamp == own.stamp);
    // Put in place by a claim that stopped before recording it.
    const bool pending = !same && recorded->pending == own.identity;
    if (same || pending) {
      if (recorded->stamp != own.stamp || pending)
        if (auto done = s.db->set_root_identity(own.identity, own.stamp); !done)
          return unexpected(std::move(done.error()));
      if (pending) {
        auto marks = s.db->unverified();
        if (!marks) return unexpected(std::move(marks.error()));
        s.unverified = {marks->begin(), marks->end()};
      }
      seen.found = RootSeen::held;
      return seen;
    }
    // Else a copy of the marker (the folder copied whole, or put back from a backup), or this
    // pair's own of an identity it never recorded: compared anew as a folder without one.
  }
  // No marker here, or none recorded (a database from before the marker): the folder is the
  // pair's when it holds any recorded item. Those at the top tell: nothing is below a missing one.
  auto rows = s.db->all();
  if (!rows) return unexpected(std::move(rows.error()));
  bool present = false;
  for (const auto& row : *rows) {
    if (row.rel_path.find('/') != std::string::npos) continue;
    struct stat st {};
    if (::fstatat(seen.root.fd.get(), row.rel_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      present = true;
      break;
    }
  }
  // Without a recorded folder, rows that all wait to be seen again (a fresh or relocated pair)
  // vouch for nothing that an empty folder could take away.
  const bool fresh = !recorded->identity && rows->size() <= s.unverified.size();
  if (!present && !fresh) {
    seen.found = RootSeen::unmounted;
    return seen;
  }
  // A folder that lost its marker (deleted, or copied without hidden files) or holds a copy of it
  // is compared anew.
  seen.relocated = recorded->identity.has_value() && !rows->empty();
  auto claimed = claim(*s.db, s.cfg.id, s.cfg.local_path, seen.root, seen.relocated,
                       s.cfg.direction == settings::Direction::upload_only);
  if (!claimed) return unexpected(std::move(claimed.error()));
  if (!*claimed) {
    seen.unmarked_read_only = true;
    seen.relocated = false;
  } else if (seen.relocated) {
    auto marks = s.db->unverified();
    if (!marks) return unexpected(std::move(marks.error()));
    s.unverified = {marks->begin(), marks->end()};
  }
  seen.found = RootSeen::held;
  return seen;
}

// Adds the note to `texts` the first time this engine meets it; later cycles keep quiet.
void tell_once(PairEngine::State& s, std::vector<std::string>& texts, const char* form,
               const std::string& what) {
  std::string text = fmt::format(fmt::runtime(form), what);
  if (s.told.insert(text).second) texts.push_back(std::move(text));
}

// What a cycle reads on this side: the folder's scan, with what it could not see, and the rows.
struct LocalViews {
  Result<LocalTree> scanned = LocalTree{};
  LocalUnseen unseen;
  Result<std::shared_ptr<const std::vector<SyncEntry>>> base =
      std::make_shared<const std::vector<SyncEntry>>();
  Result<OneSided> one_sided = OneSided{};
};

bool by_path(const SyncEntry& e, const std::string& p) {
  return e.rel_path < p;
}

// Whether the folder `rel` has recorded items and the scan found none of them in it.
bool holds_none_recorded(const LocalTree& tree, const std::vector<SyncEntry>& rows,
                         const std::string& rel) {
  const std::string prefix = rel + "/";
  auto it = std::lower_bound(rows.begin(), rows.end(), prefix, by_path);
  bool any = false;
  for (; it != rows.end() && it->rel_path.starts_with(prefix); ++it) {
    // Its own items tell: nothing is below a missing one.
    if (it->rel_path.find('/', prefix.size()) != std::string::npos) continue;
    if (tree.contains(it->rel_path)) return false;
    any = true;
  }
  return any;
}

// Whether the scan found nothing below the folder `rel`.
bool lists_nothing(const LocalTree& tree, const std::string& rel) {
  const std::string prefix = rel + "/";
  const auto it = tree.lower_bound(prefix);
  return it == tree.end() || !it->first.starts_with(prefix);
}

// A disk or share mounted inside the pair that has gone leaves its empty mount point on the
// parent's disk: that folder is not mounted, never emptied. So is a disk or share that lists
// nothing where items are recorded (a share served before its own disk is in, another empty disk
// mounted there or over the folder). What is mounted now is kept for the next cycles; a folder
// seen holding its items on its parent's disk is a plain one from then on, and one whose row is
// gone too is forgotten. Blocking.
void note_mounts(PairEngine::State& s, const LocalTree& tree, const std::vector<SyncEntry>& rows,
                 LocalUnseen& unseen) {
  if (s.mounts.empty() && unseen.mounts.empty()) return;
  for (const std::string& rel : unseen.mounts)
    if (lists_nothing(tree, rel) && holds_none_recorded(tree, rows, rel))
      unseen.unmounted.insert(rel);
  std::set<std::string, std::less<>> kept = unseen.mounts;
  for (const std::string& rel : s.mounts) {
    if (unseen.mounts.contains(rel)) continue;
    const auto found = tree.find(rel);
    if (found == tree.end()) {
      const auto row = std::lower_bound(rows.begin(), rows.end(), rel, by_path);
      const bool recorded = row != rows.end() && row->rel_path == rel;
      if (recorded) kept.insert(rel);
      continue;
    }
    if (found->second.is_dir && holds_none_recorded(tree, rows, rel)) {
      unseen.unmounted.insert(rel);
      kept.insert(rel);
    }
  }
  // Failing to keep them costs only this cycle's news of a disk mounted.
  if (kept != s.mounts && s.db->set_mounts(kept)) s.mounts = std::move(kept);
}

// Blocking: runs on the pool.
LocalViews read_local_views(PairEngine::State& s, const detail::HeldRoot& root,
                            const IgnoreSet& rules) {
  LocalViews views;
  views.scanned = detail::scan_folder(root, s.cfg.local_path, rules, &views.unseen, &s.bounds);
  if (views.scanned && !views.unseen.aside.empty()) {
    // A delete stopped half-way: what it had moved aside is back before anything is compared.
    detail::put_aside_back(s, root, views.unseen.aside);
    views.unseen = {};
    views.scanned = detail::scan_folder(root, s.cfg.local_path, rules, &views.unseen, &s.bounds);
  }
  if (views.scanned) views.base = s.db->rows();
  if (views.scanned && views.base) note_mounts(s, *views.scanned, **views.base, views.unseen);
  if (views.base) views.one_sided = s.db->one_sided();
  return views;
}

// The steps of a cycle, in the order PairEngine::reconcile takes them.

// What the status shows until a cycle runs its plan: why this one did not.
void note_failure(PairEngine::State& s, std::string text) {
  std::lock_guard lock(s.status_mu);
  s.status.last_error = std::move(text);
  s.status.last_cycle_at = s.clock();
}

Result<CycleReport> failed(PairEngine::State& s, Error error) {
  note_failure(s, reason_of(error));
  return unexpected(std::move(error));
}

// Holds the pair's folder open and adds what it found about it to the report. A folder the cycle
// may not use stops it: why is in `report.stopped`.
Task<Result<RootSeen>> hold_folder(PairEngine::State& s, CycleReport& report) {
  std::function<Result<RootSeen>()> root_check = [&s] { return open_root(s); };
  auto checking = run_blocking(s.pool, std::move(root_check));
  auto root = co_await std::move(checking);
  if (!root) co_return root;
  if (root->found != RootSeen::held) {
    const char* why = root->found == RootSeen::missing     ? kRootMissing
                      : root->found == RootSeen::unmounted ? kRootUnmounted
                      : root->found == RootSeen::not_own   ? kRootNotOwn
                                                           : kRootOtherPair;
    report.stopped = fmt::format(fmt::runtime(why), s.cfg.local_path.string());
    note_failure(s, *report.stopped);
    co_return root;
  }
  if (root->relocated)
    report.errors.push_back(fmt::format(kRootForeign, s.cfg.local_path.string()));
  if (root->open_to_others)
    tell_once(s, report.errors, kRootOpenToOthers, s.cfg.local_path.string());
  if (root->unmarked_read_only && !s.read_only_noted)
    report.errors.push_back(fmt::format(kRootReadOnly, s.cfg.local_path.string()));
  s.read_only_noted = root->unmarked_read_only;
  co_return root;
}

// What the organisation's policy lets this cycle do.
struct PolicyCheck {
  std::optional<std::string> forbidden;  // why it may not run at all
  settings::Direction direction;         // a pair that may not upload only downloads
};

PolicyCheck check_policy(PairEngine::State& s) {
  if (!s.policy->sync_allowed()) return {kSyncForbidden, s.cfg.direction};
  if (!s.policy->offline_allowed()) return {kOfflineForbidden, s.cfg.direction};
  const bool upload_allowed = s.policy->upload_allowed();
  if (!upload_allowed && s.cfg.direction == settings::Direction::upload_only)
    return {std::string(policy::kReadOnlyUpload), s.cfg.direction};
  return {std::nullopt, upload_allowed ? s.cfg.direction : settings::Direction::download_only};
}

// The two sides as a cycle reads them: the server tree and the local views.
struct Sides {
  RemoteTree remote;
  LocalViews local;
  bool walked_now = false;  // the server tree was walked by this cycle, not kept from another
};

// The server tree the last cycle kept, when it was walked under these rules: one walked under
// other rules may lack what these show.
std::optional<RemoteTree> kept_tree(PairEngine::State& s, std::uint64_t rules_version) {
  std::optional<detail::PackedTree> kept;
  {
    std::lock_guard lock(s.remote_mu);
    if (s.remote_tree_rules == rules_version) kept = s.remote_tree;
  }
  if (!kept) return std::nullopt;
  return kept->unpack(s.cfg.remote_root_id);
}

// The server tree: the kept one after a local change, else a fresh walk. The local views are read
// on the pool meanwhile: the walk mostly waits for the server. Both end before the cycle goes on
// or leaves, the local read whatever happens to the walk.
Task<Result<Sides>> read_sides(PairEngine::State& s, const detail::HeldRoot& held,
                               const IgnoreSet& rules, std::uint64_t rules_version,
                               bool refresh_remote) {
  std::optional<RemoteTree> remote;
  if (!refresh_remote) remote = kept_tree(s, rules_version);
  std::function<Task<LocalViews>()> read_local = [&s, &held, &rules]() -> Task<LocalViews> {
    co_return read_local_views(s, held, rules);
  };
  Sides sides;
  if (remote) {
    auto reading = boost::asio::co_spawn(s.pool, read_local, boost::asio::use_awaitable);
    sides.local = co_await std::move(reading);
    sides.remote = std::move(*remote);
    co_return sides;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  auto walking = boost::asio::co_spawn(
      executor, detail::walk_remote(s.api, s.cfg.remote_root_id, rules), boost::asio::deferred);
  auto reading = boost::asio::co_spawn(s.pool, read_local, boost::asio::deferred);
  auto both =
      boost::asio::experimental::make_parallel_group(std::move(walking), std::move(reading));
  auto waiting =
      both.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  auto [order, walk_thrown, walked, read_thrown, views] = co_await std::move(waiting);
  if (walk_thrown) std::rethrow_exception(walk_thrown);
  if (read_thrown) std::rethrow_exception(read_thrown);
  if (!walked) co_return unexpected(std::move(walked.error()));
  sides.remote = std::move(*walked);
  sides.local = std::move(views);
  sides.walked_now = true;
  co_return sides;
}

// Cuts the server tree to what the pair syncs. A tree just walked holds no ignored path; a kept
// one is cut again, for the nodes a delete's fresh listing of a folder put in.
void cut_remote(Sides& sides, const detail::HeldRoot& held, const IgnoreSet& rules) {
  if (!sides.walked_now)
    std::erase_if(sides.remote, [&rules](const auto& item) { return rules.matches(item.first); });
  detail::erase_not_synced(held, sides.remote);
}

// Keeps the server tree for the next cycle, packed, with the rules version it was cut by.
void keep_tree(PairEngine::State& s, const RemoteTree& tree, std::uint64_t rules_version) {
  auto packed = detail::PackedTree::pack(tree, s.cfg.remote_root_id);
  std::lock_guard lock(s.remote_mu);
  s.remote_tree = std::move(packed);
  s.remote_tree_rules = rules_version;
}

// The first local view that failed to read, as its error.
std::optional<Error> local_failure(LocalViews& local) {
  if (!local.scanned) return std::move(local.scanned.error());
  if (!local.base) return std::move(local.base.error());
  if (!local.one_sided) return std::move(local.one_sided.error());
  return std::nullopt;
}

// Plans the cycle; the plan's errors and skipped items, and what the scan left out, go to the
// report.
Plan plan_and_note(PairEngine::State& s, const Sides& sides, settings::Direction direction,
                   bool unmarked_read_only, CycleReport& report) {
  const IgnoreSet forbidden(s.policy->forbidden_upload_patterns());
  const LocalUnseen& unseen = sides.local.unseen;
  Plan plan =
      plan_cycle(PlanInput{sides.remote, *sides.local.scanned, **sides.local.base, direction,
                           forbidden, &unseen, &s.unverified, s.cfg.local_path.native().size(),
                           &*sides.local.one_sided, unmarked_read_only});
  report.errors.insert(report.errors.end(), std::make_move_iterator(plan.errors.begin()),
                       std::make_move_iterator(plan.errors.end()));
  report.skipped = std::move(plan.skipped);
  for (const auto& [path, why] : unseen.left_out)
    tell_once(s, report.skipped, why == LeftOut::pair_folder ? kLeftOutPair : kLeftOutClient, path);
  return plan;
}

// The deletion guard: a plan deleting more than the threshold, or a pair the guard holds, stops
// unless the user confirmed; the stop's text shows in the status. A confirmation serves this
// cycle only, whether it was needed or not.
std::optional<std::string> guard_deletions(PairEngine::State& s, const Plan& plan,
                                           const RemoteTree& remote,
                                           const std::optional<std::string>& paused) {
  const std::uint64_t threshold = s.policy->mass_delete_threshold();
  const std::uint64_t deletions = deletion_count(plan, remote);
  const bool confirmed = s.delete_confirmed.exchange(false);
  if ((deletions <= threshold && !paused) || confirmed) return std::nullopt;
  std::string text =
      deletions > threshold ? fmt::format(kMassDelete, deletions, threshold) : *paused;
  if (text != paused) log_warn(log::sync_engine, fmt::format("{} pair={}", text, s.cfg.id));
  std::lock_guard lock(s.status_mu);
  s.status.paused_reason = text;
  s.status.last_cycle_at = s.clock();
  return text;
}

// Drops the records of folders kept on one side that no longer hold: failing to drop one costs
// only a look next cycle.
Task<void> drop_ended_one_sided(PairEngine::State& s, const Plan& plan) {
  if (plan.one_sided_ended.empty()) co_return;
  std::function<Result<Ok>()> ending = [&s, &plan] {
    return s.db->drop_one_sided(plan.one_sided_ended);
  };
  auto ending_job = run_blocking(s.pool, std::move(ending));
  co_await std::move(ending_job);
}

// The status counts the plan's work from here.
void note_work(PairEngine::State& s, const Plan& plan) {
  std::lock_guard lock(s.status_mu);
  s.status.work_total = work_count(plan);
  s.status.work_done = 0;
}

// Runs the plan's actions; their outcomes go to the report. The server tree as the run left it.
Task<RemoteTree> run_plan(PairEngine::State& s, const IgnoreSet& rules, detail::HeldRoot root,
                          Sides sides, const Plan& plan, CycleReport& report) {
  detail::Cycle cycle{s, rules};
  cycle.root = std::move(root);
  cycle.snapshot = std::move(sides.remote);
  cycle.local = std::move(*sides.local.scanned);
  for (const auto& row : **sides.local.base) cycle.base.emplace(row.rel_path, row);
  cycle.report = std::move(report);
  auto running = cycle.run(plan.actions);
  co_await std::move(running);
  report = std::move(cycle.report);
  co_return std::move(cycle.snapshot);
}

// Rows seen as recorded hold from now on; rows the plan wrote or removed left the list as it ran.
// What stays unverified (a failed download, say) is compared anew by the next cycle.
Task<void> record_verified(PairEngine::State& s, std::vector<std::string> seen) {
  if (s.unverified.empty()) co_return;
  std::function<Result<std::vector<std::string>>()> verifying =
      [&s, seen = std::move(seen)]() -> Result<std::vector<std::string>> {
    if (auto done = s.db->verified(seen); !done) return unexpected(std::move(done.error()));
    return s.db->unverified();
  };
  auto verify_job = run_blocking(s.pool, std::move(verifying));
  if (auto left = co_await std::move(verify_job); left) s.unverified = {left->begin(), left->end()};
}

// The status after a cycle that ran its plan: its totals, and its first error.
Task<void> note_cycle(PairEngine::State& s, const CycleReport& done) {
  std::function<std::uint64_t()> counting = [&s] { return s.db->file_count(); };
  auto count_job = run_blocking(s.pool, std::move(counting));
  const std::uint64_t tracked = co_await std::move(count_job);
  std::lock_guard lock(s.status_mu);
  PairStatus& st = s.status;
  st.work_total = 0;
  st.work_done = 0;
  st.last_cycle_at = s.clock();
  ++st.cycles;
  st.files_tracked = tracked;
  st.uploaded_total += done.uploaded;
  st.downloaded_total += done.downloaded;
  st.conflicts_total += done.conflicts;
  st.last_error = done.errors.empty() ? std::nullopt : std::optional(done.errors.front());
  st.skipped = done.skipped;
}

}  // namespace

PairEngine::PairEngine(std::unique_ptr<State> state) : s_(std::move(state)) {}
PairEngine::~PairEngine() = default;

Result<std::shared_ptr<PairEngine>> PairEngine::open(
    std::shared_ptr<client::ApiClient> api, std::shared_ptr<policy::PolicyState> policy,
    settings::PairConfig cfg, const std::filesystem::path& sync_dir, std::string device_name,
    sqlite::Options db_options, std::function<Timestamp()> clock) {
  // The id names the pair's database: it must stay one name inside the sync folder.
  if (!instance::safe_server_name(cfg.id))
    return unexpected(Error::message(fmt::format("недопустимый идентификатор пары: {}", cfg.id)));
  auto db = SyncDb::open(sync_dir / fmt::format("{}.sqlite", cfg.id), std::move(db_options));
  if (!db) return unexpected(std::move(db.error()));
  auto unverified = (*db)->unverified();
  if (!unverified) return unexpected(std::move(unverified.error()));
  auto mounts = (*db)->mounts();
  if (!mounts) return unexpected(std::move(mounts.error()));
  auto state = std::make_unique<State>();
  state->unverified.insert(unverified->begin(), unverified->end());
  state->mounts = std::move(*mounts);
  state->ignore_set = IgnoreSet(cfg.ignore);
  state->status.paused_reason = cfg.paused_reason;
  state->status.files_tracked = (*db)->file_count();
  state->db = std::move(*db);
  state->cfg = std::move(cfg);
  state->device_name = std::move(device_name);
  if (clock) state->clock = std::move(clock);
  state->bounds.client_folders = detail::client_folders_of(sync_dir);
  state->pool = api->executors().blocking;
  state->api = std::move(api);
  state->policy = std::move(policy);
  return std::make_shared<PairEngine>(std::move(state));
}

Result<Ok> PairEngine::claim_folder(const std::filesystem::path& sync_dir,
                                    const std::string& pair_id, const std::filesystem::path& folder,
                                    settings::Direction direction) {
  return claim_at(sync_dir, pair_id, folder, false, direction);
}

Result<Ok> PairEngine::mark_relocated(const std::filesystem::path& sync_dir,
                                      const std::string& pair_id,
                                      const std::filesystem::path& folder,
                                      settings::Direction direction) {
  return claim_at(sync_dir, pair_id, folder, true, direction);
}

const settings::PairConfig& PairEngine::config() const {
  return s_->cfg;
}

SyncDb& PairEngine::db() {
  return *s_->db;
}

Task<Result<LocalTree>> PairEngine::scan_local() {
  std::function<Result<LocalTree>()> job = [root = s_->cfg.local_path, ignore = s_->ignore(),
                                            bounds = s_->bounds] {
    return detail::scan_folder(root, ignore, nullptr, &bounds);
  };
  auto scanning = run_blocking(s_->pool, std::move(job));
  co_return co_await std::move(scanning);
}

bool PairEngine::ignored(std::string_view rel_path) const {
  std::shared_lock lock(s_->ignore_mu);
  return s_->ignore_set.matches(rel_path);
}

void PairEngine::set_ignore(const std::vector<std::string>& masks) {
  IgnoreSet fresh(masks);
  {
    std::unique_lock lock(s_->ignore_mu);
    s_->ignore_set = std::move(fresh);
    ++s_->ignore_version;
  }
  std::lock_guard lock(s_->remote_mu);
  s_->remote_tree.reset();
}

PairStatus PairEngine::status() const {
  std::lock_guard lock(s_->status_mu);
  return s_->status;
}

void PairEngine::note_waiting(std::string why) {
  std::lock_guard lock(s_->status_mu);
  s_->status.last_error = std::move(why);
}

void PairEngine::resume() {
  bool guard_stop = false;
  {
    std::lock_guard lock(s_->status_mu);
    guard_stop = s_->status.paused_reason && held_for_deletions(*s_->status.paused_reason);
    s_->status.paused_reason.reset();
  }
  // Only the guard's own stop showed the user the deletions: resuming it confirms them. Resuming
  // the user's pause confirms nothing that piled up meanwhile.
  if (guard_stop) s_->delete_confirmed.store(true);
}

Task<std::pair<policy::PairFiles, std::uint64_t>> PairEngine::wipe_split() {
  std::function<std::vector<SyncEntry>()> read_rows = [this] {
    auto rows = s_->db->all();
    return rows ? std::move(*rows) : std::vector<SyncEntry>{};
  };
  auto reading = run_blocking(s_->pool, std::move(read_rows));
  const std::vector<SyncEntry> rows = co_await std::move(reading);
  auto scanning = scan_local();
  auto scanned = co_await std::move(scanning);
  std::pair<policy::PairFiles, std::uint64_t> out{{s_->cfg.local_path, {}}, 0};
  if (!scanned) co_return out;
  std::set<std::string_view> file_rows;
  for (const auto& row : rows) {
    if (row.is_dir) continue;
    file_rows.insert(row.rel_path);
    const auto local = scanned->find(row.rel_path);
    if (local == scanned->end() || local->second.is_dir) continue;
    if (local->second.size == row.size && local->second.mtime_ns == row.local_mtime_ns)
      out.first.files.push_back(row.rel_path);
    else
      ++out.second;
  }
  for (const auto& [rel, file] : *scanned)
    if (!file.is_dir && !file_rows.contains(rel)) ++out.second;
  co_return out;
}

void PairEngine::stop() {
  s_->stopped.store(true);
}

Task<void> PairEngine::wait_idle() {
  auto locking = s_->cycle_lock.lock();
  auto guard = co_await std::move(locking);
}

Task<void> PairEngine::remove_part_files() {
  // The server's files as the last walk saw them and the recorded ones: a download's part lies
  // beside one of them. A user's own file of that name would be ignored by the pair all the same.
  std::optional<detail::PackedTree> kept;
  {
    std::lock_guard lock(s_->remote_mu);
    kept = s_->remote_tree;
  }
  std::vector<std::string> known;
  if (kept)
    for (auto& [rel, node] : kept->unpack(s_->cfg.remote_root_id))
      if (node.type != models::NodeKind::folder) known.push_back(rel);
  std::function<void()> job = [this, known = std::move(known)]() mutable {
    if (auto rows = s_->db->all())
      for (auto& row : *rows)
        if (!row.is_dir) known.push_back(std::move(row.rel_path));
    for (const auto& rel : known) {
      auto target = detail::local_target(s_->cfg.local_path, rel);
      if (!target) continue;
      const auto part = download::part_path(*target);
      struct stat st {};
      if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(part.c_str());
    }
  };
  auto removing = run_blocking(s_->pool, std::move(job));
  co_await std::move(removing);
}

Task<Result<CycleReport>> PairEngine::reconcile(bool refresh_remote) {
  State& s = *s_;
  auto locking = s.cycle_lock.lock();
  const AsyncMutex::Guard guard = co_await std::move(locking);
  // Checked under the lock: a stop that waits for the lock after setting the flag sees every cycle
  // that got in before it end, and none after.
  if (!guard || s.stopped.load()) co_return unexpected(Error::message(kCycleCancelled));
  CycleReport report;

  auto holding = hold_folder(s, report);
  auto root = co_await std::move(holding);
  if (!root) co_return failed(s, std::move(root.error()));
  if (report.stopped) co_return report;
  // A pair the guard holds is planned again, so that its text counts what the confirmed cycle
  // would delete, deletions made here since it stopped included. It runs nothing, so the server
  // tree kept from its stop serves: a held pair asks the server nothing.
  const std::optional<std::string> paused = status().paused_reason;
  if (paused && !held_for_deletions(*paused)) {
    report.stopped = paused;
    co_return report;
  }
  if (paused) refresh_remote = false;
  const PolicyCheck allowed = check_policy(s);
  if (allowed.forbidden) {
    report.stopped = allowed.forbidden;
    co_return report;
  }

  // One set of rules for the whole cycle: the walk, the scan, the cut of a kept tree and the rows.
  // A rule changed meanwhile that cut one side and not the other would read as that side's files
  // deleted; it takes effect with the next cycle.
  auto taken = s.ignore_with_version();
  const IgnoreSet rules = std::move(taken.first);
  const std::uint64_t rules_version = taken.second;

  auto reading = read_sides(s, root->root, rules, rules_version, refresh_remote);
  auto sides = co_await std::move(reading);
  if (!sides) co_return failed(s, std::move(sides.error()));
  cut_remote(*sides, root->root, rules);
  // A walked tree is kept for the next cycle however this one ends, packed as it ends, with the
  // rules it was cut by.
  const auto keep_walked = [&] {
    if (sides->walked_now) keep_tree(s, sides->remote, rules_version);
  };
  if (auto error = local_failure(sides->local)) {
    keep_walked();
    co_return failed(s, std::move(*error));
  }

  Plan plan = plan_and_note(s, *sides, allowed.direction, root->unmarked_read_only, report);
  if (auto stop = guard_deletions(s, plan, sides->remote, paused)) {
    report.stopped = std::move(stop);
    keep_walked();
    co_return report;
  }
  auto ending = drop_ended_one_sided(s, plan);
  co_await std::move(ending);
  note_work(s, plan);

  if (plan.actions.empty()) {
    // Most cycles end here: the maps a run keeps of the rows and the scan would go unused. The
    // scan goes before the walked tree is packed, the cycle's largest moment.
    sides->local.scanned->clear();
    keep_walked();
  } else {
    auto running = run_plan(s, rules, std::move(root->root), std::move(*sides), plan, report);
    auto snapshot = co_await std::move(running);
    keep_tree(s, snapshot, rules_version);
  }
  auto verifying = record_verified(s, std::move(plan.verified));
  co_await std::move(verifying);
  auto noting = note_cycle(s, report);
  co_await std::move(noting);
  co_return report;
}

namespace detail {

Result<std::string> remote_parent_id(const std::string& root_id, std::string_view rel,
                                     const RemoteTree& tree) {
  const std::string_view parent = parent_of(rel);
  if (parent.empty()) return root_id;
  const auto found = tree.find(std::string(parent));
  if (found == tree.end()) return unexpected(Error::message(fmt::format(kNoRemoteFolder, parent)));
  return found->second.id;
}

SyncEntry entry_for(std::string_view rel, const RemoteNode& node,
                    const std::optional<LocalMeta>& meta) {
  SyncEntry entry;
  entry.rel_path = std::string(rel);
  entry.is_dir = node.type == models::NodeKind::folder;
  entry.node_id = node.id;
  entry.etag = node.etag;
  entry.version_id = node.version_id;
  entry.sha256 = node.sha256;
  if (meta) {
    entry.size = meta->size;
    entry.local_mtime_ns = meta->mtime_ns;
  } else {
    entry.size = node.size.value_or(0);
    entry.local_mtime_ns = 0;
  }
  return entry;
}

Result<Ok> accept(SyncDb& db, const HeldRoot& root, std::string_view rel, const RemoteTree& tree,
                  const LocalTree& local) {
  const auto node = tree.find(std::string(rel));
  if (node == tree.end()) return db.remove(rel);
  if (auto checked = instance::check_relative_path(rel); !checked)
    return unexpected(std::move(checked.error()));
  // Read through the held pair folder, one folder at a time: a link on the way is refused by name,
  // a folder missing on the way means no local item.
  std::optional<LocalMeta> meta;
  files::Fd folder(::openat(root.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return unexpected(files::errno_error(errno));
  for (std::size_t start = 0;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string part(rel.substr(start, slash - start));
    auto read = read_meta_at(folder.get(), part, rel.substr(0, slash));
    if (!read) return unexpected(std::move(read.error()));
    if (slash == std::string_view::npos) {
      meta = *read;
      break;
    }
    if (!*read || !(*read)->is_dir) break;
    files::Fd next(
        ::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return unexpected(files::errno_error(errno));
    folder = std::move(next);
    start = slash + 1;
  }
  SyncEntry entry = entry_for(rel, node->second, meta);
  if (const auto scanned = local.find(std::string(rel)); scanned != local.end()) {
    entry.size = scanned->second.size;
    entry.local_mtime_ns = scanned->second.mtime_ns;
  }
  return db.upsert(entry);
}

}  // namespace detail

}  // namespace sk::sync
