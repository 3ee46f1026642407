// The "status" command of a service with 10 storages and 50 folder pairs, against a baseline in
// the same run: a "ping" through the same connection plus writing and reading the same reply with
// nlohmann, which is what carrying the snapshot costs whatever builds it. Status must take at
// most twice the baseline, on the median of many rounds. One storage is signed in at the
// in-process fake server and carries the pairs, each on a real folder of its own with a running
// engine; nine are signed out at addresses that do not answer. Both are round trips through the
// control socket on one connection.

#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/platform.h"
#include "client/api_client.h"
#include "instance/instance.h"
#include "instance/settings.h"
#include "models/token_request.h"
#include "platform/secrets.h"
#include "process.h"
#include "ratio.h"
#include "service/ipc.h"
#include "service/service.h"
#include "skfake/fake_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStorages = 10;
constexpr double kLimit = 2.0;
constexpr char kLogin[] = "alice";
constexpr char kPassword[] = "bench password";

struct Bench {
  Bench() {
    // Short: the control socket's whole path must stay under 104 bytes.
    dir = sk::bench::scratch_root() / ("sk-st-" + sk::crypto::uuid_v4().substr(0, 8));
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Bench() {
    if (service) run(service->shutdown());
    service.reset();
    connection.reset();
    work.reset();
    io.stop();  // the control socket's listener never ends by itself
    for (auto& t : threads) t.join();
    pool.join();
    if (server) server->stop();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  template <class T>
  T run(sk::Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }

  // Empty when all is set up and every pair has run a cycle; else what failed.
  std::optional<std::string> set_up() {
    server = sk::fake::FakeServer::start();
    sk::fake::UserSpec alice;
    alice.login = kLogin;
    alice.password = kPassword;
    alice.display_name = "Алиса";
    server->add_user(alice);
    const auto root = server->root_of(server->personal_storage(kLogin));

    auto dirs = sk::instance::InstanceDirs::create("bench");
    if (!dirs) return dirs.error().human();
    auto settings = sk::settings::Settings::defaults();
    settings.instance = "bench";
    sk::settings::StorageConfig signed_in;
    signed_in.server = server->url();
    signed_in.key = sk::instance::storage_key(signed_in.server, std::nullopt);
    signed_in.ca_pem = read(server->ca_path());
    settings.storages.push_back(signed_in);
    for (int i = 1; i < kStorages; ++i) {
      sk::settings::StorageConfig other;
      other.server = fmt::format("https://storage-{}.invalid", i);
      other.key = sk::instance::storage_key(other.server, std::nullopt);
      other.title = fmt::format("Хранилище {}", i);
      settings.storages.push_back(other);
    }
    for (int i = 0; i < pairs(); ++i) {
      sk::settings::PairConfig pair;
      pair.id = fmt::format("{:08x}", 0x10000000 + i);
      pair.storage_key = signed_in.key;
      pair.local_path = dir / "pairs" / fmt::format("Папка {}", i);
      fs::create_directories(pair.local_path);
      pair.remote_title = fmt::format("Папка {}", i);
      pair.remote_root_id = server->make_folder(root, pair.remote_title);
      server->put_file(pair.remote_root_id, "a.txt", "a");
      settings.pairs.push_back(pair);
    }
    if (auto saved = settings.save(*dirs); !saved) return saved.error().human();

    sk::transport::TransportConfig config;
    config.ca_pem.push_back(*signed_in.ca_pem);
    config.proxy = sk::transport::ProxyNone{};
    auto client = sk::client::ApiClient::create(signed_in.server, sk::platform::current(), store,
                                                "tokens:" + signed_in.key, config, executors());
    if (!client) return client.error().human();
    const auto request =
        sk::models::TokenRequest::for_password(kLogin, kPassword, std::nullopt, "bench");
    auto outcome = run((*client)->login_outcome(request));
    if (!outcome) return outcome.error().human();

    sk::service::Environment env;
    env.executors = executors();
    env.mount_tools.expect = (dir / "no-expect").string();
    env.mount_tools.mount = (dir / "no-mount").string();
    env.mount_tools.diskutil = (dir / "no-diskutil").string();
    env.mount_tools.umount = (dir / "no-umount").string();
    auto started = run(sk::service::Service::start_with(*dirs, store, false, env));
    if (!started) return started.error().human();
    service = *started;
    // Both commands go through the control socket, as the interface sends them.
    boost::asio::co_spawn(io, sk::service::ipc::serve(service), boost::asio::detached);
    const auto socket = sk::service::ipc::control_socket(dirs->root);
    for (int attempt = 0; !connection && attempt < 100; ++attempt) {
      if (!run(open_connection(socket))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!connection) return std::string("the control socket does not answer");

    // Measured once every pair has synced and the pairs have gone quiet (no cycle for a second),
    // as between a user's actions: the sync work must not be what is measured.
    const auto until = Clock::now() + std::chrono::seconds(120);
    std::uint64_t last_total = 0;
    int quiet = 0;
    for (;;) {
      const auto status = call("status");
      if (!status) return "status: " + status.error().human();
      int ready = 0;
      std::uint64_t total = 0;
      for (const auto& pair : (*status)["pairs"]) {
        const auto cycles = pair["status"]["cycles"].get<std::uint64_t>();
        if (cycles > 0) ++ready;
        total += cycles;
      }
      quiet = ready == pairs() && total == last_total ? quiet + 1 : 0;
      last_total = total;
      if (quiet == 4) return std::nullopt;
      if (Clock::now() > until) return fmt::format("only {} of {} pairs synced", ready, pairs());
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  sk::Task<bool> open_connection(fs::path socket) {
    auto connecting = sk::service::ipc::connect(std::move(socket));
    auto connected = co_await std::move(connecting);
    if (connected) connection.emplace(std::move(*connected));
    co_return connected.has_value();
  }

  sk::Result<nlohmann::json> call(std::string name) {
    return run(
        sk::service::ipc::call(*connection, sk::service::ipc::Request::make(std::move(name))));
  }

  // The seconds of one status call and of the baseline, one of each per round: a ping, then the
  // status reply written and read back. None when a command failed.
  struct Round {
    double snapshot;  // status
    double baseline;  // ping, then the reply written and read
    double json;      // the baseline's writing and reading alone
  };
  std::optional<Round> round() {
    auto began = Clock::now();
    auto status = call("status");
    const double snapshot = std::chrono::duration<double>(Clock::now() - began).count();
    if (!status) return std::nullopt;
    began = Clock::now();
    if (!call("ping")) return std::nullopt;
    const auto pinged = Clock::now();
    const auto text = status->dump();
    const auto parsed = nlohmann::json::parse(text);
    const auto ended = Clock::now();
    if (parsed != *status) return std::nullopt;
    return Round{snapshot, std::chrono::duration<double>(ended - began).count(),
                 std::chrono::duration<double>(ended - pinged).count()};
  }

  static int pairs() { return sk::bench::short_run() ? 5 : 50; }

  sk::transport::Executors executors() { return {io.get_executor(), pool.get_executor()}; }

  static std::string read(const fs::path& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, n);
      std::fclose(f);
    }
    return text;
  }

  fs::path dir;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  boost::asio::thread_pool pool{2};
  std::vector<std::thread> threads;
  std::unique_ptr<sk::fake::FakeServer> server;
  std::shared_ptr<sk::secrets::SecretStore> store = sk::secrets::MemorySecretStore::create();
  std::shared_ptr<sk::service::Service> service;
  std::optional<sk::service::ipc::Connection> connection;
};

// The median: the other work of a busy machine, which lands on a few rounds, does not decide it.
double median(std::vector<double> seconds) {
  const auto middle = seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2);
  std::nth_element(seconds.begin(), middle, seconds.end());
  return *middle;
}

}  // namespace

int main() {
  Bench bench;
  if (const auto failure = bench.set_up()) {
    std::printf("FAILED set-up: %s\n", failure->c_str());
    return 1;
  }
  const auto status = bench.call("status");
  if (!status) {
    std::printf("FAILED: status: %s\n", status.error().human().c_str());
    return 1;
  }
  std::printf("status: %zu storages, %zu pairs, %zu bytes\n", (*status)["storages"].size(),
              (*status)["pairs"].size(), status->dump().size());

  // A first round of rounds that is not counted: the allocator's free lists fill up to their
  // working size.
  const int rounds = sk::bench::short_run() ? 20 : 2000;
  std::vector<double> snapshots;
  std::vector<double> baselines;
  std::vector<double> json;
  for (int counted = 0; counted < 2; ++counted) {
    snapshots.clear();
    baselines.clear();
    json.clear();
    for (int i = 0; i < rounds; ++i) {
      const auto times = bench.round();
      if (!times) {
        std::printf("FAILED: a command failed while measured\n");
        return 1;
      }
      snapshots.push_back(times->snapshot);
      baselines.push_back(times->baseline);
      json.push_back(times->json);
    }
  }
  const double snapshot = median(snapshots);
  const double baseline = median(baselines);
  if (!(snapshot > 0) || !(baseline > 0)) {
    std::printf("FAILED: a side measured no time\n");
    return 1;
  }
  const double ratio = snapshot / baseline;
  const bool ok = ratio <= kLimit;
  std::printf(
      "status %.1f us, baseline (ping + the reply written and read) %.1f us, of which the reply "
      "%.1f us; ratio %.3f (limit %.2f) %s\n",
      snapshot * 1e6, baseline * 1e6, median(json) * 1e6, ratio, kLimit,
      sk::bench::short_run() ? "not judged in a short run"
      : ok                   ? "ok"
                             : "OVER");
  return ok || sk::bench::short_run() ? 0 : 1;
}
