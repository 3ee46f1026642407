#pragma once

// Waits of the service's background tasks, each raced against a stop notifier so that a stop
// ends them at once. Included by the service's sources only.
//
// Asio's awaitable operators (`a || b`, `a && b`) start each branch as a task of its own, and the
// branch that ends first cancels the others by emitting on their signals from its own thread. A
// cancellation signal is not thread-safe: where the branches run on several threads that emit meets
// the other branch arming its next wait (a crash in cancellation_slot::prepare_memory). Every such
// group is therefore awaited through on_own_strand, where the branches, their ends and the
// cancellations take turns.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"

namespace sk::service::detail {

using sk::on_own_strand;

// Until the notifier counts past `seen`; never returns otherwise.
inline Task<void> stopped(Notifier& stop, std::uint64_t seen) {
  // A cancelled wait (the race was lost) ends here too; the race has moved on by then.
  co_await stop.wait(seen);
}

// The task's result, or none when the stop came first (the task is then cancelled).
template <class T>
Task<std::optional<T>> until_stopped(Notifier& stop, std::uint64_t seen, Task<T> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto waiting = stopped(stop, seen);
  auto racing = on_own_strand(std::move(task) || std::move(waiting));
  std::variant<T, std::monostate> first = co_await std::move(racing);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

inline Task<void> sleep_for(std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, period);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// True when the whole period passed, false when the stop came first.
inline Task<bool> sleep_unless_stopped(Notifier& stop, std::uint64_t seen,
                                       std::chrono::milliseconds period) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto sleeping = sleep_for(period);
  auto waiting = stopped(stop, seen);
  auto racing = on_own_strand(std::move(sleeping) || std::move(waiting));
  auto first = co_await std::move(racing);
  co_return first.index() == 0;
}

}  // namespace sk::service::detail
