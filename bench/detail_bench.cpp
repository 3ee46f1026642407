// The info page of a file with 1,000 versions and the comments page of the same file with 1,000
// comments over ten server pages, each from opening until its rows are drawn and scrolled from top
// to bottom. The pages (bench_detail_page: the interface's pages over the instance's state)
// against a minimal Qt Widgets program that sends the same commands over the same socket and shows
// the same rows in a QListView (bench_detail_baseline). Each is a process of its own, started
// afresh every round, both in turns; the core (`sk-core serve`) is a process of its own
// throughout, beside the fake server in this one. Each page may take at most twice the
// baseline's time, and its first rows drawn at most twice the baseline's first rows, which is
// what a user waits for before reading. The core keeps its secrets in a keyring: run it under
// scripts/with-keyring.
//
// The programs take these commands on standard input, one a line, each answered with one line
// on standard output once its work is drawn ("error <text>" when it failed):
//   info      opens the info page; "info <version rows> <scroll steps> <ms until drawn>" once its
//             rows are drawn and scrolled to the end, each step painted (the milliseconds from
//             the command until its first rows were drawn)
//   comments  opens the comments page; "comments <comment rows> <scroll steps> <ms until drawn>"
//             likewise
//   close     closes the page's window; "closed"
// Each prints "ready" once it can open a page.

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "program_run.h"
#include "ratio.h"
#include "service_process.h"
#include "skfake/fake_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// As many versions as comments; the comments come in ten server pages.
const int kRows = sk::bench::short_run() ? 60 : 1000;
constexpr int kServerPages = 10;

// The commands to the programs, each also the start of its good answer.
constexpr std::array<const char*, 2> kOps{"info", "comments"};
constexpr std::array<const char*, 2> kSides{"page", "qt"};

int rounds() {
  return sk::bench::short_run() ? 2 : 5;
}

std::string gNode;

void seed(sk::fake::FakeServer& server) {
  server.set_page_size(static_cast<std::size_t>(kRows / kServerPages));
  const auto root = server.root_of(server.personal_storage("alice"));
  gNode = server.put_file(root, "Отчёт.docx", "version 1");
  for (int i = 2; i <= kRows; ++i) server.put_version(gNode, fmt::format("version {}", i));
}

struct Setup {
  Setup() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("NO_COLOR", "1", 1);
    service.emplace("sk-dt-", SK_CORE_BIN, std::function<void(sk::settings::Settings&)>(), seed);
    failure = service->failure;
    if (failure) return;
    // The pages' private folder goes with the service's scratch home, never the user's cache.
    ::setenv("XDG_CACHE_HOME", (service->dir / "home" / ".cache").c_str(), 1);
    for (int i = 0; i < kRows && !failure; ++i)
      if (!sk::bench::ServiceProcess::ok(service->command(
              {{"cmd", "comment_add"},
               {"node_id", gNode},
               {"text", fmt::format("Комментарий {}: правки к разделу {}", i, i % 7)}})))
        failure = "comment " + std::to_string(i) + " not added";
  }

  std::vector<std::string> program(std::size_t side) const {
    if (side == 0) return {SK_PAGE_BIN, gNode, std::to_string(kRows)};
    return {SK_BASELINE_BIN, service->socket.string(), gNode};
  }

  // For reading the figures: the seconds the core takes to answer what a page sends to a bare
  // client of its socket on one connection; none when it failed.
  std::optional<double> bare(std::size_t op) {
    const auto start = Clock::now();
    if (op == 0) {
      const auto info = service->command({{"cmd", "node_info"}, {"node_id", gNode}});
      const auto versions = service->command({{"cmd", "node_versions"}, {"node_id", gNode}});
      if (!sk::bench::ServiceProcess::ok(info) || !sk::bench::ServiceProcess::ok(versions) ||
          (*versions)["result"]["items"].size() != static_cast<std::size_t>(kRows))
        return std::nullopt;
    } else {
      std::size_t comments = 0;
      nlohmann::json request = {{"cmd", "comments"}, {"node_id", gNode}};
      for (;;) {
        const auto page = service->command(request);
        if (!sk::bench::ServiceProcess::ok(page)) return std::nullopt;
        comments += (*page)["result"]["items"].size();
        const auto& next = (*page)["result"]["next_cursor"];
        if (!next.is_string()) break;
        request["cursor"] = next;
      }
      if (comments != static_cast<std::size_t>(kRows)) return std::nullopt;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  std::optional<sk::bench::ServiceProcess> service;
  std::optional<std::string> failure;
};

struct Times {
  // By side, then by operation, one per round.
  std::array<std::array<std::vector<double>, kOps.size()>, kSides.size()> seconds;
  std::array<std::vector<double>, kOps.size()> bare;  // one per round
  // Until the first rows were drawn, by side, then by operation, one per round.
  std::array<std::array<std::vector<double>, kOps.size()>, kSides.size()> drawn;
  // The scroll's steps, by side and operation.
  std::array<std::array<std::string, kOps.size()>, kSides.size()> steps;
  std::optional<std::string> failure;
};

// One round of a side: its program started afresh, each page opened, timed and closed in turn.
std::optional<std::string> measure(Setup& s, std::size_t side, Times& t) {
  std::string failure;
  sk::bench::ProgramRun run(s.program(side), failure);
  for (std::size_t op = 0; op < kOps.size() && failure.empty(); ++op) {
    const std::string command = kOps[op];
    const auto start = Clock::now();
    const auto answer = run.ask(command, command + " ", failure);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!answer) break;
    // Every row taken in.
    int rows = 0, steps = 0, drawn = 0;
    if (std::sscanf(answer->c_str(), "%d %d %d", &rows, &steps, &drawn) != 3 || rows != kRows) {
      failure = "\"" + command + "\" answered " + *answer;
      break;
    }
    t.seconds[side][op].push_back(took.count());
    t.steps[side][op] = std::to_string(steps);
    t.drawn[side][op].push_back(drawn / 1000.0);
    run.ask("close", "closed", failure);
  }
  if (failure.empty()) return std::nullopt;
  return std::string(kSides[side]) + ": " + failure;
}

