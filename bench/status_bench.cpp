// The "status" command of a service with 10 storages and 50 folder pairs, against a baseline in
// the same run: a "ping" through the same connection plus writing and reading the same reply with
// nlohmann, which is what carrying the snapshot costs whatever builds it. Status must take at
// most twice the baseline, on the median of many rounds. The service is `sk-core serve` as a
// process of its own and this process its client, as the interface and the command line are: one
// storage is signed in at the fake server (in this process) and carries the pairs, each on a real
// folder of its own with a running engine; nine are signed out at addresses that do not answer.
// Both are round trips through the control socket on one connection. The service keeps its
// sign-in in the keyring: the suite runs this under scripts/with-keyring.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "instance/instance.h"
#include "instance/settings.h"
#include "process.h"
#include "ratio.h"
#include "service_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kStorages = 10;
constexpr double kLimit = 2.0;
constexpr const char* kCore = SK_CORE_BIN;

int pairs() {
  return sk::bench::short_run() ? 5 : 50;
}

// The nine storages nobody signed in to, in the settings before the service starts.
void signed_out_storages(sk::settings::Settings& settings) {
  for (int i = 1; i < kStorages; ++i) {
    sk::settings::StorageConfig other;
    other.server = fmt::format("https://storage-{}.invalid", i);
    other.key = sk::instance::storage_key(other.server, std::nullopt);
    other.title = fmt::format("Хранилище {}", i);
    settings.storages.push_back(other);
  }
}

struct Bench {
  // Empty when all is set up and every pair has run a cycle; else what failed.
  std::optional<std::string> set_up() {
    if (service.failure) return service.failure;
    channel.emplace(sk::bench::LineChannel::unix_socket(service.socket));
    if (!channel->open()) return std::string("the control socket does not answer");
    auto& server = *service.server;
    const auto root = server.root_of(server.personal_storage("alice"));
    const auto key = sk::instance::storage_key(server.url(), std::nullopt);
    for (int i = 0; i < pairs(); ++i) {
      const auto title = fmt::format("Папка {}", i);
      const auto local = service.dir / "pairs" / title;
      fs::create_directories(local);
      const auto folder = server.make_folder(root, title);
      server.put_file(folder, "a.txt", "a");
      const auto added = call({{"cmd", "pair_add"},
                               {"local_path", local.string()},
                               {"remote_root_id", folder},
                               {"storage_key", key},
                               {"remote_title", title}});
      if (!added || (*added)["ok"] != true)
        return "pair_add: " + (added ? added->dump() : std::string("no answer"));
    }

    // Measured once every pair has synced and the pairs have gone quiet (no cycle for a second),
    // as between a user's actions: the sync work must not be what is measured.
    const auto until = Clock::now() + std::chrono::seconds(120);
    std::uint64_t last_total = 0;
    int quiet = 0;
    for (;;) {
      const auto status = call({{"cmd", "status"}});
      if (!status || (*status)["ok"] != true) return std::string("status failed");
      int ready = 0;
      std::uint64_t total = 0;
      for (const auto& pair : (*status)["result"]["pairs"]) {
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

  // The reply, read as the interface reads it; none when the connection failed.
  std::optional<Json> call(const Json& request) {
    const auto line = channel->round_trip(request.dump());
    if (!line) return std::nullopt;
    return Json::parse(*line);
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
    const auto status = call(kStatus);
    const double snapshot = std::chrono::duration<double>(Clock::now() - began).count();
    if (!status || (*status)["ok"] != true) return std::nullopt;
    began = Clock::now();
    const auto pong = call(kPing);
    if (!pong || (*pong)["ok"] != true) return std::nullopt;
    const auto pinged = Clock::now();
    const auto text = status->dump();
    const auto parsed = Json::parse(text);
    const auto ended = Clock::now();
    if (parsed != *status) return std::nullopt;
    return Round{snapshot, std::chrono::duration<double>(ended - began).count(),
                 std::chrono::duration<double>(ended - pinged).count()};
  }

  const Json kStatus = {{"cmd", "status"}};
  const Json kPing = {{"cmd", "ping"}};
  sk::bench::ServiceProcess service{"sk-st-", kCore, signed_out_storages};
  std::optional<sk::bench::LineChannel> channel;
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
  const auto status = bench.call(bench.kStatus);
  if (!status || (*status)["ok"] != true) {
    std::printf("FAILED: status\n");
    return 1;
  }
  const Json& result = (*status)["result"];
  std::printf("status: %zu storages, %zu pairs, %zu bytes\n", result["storages"].size(),
              result["pairs"].size(), status->dump().size());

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
