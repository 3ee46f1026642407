#pragma once

// Tasks started together and stopped together: a server's connections, a connection's streams.
// Each task gets its own cancellation signal; whoever owns the group cancels them and waits for
// the last one before it lets go of what they use.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/async.h"

namespace sk::webdav::http::detail {

class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task on `ex` (a strand when the task shares state with others); returns its id.
  std::uint64_t spawn(const boost::asio::any_io_executor& ex, Task<void> task);
  // Asks one task, or all of them, to stop; the signal is given on the task's own executor.
  void cancel(std::uint64_t id);
  void cancel_all();
  std::size_t size() const;
  // Until fewer than `n` tasks run; false when the wait was cancelled.
  Task<bool> wait_below(std::size_t n);
  // Until every task has ended. The caller's cancellation does not cut this wait short: the
  // tasks may still use what the caller owns. The caller's coroutine must not throw when
  // cancelled (this_coro::throw_if_cancelled(false)).
  Task<void> wait_all();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sk::webdav::http::detail
