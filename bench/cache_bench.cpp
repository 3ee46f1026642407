// 256 MiB written through the content cache (CacheWriter, 64 KiB body pieces, synced and
// registered) and read back (read_cached_range, 4 MiB ranges), against the single-core
// AES-256-GCM rate that the openssl program reports for 1 MiB blocks, each way taking its turn in
// every round: each must reach at least half that rate. For scale, the same bytes written plainly
// into the same folder with the cache's durability (".part", fsync, rename, folder fsync), which
// the cache's write can barely beat: the kernel writes one file's pages one writer at a time. The
// cache's file holds 16 bytes more a chunk (its tags) and a 12-byte header. The folder is
// SK_BENCH_DIR when set, else /dev/shm where it exists, so that the disk's own speed does not
// hide the cache's costs; point SK_BENCH_DIR at a disk to see both.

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
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "cache/cache_file.h"
#include "cache/content_cache.h"
#include "process.h"
#include "ratio.h"

namespace {

namespace fs = std::filesystem;
using sk::cache::CacheEntry;
using sk::cache::CacheWriter;
using sk::cache::ContentCache;

const std::uint64_t kTotal = sk::bench::short_run() ? 16ull << 20 : 256ull << 20;
constexpr std::size_t kPiece = 64 << 10;
constexpr std::uint64_t kRange = 4ull << 20;

struct Setup {
  Setup() {
    dir = sk::bench::scratch_root() / ("sk-cache-bench-" + sk::crypto::uuid_v4());
    fs::create_directories(dir);
    thread = std::thread([this] { io.run(); });
    auto opened = run(ContentCache::finish_open(
        dir, pool.get_executor(), sk::crypto::AesGcm::create(sk::crypto::random_bytes(32)), false,
        0, kTotal * 4));
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().display().c_str());
      std::exit(1);
    }
    cache = *opened;
    body = sk::crypto::random_bytes(kTotal);
  }
  ~Setup() {
    work.reset();
    thread.join();
    pool.join();
    cache.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  template <class T>
  T run(sk::Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }

  fs::path dir;
  std::shared_ptr<ContentCache> cache;
  std::string body;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  boost::asio::thread_pool pool{2};
  std::thread thread;
  std::optional<CacheEntry> written;
};

Setup& setup() {
  static Setup s;
  return s;
}

sk::Task<sk::Result<CacheEntry>> write_body(Setup& s, std::string version) {
  auto writer = co_await CacheWriter::create(s.cache, s.pool.get_executor(), "node",
                                             std::move(version), "etag");
  if (!writer) co_return sk::unexpected(std::move(writer.error()));
  for (std::uint64_t at = 0; at < s.body.size(); at += kPiece) {
    const std::string_view piece = std::string_view(s.body).substr(at, kPiece);
    auto done = co_await (*writer)->write(piece);
    if (!done) co_return sk::unexpected(std::move(done.error()));
  }
  co_return co_await (*writer)->finish();
}

sk::Task<sk::Result<std::uint64_t>> read_back(Setup& s, CacheEntry entry) {
  std::uint64_t total = 0;
  for (std::uint64_t at = 0; at < entry.size; at += kRange) {
    auto bytes =
        co_await sk::cache::read_cached_range(s.cache, s.pool.get_executor(), entry, at, kRange);
    if (!bytes) co_return sk::unexpected(std::move(bytes.error()));
    if (!*bytes) co_return sk::unexpected(sk::Error::message("cache file gone"));
    total += (*bytes)->size();
  }
  co_return total;
}

// Bytes per second of "openssl speed" for 1 MiB blocks on one core, from its machine-readable
// "+F:<n>:<name>:<rate>" line; 0 when the program fails.
double openssl_rate() {
  const std::string out =
      sk::bench::output_of({"openssl", "speed", "-evp", "aes-256-gcm", "-bytes", "1048576",
                            "-seconds", sk::bench::short_run() ? "1" : "2", "-mr"});
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("+F:", 0) == 0)
      return std::strtod(line.substr(line.rfind(':') + 1).c_str(), nullptr);
  return 0;
}

