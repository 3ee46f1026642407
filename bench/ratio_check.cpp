// Checks the ratio runner itself: `ratio_check MODE` runs two benchmarks and the ratio of one over
// the other. "ok" exits 0; each other mode breaks one thing that only one check of the runner
// catches, so that it exits non-zero only when that check works.
#include <string>

#include <benchmark/benchmark.h>

#include "ratio.h"

namespace {

void spin(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}

void fail(benchmark::State& state) {
  for (auto _ : state) state.SkipWithError("the measured side failed");
}

void no_time(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  // "failing": a benchmark outside the ratio fails, which only the failure check sees.
  // "missing": the ratio names a baseline that never ran. "no-time": the subject measured none,
  // which makes a ratio of 0, well under the limit.
  if (mode == "no-time")
    benchmark::RegisterBenchmark("subject", no_time)->UseManualTime()->Iterations(3);
  else
    benchmark::RegisterBenchmark("subject", spin);
  benchmark::RegisterBenchmark("baseline", spin);
  if (mode == "failing") benchmark::RegisterBenchmark("other", fail);
  const std::string subject = mode == "no-time" ? "subject/iterations:3/manual_time" : "subject";
  const std::string baseline = mode == "missing" ? "absent" : "baseline";
  argv[1] = argv[0];
  return sk::bench::run_with_ratios(argc - 1, argv + 1, {{subject, baseline, 1e9}});
}
