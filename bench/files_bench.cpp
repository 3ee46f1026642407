// The files page with a folder of 10,000 entries: from the double click that opens the folder to
// its drawn table, scrolling the table from top to bottom, Command+A with its repaint, and one
// key of the in-folder filter. The page (bench_files_page: the interface's page over the
// instance's state) against a minimal Qt Widgets program that asks the same core over the same
// socket and shows a QTableView of the same listing (bench_files_baseline). Each is a process of
// its own, started afresh every round, both in turns; the core (`sk-core serve`) and the fake
// server (sk-fakeserver) are processes of their own throughout. The page may take at most twice
// the baseline's time for each, and must make as many widgets for a folder of 100 entries as for
// the big one. The page's own share of the open (its process's processor time over it) grows
// with the folder: a folder five times as large may cost it at most six times as much. The core
// keeps its secrets in a keyring: run it under scripts/with-keyring.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "process.h"
#include "program_run.h"
#include "ratio.h"
#include "service_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// SK_BENCH_ENTRIES sets another size of the big folder, to see how the page's time grows with it.
int entries() {
  if (sk::bench::short_run()) return 300;
  const char* asked = std::getenv("SK_BENCH_ENTRIES");
  return asked && std::atoi(asked) > 0 ? std::atoi(asked) : 10000;
}
const int kEntries = entries();
constexpr int kSmall = 100;
// The folder the page's share of the open is compared at, against the big one.
constexpr int kGrowth = 5;
const int kLarge = kEntries * kGrowth;

struct Op {
  const char* name;     // of the benchmarks
  const char* command;  // to the programs
  const char* answer;   // the start of a good answer
};
constexpr std::array<Op, 4> kOps{{{"open", "open", "drawn "},
                                  {"scroll", "scroll", "scrolled "},
                                  {"select_all", "all", "selected "},
                                  {"filter_key", "key", "filtered "}}};
constexpr std::array<const char*, 2> kSides{"page", "qt"};

int rounds() {
  return sk::bench::short_run() ? 2 : 5;
}

using Run = sk::bench::ProgramRun;

struct Setup {
  Setup() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("NO_COLOR", "1", 1);
    fs::create_directories(dir);
    server.emplace(SK_FAKESERVER_BIN, dir);
    failure = server->failure;
    if (!failure) big = folder("00 Большая", kEntries);
    if (!failure) small = folder("00 Малая", kSmall);
    if (!failure) large = folder("00 Огромная", kLarge);
    if (failure) return;
    service.emplace("sk-fl-", SK_CORE_BIN, server->remote);
    failure = service->failure;
    if (failure) return;
    // The page's private folder goes with the service's scratch home, never the user's cache.
    ::setenv("XDG_CACHE_HOME", (service->dir / "home" / ".cache").c_str(), 1);
    const auto remotes = service->command({{"cmd", "list_remote"}});
    if (sk::bench::ServiceProcess::ok(remotes))
      for (const auto& storage : (*remotes)["result"])
        if (storage.value("kind", "") == "personal") root = storage.value("root_id", "");
    if (root.empty()) failure = "no personal storage listed";
  }
  ~Setup() {
    service.reset();
    server.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  std::string folder(const std::string& name, int entries) {
    const auto answer = server->control(
        {{"folder", {{"login", server->remote.login}, {"name", name}, {"entries", entries}}}});
    if (!answer || !answer->starts_with("ok ")) {
      failure = "no folder " + name + ": " + answer.value_or("(no answer)");
      return {};
    }
    return answer->substr(3);
  }

  // For reading the figures: the seconds the core takes to hand the big folder's listing to a
  // bare client of its socket, which both sides wait for; none when it did not.
  std::optional<double> bare_listing(const std::string& folder, int rows) {
    const auto start = Clock::now();
    const auto listing = service->command({{"cmd", "list_children"}, {"folder_id", folder}});
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!sk::bench::ServiceProcess::ok(listing) ||
        (*listing)["result"].size() != static_cast<std::size_t>(rows))
      return std::nullopt;
    return took.count();
  }

  std::vector<std::string> program(std::size_t side, const std::string& folder, int rows) const {
    if (side == 0) return {SK_PAGE_BIN, folder, std::to_string(rows)};
    return {SK_BASELINE_BIN, service->socket.string(), root, folder, std::to_string(rows)};
  }

  fs::path dir = sk::bench::scratch_root() / ("sk-flsrv-" + std::to_string(::getpid()));
  std::optional<sk::bench::ServerProcess> server;
  std::optional<sk::bench::ServiceProcess> service;
  std::string big, small, large, root;
  std::optional<std::string> failure;
};

