#pragma once

// An io context on its own thread and a blocking pool; coroutines under test run to completion
// with run().

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>

#include "transport/transport.h"

namespace sk::client::test {

class Runtime {
 public:
  Runtime() : work_(io.get_executor()), thread_([this] { io.run(); }) {}
  ~Runtime() {
    work_.reset();
    thread_.join();
    pool.join();
  }
  transport::Executors executors() { return {io.get_executor(), pool.get_executor()}; }

  template <class T>
  T run(Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};

 private:
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace sk::client::test
