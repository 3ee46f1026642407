// A 512 MiB file from the in-process fake server over loopback TLS: fetch_to_file (stream, SHA-256
// check, sync, rename) against the curl program fetching the same URL with the same headers to a
// file. Then the peak memory of a 64 MiB and a 512 MiB download, which must be the same: the body
// streams through a fixed buffer. The server streams its file from disk, so its share of the
// process's memory does not grow with the file either.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "client/api_client.h"
#include "download.h"
#include "process.h"
#include "ratio.h"
#include "secrets.h"
#include "skfake/fake_server.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;

// A file of `mib` MiB of random bytes (one random MiB, each copy stamped with its index).
fs::path make_source(const fs::path& dir, std::uint64_t mib) {
  const fs::path path = dir / ("source-" + std::to_string(mib));
  std::string block = sk::crypto::random_bytes(kMiB);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t i = 0; i < mib; ++i) {
    std::memcpy(block.data(), &i, sizeof i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return path;
}

struct Setup {
  Setup() : server(sk::fake::FakeServer::start()) {
    sk::fake::UserSpec alice;
    alice.login = "alice";
    alice.password = "secret";
    server->add_user(alice);
    const auto root = server->root_of(server->personal_storage("alice"));
    big = server->put_file_from(root, "big.bin", make_source(server->dir(), 512));
    small = server->put_file_from(root, "small.bin", make_source(server->dir(), 64));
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
  }

  template <class T>
  T run(sk::Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }
  sk::Result<sk::download::Downloaded> fetch(const std::string& node, const fs::path& target) {
    return run(sk::download::fetch_to_file(*client, node, std::nullopt, target));
  }

  std::unique_ptr<sk::fake::FakeServer> server;
  std::string big, small, token;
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

void ours(benchmark::State& state) {
  auto& s = setup();
  const fs::path target = s.out_dir / "ours.bin";
  for (auto _ : state) {
    auto done = s.fetch(s.big, target);
    if (!done || done->bytes != 512 * kMiB || done->verified != sk::download::Verified::Sha256) {
      state.SkipWithError(done ? "incomplete download" : done.error().human().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 512 * kMiB));
}

void curl_program(benchmark::State& state) {
  auto& s = setup();
  const std::string url = sk::client::ApiClient::with_query(
      *s.client->url({"files", sk::client::id(s.big), "content"}), {{"version_id", std::nullopt}});
  const std::string header = "Authorization: Bearer " + s.token;
  const std::string ca = s.server->ca_path().string();
  const std::string target = (s.out_dir / "curl.bin").string();
  for (auto _ : state) {
    if (sk::bench::run_program({"curl", "-sS", "--fail", "--cacert", ca, "-H", header, "-A",
                                "Skerry", "-o", target, url}) != 0 ||
        fs::file_size(target) != 512 * kMiB) {
      state.SkipWithError("curl failed");
      break;
    }
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 512 * kMiB));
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
  if (big_kb - small_kb > 4096) state.SkipWithError("peak memory grows with the file size");
}

BENCHMARK(ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(curl_program)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(peak_memory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Throughput at least 0.7 of curl's: time at most 1/0.7 of curl's.
  return sk::bench::run_with_ratios(
      argc, argv,
      {{"ours/iterations:3/real_time", "curl_program/iterations:3/real_time", 1.0 / 0.7}});
}