const Times& times() {
  static const Times measured = [] {
    static Setup s;
    Times t;
    t.failure = s.failure;
    for (int round = 0; round < rounds() && !t.failure; ++round) {
      for (std::size_t op = 0; op < kOps.size() && !t.failure; ++op) {
        if (const auto bare = s.bare(op))
          t.bare[op].push_back(*bare);
        else
          t.failure = std::string("the core did not answer the commands of ") + kOps[op];
      }
      for (std::size_t turn = 0; turn < kSides.size() && !t.failure; ++turn)
        t.failure = measure(s, turn ^ static_cast<std::size_t>(round & 1), t);
    }
    if (t.failure) {
      std::printf("failed: %s\n", t.failure->c_str());
    } else {
      for (std::size_t op = 0; op < kOps.size(); ++op)
        std::printf("%s: scrolled in %s steps of 560 pixels on the page, %s in the baseline\n",
                    kOps[op], t.steps[0][op].c_str(), t.steps[1][op].c_str());
    }
    return t;
  }();
  return measured;
}

std::string name_of(std::size_t side, std::size_t op) {
  return std::string("detail_") + kOps[op] + "_" + kSides[side];
}

std::string run_name(const std::string& name) {
  return name + "/iterations:" + std::to_string(rounds()) + "/manual_time";
}

void timed(const std::string& name, std::function<const std::vector<double>&()> seconds) {
  benchmark::RegisterBenchmark(
      name.c_str(),
      [seconds](benchmark::State& state) { sk::bench::replay(state, seconds(), times().failure); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(rounds())
      ->UseManualTime();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<sk::bench::Ratio> ratios;
  for (std::size_t op = 0; op < kOps.size(); ++op) {
    for (std::size_t side = 0; side < kSides.size(); ++side)
      timed(name_of(side, op),
            [side, op]() -> const std::vector<double>& { return times().seconds[side][op]; });
    // Each at most twice the baseline's time, for its first rows and to the end.
    ratios.push_back({run_name(name_of(0, op)), run_name(name_of(1, op)), 2.0});
    for (std::size_t side = 0; side < kSides.size(); ++side)
      timed(name_of(side, op) + "_first_rows",
            [side, op]() -> const std::vector<double>& { return times().drawn[side][op]; });
    ratios.push_back(
        {run_name(name_of(0, op) + "_first_rows"), run_name(name_of(1, op) + "_first_rows"), 2.0});
    // Not judged: what of it both sides wait for.
    timed(std::string("detail_") + kOps[op] + "_bare_client",
          [op]() -> const std::vector<double>& { return times().bare[op]; });
  }
  return sk::bench::run_with_ratios(argc, argv, ratios);
}
