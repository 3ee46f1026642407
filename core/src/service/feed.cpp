/*
 * Follows the server's change feed for one storage with repeated long requests, each carrying the
 * cursor of the last page that moved it. A page's changes refresh the policy, drop nodes from the
 * cache or start a wipe; then the storage's sync pairs are woken to look for themselves. A reset
 * page says the cursor is too old, so everything shown by the drive is invalidated and the pairs
 * are woken without reading single changes. The loop ends on a stop, a lost sign-in or a wipe,
 * while other errors are retried after a pause.
 */
#include <fmt/format.h>

#include <vector>

#include "base/log.h"
#include "client/api_client.h"
#include "models/change.h"
#include "models/policy.h"
#include "policy/state.h"
#include "service/detail/pacing.h"
#include "service/detail/race.h"
#include "service/service.h"
#include "webdav/fs/sk_fs.h"

namespace sk::service {

namespace {

constexpr std::uint64_t kFeedWaitSeconds = 30;

// False once the stop has come, before or during the wait.
Task<bool> pause(Notifier& stop, std::uint64_t seen, std::chrono::milliseconds period) {
  // Comparing epochs catches a stop that came while a page was being handled, even when the period
  // is zero and nothing would sleep.
  if (stop.epoch() != seen) co_return false;
  if (period.count() == 0) co_return true;
  auto sleeping = detail::sleep_unless_stopped(stop, seen, period);
  co_return co_await std::move(sleeping);
}

}  // namespace

namespace detail {

// Keeps a server that answers at once from being asked in a tight loop. If feed_quick were 1 s, an
// empty answer after 200 ms would be followed by feed_idle, and one after 25 s by no wait.
std::chrono::milliseconds feed_delay(Monotonic::duration elapsed, const Timings& timings) {
  return elapsed < timings.feed_quick ? timings.feed_idle : std::chrono::milliseconds(0);
}

}  // namespace detail

Task<void> Service::poll_changes(std::shared_ptr<StorageRuntime> runtime) {
  // A stop given before the task began still ends it.
  const std::uint64_t seen = runtime->started_under(runtime->feed_epoch);
  const std::string key = runtime->config.key;
  Notifier& stop = runtime->stop;

  std::optional<std::string> cursor;
  for (;;) {
    const auto started = Monotonic::now();
    auto request = runtime->client->changes(cursor, kFeedWaitSeconds, std::nullopt);
    // The stop wins over a pending request and gives an empty answer, so ending the feed does not
    // have to wait for the server.
    auto racing = detail::until_stopped(stop, seen, std::move(request));
    auto answer = co_await std::move(racing);
    if (!answer) break;
    auto& page = *answer;
    if (!page) {
      if (page.error().signin_gone()) {
        log_warn(log::service,
                 fmt::format("лента изменений: нужен повторный вход: {}", page.error().human()));
        break;
      }
      log_warn(log::service, fmt::format("лента изменений: {}", page.error().human()));
      // The cursor is untouched here, so the retry asks from the same place and misses no changes.
      auto waiting = pause(stop, seen, env.timings.feed_retry);
      if (!co_await std::move(waiting)) break;
      continue;
    }

    // The first page sets the cursor even when empty; after that an empty page without a reset
    // leaves it as it was.
    if (!cursor || page->reset || !page->changes.empty()) cursor = page->cursor;
    // Taken before the page is handled, so that local work does not make a quick answer look slow.
    const auto delay = detail::feed_delay(Monotonic::now() - started, env.timings);

    if (page->reset) {
      log_info(log::service, "лента изменений: курсор устарел (reset), сверка пар обходом");
      cursor_reset = true;
      auto invalidating = invalidate_drive();
      co_await std::move(invalidating);
      auto waking = wake_storage_pairs(key);
      co_await std::move(waking);
      auto waiting = pause(stop, seen, delay);
      if (!co_await std::move(waiting)) break;
      continue;
    }

    if (page->changes.empty()) {
      auto waiting = pause(stop, seen, delay);
      if (!co_await std::move(waiting)) break;
      continue;
    }

    log_info(log::service,
             fmt::format("лента изменений: события с сервера n={}", page->changes.size()));
    // Counts pages, not changes: a page with three changes adds one.
    runtime->changes_seen.fetch_add(1);
    auto invalidating = invalidate_drive();
    co_await std::move(invalidating);
    bool wipe = false;
    for (const auto& change : page->changes) {
      if (change.op == models::ChangeOp::access_revoked) continue;
      if (change.op == models::ChangeOp::policy_changed) {
        auto refreshing = refresh_policy(runtime);
        (void)co_await std::move(refreshing);  // the upkeep reports policy failures
        continue;
      }
      // Changes after the wipe in this page are dropped, since the loop is about to end.
      if (change.op == models::ChangeOp::wipe) {
        wipe = true;
        break;
      }
      // The full node's id is preferred over the bare one; a change with neither has no cache
      // entry to remove.
      const std::optional<std::string> id = change.node ? change.node->id : change.node_id;
      if (!id) continue;
      auto removing = cache->remove_node(*id);
      co_await std::move(removing);
    }
    if (wipe) {
      // The order is recorded in the policy before run_wipe starts. The other rules of a held
      // policy are kept, and without one a default policy carries the flag.
      auto held = policy_state->get();
      models::Policy ordered = held ? *held : models::Policy{};
      ordered.wipe = true;
      policy_state->set(std::move(ordered));
      // Whatever the wipe answers, the feed ends: the wipe reports its own failures.
      auto wiping = run_wipe();
      (void)co_await std::move(wiping);
      break;
    }
    auto waking = wake_storage_pairs(key);
    co_await std::move(waking);
  }
}

Task<void> Service::wake_storage_pairs(std::string key) {
  std::vector<std::string> ids;
  // Still held when pairs_lock is taken below, so code that needs both must take the settings
  // first or risk a deadlock.
  auto settings_guard = co_await settings_lock.read();
  for (const auto& pair : settings.pairs)
    if (pair.storage_key == key) ids.push_back(pair.id);
  auto pairs_guard = co_await pairs_lock.read();
  for (const auto& id : ids) {
    const auto found = pair_runtimes.find(id);
    // A pair in the settings that is not running, or has no wake handle, is passed over.
    if (found != pair_runtimes.end() && found->second.wake) found->second.wake->notify();
  }
}

Task<void> Service::invalidate_drive() {
  // Uses drive_fs_lock rather than drive_lock, which ensure_disk holds during a whole mount. As
  // ensure_disk takes this lock inside that one, drive_lock must not be taken while holding it.
  auto guard = co_await drive_fs_lock.lock();
  if (drive_fs) drive_fs->invalidate_all();
}

}  // namespace sk::service