struct Times {
  // By side, then by operation, one per round.
  std::array<std::array<std::vector<double>, kOps.size()>, kSides.size()> seconds;
  std::vector<double> bare;  // the core's listing to a bare client, one per round
  // The page's processor time over the open of the big folder and of the large one, and the
  // whole open of the large one and its bare listing, one per round.
  std::array<std::vector<double>, 2> page_cpu;
  std::vector<double> large_open, large_bare;
  std::optional<std::string> failure;
  std::optional<std::string> widgets_differ;
};

// One round of a side: its program started afresh, each operation timed in order. The rows the
// filter left, to compare between the sides; a failure ends the measuring.
struct Round {
  std::string scroll_steps;
  std::string filtered;
  std::optional<std::string> failure;
};
Round measure(Setup& s, std::size_t side, Times& t) {
  std::string failure;
  Run run(s.program(side, s.big, kEntries), failure);
  Round r;
  for (std::size_t op = 0; op < kOps.size() && failure.empty(); ++op) {
    // The filter's key goes to the search field, which a click gives the focus first.
    if (kOps[op].command == std::string_view("key") && !run.ask("field", "focused", failure)) break;
    const auto cpu = sk::bench::cpu_seconds_of(run.pid());
    const auto start = Clock::now();
    const auto answer = run.ask(kOps[op].command, kOps[op].answer, failure);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!answer) break;
    if (side == 0 && op == 0) {
      const auto after = sk::bench::cpu_seconds_of(run.pid());
      if (!cpu || !after) failure = "no processor time of the page";
      if (cpu && after) t.page_cpu[0].push_back(*after - *cpu);
    }
    // The open and Command+A take in every row.
    if ((op == 0 || op == 2) && *answer != std::to_string(kEntries))
      failure = std::string("\"") + kOps[op].command + "\" took in " + *answer + " rows";
    if (op == 1) r.scroll_steps = *answer;
    if (op == 3) r.filtered = *answer;
    t.seconds[side][op].push_back(took.count());
  }
  if (!failure.empty()) r.failure = std::string(kSides[side]) + ": " + failure;
  return r;
}

// The page's open of the large folder: its processor time over it, the whole open and the bare
// client's listing of that folder.
std::optional<std::string> measure_large(Setup& s, Times& t) {
  const auto bare = s.bare_listing(s.large, kLarge);
  if (!bare) return "the core did not list the large folder";
  t.large_bare.push_back(*bare);
  std::string failure;
  Run run(s.program(0, s.large, kLarge), failure);
  if (!failure.empty()) return "page: " + failure;
  const auto cpu = sk::bench::cpu_seconds_of(run.pid());
  const auto start = Clock::now();
  const auto answer = run.ask("open", "drawn ", failure);
  const std::chrono::duration<double> took = Clock::now() - start;
  const auto after = sk::bench::cpu_seconds_of(run.pid());
  if (!answer) return "page: " + failure;
  if (*answer != std::to_string(kLarge)) return "page: the large folder's open took in " + *answer;
  if (!cpu || !after) return "page: no processor time";
  t.page_cpu[1].push_back(*after - *cpu);
  t.large_open.push_back(took.count());
  return std::nullopt;
}

