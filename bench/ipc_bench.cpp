// "ping" to `sk-core serve` running as a process of its own (signed in at the fake server, as a
// user's service is), from this process as the interface and the command line reach it, against a
// minimal Unix-socket server, also a process of its own (this program run with --echo), that
// answers every line at once with a line as long as the service's answer. Both are driven by the
// same plain blocking client in two ways: a connection per request, as the interface and the
// command line make them, and all requests of a round on one kept connection, which the protocol
// allows. 2,000 round trips a round, the four taking turns round by round. Either way the
// service's round trip may take at most twice as long. The service keeps its sign-in in the
// keyring: the suite runs this under scripts/with-keyring.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/socket_address.h"
#include "process.h"
#include "ratio.h"
#include "service_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kRoundTrips = 2000;
const int kRounds = sk::bench::short_run() ? 2 : 10;
constexpr const char* kCore = SK_CORE_BIN;

// --- the echo server, in a process of its own

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Serves one connection after another until it is ended by a signal: every line answered with
// `reply`, in one write.
int echo_main(const char* path, std::string reply) {
  reply += '\n';
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sk::SocketAddress address(path);
  if (!address || ::bind(listener, address.get(), address.size()) != 0 ||
      ::listen(listener, 4) != 0)
    return 1;
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::string replies;
      for (auto feed = buffer.find('\n'); feed != std::string::npos;
           feed = buffer.find('\n', feed + 1))
        replies += reply;
      if (replies.empty()) continue;
      if (!write_all(fd, replies)) break;
      buffer.erase(0, buffer.rfind('\n') + 1);
    }
    ::close(fd);
  }
}

class EchoProcess {
 public:
  EchoProcess(fs::path socket, std::string reply) : socket_(std::move(socket)) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string flag = "--echo";
    std::string where = socket_.string();
    char* argv[] = {self.data(), flag.data(), where.data(), reply.data(), nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~EchoProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  EchoProcess(const EchoProcess&) = delete;
  EchoProcess& operator=(const EchoProcess&) = delete;

  // Whether the server listens, waiting for it a while.
  bool listening() const {
    for (int attempt = 0; pid_ > 0 && attempt < 500; ++attempt) {
      if (sk::bench::LineChannel::unix_socket(socket_).open()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

// --- the measuring client

const std::string kPing = R"({"cmd":"ping"})";

struct Side {
  const char* name;
  fs::path socket;
  // Whether a reply is the one this side gives.
  std::function<bool(const std::string&)> right;
};

// A round's round trips, each on a fresh connection or all on one; a failure when one was not
// answered as it should.
std::optional<std::string> pings(const Side& side, bool kept) {
  std::optional<sk::bench::LineChannel> channel;
  for (int i = 0; i < kRoundTrips; ++i) {
    if (!channel) {
      channel.emplace(sk::bench::LineChannel::unix_socket(side.socket));
      if (!channel->open()) return fmt::format("no connection to the {}", side.name);
    }
    const auto reply = channel->round_trip(kPing);
    if (!reply) return fmt::format("the {} did not answer", side.name);
    if (!side.right(*reply)) return "a wrong answer: " + *reply;
    if (!kept) channel.reset();
  }
  return std::nullopt;
}

// The ways, in the order of their benchmarks: the service, then the echo, a connection per
// request, then on one kept connection.
constexpr std::array<const char*, 4> kWays = {"service_ping", "echo_server", "service_ping_kept",
                                              "echo_server_kept"};

const sk::bench::Turns& turns() {
  static const sk::bench::Turns measured = [] {
    static sk::bench::ServiceProcess service("sk-ipc-", kCore);
    sk::bench::Turns failed;
    if (service.failure) {
      failed.failure = service.failure;
      return failed;
    }
    // The echo answers with the service's own answer, so both move the same bytes.
    const auto pong = sk::bench::LineChannel::unix_socket(service.socket).round_trip(kPing);
    if (!pong || pong->find(R"("pong":true)") == std::string::npos) {
      failed.failure = "the service did not answer a ping";
      return failed;
    }
    static EchoProcess echo(service.dir / "echo.sock", *pong);
    if (!echo.listening()) {
      failed.failure = "the echo server did not start";
      return failed;
    }
    const std::string answer = *pong;
    const std::array<Side, 2> sides = {
        Side{"service", service.socket,
             [](const std::string& reply) {
               return reply.starts_with(R"({"ok":true,)") &&
                      reply.find(R"("pong":true)") != std::string::npos;
             }},
        Side{"echo server", echo.socket(),
             [answer](const std::string& reply) { return reply == answer; }}};
    const auto run = [&](std::size_t way) { return pings(sides[way % 2], way >= 2); };
    // One unmeasured round of each first: every side warm.
    for (std::size_t way = 0; way < kWays.size(); ++way)
      if (auto failure = run(way)) {
        failed.failure = failure;
        return failed;
      }
    return sk::bench::take_turns(kWays.size(), kRounds, run);
  }();
  return measured;
}

template <std::size_t kWay>
void timed(benchmark::State& state) {
  const auto& t = turns();
  sk::bench::replay(state, t.seconds.empty() ? std::vector<double>() : t.seconds[kWay], t.failure);
}

std::string run_name(const char* name) {
  return std::string(name) + "/iterations:" + std::to_string(kRounds) + "/manual_time";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--echo") return echo_main(argv[2], argv[3]);
  const std::array<void (*)(benchmark::State&), 4> functions = {&timed<0>, &timed<1>, &timed<2>,
                                                                &timed<3>};
  for (std::size_t way = 0; way < kWays.size(); ++way)
    benchmark::RegisterBenchmark(kWays[way], functions[way])
        ->Unit(benchmark::kMillisecond)
        ->Iterations(kRounds)
        ->UseManualTime();
  return sk::bench::run_with_ratios(argc, argv,
                                    {{run_name(kWays[0]), run_name(kWays[1]), 2.0},
                                     {run_name(kWays[2]), run_name(kWays[3]), 2.0}});
}
