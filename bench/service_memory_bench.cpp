// What the service holds for its folder pairs, and how soon it answers with them. `sk-core serve`
// runs as a process of its own, as on a user's machine, signed in at the fake server (in this
// process, not in the measured one). Ten pairs of 10,000 files each (in folders of 100) are added
// and synced from the server; once they have gone quiet, the service's resident memory (VmRSS)
// less its own with no pairs, over the number of synced files, must be at most 2 KiB. Then every
// pair runs 20 cycles with nothing to do, one at a time as "Sync now" asks for them: the resident
// memory after them must still be at most 2 KiB per synced file, and the peak of each cycle
// (VmHWM, reset before it) at most 1 KiB per file of its pair above the memory before it; a cycle
// beside which another pair ran one of its own is measured again. Then the
// service is restarted with those pairs several times: the median time from starting the process
// to its first answered "ping" must be at most 100 ms, whatever the pairs still do after. The
// service keeps its sign-in in the keyring: the suite runs this under scripts/with-keyring.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/expected.h"
#include "instance/instance.h"
#include "ratio.h"
#include "service_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr const char* kCore = SK_CORE_BIN;
constexpr double kBytesPerFileLimit = 2048;
constexpr double kPeakPerFileLimit = 1024;
constexpr int kNoopCycles = 20;
constexpr double kPingLimit = 0.100;

struct Shape {
  int pairs;
  int folders;  // per pair
  int files;    // per folder
  int restarts;
};

Shape shape() {
  if (sk::bench::short_run()) return {3, 2, 20, 2};
  return {10, 100, 100, 5};
}

// The resident memory of the process in bytes (VmRSS, or its peak VmHWM); none when it cannot be
// read.
std::optional<double> resident_bytes(pid_t pid, std::string_view field = "VmRSS:") {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) * 1024;
  }
  return std::nullopt;
}

// The peak resident memory starts again from the present one.
bool reset_peak(pid_t pid) {
  std::ofstream clear(fmt::format("/proc/{}/clear_refs", pid));
  clear << "5";
  return static_cast<bool>(clear.flush());
}

double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// The resident memory once it has settled: the least of a few readings a while apart, so that a
// passing burst of work is not what is measured.
std::optional<double> settled_resident(pid_t pid) {
  std::optional<double> least;
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto now = resident_bytes(pid);
    if (!now) return std::nullopt;
    least = least ? std::min(*least, *now) : *now;
  }
  return least;
}

struct Bench {
  sk::bench::ServiceProcess service{"sk-mem-", kCore};
  Shape size = shape();
  std::vector<std::string> pair_ids;

  std::uint64_t files() const {
    return static_cast<std::uint64_t>(size.pairs) * size.folders * size.files;
  }

  std::optional<std::string> add_pairs() {
    auto& server = *service.server;
    const auto root = server.root_of(server.personal_storage("alice"));
    const auto key = sk::instance::storage_key(server.url(), std::nullopt);
    const std::string content(64, 'x');
    for (int p = 0; p < size.pairs; ++p) {
      const auto title = fmt::format("Папка {}", p);
      const auto top = server.make_folder(root, title);
      for (int f = 0; f < size.folders; ++f) {
        const auto folder = server.make_folder(top, fmt::format("раздел {:03}", f));
        for (int i = 0; i < size.files; ++i)
          server.put_file(folder, fmt::format("документ {:05}.txt", i), content);
      }
      const auto local = service.dir / "pairs" / title;
      fs::create_directories(local);
      const auto added = service.command({{"cmd", "pair_add"},
                                          {"local_path", local.string()},
                                          {"remote_root_id", top},
                                          {"storage_key", key},
                                          {"remote_title", title}});
      if (!sk::bench::ServiceProcess::ok(added))
        return "pair_add: " + (added ? added->dump() : std::string("no answer"));
      pair_ids.push_back((*added)["result"]["id"].get<std::string>());
    }
    return std::nullopt;
  }

  // The cycles each pair has run so far, by pair id.
  std::optional<std::map<std::string, std::uint64_t>> cycles_by_pair() {
    const auto status = service.command({{"cmd", "status"}});
    if (!sk::bench::ServiceProcess::ok(status)) return std::nullopt;
    std::map<std::string, std::uint64_t> out;
    for (const auto& pair : (*status)["result"]["pairs"])
      out[pair["id"].get<std::string>()] = pair["status"]["cycles"].get<std::uint64_t>();
    return out;
  }

