#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "service/detail/pair_scheduler.h"
#include "service/detail/race.h"
#include "service/service.h"
#include "sync/engine.h"
#include "sync/types.h"
#include "sync/watcher.h"

namespace sk::service {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr char kNoSpaceWait[] = "на диске не хватает места; следующая попытка через {} с";

// What ended a wait of the scheduler.
enum class Source { stop, change, closed, wake, daily };

Source which(const auto& first) {
  return std::visit([](Source s) { return s; }, first);
}

// The pair's stop or the service's shutdown.
Task<Source> on_stop(Notifier& stop, std::uint64_t stop_seen, Notifier& shutdown,
                     std::uint64_t shutdown_seen) {
  auto pair_stopped = detail::stopped(stop, stop_seen);
  auto service_stopped = detail::stopped(shutdown, shutdown_seen);
  auto racing = detail::on_own_strand(std::move(pair_stopped) || std::move(service_stopped));
  co_await std::move(racing);
  co_return Source::stop;
}

Task<Source> on_change(sync::Changes changes) {
  const bool signal = co_await changes.next();
  co_return signal ? Source::change : Source::closed;
}

Task<Source> on_wake(Notifier& wake, std::uint64_t seen) {
  co_await wake.wait(seen);
  co_return Source::wake;
}

Task<Source> on_tick(Monotonic::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await timer.async_wait(token);
  co_return Source::daily;
}

// Sleeps the re-kick period, then asks the pair for a cycle; a stop of the pair or of the service
// ends it first.
Task<void> rekick_after(std::shared_ptr<Service> service, std::shared_ptr<Notifier> stop,
                        std::uint64_t stop_seen, std::uint64_t shutdown_seen,
                        std::shared_ptr<Notifier> wake) {
  auto sleeping = detail::sleep_for(service->env.timings.rekick);
  auto stopping = on_stop(*stop, stop_seen, service->stopping(), shutdown_seen);
  auto racing = detail::on_own_strand(std::move(sleeping) || std::move(stopping));
  auto first = co_await std::move(racing);
  if (first.index() == 0) wake->notify();
}

// A re-kick of the pair, counted as it is armed.
void rekick(detail::PairTask& t) {
  t.progress->rekicks.fetch_add(1, std::memory_order_relaxed);
  t.service->spawn(rekick_after(t.service, t.stop, t.stop_seen, t.shutdown_seen, t.wake));
}

std::uint64_t sum(std::initializer_list<std::uint32_t> counts) {
  std::uint64_t total = 0;
  for (auto n : counts) total += n;
  return total;
}

// Whether cycles wait now: the Wi-Fi-only gate is closed or the pair is paused.
Task<bool> held_back(Service& service, std::string id) {
  if (service.wifi_gate_closed()) co_return true;
  auto asking = service.pair_paused(std::move(id));
  co_return co_await std::move(asking);
}

// What a finished cycle leaves behind: usage events, journal entries, a re-kick or a log line.
Task<void> after_cycle(detail::PairTask& t, const sync::CycleReport& report,
                       Monotonic::time_point began) {
  Service& service = *t.service;
  auto usage = service.telemetry_sync(report, began);
  co_await std::move(usage);

  const std::string& title = t.engine->config().remote_title;
  const std::uint64_t deleted = sum({report.deleted_local, report.deleted_remote});
  if (sum({report.uploaded, report.downloaded, report.deleted_local, report.deleted_remote,
           report.conflicts}) != 0) {
    auto recording = service.record_activity(
        "sync", fmt::format("«{}»: отправлено {}, получено {}, удалено {}, конфликтов {}", title,
                            report.uploaded, report.downloaded, deleted, report.conflicts));
    co_await std::move(recording);
  }
  for (const auto& skipped : report.skipped) {
    if (std::find(t.journaled_skips.begin(), t.journaled_skips.end(), skipped) !=
        t.journaled_skips.end())
      continue;
    auto recording =
        service.record_activity("skip", fmt::format("«{}»: пропущено {}", title, skipped));
    co_await std::move(recording);
  }
  t.journaled_skips = report.skipped;
  for (const auto& error : report.errors) {
    auto recording = service.record_activity("error", fmt::format("«{}»: {}", title, error));
    co_await std::move(recording);
  }
  if (report.stopped) {
    auto recording = service.record_activity(
        "error", fmt::format("«{}»: остановлено: {}", title, *report.stopped));
    co_await std::move(recording);
  }

  if (!report.errors.empty()) {
    rekick(t);
    co_return;
  }
  if (deleted + sum({report.uploaded, report.downloaded, report.moved_local, report.moved_remote,
                     report.conflicts, report.folders_created}) !=
      0) {
    log_info(log::service,
             fmt::format("сверка выполнена pair={} up={} down={} del_local={} del_remote={} "
                         "moved={} conflicts={}",
                         t.id, report.uploaded, report.downloaded, report.deleted_local,
                         report.deleted_remote, sum({report.moved_local, report.moved_remote}),
                         report.conflicts));
  }
}

}  // namespace

