// "external_download" of a 256 MiB file of an external storage as a user meets it: sk-core serve as
// a process of its own, the command sent over its control socket, against curl -o fetching the
// same URL from the same fake server (in this process, over loopback TLS) with the same token. Our
// side also syncs the finished file and its folder and renames it into place, which curl does not:
// those steps are left in our time. Files go under SK_BENCH_DIR, else /dev/shm.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "process.h"
#include "ratio.h"
#include "service_process.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
constexpr std::uint64_t kMiB = 1024 * 1024;
const std::uint64_t kFileMiB = sk::bench::short_run() ? 16 : 256;
constexpr const char* kCore = SK_CORE_BIN;

fs::path make_source(const fs::path& dir) {
  const fs::path path = dir / "source.bin";
  std::string block = sk::crypto::random_bytes(kMiB);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t i = 0; i < kFileMiB; ++i) {
    std::memcpy(block.data(), &i, sizeof i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return path;
}

struct Setup {
  Setup() {
    failure = service.failure;
    auto& server = *service.server;
    conn = server.add_external("Файловый сервер");
    server.put_external_file_from(conn, "/big.bin", make_source(server.dir()));
    token = server.issue_tokens("alice").access_token;
    out = service.dir / "out";
    fs::create_directories(out);
  }

  sk::bench::ServiceProcess service{"sk-xb-", kCore};
  fs::path out;
  std::string conn, token;
  std::optional<std::string> failure;
};

Setup& setup() {
  static Setup s;
  return s;
}

std::optional<std::string> ours(Setup& s, const fs::path& target) {
  const auto reply = s.service.command({{"cmd", "external_download"},
                                        {"dest", target.string()},
                                        {"conn", s.conn},
                                        {"path", "/big.bin"}});
  if (!reply) return "no reply";
  if ((*reply)["ok"] != true) return reply->dump();
  if ((*reply)["result"]["bytes"] != kFileMiB * kMiB) return "incomplete download";
  return std::nullopt;
}

std::optional<std::string> curl(Setup& s, const fs::path& target) {
  const std::string url =
      s.service.server->api_url() + "external/" + s.conn + "/content?path=%2Fbig.bin";
  const int code = sk::bench::run_program(
      {"curl", "-sS", "--fail", "--cacert", s.service.server->ca_path().string(), "-H",
       "Authorization: Bearer " + s.token, "-o", target.string(), url});
  if (code != 0 || fs::file_size(target) != kFileMiB * kMiB) return "curl failed";
  return std::nullopt;
}

using Way = std::optional<std::string> (*)(Setup&, const fs::path&);
constexpr std::array<Way, 2> kWays = {ours, curl};
constexpr int kRounds = 5;

const sk::bench::Turns& times() {
  static const sk::bench::Turns measured = [] {
    auto& s = setup();
    if (s.failure)
      return sk::bench::Turns{std::vector<std::vector<double>>(kWays.size()), s.failure};
    const auto target = [&s](std::size_t way) {
      return s.out / ("way-" + std::to_string(way) + ".bin");
    };
    return sk::bench::take_turns(
        kWays.size(), kRounds, [&](std::size_t way) { return kWays[way](s, target(way)); },
        [&](std::size_t way) { fs::remove(target(way)); });
  }();
  return measured;
}

template <std::size_t kWay>
void timed(benchmark::State& state) {
  const auto& t = times();
  if (!sk::bench::replay(state, t.seconds[kWay], t.failure)) return;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileMiB * kMiB));
}

BENCHMARK_TEMPLATE(timed, 0)
    ->Name("external_download")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(timed, 1)
    ->Name("curl")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRounds)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return sk::bench::run_with_ratios(
      argc, argv,
      {{"external_download/iterations:5/manual_time", "curl/iterations:5/manual_time", 1.15}});
}
