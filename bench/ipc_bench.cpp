// "ping" round trips on one control connection to `sk-core serve` running as a process of its own
// (signed in at the fake server, as a user's service is), from this process as the interface and
// the command line reach it, against a minimal Unix-socket echo server, also a process of its own
// (this program run with --echo), that sends each line straight back. Both are driven by the same
// plain blocking client, 2,000 round trips a round on a fresh connection, the two taking turns
// round by round. The service's round trip may take at most twice as long. The service keeps its
// sign-in in the keyring: the suite runs this under scripts/with-keyring.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

// Serves one connection after another until it is ended by a signal: every line back as it came.
int echo_main(const char* path) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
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
      const auto feed = buffer.rfind('\n');
      if (feed == std::string::npos) continue;
      if (!write_all(fd, std::string_view(buffer).substr(0, feed + 1))) break;
      buffer.erase(0, feed + 1);
    }
    ::close(fd);
  }
}

class EchoProcess {
 public:
  explicit EchoProcess(fs::path socket) : socket_(std::move(socket)) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string flag = "--echo";
    std::string where = socket_.string();
    char* argv[] = {self.data(), flag.data(), where.data(), nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~EchoProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  EchoProcess(const EchoProcess&) = delete;
  EchoProcess& operator=(const EchoProcess&) = delete;

  // A connection once the server listens; closed when it never does.
  sk::bench::LineChannel connect() const {
    for (int attempt = 0; pid_ > 0 && attempt < 500; ++attempt) {
      auto channel = sk::bench::LineChannel::unix_socket(socket_);
      if (channel.open()) return channel;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return sk::bench::LineChannel(-1, -1);
  }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

// --- the measuring client

const std::string kPing = R"({"cmd":"ping"})";

// The rounds' round trips on a fresh connection; a failure when one was not answered as it should.
std::optional<std::string> pings(sk::bench::LineChannel channel, bool service) {
  if (!channel.open()) return service ? "no control connection" : "no echo connection";
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto reply = channel.round_trip(kPing);
    if (!reply) return service ? "the service did not answer a ping" : "the echo did not answer";
    if (!service ? *reply != kPing : reply->find(R"("pong":true)") == std::string::npos)
      return "a wrong answer: " + *reply;
  }
  return std::nullopt;
}

const sk::bench::Turns& turns() {
  static const sk::bench::Turns measured = [] {
    static sk::bench::ServiceProcess service("sk-ipc-", kCore);
    sk::bench::Turns failed;
    if (service.failure) {
      failed.failure = service.failure;
      return failed;
    }
    static EchoProcess echo(service.dir / "echo.sock");
    // One unmeasured round of each first: both sides warm.
    for (const bool side : {true, false})
      if (auto failure = pings(
              side ? sk::bench::LineChannel::unix_socket(service.socket) : echo.connect(), side)) {
        failed.failure = failure;
        return failed;
      }
    return sk::bench::take_turns(2, kRounds, [&](std::size_t way) {
      return way == 0 ? pings(sk::bench::LineChannel::unix_socket(service.socket), true)
                      : pings(echo.connect(), false);
    });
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
  if (argc == 3 && std::string_view(argv[1]) == "--echo") return echo_main(argv[2]);
  for (const auto& [name, function] :
       {std::pair{"service_ping", &timed<0>}, std::pair{"echo_server", &timed<1>}})
    benchmark::RegisterBenchmark(name, function)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(kRounds)
        ->UseManualTime();
  return sk::bench::run_with_ratios(argc, argv,
                                    {{run_name("service_ping"), run_name("echo_server"), 2.0}});
}
