/*
 * Keeps one storage connection up to date and applies the policy its server sends. storage_upkeep
 * repeats a pass for the life of the runtime: refresh the policy, then, when signed in, the
 * profile and photo, then perhaps the diagnostics report, then a sleep whose length comes from the
 * policy. refresh_policy stores the fetched policy in policy_state first, because the later
 * questions about offline copies, wiping and mounting are asked there. Most failures are logged
 * and left to the next pass.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "client/api_client.h"
#include "diagnostics/doctor.h"
#include "diagnostics/telemetry.h"
#include "models/policy.h"
#include "policy/state.h"
#include "service/detail/pacing.h"
#include "service/detail/profile.h"
#include "service/detail/race.h"
#include "service/service.h"
#include "sync/favorites.h"

namespace sk::service {

namespace {

// Seconds, used when the policy sets no transformed_cache_ttl_s.
constexpr std::uint64_t kDefaultTransformedTtl = 600;

}  // namespace

namespace detail {

// Without a policy or an interval in it the default applies, and a shorter interval is raised to
// upkeep_min: with a minimum of 60 s, a policy asking for 5 s gives 60 s.
std::chrono::milliseconds upkeep_interval(const models::Policy* policy, const Timings& timings) {
  if (!policy || !policy->report_interval_s) return timings.upkeep_default;
  // Longer than the timer can count is as good as never.
  constexpr std::uint64_t kLongest = std::chrono::milliseconds::max().count() / 1000;
  // The cap comes before the conversion, since multiplying a larger count of seconds by 1000 would
  // overflow the milliseconds.
  const auto seconds = std::chrono::seconds(std::min(*policy->report_interval_s, kLongest));
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(seconds),
                  timings.upkeep_min);
}

// The policy can lower the user's limit but not raise it: 500 in the settings and 200 in the
// policy give 200 << 20 = 209715200 bytes, while 800 in the policy leaves 500.
std::uint64_t cache_limit_bytes(std::uint64_t settings_mb, std::optional<std::uint64_t> policy_mb) {
  const std::uint64_t mb = policy_mb ? std::min(settings_mb, *policy_mb) : settings_mb;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // A shift by 20 would lose the top bits of anything above kMax >> 20, turning a huge limit into
  // a small one, so such values become the maximum.
  return mb > (kMax >> 20) ? kMax : mb << 20;
}

}  // namespace detail

Task<void> Service::storage_upkeep(std::shared_ptr<StorageRuntime> runtime) {
  // Read once before the first pass and handed to each sleep, so a stop is judged against the
  // start of the loop and not against the moment the sleep begins.
  const std::uint64_t seen = runtime->started_under(runtime->upkeep_epoch);
  const auto& client = runtime->client;
  for (;;) {
    auto refreshing = refresh_policy(runtime);
    if (auto refreshed = co_await std::move(refreshing); !refreshed)
      log_warn(log::service, fmt::format("политика: {}", refreshed.error().human()));

    auto checking = client->has_tokens();
    if (co_await std::move(checking)) {
      auto asking = client->me();
      if (auto me = co_await std::move(asking)) {
        // Has to come before sync_avatar, which takes the profile over by move.
        detail::take_profile(*runtime, *me);
        auto syncing = sync_avatar(runtime, std::move(*me));
        if (auto synced = co_await std::move(syncing); !synced)
          detail::log_photo_failure(*runtime, synced.error());
      }
    }

    // Only the first storage of the settings sends the diagnostics report, and only signed in.
    bool first = false;
    {
      // The lock covers this comparison alone and is released before the report is awaited.
      auto guard = co_await settings_lock.read();
      if (!guard) break;
      first = !settings.storages.empty() && settings.storages.front().key == runtime->config.key;
    }
    if (first) {
      auto holding = client->has_tokens();
      if (co_await std::move(holding)) {
        auto reporting = doctor(true);
        if (auto reported = co_await std::move(reporting); !reported)
          log_warn(log::service, fmt::format("отчёт самопроверки: {}", reported.error().human()));
      }
    }

    // Worked out anew on each pass, so an interval changed by the policy just fetched already
    // governs this sleep.
    const auto interval = detail::upkeep_interval(policy_state->get().get(), env.timings);
    auto sleeping = detail::sleep_unless_stopped(runtime->stop, seen, interval);
    if (!co_await std::move(sleeping)) break;
  }
}

// An error comes back when the policy cannot be fetched, a wipe fails or the disk cannot be
// unmounted. Cache, favourites and telemetry failures are logged here, and the remaining steps
// still run.
Task<Result<Ok>> Service::refresh_policy(std::shared_ptr<StorageRuntime> runtime) {
  const auto& client = runtime->client;
  auto fetching = client->policy();
  auto fetched = co_await std::move(fetching);
  // Returning before the set below leaves the earlier policy in force.
  if (!fetched) co_return unexpected(std::move(fetched.error()));
  const models::Policy policy = std::move(*fetched);
  policy_state->set(policy);

  // Only a cache bound before follows the server's key here; the first binding is the start-up
  // task's.
  if (cache->grace()) {
    if (client->current_cache_key()) {
      auto binding = bind_cache_key(runtime);
      co_await std::move(binding);
    } else if (cache->is_locked()) {
      // A renewed token set carries the server's key; it is bound on a later pass.
      auto renewing = client->refresh_tokens();
      if (auto renewed = co_await std::move(renewing); !renewed)
        log_warn(log::service,
                 fmt::format("кеш: ключ сервера не получен: {}", renewed.error().human()));
    }
  }

  std::uint64_t limit_mb = 0;
  {
    auto guard = co_await settings_lock.read();
    limit_mb = settings.cache_limit_mb;
  }
  // The new limit must be in place before evict, which would otherwise trim to the old one.
  cache->set_limit(detail::cache_limit_bytes(limit_mb, policy.max_cache_mb));
  auto evicting = cache->evict();
  (void)co_await std::move(evicting);  // the cache reports its own eviction failures
  auto purging =
      cache->purge_transformed(policy.transformed_cache_ttl_s.value_or(kDefaultTransformedTtl));
  co_await std::move(purging);

  if (!policy_state->offline_allowed()) {
    auto clearing_favorites = run_blocking<Result<Ok>>(
        env.executors.blocking,
        [folder = dirs.root / "favorites"] { return favorites::clear(folder); });
    if (auto cleared = co_await std::move(clearing_favorites); !cleared)
      log_warn(log::service,
               fmt::format("политика: копии избранного не удалены: {}", cleared.error().human()));
    auto clearing = cache->clear();
    auto removed = co_await std::move(clearing);
    if (!removed)
      log_warn(log::service, fmt::format("политика: кеш не очищен: {}", removed.error().human()));
    else if (*removed > 0)
      log_info(log::service, fmt::format("политика: кеш очищен, файлов {}", *removed));
  }

  // run_wipe also succeeds when a wipe has already been started, so later passes under the same
  // policy end here without a second one. Telemetry and mounting are skipped in either case.
  if (policy_state->wipe_requested()) {
    auto wiping = run_wipe();
    auto wiped_now = co_await std::move(wiping);
    if (!wiped_now) co_return unexpected(std::move(wiped_now.error()));
    co_return Ok{};
  }

  auto flushing = telemetry->flush(*client);
  if (auto flushed = co_await std::move(flushing); !flushed)
    log_warn(log::service,
             fmt::format("телеметрия: очередь не отправлена: {}", flushed.error().human()));
  if (policy_state->mount_allowed()) {
    auto ensuring = ensure_disk();
    co_await std::move(ensuring);
    co_return Ok{};
  }
  auto unmounting = unmount_disk();
  co_return co_await std::move(unmounting);
}

}  // namespace sk::service
