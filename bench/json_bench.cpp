// Reading a 10 MiB array of node-like objects into records, against nlohmann::json::parse of the
// same bytes. The record reader must be at least as fast.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json_record.h"
#include "ratio.h"

namespace {

struct Rights {
  bool read = false, download = false, write = false, rename = false, remove = false;
};

struct BenchNode {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::string etag;
  std::optional<std::uint64_t> size;
  std::optional<sk::Timestamp> modified_at;
  std::optional<sk::Timestamp> created_at;
  std::optional<std::string> sha256;
  std::optional<std::string> mime;
  std::vector<std::optional<std::string>> labels;
  Rights can;
  std::optional<nlohmann::json> created_by;
  std::optional<std::uint64_t> versions_count;
};

}  // namespace

namespace sk::json {
template <>
struct RecordTraits<Rights> {
  static const RecordDesc& desc() {
    static const RecordDesc d{
        "Rights",
        {defaulted<&Rights::read>("read"), defaulted<&Rights::download>("download"),
         defaulted<&Rights::write>("write"), defaulted<&Rights::rename>("rename"),
         defaulted<&Rights::remove>("delete")}};
    return d;
  }
};
template <>
struct RecordTraits<BenchNode> {
  static const RecordDesc& desc() {
    static const RecordDesc d{
        "BenchNode",
        {required<&BenchNode::id>("id"), required<&BenchNode::name>("name"),
         optional<&BenchNode::parent_id>("parent_id"), required<&BenchNode::etag>("etag"),
         defaulted<&BenchNode::size>("size"), defaulted<&BenchNode::modified_at>("modified_at"),
         defaulted<&BenchNode::created_at>("created_at"), defaulted<&BenchNode::sha256>("sha256"),
         defaulted<&BenchNode::mime>("mime"), defaulted<&BenchNode::labels>("labels"),
         required<&BenchNode::can>("can"), defaulted<&BenchNode::created_by>("created_by"),
         defaulted<&BenchNode::versions_count>("versions_count")}};
    return d;
  }
};
}  // namespace sk::json

namespace {

const std::string& document() {
  static const std::string doc = [] {
    std::string s = "[";
    for (int i = 0; s.size() < 10u << 20; ++i) {
      if (i) s += ',';
      s += fmt::format(
          R"({{"id":"n{0}","type":"file","name":"Отчёт за квартал {0}.docx","parent_id":"p{1}",)"
          R"("storage_id":"s1","etag":"e{0}-{2}","size":{3},"modified_at":"2024-05-01T10:00:{4:02}Z",)"
          R"("created_at":"2024-04-01T09:00:00.123+03:00","sha256":"{5:064x}","mime":"application/)"
          R"(vnd.openxmlformats","labels":["draft",null],"can":{{"read":true,"download":true,)"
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
    auto nodes = sk::json::from_json<std::vector<BenchNode>>(doc);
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

int main(int argc, char** argv) {
  return sk::bench::run_with_ratios(argc, argv, {{"records", "nlohmann_parse", 1.0}});
}
