// "external_download" of a 256 MiB file of an external storage as a user meets it: sk-core serve as
// a process of its own, the command sent over its control socket, against curl -o fetching the
// same URL from the same fake server (in this process, over loopback TLS) with the same token. Our
// side also syncs the finished file and its folder and renames it into place, which curl does not:
// those steps are left in our time. Files go under SK_BENCH_DIR, else /dev/shm. The service keeps
// its sign-in in the keyring: the suite runs this under scripts/with-keyring.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "instance/instance.h"
#include "instance/settings.h"
#include "process.h"
#include "ratio.h"
#include "service/ipc.h"
#include "skfake/fake_server.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
constexpr std::uint64_t kMiB = 1024 * 1024;
const std::uint64_t kFileMiB = sk::bench::short_run() ? 16 : 256;
constexpr const char* kCore = SK_CORE_BIN;

fs::path make_source(const fs::path& dir) {
  const fs::path path = dir / "source.bin";
  std::string block = sk::crypto::random_bytes(kMiB);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t i = 0; i < kFileMiB; ++i) {
    std::memcpy(block.data(), &i, sizeof i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return path;
}

// One request line to the control socket and its reply line; none when the socket fails.
std::optional<Json> control(const fs::path& socket, const Json& request) {
  auto channel = sk::bench::LineChannel::unix_socket(socket);
  const auto reply = channel.round_trip(request.dump());
  if (!reply) return std::nullopt;
  return Json::parse(*reply);
}

struct Setup {
  Setup() {
    // Short: the control socket's path lies deep below it and must fit a socket address.
    dir = sk::bench::scratch_root() / ("sk-xb-" + sk::crypto::hex(sk::crypto::random_bytes(4)));
    sk::fake::Options options;
    options.dir = dir / "server";
    server = sk::fake::FakeServer::start(options);
    sk::fake::UserSpec alice;
    alice.login = "alice";
    alice.password = "alice-pass";
    server->add_user(alice);
    conn = server->add_external("Файловый сервер");
    server->put_external_file_from(conn, "/big.bin", make_source(server->dir()));
    token = server->issue_tokens("alice").access_token;
    out = dir / "out";
    fs::create_directories(out);

    // The service's instance in a home of its own.
    const fs::path home = dir / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    auto dirs = sk::instance::InstanceDirs::create("default");
    if (!dirs || !dirs->ensure()) {
      failure = "no instance folder";
      return;
    }
    auto settings = sk::settings::Settings::defaults();
    settings.ca_pem.push_back(read(server->ca_path()));
    if (!settings.save(*dirs)) {
      failure = "settings not saved";
      return;
    }
    socket = sk::service::ipc::control_socket(dirs->root);
    pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(kCore, kCore, "serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!control(socket, {{"cmd", "ping"}})) {
      if (std::chrono::steady_clock::now() > until) {
        failure = "sk-core serve did not start";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto added = control(socket, {{"cmd", "add_storage"}, {"server", server->url()}});
    const auto signed_in = control(
        socket, {{"cmd", "login_password"}, {"login", "alice"}, {"password", "alice-pass"}});
    if (!added || (*added)["ok"] != true || !signed_in || (*signed_in)["ok"] != true)
      failure = "no sign-in";
  }
  ~Setup() {
    if (pid > 0) {
      ::kill(pid, SIGINT);
      ::waitpid(pid, nullptr, 0);
    }
    server.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir, out, socket;
  std::unique_ptr<sk::fake::FakeServer> server;
  std::string conn, token;
  pid_t pid = -1;
  std::optional<std::string> failure;
};

Setup& setup() {
  static Setup s;
  return s;
}

std::optional<std::string> ours(Setup& s, const fs::path& target) {
  const auto reply = control(s.socket, {{"cmd", "external_download"},
                                        {"dest", target.string()},
                                        {"conn", s.conn},
                                        {"path", "/big.bin"}});
  if (!reply) return "no reply";
  if ((*reply)["ok"] != true) return reply->dump();
  if ((*reply)["result"]["bytes"] != kFileMiB * kMiB) return "incomplete download";
  return std::nullopt;
}

std::optional<std::string> curl(Setup& s, const fs::path& target) {
  const std::string url = s.server->api_url() + "external/" + s.conn + "/content?path=%2Fbig.bin";
  const int code = sk::bench::run_program(
      {"curl", "-sS", "--fail", "--cacert", s.server->ca_path().string(), "-H",
       "Authorization: Bearer " + s.token, "-o", target.string(), url});
  if (code != 0 || fs::file_size(target) != kFileMiB * kMiB) return "curl failed";
  return std::nullopt;
}

using Way = std::optional<std::string> (*)(Setup&, const fs::path&);
constexpr std::array<Way, 2> kWays = {ours, curl};
constexpr int kRounds = 5;

struct Times {
  std::array<std::vector<double>, kWays.size()> seconds;
  std::optional<std::string> failure;
};

// The ways take turns within a round, starting with another one each round, so that the changing
// load of a shared machine weighs on both alike.
const Times& times() {
  static const Times measured = [] {
    auto& s = setup();
    Times t;
    t.failure = s.failure;
    for (int round = 0; round < kRounds && !t.failure; ++round) {
      for (std::size_t turn = 0; turn < kWays.size() && !t.failure; ++turn) {
        const std::size_t way = (turn + static_cast<std::size_t>(round)) % kWays.size();
        const fs::path target = s.out / ("way-" + std::to_string(way) + ".bin");
        const auto start = std::chrono::steady_clock::now();
        t.failure = kWays[way](s, target);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        t.seconds[way].push_back(took.count());
        fs::remove(target);
      }
    }
    return t;
  }();
  return measured;
}

template <std::size_t kWay>
void timed(benchmark::State& state) {
  const Times& t = times();
  if (!sk::bench::replay(state, t.seconds[kWay], t.failure)) return;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileMiB * kMiB));
}

BENCHMARK_TEMPLATE(timed, 0)
    ->Name("external_download")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(timed, 1)
    ->Name("curl")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRounds)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return sk::bench::run_with_ratios(
      argc, argv,
      {{"external_download/iterations:5/manual_time", "curl/iterations:5/manual_time", 1.15}});
}
