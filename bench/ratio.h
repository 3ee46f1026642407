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

// Runs the registered benchmarks, then prints each ratio. Returns non-zero when one is over its
// limit.
int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios);

// Hands times measured beforehand (one per round) to a benchmark run with manual time. False, with
// the benchmark skipped, when the measuring failed.
bool replay(benchmark::State& state, const std::vector<double>& seconds,
            const std::optional<std::string>& failure);

}  // namespace sk::bench
