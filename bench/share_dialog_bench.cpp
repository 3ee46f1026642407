// What a user of the share dialog waits for, against a minimal Qt Widgets program doing the same
// work. The dialog (bench_share_page: the interface's dialog over the instance's state) and the
// baseline (bench_share_baseline: the same commands in the same order over the same socket, the
// same rows in a QListView) are each a process of their own, started afresh every round, both in
// turns; the core (`sk-core serve`) is a process of its own throughout, beside the fake server in
// this one, which holds a file shared with 20 people and an LDAP group, with 6 public links.
//  - The dialog, from the command that opens it until its access list and links are drawn: at
//    most 1.5 times the baseline's.
//  - People search, from the key until the people found are drawn, both waiting 250 ms after the
//    last key: at most 1.2 times the baseline's.
// In every program each is done once first, not counted: the toolkit's first-use costs, which a
// running window has long paid. The service keeps its sign-in in the keyring: run this under
// scripts/with-keyring.

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "program_run.h"
#include "ratio.h"
#include "service_process.h"
#include "skfake/fake_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<const char*, 2> kSides{"dialog", "qt"};
constexpr int kShares = 20;  // the people; the group is the LDAP share
constexpr int kLinks = 6;
// The texts the programs search for (share_side.h).
constexpr int kSearchTexts = 10;

int rounds() {
  return sk::bench::short_run() ? 1 : 5;
}
// Counted openings of each kind per program run.
int perRun() {
  return sk::bench::short_run() ? 1 : 4;
}

std::string gNode;

void seed(sk::fake::FakeServer& server) {
  server.set_share_policy({{"ldap_groups", true}});
  const auto root = server.root_of(server.personal_storage("alice"));
  gNode = server.put_file(root, "Отчёт.docx", "report");
  std::vector<std::string> logins;
  for (int i = 0; i < 20; ++i) {
    sk::fake::UserSpec user;
    user.login = fmt::format("user{}", i);
    user.password = user.login + "-pass";
    user.display_name = fmt::format("Сотрудник Номер{}", i);
    user.email = user.login + "@bench.test";
    server.add_user(user);
    server.share_with(gNode, server.user_id(user.login), i % 2 ? "viewer" : "editor");
    logins.push_back(user.login);
  }
  const auto group = server.add_group("Отдел", logins, {"Новый Сотрудник"});
  server.share_with(gNode, group, "viewer");
  for (int i = 0; i < kLinks; ++i)
    server.add_link(gNode, {{"name", fmt::format("Ссылка {}", i)}, {"access", "download"}});
}

struct Setup {
  Setup() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("NO_COLOR", "1", 1);
    service.emplace("sk-sd-", SK_CORE_BIN, std::function<void(sk::settings::Settings&)>(), seed);
    failure = service->failure;
    if (failure) return;
    ::setenv("XDG_CACHE_HOME", (service->dir / "home" / ".cache").c_str(), 1);
  }
  std::vector<std::string> program(std::size_t side) const {
    if (side == 0) return {SK_PAGE_BIN, gNode};
    return {SK_BASELINE_BIN, service->socket.string(), gNode};
  }
  std::optional<sk::bench::ServiceProcess> service;
  std::optional<std::string> failure;
};

struct Times {
  // By side, one per opening.
  std::array<std::vector<double>, kSides.size()> dialog;
  std::array<std::vector<double>, kSides.size()> search;
  std::optional<std::string> failure;
};

// One round of a side: its program started afresh, the dialog opened and the people searched,
// each first once not counted.
std::optional<std::string> measure(Setup& s, std::size_t side, int round, Times& t) {
  std::string failure;
  sk::bench::ProgramRun run(s.program(side), failure);
  for (int k = -1; k < perRun() && failure.empty(); ++k) {
    const auto start = Clock::now();
    const auto answer = run.ask("dialog", "dialog ", failure);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!answer) break;
    int shares = 0, ldap = 0, links = 0;
    if (std::sscanf(answer->c_str(), "%d %d %d", &shares, &ldap, &links) != 3 ||
        shares != kShares || ldap != 1 || links != kLinks) {
      failure = "\"dialog\" answered " + *answer;
      break;
    }
    if (k >= 0) t.dialog[side].push_back(took.count());
    run.ask("close", "closed", failure);
  }
  for (int k = -1; k < perRun() && failure.empty(); ++k) {
    const int text = (round * (perRun() + 1) + k + 1) % kSearchTexts;
    const std::string command = "search " + std::to_string(text);
    const auto answer = run.ask(command, "search ", failure);
    if (!answer) break;
    int found = 0, ms = 0;
    if (std::sscanf(answer->c_str(), "%d %d", &found, &ms) != 2 || found < 1) {
      failure = "\"" + command + "\" answered " + *answer;
      break;
    }
    if (k >= 0) t.search[side].push_back(ms / 1000.0);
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
    for (int round = 0; round < rounds() && !t.failure; ++round)
      for (std::size_t turn = 0; turn < kSides.size() && !t.failure; ++turn)
        t.failure = measure(s, turn ^ static_cast<std::size_t>(round & 1), round, t);
    if (t.failure) std::printf("failed: %s\n", t.failure->c_str());
    return t;
  }();
  return measured;
}

std::string run_name(const std::string& name) {
  return name + "/iterations:" + std::to_string(rounds() * perRun()) + "/manual_time";
}

void timed(const std::string& name, std::function<const std::vector<double>&()> seconds) {
  benchmark::RegisterBenchmark(
      name.c_str(),
      [seconds](benchmark::State& state) { sk::bench::replay(state, seconds(), times().failure); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(rounds() * perRun())
      ->UseManualTime();
}

}  // namespace

int main(int argc, char** argv) {
  for (std::size_t side = 0; side < kSides.size(); ++side) {
    timed(std::string("share_open_") + kSides[side],
          [side]() -> const std::vector<double>& { return times().dialog[side]; });
    timed(std::string("share_search_") + kSides[side],
          [side]() -> const std::vector<double>& { return times().search[side]; });
  }
  const std::vector<sk::bench::Ratio> ratios{
      {run_name("share_open_dialog"), run_name("share_open_qt"), 1.5},
      {run_name("share_search_dialog"), run_name("share_search_qt"), 1.2},
  };
  return sk::bench::run_with_ratios(argc, argv, ratios);
}
