// Checks the ratio runner itself: `ratio_check ok|failing|missing` exits 0 only for "ok".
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  benchmark::RegisterBenchmark("subject", mode == "failing" ? fail : spin);
  benchmark::RegisterBenchmark("baseline", spin);
  std::string baseline = mode == "missing" ? "absent" : "baseline";
  argv[1] = argv[0];
  return sk::bench::run_with_ratios(argc - 1, argv + 1, {{"subject", baseline, 1e9}});
}
