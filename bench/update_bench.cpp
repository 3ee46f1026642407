// A 256 MiB update package from the in-process fake server's catalogue over loopback TLS:
// update::download as the core runs it (the signature fetched, the package streamed to its part
// file with SHA-512 computed as the bytes arrive, fsync, Ed25519ph check, rename) against curl
// fetching the package to a file and openssl computing that file's SHA-512, as separate processes,
// and an fsync of the file, so that both sides leave the bytes equally durable. Our side also
// fetches the short signature file, verifies it and renames the package: small steps, left in our
// time. Files go under SK_BENCH_DIR when set, else /dev/shm where it exists.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "diagnostics/update.h"
#include "process.h"
#include "ratio.h"
#include "skfake/fake_server.h"
#include "skfake/update_signer.h"
#include "transport/transport.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;
// The package in MiB; a short run takes a sixteenth.
const std::uint64_t kPackageMiB = sk::bench::short_run() ? 16 : 256;
const std::string kFile = "Skerry-9.9.9.dmg";
const std::string kSeed(32, '\x5a');

fs::path bench_dir() {
  return sk::bench::scratch_root() / ("sk-update-bench-" + sk::crypto::uuid_v4());
}

bool fsync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

struct Setup {
  Setup() {
    sk::fake::Options options;
    options.dir = bench_dir();
    server = sk::fake::FakeServer::start(options);
    // Random bytes (one random MiB, each copy stamped with its index), their SHA-512 and its
    // signature by the test's publisher key.
    const fs::path source = server->dir() / "package";
    std::string block = sk::crypto::random_bytes(kMiB);
    std::ofstream out(source, std::ios::binary);
    sk::crypto::Sha512 sha;
    for (std::uint64_t i = 0; i < kPackageMiB; ++i) {
      std::memcpy(block.data(), &i, sizeof i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      sha.update(block);
    }
    out.close();
    const auto digest = sha.finish();
    sha512_hex =
        sk::crypto::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 64));
    const std::string signature = sk::fake::ed25519ph_sign_prehash(
        kSeed, sk::update::kSignatureContext,
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    server->put_update_file_from(kFile, source);
    server->put_update_file(kFile + ".sig", sk::base64::encode(signature) + "\n");
    public_key = sk::base64::encode(sk::fake::ed25519_public_key(kSeed));
    offer = {"9.9.9", kFile, server->update_url() + kFile, server->update_url() + kFile + ".sig"};
    out_dir = server->dir() / "out";
    fs::create_directories(out_dir);

    // The update transport as the service builds it, trusting the fake server's CA as a root.
    sk::transport::TransportConfig config;
    config.user_agent = "Skerry/0.1.95";
    config.proxy = sk::transport::ProxyNone{};
    config.system_roots = server->ca_path();
    http = *sk::transport::make_tls_transport(config, {io.get_executor(), pool.get_executor()});
    thread = std::thread([this] { io.run(); });
  }
  ~Setup() {
    http.reset();
    work.reset();
    thread.join();
    pool.join();
    const fs::path dir = server->dir();
    server.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  std::unique_ptr<sk::fake::FakeServer> server;
  std::string sha512_hex, public_key;
  sk::update::FoundUpdate offer;
  fs::path out_dir;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::thread_pool pool{2};
  std::thread thread;
  std::shared_ptr<sk::transport::Transport> http;
};

Setup& setup() {
  static Setup s;
  return s;
}

// Each way leaves the package in `folder` and gives an error text when it failed.
std::optional<std::string> ours(Setup& s, const fs::path& folder) {
  auto done =
      boost::asio::co_spawn(
          s.io, sk::update::download(*s.http, s.offer, folder, s.public_key, s.pool.get_executor()),
          boost::asio::use_future)
          .get();
  if (!done) return done.error().human();
  if (fs::file_size(*done) != kPackageMiB * kMiB) return "incomplete download";
  return std::nullopt;
}

std::optional<std::string> curl_openssl(Setup& s, const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path target = folder / kFile;
  if (sk::bench::run_program({"curl", "-sS", "--fail", "--cacert", s.server->ca_path().string(),
                              "-A", "Skerry/0.1.95", "-o", target.string(), s.offer.url}) != 0)
    return "curl failed";
  const std::string digest =
      sk::bench::output_of({"openssl", "dgst", "-sha512", "-r", target.string()});
  if (digest.substr(0, 128) != s.sha512_hex) return "openssl gave another digest";
  if (!fsync_file(target)) return "fsync failed";
  return std::nullopt;
}

using Way = std::optional<std::string> (*)(Setup&, const fs::path&);
constexpr std::array<Way, 2> kWays = {ours, curl_openssl};
constexpr int kRounds = 5;

const sk::bench::Turns& times() {
  static const sk::bench::Turns measured = [] {
    auto& s = setup();
    const auto target = [&s](std::size_t way) {
      return s.out_dir / ("way-" + std::to_string(way));
    };
    return sk::bench::take_turns(
        kWays.size(), kRounds, [&](std::size_t way) { return kWays[way](s, target(way)); },
        [&](std::size_t way) { fs::remove_all(target(way)); });
  }();
  return measured;
}

template <std::size_t kWay>
void timed(benchmark::State& state) {
  const auto& t = times();
  if (!sk::bench::replay(state, t.seconds[kWay], t.failure)) return;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageMiB * kMiB));
}

BENCHMARK_TEMPLATE(timed, 0)
    ->Name("ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(timed, 1)
    ->Name("curl_openssl")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRounds)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // At most 1.1 times the programs fetching and hashing the same package.
  return sk::bench::run_with_ratios(
      argc, argv,
      {{"ours/iterations:5/manual_time", "curl_openssl/iterations:5/manual_time", 1.1}});
}
