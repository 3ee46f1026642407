#pragma once

// Shared pieces of the two network sources (listener and connection). This is
// the heavy header: Asio and Beast come in here and nowhere else.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace sk::fake {

class Backend;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Timers that somebody may cut short: long polls woken by a change, delays and
// stalls woken by stop. A timer is cancelled on its own (strand) executor.
class Waiters {
 public:
  std::uint64_t add(std::shared_ptr<asio::steady_timer> timer);
  void remove(std::uint64_t id);
  void wake_all();

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> timers_;
  std::uint64_t next_ = 0;
};

// Live connections, so that stop can end the idle ones. The closer runs on
// the connection's strand, and only while the connection is still registered.
class Connections {
 public:
  std::uint64_t add(asio::any_io_executor executor, std::function<void()> closer);
  void remove(std::uint64_t id);
  void close_all();
  bool wait_empty(std::chrono::milliseconds limit);

 private:
  struct Entry {
    asio::any_io_executor executor;
    std::function<void()> closer;
  };
  std::mutex mutex_;
  std::condition_variable empty_;
  std::map<std::uint64_t, Entry> live_;
  std::uint64_t next_ = 0;
};

struct NetContext {
  NetContext(Backend& b, asio::thread_pool& p) : backend(b), pool(p) {}

  Backend& backend;
  asio::thread_pool& pool;  // slow work (hashing) off the network threads
  asio::ssl::context* tls = nullptr;
  Waiters long_polls;
  Waiters stop_waits;
  Waiters gates;                                // gated answers; woken by a release or stop
  std::atomic<std::uint64_t> gate_releases{0};  // one more at every release
  Connections connections;
  std::atomic<bool> stopping{false};
};

// Serves one accepted connection until it closes or the server stops.
asio::awaitable<void> serve_connection(NetContext& net, tcp::socket socket);

}  // namespace sk::fake