namespace detail {

// A cycle's trees, rows and plan are gone once it ends: their pages go back to the system rather
// than stay with the allocator, so that what a pair holds between cycles is what the service
// shows. The allocator's walk runs on the pool.
Task<void> release_cycle_memory(Service& service) {
  std::function<void()> trim = [] { ::malloc_trim(0); };
  auto trimming = run_blocking(service.env.executors.blocking, std::move(trim));
  co_await std::move(trimming);
}

Task<void> pair_scheduler(PairTask t) {
  Service& service = *t.service;
  const auto period = service.env.timings.daily;
  // The daily timer's first tick is now: the first cycle stands for it.
  auto next_tick = Monotonic::now() + period;
  std::uint64_t wake_seen = t.wake->epoch();
  // Looked at after every wait: a stopped pair's folder may belong to another engine already.
  const auto stop_given = [&] {
    return t.stop->epoch() != t.stop_seen || service.stopping().epoch() != t.shutdown_seen;
  };

  // After a cycle that ran out of disk space the pair waits before the next, longer each time up
  // to a cap: its own writes, the re-kick and the change feed would retry at once, and fail again.
  std::chrono::milliseconds space_wait{0};
  Monotonic::time_point hold_until{};
  const auto note_space = [&](const sync::CycleReport& report) {
    if (!report.out_of_space) {
      space_wait = std::chrono::milliseconds{0};
      return;
    }
    const Timings& timings = service.env.timings;
    space_wait = space_wait.count() == 0 ? timings.space_wait
                                         : std::min(space_wait * 2, timings.space_wait_cap);
    hold_until = Monotonic::now() + space_wait;
    const auto seconds = (space_wait.count() + 999) / 1000;
    t.engine->note_waiting(fmt::format(kNoSpaceWait, seconds));
  };

  auto first_held = held_back(service, t.id);
  const bool first_waits = co_await std::move(first_held);
  if (stop_given()) co_return;
  if (!first_waits) {
    // Only logged: the first cycle is not retried, its outcome not recorded.
    auto cycle = t.engine->reconcile(true);
    auto first = co_await std::move(cycle);
    if (!first)
      log_warn(log::service, fmt::format("сверка: {} pair={}", first.error().human(), t.id));
    else
      note_space(*first);
    auto releasing = release_cycle_memory(service);
    co_await std::move(releasing);
  }

  bool listening = true;
  for (;;) {
    // A stop given during a cycle ends the task here, before anything else is looked at.
    if (stop_given()) break;
    if (Monotonic::now() < hold_until) {
      // What comes meanwhile stays stored for the wait below.
      auto stopping = on_stop(*t.stop, t.stop_seen, service.stopping(), t.shutdown_seen);
      auto holding = on_tick(hold_until);
      auto racing = detail::on_own_strand(std::move(stopping) || std::move(holding));
      auto first = co_await std::move(racing);
      if (which(first) == Source::stop) break;
      hold_until = {};
      continue;
    }
    t.progress->waits.notify();
    auto stopping = on_stop(*t.stop, t.stop_seen, service.stopping(), t.shutdown_seen);
    auto waking = on_wake(*t.wake, wake_seen);
    auto ticking = on_tick(next_tick);
    Source source;
    if (listening) {
      auto changing = on_change(t.changes);
      auto racing = detail::on_own_strand(std::move(stopping) || std::move(changing) ||
                                          std::move(waking) || std::move(ticking));
      auto first = co_await std::move(racing);
      source = which(first);
    } else {
      auto racing =
          detail::on_own_strand(std::move(stopping) || std::move(waking) || std::move(ticking));
      auto first = co_await std::move(racing);
      source = which(first);
    }

    bool walk_server = true;
    switch (source) {
      case Source::stop:
        co_return;
      case Source::closed:
        // The watcher has ended; its channel would answer at once from now on.
        log_warn(log::service, fmt::format("наблюдение за папкой закончилось pair={}", t.id));
        listening = false;
        continue;
      case Source::change:
        walk_server = false;
        break;
      case Source::wake:
        wake_seen = t.wake->epoch();
        t.progress->wake_taken.store(wake_seen, std::memory_order_relaxed);
        break;
      case Source::daily:
        // Ticks missed during a long cycle come one after another.
        next_tick += period;
        break;
    }

    // The wake-up is used up: opening the gate or resuming the pair wakes it again.
    auto held = held_back(service, t.id);
    const bool waits = co_await std::move(held);
    if (stop_given()) break;
    if (waits) continue;

    const auto began = Monotonic::now();
    auto cycle = t.engine->reconcile(walk_server);
    auto report = co_await std::move(cycle);
    if (!report) {
      log_warn(log::service, fmt::format("сверка: {} pair={}", report.error().human(), t.id));
      rekick(t);
    } else {
      // Noted before the memory goes back: meanwhile the status would show the failure alone.
      note_space(*report);
      auto recording = after_cycle(t, *report, began);
      co_await std::move(recording);
    }
    auto releasing = release_cycle_memory(service);
    co_await std::move(releasing);
  }
}

}  // namespace detail

