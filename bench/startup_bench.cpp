// Start-up of the desktop application: from starting the process to its window painted with the
// active instance's first status from a running core (Skerry --report-drawn), against a minimal Qt
// Widgets program opening a window of the same size that draws the same texts in the same font
// (bench_window_baseline, given the texts Skerry reported after its first start). Both run as
// processes of their own on the offscreen platform, in turns, after one unmeasured start of each;
// the core of the instance "default" runs throughout in a temporary home. Skerry must take at most
// 1.5 times the baseline's time. The core keeps its secrets in a keyring: run it under
// scripts/with-keyring.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "process.h"
#include "ratio.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kReadLimitMs = 60 * 1000;  // ends a round whose program never draws

// A line from the descriptor, or none at its end or after the limit (-1: none).
std::optional<std::string> read_line(int fd, std::string& buffered, int limit_ms = kReadLimitMs) {
  for (;;) {
    if (const auto end = buffered.find('\n'); end != std::string::npos) {
      std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return line;
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, limit_ms) <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffered.append(chunk, static_cast<std::size_t>(n));
  }
}

void stop(int pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The shared libraries the process has mapped (its own loader among them).
std::size_t libraries_of(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    const auto path = line.find('/');
    if (path != std::string::npos && line.find(".so", path) != std::string::npos)
      files.insert(line.substr(path));
  }
  return files.size();
}

