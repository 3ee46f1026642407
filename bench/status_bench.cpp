// The "status" command of a service with 10 storages and 50 folder pairs, against "ping" in the
// same run: status must answer within twice the time of ping plus 1 ms. One storage is signed in
// at the in-process fake server and carries the pairs, each on a real folder of its own with a
// running engine; nine are signed out at addresses that do not answer. Both are round trips
// through the control socket on one connection.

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
#include "client/api_client.h"
#include "instance.h"
#include "models/token_request.h"
#include "platform.h"
#include "process.h"
#include "secrets.h"
#include "service/ipc.h"
#include "service/service.h"
#include "settings.h"
#include "skfake/fake_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStorages = 10;
constexpr int kPairs = 50;
constexpr int kCalls = 2000;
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
    for (int i = 0; i < kPairs; ++i) {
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
      quiet = ready == kPairs && total == last_total ? quiet + 1 : 0;
      last_total = total;
      if (quiet == 4) return std::nullopt;
      if (Clock::now() > until) return fmt::format("only {} of {} pairs synced", ready, kPairs);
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

  // Seconds per call: the median of many calls, so that the other work of a busy machine, which
  // lands on a few of them, does not decide the figure.
  std::optional<double> measure(const std::string& name) {
    std::vector<double> seconds;
    for (int i = 0; i < kCalls; ++i) {
      const auto began = Clock::now();
      if (!call(name)) return std::nullopt;
      seconds.push_back(std::chrono::duration<double>(Clock::now() - began).count());
    }
    std::nth_element(seconds.begin(), seconds.begin() + kCalls / 2, seconds.end());
    return seconds[kCalls / 2];
  }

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

}  // namespace

int main() {
  Bench bench;
  if (const auto failure = bench.set_up()) {
    std::printf("FAILED set-up: %s\n", failure->c_str());
    return 1;
  }
  const auto status = bench.call("status");
  std::printf("status: %zu storages, %zu pairs, %zu bytes\n", (*status)["storages"].size(),
              (*status)["pairs"].size(), status->dump().size());

  // A first round that is not counted: the allocator's free lists fill up to their working size.
  (void)bench.measure("status");
  const auto ping = bench.measure("ping");
  const auto snapshot = bench.measure("status");
  if (!ping || !snapshot) {
    std::printf("FAILED: a command failed while measured\n");
    return 1;
  }
  const double limit = 2 * *ping + 0.001;
  const bool ok = *snapshot <= limit;
  std::printf("ping %.1f us, status %.1f us, limit 2 x ping + 1 ms = %.1f us %s\n", *ping * 1e6,
              *snapshot * 1e6, limit * 1e6, ok ? "ok" : "OVER");
  return ok ? 0 : 1;
}
