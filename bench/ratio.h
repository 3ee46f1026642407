#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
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

// Seconds of each way in each round. The ways take turns within a round, starting with another
// one each round, so that the changing load of a shared machine weighs on all of them alike.
struct Turns {
  std::vector<std::vector<double>> seconds;  // by way
  std::optional<std::string> failure;        // the first, which ends the measuring
};

// `run(way)` is timed; `after(way)` runs after it, outside the time (to clear what it left).
Turns take_turns(std::size_t ways, int rounds,
                 const std::function<std::optional<std::string>(std::size_t)>& run,
                 const std::function<void(std::size_t)>& after = {});

}  // namespace sk::bench