// Runs the program until it prints its "drawn" line: the line, the seconds it took and the
// shared libraries it had mapped then. With `texts`, the text lines it prints after that, up to
// "texts end", go there.
struct Drawn {
  std::string line;
  double seconds = 0;
  std::size_t libraries = 0;
};
std::optional<Drawn> time_to_drawn(std::vector<std::string> args, std::string& failure,
                                   std::string* texts = nullptr) {
  const auto start = Clock::now();
  const auto child = sk::bench::start_with_output(args);
  if (child.pid < 0) {
    failure = args[0] + " did not start";
    return std::nullopt;
  }
  std::string buffered;
  std::optional<std::string> line;
  while ((line = read_line(child.out, buffered)) && line->rfind("drawn ", 0) != 0) {
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  const std::size_t libraries = line ? libraries_of(child.pid) : 0;
  if (line && texts) {
    std::optional<std::string> text;
    while ((text = read_line(child.out, buffered)) && *text != "texts end")
      if (text->rfind("text ", 0) == 0) *texts += text->substr(5) + "\n";
    if (!text) line.reset();
  }
  ::close(child.out);
  stop(child.pid);
  if (!line) {
    failure = args[0] + " ended or stalled before its window was drawn";
    return std::nullopt;
  }
  return Drawn{*line, took.count(), libraries};
}

struct Bench {
  Bench() {
    // Short: the control socket's whole path must stay under 104 bytes.
    dir = sk::bench::scratch_root() / ("sk-su-" + std::to_string(::getpid()));
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    // A runtime folder of its own: a Skerry the user runs would otherwise take the starts over.
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("SK_CORE_BIN", SK_CORE_BIN, 1);
    ::setenv("NO_COLOR", "1", 1);
  }
  ~Bench() {
    if (core > 0) stop(core);
    if (log_reader.joinable()) log_reader.join();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Starts the core's service and waits for the log line saying it runs; empty when it does.
  // Its log is read to the end on a thread of its own, so that the service never waits on it.
  std::optional<std::string> start_core() {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{SK_CORE_BIN, "--instance", "default", "serve", "--no-mount"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return "sk-core did not start";
    }
    core = pid;
    std::promise<std::optional<std::string>> started;
    auto outcome = started.get_future();
    log_reader = std::thread([fd = fds[0], started = std::move(started)]() mutable {
      std::string buffered, log;
      bool told = false;
      while (const auto line = read_line(fd, buffered, -1)) {
        log += *line + "\n";
        if (!told && line->find("запущена") != std::string::npos) {
          started.set_value(std::nullopt);
          told = true;
        }
      }
      ::close(fd);
      if (!told) started.set_value("the core's service did not start:\n" + log);
    });
    return outcome.get();
  }

  fs::path dir;
  int core = -1;
  std::thread log_reader;
};

struct Side {
  const char* name;
};
constexpr std::array<Side, 2> kSides{{{"skerry_window_drawn"}, {"qt_window_drawn"}}};

int rounds() {
  return sk::bench::short_run() ? 2 : 10;
}

struct Times {
  std::array<std::vector<double>, kSides.size()> seconds;
  std::optional<std::string> failure;
};

const Times& times() {
  static const Times measured = [] {
    static Bench bench;
    Times t;
    t.failure = bench.start_core();
    std::string failure;
    // One start of each first, unmeasured: the size Skerry opens with is the baseline's, and the
    // files both load are in the page cache for every measured round alike.
    // It also tells the texts the window shows, which the baseline then draws.
    std::string size;
    std::string texts;
    std::size_t libraries = 0;
    const fs::path texts_file = bench.dir / "texts";
    if (!t.failure) {
      const auto first = time_to_drawn({SK_SKERRY_BIN, "--report-drawn"}, failure, &texts);
      if (!first)
        t.failure = failure;
      else if (texts.empty())
        t.failure = "Skerry reported no texts of its window";
      else
        size = first->line.substr(6);
      if (first) libraries = first->libraries;
      std::FILE* out = std::fopen(texts_file.c_str(), "w");
      if (!out || std::fputs(texts.c_str(), out) < 0) t.failure = "the texts were not written";
      if (out) std::fclose(out);
    }
    const auto x = size.find('x');
    std::vector<std::string> baseline{SK_BASELINE_BIN, size.substr(0, x),
                                      x == std::string::npos ? "" : size.substr(x + 1),
                                      texts_file.string()};
    if (!t.failure)
      std::printf("the baseline draws the %zu texts Skerry shows\n",
                  static_cast<std::size_t>(std::count(texts.begin(), texts.end(), '\n')));
    if (!t.failure) {
      const auto bare = time_to_drawn(baseline, failure);
      if (!bare)
        t.failure = failure;
      else
        std::printf("shared libraries mapped when drawn: Skerry %zu, the baseline %zu\n", libraries,
                    bare->libraries);
    }
    for (int round = 0; round < rounds() && !t.failure; ++round)
      for (std::size_t turn = 0; turn < kSides.size() && !t.failure; ++turn) {
        const std::size_t side = turn ^ static_cast<std::size_t>(round & 1);
        const auto drawn = side == 0 ? time_to_drawn({SK_SKERRY_BIN, "--report-drawn"}, failure)
                                     : time_to_drawn(baseline, failure);
        if (!drawn) {
          t.failure = failure;
        } else if (drawn->line != "drawn " + size) {
          t.failure = "windows of different sizes: " + drawn->line + " against " + size;
        } else {
          t.seconds[side].push_back(drawn->seconds);
        }
      }
    if (t.failure) std::printf("failed: %s\n", t.failure->c_str());
    return t;
  }();
  return measured;
}

template <std::size_t kSide>
void timed(benchmark::State& state) {
  const Times& t = times();
  sk::bench::replay(state, t.seconds[kSide], t.failure);
}

std::string run_name(std::size_t side) {
  return std::string(kSides[side].name) + "/iterations:" + std::to_string(rounds()) +
         "/manual_time";
}

void register_sides() {
  benchmark::RegisterBenchmark(kSides[0].name, timed<0>)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(rounds())
      ->UseManualTime();
  benchmark::RegisterBenchmark(kSides[1].name, timed<1>)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(rounds())
      ->UseManualTime();
}

}  // namespace

int main(int argc, char** argv) {
  register_sides();
  // Skerry's window with its first status at most 1.5 times the time of a bare window.
  return sk::bench::run_with_ratios(argc, argv, {{run_name(0), run_name(1), 1.5}});
}