// The cache's durability: a ".part" file, then synced, renamed and its folder synced.
std::optional<std::string> plain_write(Setup& s) {
  const fs::path path = s.dir / "plain.bin";
  const fs::path part = s.dir / "plain.bin.part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (std::uint64_t at = 0; ok && at < s.body.size(); at += kPiece)
    ok = ::write(fd, s.body.data() + at, kPiece) == static_cast<ssize_t>(kPiece);
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  ok = ok && sk::files::place(part, path).has_value();
  if (!ok) return "plain write failed";
  return std::nullopt;
}

// The ways take turns, another one first each round, so that the changing load of a shared
// machine weighs on all of them alike. openssl's time is the one its rate gives for the same bytes.
enum Way : std::size_t { kOpenssl, kCacheWrite, kCacheRead, kPlainWrite, kWays };
const int kRounds = sk::bench::short_run() ? 2 : 8;

const sk::bench::Turns& times() {
  static const sk::bench::Turns measured = [] {
    auto& s = setup();
    int version = 0;
    std::optional<std::string> failure;
    std::optional<CacheEntry> pending;  // written in the last turn, the entry before not yet gone
    const auto write = [&]() -> std::optional<std::string> {
      auto done = s.run(write_body(s, "v" + std::to_string(version++)));
      if (!done) return done.error().display();
      pending = *done;
      return std::nullopt;
    };
    // The read takes the entry written last: one is there before the first round.
    failure = write();
    if (!failure) s.written = std::exchange(pending, std::nullopt);
    std::vector<double> openssl;
    const auto run = [&](std::size_t way) -> std::optional<std::string> {
      if (way == kCacheWrite) return write();
      if (way == kPlainWrite) return plain_write(s);
      if (way == kCacheRead) {
        auto total = s.run(read_back(s, *s.written));
        if (!total) return total.error().display();
        if (*total != kTotal) return std::string("short read");
        return std::nullopt;
      }
      const double rate = openssl_rate();
      if (rate <= 0) return std::string("openssl speed gave no rate");
      openssl.push_back(static_cast<double>(kTotal) / rate);
      return std::nullopt;
    };
    // Outside the time: the entry before goes, and the plain file.
    const auto after = [&](std::size_t way) {
      if (way == kPlainWrite) fs::remove(s.dir / "plain.bin");
      if (way != kCacheWrite || !pending) return;
      auto gone = s.run(s.cache->delete_entry(s.written->id));
      if (!gone && !failure) failure = gone.error().display();
      s.written = std::exchange(pending, std::nullopt);
    };
    // Every way has its row, so that a failure is told rather than read past the rows.
    if (failure) return sk::bench::Turns{std::vector<std::vector<double>>(kWays), failure};
    sk::bench::Turns t = sk::bench::take_turns(kWays, kRounds, run, after);
    // openssl's own figure for the same bytes, not the time its run took.
    t.seconds[kOpenssl] = openssl;
    if (!t.failure) t.failure = failure;
    return t;
  }();
  return measured;
}

template <std::size_t kWay>
void timed(benchmark::State& state) {
  if (!sk::bench::replay(state, times().seconds[kWay], times().failure)) return;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

std::string run_name(const char* name) {
  return std::string(name) + "/iterations:" + std::to_string(kRounds) + "/manual_time";
}

}  // namespace

int main(int argc, char** argv) {
  const std::array<std::pair<const char*, void (*)(benchmark::State&)>, kWays> ways{{
      {"openssl_speed", timed<kOpenssl>},
      {"cache_write", timed<kCacheWrite>},
      {"cache_read", timed<kCacheRead>},
      {"plain_write", timed<kPlainWrite>},
  }};
  for (const auto& [name, run] : ways)
    benchmark::RegisterBenchmark(name, run)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(kRounds)
        ->UseManualTime();
  const std::string baseline = run_name("openssl_speed");
  return sk::bench::run_with_ratios(argc, argv,
                                    {{run_name("cache_write"), baseline, 2.0},
                                     {run_name("cache_read"), baseline, 2.0},
                                     {run_name("cache_write"), run_name("plain_write"), 2.0}});
}
