/*
 * Runs tasks on an io context that has its own thread, and hands back a future for each.
 */
#include "support/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

namespace sk::client::test {

struct Runtime::Work {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

Runtime::Runtime()
    : work_(std::make_unique<Work>(Work{boost::asio::make_work_guard(io)})),
      thread_([this] { io.run(); }) {}

Runtime::~Runtime() {
  // Without this the guard keeps io.run() from returning, and the join would never end.
  work_.reset();
  thread_.join();
  pool.join();
}

std::future<void> Runtime::start(Task<void> task) {
  return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
}

}  // namespace sk::client::test