  // kNoopCycles rounds of one cycle of each pair, each found with nothing to do; the most a cycle
  // raised the peak resident memory above the memory before it, in bytes. The peak is that of
  // one cycle: a pair that ran a cycle of its own meanwhile (woken by its folder or the server)
  // adds its peak to the measured one, so such a measurement is taken again.
  sk::Expected<double, std::string> noop_cycles() {
    constexpr int kAttempts = 10;
    double most = 0;
    for (int round = 0; round < kNoopCycles; ++round) {
      for (const auto& id : pair_ids) {
        for (int attempt = 1;; ++attempt) {
          const auto counted = cycles_by_pair();
          const auto before = resident_bytes(service.pid());
          if (!counted || !before || !reset_peak(service.pid()))
            return sk::unexpected(std::string("the service's memory cannot be read"));
          const auto synced = service.command({{"cmd", "pair_sync"}, {"id", id}, {"wait", true}});
          const auto peak = resident_bytes(service.pid(), "VmHWM:");
          if (!sk::bench::ServiceProcess::ok(synced) || !peak)
            return sk::unexpected("pair_sync: " + (synced ? synced->dump() : "no answer"));
          const auto& summary = (*synced)["result"];
          for (const char* count : {"uploaded", "downloaded", "deleted_local", "deleted_remote",
                                    "moved_local", "moved_remote", "conflicts", "folders_created"})
            if (summary[count] != 0) return sk::unexpected("a cycle found work: " + summary.dump());
          if (!summary["errors"].empty() || !summary["stopped"].is_null())
            return sk::unexpected("a cycle failed: " + summary.dump());
          auto after = cycles_by_pair();
          if (!after) return sk::unexpected(std::string("status failed"));
          (*after)[id] = (*counted).at(id);
          if (*after == *counted) {
            most = std::max(most, *peak - *before);
            break;
          }
          if (attempt == kAttempts)
            return sk::unexpected("other pairs kept running cycles beside pair " + id);
        }
      }
    }
    return most;
  }

