#include "service/service.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "cache/key.h"
#include "client/ratelimit.h"
#include "diagnostics/telemetry.h"
#include "policy/state.h"
#include "service/detail/pacing.h"
#include "webdav/fs/sk_fs.h"

namespace sk::service {

namespace {

// The folders, then the settings read and written back with an install id; file work, so it runs
// on the blocking pool.
Result<settings::Settings> prepare_instance(const instance::InstanceDirs& dirs) {
  if (auto made = dirs.ensure(); !made) return unexpected(std::move(made.error()));
  auto loaded = settings::Settings::load(dirs);
  if (!loaded) return loaded;
  loaded->ensure_install_id();
  if (auto saved = loaded->save(dirs); !saved) return unexpected(std::move(saved.error()));
  return loaded;
}

// A task that throws ends with the fault line instead of taking the process down.
Task<void> run_guarded(Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    log_fault(fmt::format("{}:{}", __FILE__, __LINE__), std::current_exception());
  }
}

// The soft descriptor limit up to the hard one: the drive's and the control socket's connections
// should not run out of descriptors long before the system would.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

Task<Result<std::shared_ptr<Service>>> Service::start_with(
    instance::InstanceDirs dirs, std::shared_ptr<secrets::SecretStore> secrets, bool mount_enabled,
    Environment env) {
  raise_descriptor_limit();
  std::function<Result<settings::Settings>()> prepare = [dirs] { return prepare_instance(dirs); };
  auto preparing = run_blocking(env.executors.blocking, std::move(prepare));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return unexpected(std::move(prepared.error()));

  // Opened locked: its key comes from the secret store, which finish_start reads.
  auto opening = cache::ContentCache::finish_open(
      dirs.root / "cache", env.executors.blocking, std::nullopt, false, 0,
      detail::cache_limit_bytes(prepared->cache_limit_mb, std::nullopt), env.clock);
  auto opened = co_await std::move(opening);
  if (!opened) co_return unexpected(std::move(opened.error()));

  co_return std::make_shared<Service>(Private{}, std::move(dirs), std::move(env),
                                      std::move(*prepared), std::move(secrets), std::move(*opened),
                                      mount_enabled);
}

void Service::finish_start() {
  spawn(start_rest());
}

Task<void> Service::start_rest() {
  auto loading = cache::load_stored_key(secrets, cache);
  co_await std::move(loading);
  auto recalling = recall_wipe();
  const bool unfinished_wipe = co_await std::move(recalling);

  std::vector<settings::StorageConfig> storages;
  std::vector<std::string> pairs;
  {
    auto guard = co_await settings_lock.read();
    storages = settings.storages;
    for (const auto& pair : settings.pairs) pairs.push_back(pair.id);
  }
  for (auto& storage : storages) {
    auto starting = start_storage(std::move(storage));
    auto started = co_await std::move(starting);
    if (!started)
      log_warn(log::service, fmt::format("хранилище не поднялось: {}", started.error().human()));
  }
  // A shutdown meanwhile has taken down what was up: nothing more comes up after it.
  if (stopping_.epoch() != 0) co_return;
  if (unfinished_wipe) {
    // No pair and no drive until the wipe has run: a pair would take its wiped files for
    // deletions to send to the server.
    pairs_started_.notify();
    started_.notify();
    spawn(finish_wipe());
    co_return;
  }
  auto bringing_up = ensure_disk();
  auto drive = co_await std::move(bringing_up);
  if (!drive) log_warn(log::service, fmt::format("диск не поднялся: {}", drive.error().human()));
  {
    auto guard = co_await pairs_lock.write();
    if (guard) pairs_starting.insert(pairs.begin(), pairs.end());
  }
  started_.notify();
  auto pairing = start_settings_pairs();
  co_await std::move(pairing);
}

Task<void> Service::started() {
  if (started_.epoch() != 0) co_return;
  auto waiting = started_.wait(0);
  co_await std::move(waiting);
}

Task<void> Service::start_settings_pairs() {
  // Operations on pairs wait for this start, so the settings still hold every pair it has to.
  std::vector<settings::PairConfig> pairs;
  {
    auto settings_guard = co_await settings_lock.read();
    auto pairs_guard = co_await pairs_lock.read();
    if (settings_guard && pairs_guard)
      for (const auto& pair : settings.pairs)
        if (pairs_starting.contains(pair.id)) pairs.push_back(pair);
  }
  for (auto& pair : pairs) {
    const std::string id = pair.id;
    if (env.pair_starting) {
      std::function<void()> hold = [hook = env.pair_starting, id] { hook(id); };
      auto holding = run_blocking(env.executors.blocking, std::move(hold));
      co_await std::move(holding);
    }
    if (stopping_.epoch() == 0) {
      auto starting = start_pair(std::move(pair));
      auto started = co_await std::move(starting);
      if (!started)
        log_warn(log::service, fmt::format("пара не поднялась: {}", started.error().human()));
    }
    auto guard = co_await pairs_lock.write();
    if (guard) pairs_starting.erase(id);
  }
  pairs_started_.notify();
}

Task<void> Service::pairs_started() {
  if (pairs_started_.epoch() != 0) co_return;
  auto waiting = pairs_started_.wait(0);
  co_await std::move(waiting);
}

Service::Service(Private, instance::InstanceDirs dirs_in, Environment env_in,
                 settings::Settings settings_in, std::shared_ptr<secrets::SecretStore> secrets_in,
                 std::shared_ptr<cache::ContentCache> cache_in, bool mount_enabled_in)
    : dirs(std::move(dirs_in)),
      env(std::move(env_in)),
      settings(std::move(settings_in)),
      secrets(std::move(secrets_in)),
      policy_state(std::make_shared<policy::PolicyState>()),
      cache(std::move(cache_in)),
      telemetry(std::make_shared<telemetry::Telemetry>(
          dirs.root / telemetry::kFileName, telemetry::kDefaultCap, env.executors.blocking)),
      rate_limits(std::make_shared<ratelimit::RateLimits>()),
      mount_enabled(mount_enabled_in),
      platform(platform::current()) {
  rate_limits->down.set(ratelimit::kbs_to_bytes(settings.speed_down_kbs));
  rate_limits->up.set(ratelimit::kbs_to_bytes(settings.speed_up_kbs));
  sync_wifi_only.store(settings.sync_wifi_only, std::memory_order_relaxed);
}

Service::~Service() = default;

Task<Result<Ok>> Service::save_settings() {
  // A copy goes to the blocking pool: the file work must not hold an io thread.
  std::function<Result<Ok>()> save = [copy = settings, dirs = dirs] { return copy.save(dirs); };
  auto saving = run_blocking(env.executors.blocking, std::move(save));
  co_return co_await std::move(saving);
}

Task<Result<Ok>> Service::unmount_disk() {
  // Read before the drive is locked: the settings lock comes first in the lock order.
  std::optional<std::filesystem::path> configured;
  {
    auto guard = co_await settings_lock.read();
    if (guard)
      if (auto point = settings.mount_point_or_default()) configured = std::move(*point);
  }
  auto guard = co_await drive_lock.lock();
  if (!drive) co_return Ok{};
  // The mount table is read by a child process: off the io thread, the drive still held.
  std::function<std::optional<std::string>()> lookup = [url = drive->server.url,
                                                        tools = env.mount_tools] {
    return webdav::mount_point(url, tools);
  };
  auto looking = run_blocking(env.executors.blocking, std::move(lookup));
  auto point = co_await std::move(looking);
  if (!point) co_return Ok{};
  // Through the settings' mount point when it is a link to the mount, so that the link goes too.
  std::error_code error;
  if (configured && std::filesystem::is_symlink(*configured, error) &&
      std::filesystem::read_symlink(*configured, error).string() == *point)
    point = configured->string();
  auto unmounting = webdav::mount::unmount(std::move(*point), env.mount_tools);
  co_return co_await std::move(unmounting);
}

Task<void> Service::shutdown() {
  stopping_.notify();
  // No pair starts from now on: what waits for the start-up (commands, the self-check, pair
  // operations) goes on and ends, also where it never ran.
  started_.notify();
  pairs_started_.notify();
  {
    auto guard = co_await runtimes_lock.read();
    for (auto& [key, runtime] : storage_runtimes) runtime->stop.notify();
  }
  {
    auto guard = co_await pairs_lock.read();
    for (auto& [id, pair] : pair_runtimes) pair.stop->notify();
  }
  {
    auto guard = co_await drive_lock.lock();
    if (drive) {
      auto stopping = drive->server.task.stop();
      co_await std::move(stopping);
    }
  }
  for (;;) {
    const auto seen = task_ended_.epoch();
    if (live_tasks_.load() == 0) break;
    co_await task_ended_.wait(seen);
  }
}

void Service::spawn(Task<void> task) {
  spawn(std::move(task), env.executors.io);
}

void Service::spawn(Task<void> task, const boost::asio::any_io_executor& where) {
  // Counted before the stop is checked, so a shutdown either sees the task or refuses it.
  live_tasks_.fetch_add(1);
  if (stopping_.epoch() != 0) {
    live_tasks_.fetch_sub(1);
    task_ended_.notify();
    return;
  }
  boost::asio::co_spawn(where, run_guarded(std::move(task)),
                        [self = shared_from_this()](const std::exception_ptr&) {
                          self->live_tasks_.fetch_sub(1);
                          self->task_ended_.notify();
                        });
}

}  // namespace sk::service
