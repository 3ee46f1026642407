// 2,000 "ping" round trips on one control connection to a real service (memory secret store, a
// temporary home, no storages) through the core's own client, against a minimal Unix-socket echo
// server that sends each line straight back to a plain blocking client. The service's round trip
// may take at most twice as long.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "platform/secrets.h"
#include "process.h"
#include "ratio.h"
#include "service/ipc.h"
#include "service/service.h"

namespace {

namespace fs = std::filesystem;
using sk::service::Service;
namespace ipc = sk::service::ipc;

constexpr int kRoundTrips = 2000;

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

struct Setup {
  Setup() {
    // Short: the socket's whole path must stay under 104 bytes.
    home = sk::bench::scratch_root() / ("sk-ipc-" + sk::crypto::uuid_v4().substr(0, 8));
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    thread = std::thread([this] { io.run(); });
    auto dirs = sk::instance::InstanceDirs::create("bench");
    if (!dirs) give_up(dirs.error().human());
    sk::service::Environment env;
    env.executors = {io.get_executor(), pool.get_executor()};
    auto started = run(Service::start_with(*dirs, sk::secrets::MemorySecretStore::create(), false,
                                           std::move(env)));
    if (!started) give_up(started.error().human());
    service = *started;
    socket = ipc::control_socket(dirs->root);
    boost::asio::co_spawn(io, ipc::serve(service), boost::asio::detached);
    for (int i = 0; i < 2000 && !run(ipc::ping(socket)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!run(ipc::ping(socket)))
      give_up("the service does not answer \"ping\" at " + socket.string());
  }
  ~Setup() {
    run(service->shutdown());
    service.reset();
    work.reset();
    io.stop();  // the control socket's listener never ends by itself
    thread.join();
    pool.join();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  template <class T>
  T run(sk::Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }

  fs::path home;
  fs::path socket;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  boost::asio::thread_pool pool{2};
  std::thread thread;
  std::shared_ptr<Service> service;
};

Setup& setup() {
  static Setup s;
  return s;
}

sk::Task<int> pings(fs::path socket) {
  auto connecting = ipc::connect(socket);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return 0;
  const auto request = ipc::Request::make("ping");
  int ok = 0;
  for (int i = 0; i < kRoundTrips; ++i) {
    auto calling = ipc::call(*connection, request);
    auto answer = co_await std::move(calling);
    ok += answer ? 1 : 0;
  }
  co_return ok;
}

void service_ping(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    if (s.run(pings(s.socket)) != kRoundTrips) {
      state.SkipWithError("a ping failed");
      break;
    }
  }
}

// A listening socket at the path, or -1.
int listen_at(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0)
    return -1;
  return fd;
}

// Reads up to and including the next line feed, a byte at a time past what is buffered.
bool read_line(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    const auto feed = buffer.find('\n');
    if (feed != std::string::npos) {
      line.assign(buffer, 0, feed + 1);
      buffer.erase(0, feed + 1);
      return true;
    }
    char chunk[8192];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, const std::string& bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void echo_server(benchmark::State& state) {
  auto& s = setup();
  const fs::path path = s.home / "echo.sock";
  fs::remove(path);
  const int listener = listen_at(path);
  if (listener < 0) {
    state.SkipWithError("no echo socket");
    return;
  }
  std::thread server([listener] {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::string buffer, line;
      while (read_line(fd, buffer, line) && write_all(fd, line)) {
      }
      ::close(fd);
    }
  });
  const std::string request = ipc::Request::make("ping").to_line();
  for (auto _ : state) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      state.SkipWithError("echo connect failed");
      break;
    }
    std::string buffer, line;
    int ok = 0;
    for (int i = 0; i < kRoundTrips; ++i)
      ok += write_all(fd, request) && read_line(fd, buffer, line) ? 1 : 0;
    ::close(fd);
    if (ok != kRoundTrips) {
      state.SkipWithError("an echo failed");
      break;
    }
  }
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
}

BENCHMARK(service_ping)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(echo_server)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  return sk::bench::run_with_ratios(
      argc, argv, {{"service_ping/iterations:10", "echo_server/iterations:10", 2.0}});
}