  // Every pair has recorded all its files (the status counts files, not their folders), and
  // neither a cycle (the cycle its own downloads bring about included) nor a page of the change
  // feed has come for a while. The feed asks again 15 s after an empty page and then brings the
  // server's changes of the set-up, 500 a page, each page waking every pair: a shorter quiet ends
  // before that, and the pairs' cycles would run beside the measured ones. A short run, which
  // judges nothing, waits 3 s.
  std::optional<std::string> wait_synced(std::chrono::seconds limit) {
    const std::uint64_t items_per_pair = static_cast<std::uint64_t>(size.folders) * size.files;
    const auto until = Clock::now() + limit;
    std::uint64_t last_seen = 0;  // cycles and feed pages so far
    int quiet = 0;
    for (;;) {
      const auto status = service.command({{"cmd", "status"}});
      if (!sk::bench::ServiceProcess::ok(status)) return std::string("status failed");
      int ready = 0;
      std::uint64_t seen = 0;
      for (const auto& pair : (*status)["result"]["pairs"]) {
        const auto& s = pair["status"];
        if (s["cycles"].get<std::uint64_t>() > 0 && s["work_total"].get<std::uint64_t>() == 0 &&
            s["files_tracked"].get<std::uint64_t>() == items_per_pair)
          ++ready;
        seen += s["cycles"].get<std::uint64_t>();
      }
      for (const auto& storage : (*status)["result"]["storages"])
        seen += storage["changes_seen"].get<std::uint64_t>();
      quiet = ready == size.pairs && seen == last_seen ? quiet + 1 : 0;
      last_seen = seen;
      if (quiet == (sk::bench::short_run() ? 12 : 68)) return std::nullopt;
      if (Clock::now() > until) return fmt::format("only {} of {} pairs synced", ready, size.pairs);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
};

}  // namespace

int main() {
  Bench bench;
  if (bench.service.failure) {
    std::printf("FAILED set-up: %s\n", bench.service.failure->c_str());
    return 1;
  }
  // The start-up of the service with no pairs, for comparison; then its memory without them.
  std::vector<double> empty_starts;
  for (int i = 0; i < bench.size.restarts; ++i) {
    const auto took = bench.service.restart();
    if (!took) {
      std::printf("FAILED: the service without pairs did not answer \"ping\"\n");
      return 1;
    }
    empty_starts.push_back(*took);
  }
  const auto empty = settled_resident(bench.service.pid());
  if (!empty) {
    std::printf("FAILED: no resident memory of the service\n");
    return 1;
  }

  const auto began = Clock::now();
  if (const auto failure = bench.add_pairs()) {
    std::printf("FAILED set-up: %s\n", failure->c_str());
    return 1;
  }
  if (const auto failure = bench.wait_synced(std::chrono::seconds(1800))) {
    std::printf("FAILED: %s\n", failure->c_str());
    return 1;
  }
  const double sync_seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const auto synced = settled_resident(bench.service.pid());
  if (!synced) {
    std::printf("FAILED: no resident memory of the service\n");
    return 1;
  }
  const double per_file = (*synced - *empty) / static_cast<double>(bench.files());

  const auto peak = bench.noop_cycles();
  if (!peak) {
    std::printf("FAILED: %s\n", peak.error().c_str());
    return 1;
  }
  const auto cycled = settled_resident(bench.service.pid());
  if (!cycled) {
    std::printf("FAILED: no resident memory of the service\n");
    return 1;
  }
  const double files_per_pair = static_cast<double>(bench.size.folders) * bench.size.files;
  const double per_file_cycled = (*cycled - *empty) / static_cast<double>(bench.files());
  const double peak_per_file = *peak / files_per_pair;

  std::vector<double> starts;
  for (int i = 0; i < bench.size.restarts; ++i) {
    const auto took = bench.service.restart();
    if (!took) {
      std::printf("FAILED: the service with pairs did not answer \"ping\"\n");
      return 1;
    }
    starts.push_back(*took);
  }
  // The pairs it started in the background are all there once they have loaded.
  if (const auto failure = bench.wait_synced(std::chrono::seconds(600))) {
    std::printf("FAILED after the restart: %s\n", failure->c_str());
    return 1;
  }

  const bool memory_ok = per_file <= kBytesPerFileLimit && per_file_cycled <= kBytesPerFileLimit &&
                         peak_per_file <= kPeakPerFileLimit;
  const double ping = median(starts);
  const bool ping_ok = ping <= kPingLimit;
  const char* judged_memory = sk::bench::short_run() ? "not judged in a short run"
                              : memory_ok            ? "ok"
                                                     : "OVER";
  const char* judged_ping = sk::bench::short_run() ? "not judged in a short run"
                            : ping_ok              ? "ok"
                                                   : "OVER";
  std::printf("%d pairs, %llu files synced in %.1f s\n", bench.size.pairs,
              static_cast<unsigned long long>(bench.files()), sync_seconds);
  std::printf(
      "resident: %.1f MiB without pairs, %.1f MiB synced; %.0f bytes per file "
      "(limit %.0f) %s\n",
      *empty / (1 << 20), *synced / (1 << 20), per_file, kBytesPerFileLimit, judged_memory);
  std::printf(
      "after %d cycles with nothing to do of each pair: %.1f MiB; %.0f bytes per file "
      "(limit %.0f); a cycle's peak at most %.1f MiB above the memory before it, %.0f "
      "bytes per file of its pair (limit %.0f) %s\n",
      kNoopCycles, *cycled / (1 << 20), per_file_cycled, kBytesPerFileLimit, *peak / (1 << 20),
      peak_per_file, kPeakPerFileLimit, judged_memory);
  std::printf(
      "first answered ping: %.1f ms with the pairs (median of %zu; slowest %.1f ms), "
      "%.1f ms without (limit %.0f ms) %s\n",
      ping * 1e3, starts.size(), *std::max_element(starts.begin(), starts.end()) * 1e3,
      median(empty_starts) * 1e3, kPingLimit * 1e3, judged_ping);
  return (memory_ok && ping_ok) || sk::bench::short_run() ? 0 : 1;
}
