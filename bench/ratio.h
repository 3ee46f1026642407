#pragma once

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

namespace sk::bench {

// A ratio to print after the run: time of `subject` over time of `baseline` (lower is faster),
// with the limit the target allows.
struct Ratio {
  std::string subject;
  std::string baseline;
  double limit;
};

// Runs the registered benchmarks, then prints each ratio. Returns non-zero when a benchmark
// failed, a side of a ratio did not run or measured no time, or (unless short) a ratio is over
// its limit.
int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios);

// The short run the test suite makes of every benchmark (SK_BENCH_SHORT set): little data and
// few rounds, so that it shows the benchmark still runs; its ratios are printed, never judged.
bool short_run();

// Hands times measured beforehand (one per round) to a benchmark run with manual time. False, with
// the benchmark skipped, when the measuring failed.
bool replay(benchmark::State& state, const std::vector<double>& seconds,
            const std::optional<std::string>& failure);

}  // namespace sk::bench
