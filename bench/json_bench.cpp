// Reading a 10 MiB array of node-like objects into records, against nlohmann::json::parse of the
// same bytes. The record reader must be at least as fast.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json_record.h"
#include "models/node.h"
#include "ratio.h"

namespace {

// Both benchmarks call this before their timed loop, so the one build, on first use, stays out of
// the times and both parse the same string.
const std::string& document() {
  static const std::string doc = [] {
    std::string s = "[";
    // The size is checked before each object, so the text ends a little past 10,485,760 bytes: the
    // object that crosses the mark is still written whole.
    for (int i = 0; s.size() < 10u << 20; ++i) {
      if (i) s += ',';
      // The index varies the values from object to object: i = 100 gives id n100, parent_id p1,
      // etag e100-700, size 102100, seconds 40 and versions_count 1.
      s += fmt::format(
          R"({{"id":"n{0}","type":"file","name":"Отчёт за квартал {0}.docx","parent_id":"p{1}",)"
          R"("storage_id":"s1","etag":"e{0}-{2}","size":{3},"modified_at":"2024-05-01T10:00:{4:02}Z",)"
          R"("created_at":"2024-04-01T09:00:00.123+03:00","sha256":"{5:064x}","mime":"application/)"
          R"(vnd.openxmlformats","labels":[{{"id":"l1","title":"draft","color":null}}],"can":{{"read":true,"download":true,)"
          R"("write":false,"rename":true,"delete":false,"share":true}},"created_by":{{"id":"u1",)"
          R"("name":"Иван Петров"}},"versions_count":{6},"web_url":"https://files.example/n/{0}"}})",
          i, i / 100, i * 7, i * 1021, i % 60, i, i % 9);
    }
    s += "]";
    return s;
  }();
  return doc;
}

void records(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto nodes = sk::json::from_json<std::vector<sk::models::Node>>(doc);
    if (!nodes) state.SkipWithError(nodes.error().text().c_str());
    benchmark::DoNotOptimize(nodes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void nlohmann_parse(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

BENCHMARK(records)->Unit(benchmark::kMillisecond);
BENCHMARK(nlohmann_parse)->Unit(benchmark::kMillisecond);

}  // namespace

// The ratio finds its two sides by registered name, so these strings must follow the function
// names given to BENCHMARK.
int main(int argc, char** argv) {
  return sk::bench::run_with_ratios(argc, argv, {{"records", "nlohmann_parse", 1.0}});
}
