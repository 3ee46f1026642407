#pragma once

// An io context on its own thread and a blocking pool; coroutines under test run to completion
// with run().

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "base/async.h"
#include "transport/transport.h"

namespace sk::client::test {

class Runtime {
 public:
  Runtime();
  ~Runtime();
  transport::Executors executors() { return {io.get_executor(), pool.get_executor()}; }

  // Runs the task on the io context and waits for it.
  template <class T>
  T run(Task<T> task) {
    std::optional<T> out;
    start(keep(std::move(task), out)).get();
    return std::move(*out);
  }
  // Starts the task on the io context; the future is ready when it has finished.
  std::future<void> start(Task<void> task);
  // The task, its result put into `out`: a light wrapper per result type, so that the spawning
  // itself is compiled once.
  template <class T>
  static Task<void> keep(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};

 private:
  struct Work;
  std::unique_ptr<Work> work_;
  std::thread thread_;
};

}  // namespace sk::client::test