Task<Result<Ok>> Service::start_pair(settings::PairConfig pair) {
  auto looking = runtime(pair.storage_key);
  auto storage = co_await std::move(looking);
  if (!storage) co_return unexpected(std::move(storage.error()));

  std::string device;
  {
    auto guard = co_await settings_lock.read();
    device = settings.device_name_or_host();
  }

  std::function<Result<std::shared_ptr<sync::PairEngine>>()> open =
      [client = (*storage)->client, policy = policy_state, pair, sync_dir = dirs.root / "sync",
       device = std::move(device)] {
        return sync::PairEngine::open(client, policy, pair, sync_dir, device);
      };
  auto opening = run_blocking(env.executors.blocking, std::move(open));
  auto engine = co_await std::move(opening);
  if (!engine) co_return unexpected(std::move(engine.error()));

  // The watcher walks the folder as it starts.
  std::function<Result<std::unique_ptr<sync::FolderWatcher>>()> watch =
      [executors = env.executors, folder = pair.local_path, quiet = env.timings.watcher_quiet,
       left_out = (*engine)->client_folders()] {
        return sync::FolderWatcher::start(executors, folder, quiet, left_out);
      };
  auto starting = run_blocking(env.executors.blocking, std::move(watch));
  auto watcher = co_await std::move(starting);
  if (!watcher) {
    co_return unexpected(
        Error::message(fmt::format("наблюдение за папкой: {}", watcher.error().human())));
  }

  PairHandle handle{*engine, std::make_shared<Notifier>(), std::make_shared<Notifier>(),
                    std::make_shared<PairProgress>()};
  auto changes = (*watcher)->changes();
  detail::PairTask task{shared_from_this(),   pair.id,           std::move(*watcher),
                        std::move(changes),   handle.engine,     handle.stop,
                        handle.stop->epoch(), stopping_.epoch(), handle.wake,
                        handle.progress};
  spawn(detail::pair_scheduler(std::move(task)));

  auto guard = co_await pairs_lock.write();
  // An entry under the same id is replaced; whoever starts a pair again has stopped it first.
  pair_runtimes.insert_or_assign(pair.id, std::move(handle));
  co_return Ok{};
}

Task<bool> Service::pair_paused(std::string id) {
  auto guard = co_await settings_lock.read();
  for (const auto& pair : settings.pairs) {
    if (pair.id == id && pair.paused) co_return true;
  }
  co_return false;
}

bool Service::wifi_gate_closed() const {
  return sync_wifi_only.load(std::memory_order_relaxed) &&
         network_metered.load(std::memory_order_relaxed);
}

}  // namespace sk::service
