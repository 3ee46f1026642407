// A 512 MiB file from the in-process fake server over loopback TLS: fetch_to_file (stream with the
// SHA-256 computed as the bytes arrive, sync, rename) against programs doing the same work: curl
// fetching the same URL with the same headers to a file, openssl computing that file's SHA-256
// (compared with the server's), and an fsync of the file. For scale, against curl alone too. Then
// the peak memory of a 64 MiB and a 512 MiB download, which must be the same: the body streams
// through fixed buffers. The server streams its file from disk, so its share of the process's
// memory does not grow with the file either. The folder of the server's files and the downloads
// is SK_BENCH_DIR when set, else /dev/shm where it exists, so that the disk's own speed does not
// hide the client's costs; point SK_BENCH_DIR at a disk to see both. Our side also renames the
// file and syncs its folder, which the programs do not: two small steps, left in our time.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "client/api_client.h"
#include "platform/secrets.h"
#include "process.h"
#include "ratio.h"
#include "skfake/fake_server.h"
#include "transfer/download.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;
// The two files in MiB; a short run takes a sixteenth.
const std::uint64_t kBigMiB = sk::bench::short_run() ? 32 : 512;
const std::uint64_t kSmallMiB = sk::bench::short_run() ? 4 : 64;

// A file of `mib` MiB of random bytes (one random MiB, each copy stamped with its index), and its
// SHA-256.
fs::path make_source(const fs::path& dir, std::uint64_t mib, std::string* sha256 = nullptr) {
  const fs::path path = dir / ("source-" + std::to_string(mib));
  std::string block = sk::crypto::random_bytes(kMiB);
  std::ofstream out(path, std::ios::binary);
  sk::crypto::Sha256 sha;
  for (std::uint64_t i = 0; i < mib; ++i) {
    std::memcpy(block.data(), &i, sizeof i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    sha.update(block);
  }
  if (sha256) *sha256 = sha.finish_hex();
  return path;
}

fs::path bench_dir() {
  return sk::bench::scratch_root() / ("sk-download-bench-" + sk::crypto::uuid_v4());
}

sk::fake::Options server_options() {
  sk::fake::Options options;
  options.dir = bench_dir();
  return options;
}

bool fsync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

struct Setup {
  Setup() : server(sk::fake::FakeServer::start(server_options())) {
    sk::fake::UserSpec alice;
    alice.login = "alice";
    alice.password = "secret";
    server->add_user(alice);
    const auto root = server->root_of(server->personal_storage("alice"));
    big = server->put_file_from(root, "big.bin", make_source(server->dir(), kBigMiB, &big_sha));
    small = server->put_file_from(root, "small.bin", make_source(server->dir(), kSmallMiB));
    out_dir = server->dir() / "out";
    fs::create_directories(out_dir);

    sk::transport::TransportConfig config;
    config.proxy = sk::transport::ProxyNone{};
    config.system_roots = server->ca_path();
    client = *sk::client::ApiClient::create(server->url(), sk::platform::Platform::linux,
                                            sk::secrets::MemorySecretStore::create(), "bench",
                                            config, {io.get_executor(), pool.get_executor()});
    thread = std::thread([this] { io.run(); });
    sk::models::TokenSet tokens;
    token = server->issue_tokens("alice").access_token;
    tokens.access_token = token;
    tokens.refresh_token = "unused";
    tokens.token_type = "Bearer";
    tokens.expires_in = 86400;
    run(client->set_tokens(tokens));
  }
  ~Setup() {
    client.reset();
    work.reset();
    thread.join();
    pool.join();
    const fs::path dir = server->dir();
    server.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  template <class T>
  T run(sk::Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }
  sk::Result<sk::download::Downloaded> fetch(const std::string& node, const fs::path& target) {
    return run(sk::download::fetch_to_file(*client, node, std::nullopt, target));
  }

  std::unique_ptr<sk::fake::FakeServer> server;
  std::string big, small, token, big_sha;
  fs::path out_dir;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::thread_pool pool{2};
  std::thread thread;
  std::shared_ptr<sk::client::ApiClient> client;
};

Setup& setup() {
  static Setup s;
  return s;
}

// The ways of getting the big file into `target`; each gives an error text when it failed.
std::optional<std::string> ours(Setup& s, const fs::path& target) {
  auto done = s.fetch(s.big, target);
  if (!done) return done.error().human();
  if (done->bytes != kBigMiB * kMiB || done->verified != sk::download::Verified::sha256)
    return "incomplete download";
  return std::nullopt;
}

// The arguments of curl fetching the big file to `target` as the client does.
std::vector<std::string> curl_args(Setup& s, const fs::path& target) {
  const std::string url = sk::client::ApiClient::with_query(
      *s.client->url({"files", sk::client::id(s.big), "content"}), {{"version_id", std::nullopt}});
  return {"curl",
          "-sS",
          "--fail",
          "--cacert",
          s.server->ca_path().string(),
          "-H",
          "Authorization: Bearer " + s.token,
          "-A",
          "Skerry",
          "-o",
          target.string(),
          url};
}

// The same work as ours: fetch, SHA-256 checked against the server's, durable.
std::optional<std::string> curl_verified(Setup& s, const fs::path& target) {
  if (sk::bench::run_program(curl_args(s, target)) != 0) return "curl failed";
  const std::string digest =
      sk::bench::output_of({"openssl", "dgst", "-sha256", "-r", target.string()});
  if (digest.substr(0, 64) != s.big_sha) return "openssl gave another digest";
  if (!fsync_file(target)) return "fsync failed";
  return std::nullopt;
}

// The transfer alone: no check, no sync.
std::optional<std::string> curl_alone(Setup& s, const fs::path& target) {
  if (sk::bench::run_program(curl_args(s, target)) != 0 || fs::file_size(target) != kBigMiB * kMiB)
    return "curl failed";
  return std::nullopt;
}

using Way = std::optional<std::string> (*)(Setup&, const fs::path&);
constexpr std::array<Way, 3> kWays = {ours, curl_verified, curl_alone};
constexpr int kRounds = 5;

const sk::bench::Turns& times() {
  static const sk::bench::Turns measured = [] {
    auto& s = setup();
    const auto target = [&s](std::size_t way) {
      return s.out_dir / ("way-" + std::to_string(way) + ".bin");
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigMiB * kMiB));
}

// Peak resident memory of one download of each size, measured from a reset of the peak.
void peak_memory(benchmark::State& state) {
  auto& s = setup();
  const fs::path target = s.out_dir / "peak.bin";
  long small_kb = 0, big_kb = 0;
  for (auto _ : state) {
    for (const auto& [node, kb] : {std::pair{s.small, &small_kb}, std::pair{s.big, &big_kb}}) {
      sk::bench::reset_peak_rss();
      const long before = sk::bench::peak_rss_kib();
      auto done = s.fetch(node, target);
      if (!done) state.SkipWithError(done.error().human().c_str());
      *kb = sk::bench::peak_rss_kib() - before;
      fs::remove(target);
    }
  }
  state.counters["grew_64MiB_kB"] = static_cast<double>(small_kb);
  state.counters["grew_512MiB_kB"] = static_cast<double>(big_kb);
  std::printf("peak RSS growth: 64 MiB download %ld kB, 512 MiB download %ld kB\n", small_kb,
              big_kb);
  // Within 4 MiB of each other: buffers, not the file.
  if (big_kb - small_kb > 4096 && !sk::bench::short_run())
    state.SkipWithError("peak memory grows with the file size");
}

BENCHMARK_TEMPLATE(timed, 0)
    ->Name("ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(timed, 1)
    ->Name("curl_verified")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(timed, 2)
    ->Name("curl_alone")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRounds)
    ->UseManualTime();
BENCHMARK(peak_memory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // No slower than the programs doing the same work, and within 15 % of the bare transfer.
  return sk::bench::run_with_ratios(
      argc, argv,
      {{"ours/iterations:5/manual_time", "curl_verified/iterations:5/manual_time", 1.0},
       {"ours/iterations:5/manual_time", "curl_alone/iterations:5/manual_time", 1.15}});
}
