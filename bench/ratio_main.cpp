/*
 * Runs the registered benchmarks through a console reporter that also keeps each one's seconds per
 * iteration or its error, then divides those times in pairs and turns the outcome into an exit
 * status. The names in a ratio must match the names the library reports, suffixes included,
 * because they are looked up in the recorder's maps. For benchmarks timed beforehand, take_turns
 * measures the ways round by round and replay feeds such times into a manual-time run.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include <benchmark/benchmark.h>

#include "ratio.h"

namespace sk::bench {

namespace {

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregate rows such as a mean or median are passed over. The accumulated time covers all
      // iterations, so 0.6 s over 3 iterations is kept as 0.2 s.
      if (run.error_occurred)
        failures[run.benchmark_name()] = run.error_message;
      else if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        seconds_per_iteration[run.benchmark_name()] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds_per_iteration;
  std::map<std::string, std::string> failures;
};

}  // namespace

int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  // A failed side or a ratio that could not be formed fails the run: a figure is only reported
  // when both sides did their work.
  int status = 0;
  for (const auto& [name, message] : recorder.failures) {
    std::printf("FAILED %s: %s\n", name.c_str(), message.c_str());
    status = 1;
  }
  for (const auto& r : ratios) {
    auto s = recorder.seconds_per_iteration.find(r.subject);
    auto b = recorder.seconds_per_iteration.find(r.baseline);
    if (s == recorder.seconds_per_iteration.end() || b == recorder.seconds_per_iteration.end()) {
      std::printf("ratio %s / %s missing: a side did not run\n", r.subject.c_str(),
                  r.baseline.c_str());
      status = 1;
      continue;
    }
    // A side that took no time did not do its work (or was not timed): no ratio says anything.
    if (!(s->second > 0) || !(b->second > 0)) {
      std::printf("ratio %s / %s missing: a side measured no time\n", r.subject.c_str(),
                  r.baseline.c_str());
      status = 1;
      continue;
    }
    // With 6 ms over 4 ms the ratio is 1.5, which is over a limit of 1.25; a ratio equal to its
    // limit still passes.
    double ratio = s->second / b->second;
    bool ok = ratio <= r.limit;
    std::printf("ratio %s / %s = %.3f (limit %.2f) %s\n", r.subject.c_str(), r.baseline.c_str(),
                ratio, r.limit,
                short_run() ? "not judged in a short run"
                : ok        ? "ok"
                            : "OVER");
    if (!ok && !short_run()) status = 1;
  }
  return status;
}

bool short_run() {
  // The environment is read once, at the first call, so a later change goes unseen. Unset, empty
  // and "0" mean off.
  static const bool on = [] {
    const char* value = std::getenv("SK_BENCH_SHORT");
    return value && std::string_view(value) != "" && std::string_view(value) != "0";
  }();
  return on;
}

bool replay(benchmark::State& state, const std::vector<double>& seconds,
            const std::optional<std::string>& failure) {
  if (failure) {
    state.SkipWithError(failure->c_str());
    return false;
  }
  // Nothing bounds this index: the benchmark must be registered with no more iterations than there
  // are entries in `seconds`.
  std::size_t round = 0;
  for (auto _ : state) state.SetIterationTime(seconds[round++]);
  return true;
}

Turns take_turns(std::size_t ways, int rounds,
                 const std::function<std::optional<std::string>(std::size_t)>& run,
                 const std::function<void(std::size_t)>& after) {
  Turns t;
  t.seconds.resize(ways);
  for (int round = 0; round < rounds && !t.failure; ++round) {
    for (std::size_t turn = 0; turn < ways && !t.failure; ++turn) {
      // With 3 ways, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0.
      const std::size_t way = (turn + static_cast<std::size_t>(round)) % ways;
      const auto start = std::chrono::steady_clock::now();
      t.failure = run(way);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      // A failed run still gets its time recorded and its `after` call; the loop conditions then
      // end both loops, so the ways may hold different numbers of times.
      t.seconds[way].push_back(took.count());
      if (after) after(way);
    }
  }
  return t;
}

}  // namespace sk::bench