const Times& times() {
  static const Times measured = [] {
    static Setup s;
    Times t;
    t.failure = s.failure;
    std::array<std::string, kSides.size()> filtered, steps;
    for (int round = 0; round < rounds() && !t.failure; ++round) {
      if (const auto bare = s.bare_listing(s.big, kEntries))
        t.bare.push_back(*bare);
      else
        t.failure = "the core did not list the big folder";
      for (std::size_t turn = 0; turn < kSides.size() && !t.failure; ++turn) {
        const std::size_t side = turn ^ static_cast<std::size_t>(round & 1);
        const Round r = measure(s, side, t);
        t.failure = r.failure;
        filtered[side] = r.filtered;
        steps[side] = r.scroll_steps;
      }
      if (!t.failure) t.failure = measure_large(s, t);
    }
    if (!t.failure)
      std::printf("scrolled in steps of 20 rows: %s on the page, %s in the baseline\n",
                  steps[0].c_str(), steps[1].c_str());
    if (!t.failure && filtered[0] != filtered[1])
      t.failure = "the filter left " + filtered[0] + " rows on the page and " + filtered[1] +
                  " in the baseline";
    // The page's widgets after drawing the big folder and a small one.
    if (!t.failure) {
      std::string failure;
      std::optional<std::string> counts[2];
      const std::pair<const std::string*, int> folders[2] = {{&s.big, kEntries},
                                                             {&s.small, kSmall}};
      for (int i = 0; i < 2 && failure.empty(); ++i) {
        Run run(s.program(0, *folders[i].first, folders[i].second), failure);
        if (failure.empty() &&
            run.ask("open", "drawn " + std::to_string(folders[i].second), failure))
          counts[i] = run.ask("widgets", "widgets ", failure);
      }
      if (!failure.empty()) {
        t.failure = "page: " + failure;
      } else {
        std::printf("the page's widgets: %s with %d rows, %s with %d rows\n", counts[0]->c_str(),
                    kEntries, counts[1]->c_str(), kSmall);
        if (counts[0] != counts[1])
          t.widgets_differ = "the page makes widgets per row: " + *counts[0] + " for " +
                             std::to_string(kEntries) + " rows, " + *counts[1] + " for " +
                             std::to_string(kSmall);
      }
    }
    if (t.failure) std::printf("failed: %s\n", t.failure->c_str());
    return t;
  }();
  return measured;
}

std::string name_of(std::size_t side, std::size_t op) {
  return std::string("files_") + kOps[op].name + "_" + kSides[side];
}

std::string run_name(std::size_t side, std::size_t op) {
  return name_of(side, op) + "/iterations:" + std::to_string(rounds()) + "/manual_time";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<sk::bench::Ratio> ratios;
  for (std::size_t op = 0; op < kOps.size(); ++op) {
    for (std::size_t side = 0; side < kSides.size(); ++side)
      benchmark::RegisterBenchmark(name_of(side, op).c_str(),
                                   [side, op](benchmark::State& state) {
                                     const Times& t = times();
                                     sk::bench::replay(state, t.seconds[side][op], t.failure);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(rounds())
          ->UseManualTime();
    // Each at most twice the baseline's time.
    ratios.push_back({run_name(0, op), run_name(1, op), 2.0});
  }
  // Not judged: what of the open both sides wait for.
  benchmark::RegisterBenchmark("files_open_bare_client",
                               [](benchmark::State& state) {
                                 const Times& t = times();
                                 sk::bench::replay(state, t.bare, t.failure);
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(rounds())
      ->UseManualTime();
  // The page's own share of the open, at both sizes: linear within a sixth more.
  const std::string cpu_big = "files_open_page_cpu_" + std::to_string(kEntries);
  const std::string cpu_large = "files_open_page_cpu_" + std::to_string(kLarge);
  for (int i = 0; i < 2; ++i)
    benchmark::RegisterBenchmark((i == 0 ? cpu_big : cpu_large).c_str(),
                                 [i](benchmark::State& state) {
                                   const Times& t = times();
                                   sk::bench::replay(state, t.page_cpu[i], t.failure);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(rounds())
        ->UseManualTime();
  ratios.push_back({cpu_large + "/iterations:" + std::to_string(rounds()) + "/manual_time",
                    cpu_big + "/iterations:" + std::to_string(rounds()) + "/manual_time",
                    kGrowth * 1.2});
  // Not judged: the large folder's whole open and what of it both sides wait for.
  const std::string large_open = "files_open_page_" + std::to_string(kLarge);
  const std::string large_bare = "files_open_bare_client_" + std::to_string(kLarge);
  for (int i = 0; i < 2; ++i)
    benchmark::RegisterBenchmark((i == 0 ? large_open : large_bare).c_str(),
                                 [i](benchmark::State& state) {
                                   const Times& t = times();
                                   sk::bench::replay(state, i == 0 ? t.large_open : t.large_bare,
                                                     t.failure);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(rounds())
        ->UseManualTime();
  int status = sk::bench::run_with_ratios(argc, argv, ratios);
  // Rows are painted, not made as widgets: the count holds in a short run too.
  if (const auto& differ = times().widgets_differ) {
    std::printf("FAILED %s\n", differ->c_str());
    status = 1;
  }
  return status;
}
