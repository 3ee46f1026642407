// Upload of a 512 MiB file to the fake server, run as its own process, over loopback TLS:
// send_file against the curl program PUTting the same 4 MiB blocks to the same block URLs with the
// same headers, 4 at a time, then posting the same completion. curl gets the upload opened and the
// SHA-256 computed outside its timing, so the baseline does less than send_file does. Afterwards
// the client's peak memory for a 64 MiB and a 512 MiB upload.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/file_stream.h"
#include "client/api_client.h"
#include "client/api_request.h"
#include "models/login.h"
#include "models/storage.h"
#include "models/token_request.h"
#include "process.h"
#include "ratio.h"
#include "transfer/upload.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::size_t kMiB = 1u << 20;
constexpr std::size_t kBlock = 4 * kMiB;  // the fake server's block size
constexpr int kParallel = 4;              // and its parallel count

// Fills the string by doubling: 1 MiB of random bytes is copied onto its own end, so 64 MiB takes
// six appends. The content therefore repeats every 1 MiB, and the full 4 MiB blocks of one file
// are identical.
std::string random_content(std::size_t size) {
  std::string out = sk::crypto::random_bytes(kMiB);
  // The appends read from the string itself; with the full size reserved they never reallocate it.
  out.reserve(size);
  while (out.size() < size) out.append(out.data(), std::min(out.size(), size - out.size()));
  return out;
}

// The state shared by all three benchmarks. The constructor's order matters: the client needs the
// address, CA and login that the server prints, and hashing the large file needs the threads that
// start_client() starts.
struct Setup {
  Setup() {
    dir = fs::temp_directory_path() / ("sk-upload-bench-" + sk::crypto::uuid_v4());
    fs::create_directories(dir / "server");
    start_server();
    start_client();
    // A short run takes a sixteenth.
    small = write("small.bin", (sk::bench::short_run() ? 4 : 64) * kMiB);
    large = write("large.bin", (sk::bench::short_run() ? 32 : 512) * kMiB);
    // The curl run reads the blocks from files of their own.
    std::ifstream in(large, std::ios::binary);
    std::string block(kBlock, '\0');
    // A short read still counts if it delivered bytes, so a partial last block is kept. 512 MiB
    // gives 128 blocks at offsets 0, 4194304 and so on; the read after them gets nothing and ends
    // the loop.
    for (std::size_t offset = 0; in.read(block.data(), kBlock) || in.gcount() > 0;
         offset += kBlock) {
      block.resize(static_cast<std::size_t>(in.gcount()));
      // The stream is a temporary, so the block file is flushed and closed by the end of the
      // statement.
      std::ofstream(dir / ("block-" + std::to_string(offset)), std::ios::binary) << block;
      blocks.push_back({offset, sk::crypto::crc32_hex(sk::crypto::crc32(block))});
      block.resize(kBlock);
    }
    large_sha = run(sk::files::file_sha256(large, pool.get_executor())).value();
  }
  // The client goes while the io threads still run. Dropping the work guard then lets io.run()
  // return once nothing is pending; without that the joins would never finish. The server is
  // reaped before its directory is removed.
  ~Setup() {
    client.reset();
    work.reset();
    for (auto& t : threads) t.join();
    pool.join();
    // The check matters because kill() with a pid of -1 signals every process it is permitted to
    // reach.
    if (server_pid > 0) {
      ::kill(server_pid, SIGTERM);
      ::waitpid(server_pid, nullptr, 0);
    }
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  template <class T>
  T run(sk::Task<T> task) {
    // Blocks the calling thread until an io thread has finished the task, and rethrows what the
    // task threw. Call it from outside the io threads, which have to do the work.
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }

  // sk-fakeserver beside this program's build folder, seeded with the demo accounts.
  void start_server() {
    // With this program at build/bench/upload_bench, two parent steps give build, and the server
    // is build/tests/fakeserver/sk-fakeserver.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const std::string program =
        (self.parent_path().parent_path() / "tests" / "fakeserver" / "sk-fakeserver").string();
    const auto child = sk::bench::start_with_output(
        {program, "--seed", "demo", "--dir", (dir / "server").string()});
    if (child.pid < 0) throw std::runtime_error("sk-fakeserver did not start: " + program);
    server_pid = child.pid;
    // The stream takes over the descriptor, so the fclose below closes it too.
    FILE* lines = ::fdopen(child.out, "r");
    char buffer[512];
    // Waits until the server says it is ready. The values picked out here must be printed before
    // that line, since reading stops there.
    while (std::fgets(buffer, sizeof buffer, lines)) {
      std::string line(buffer);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      if (line.rfind("url: ", 0) == 0) url = line.substr(5);
      if (line.rfind("ca: ", 0) == 0) ca = line.substr(4);
      if (line.rfind("login: ", 0) == 0) login = line.substr(7);
      if (line.rfind("password: ", 0) == 0) password = line.substr(10);
      if (line == "ready") break;
    }
    std::fclose(lines);  // the server's later lines go nowhere
  }

  void start_client() {
    // The work guard already exists, so run() does not return for lack of work before the first
    // task arrives.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    sk::transport::TransportConfig config;
    config.system_roots = ca;
    config.proxy = sk::transport::ProxyNone{};
    client = sk::client::ApiClient::create(url, sk::platform::Platform::linux,
                                           sk::secrets::MemorySecretStore::create(), "tokens:bench",
                                           config, {io.get_executor(), pool.get_executor()})
                 .value();
    const auto request =
        sk::models::TokenRequest::for_password(login, password, std::nullopt, "bench");
    auto outcome = run(client->login_outcome(request)).value();
    // Kept for the curl runs and open_upload's counterpart requests, which send it as a bearer
    // token; std::get throws if the login ended in anything but a token set.
    token = std::get<sk::models::TokenSet>(outcome).access_token;
    for (const auto& storage : run(client->storages()).value())
      if (storage.kind == sk::models::StorageKind::personal) root = storage.root_id;
  }

  fs::path write(const std::string& name, std::size_t size) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << random_content(size);
    return path;
  }

  // Every upload uses the same name, so a repeat has to be accepted as a new version and not
  // refused as a conflict.
  sk::upload::UploadParams params() const {
    sk::upload::UploadParams p;
    p.parent_id = root;
    p.name = "bench.bin";
    p.on_conflict = sk::models::OnConflict::new_version;
    return p;
  }

  bool upload(const fs::path& path) {
    auto outcome = run(sk::upload::send_file(client, path, sk::crypto::uuid_v4(), params()));
    if (!outcome) std::fprintf(stderr, "upload: %s\n", outcome.error().display().c_str());
    return static_cast<bool>(outcome);
  }

  // Opens an upload of the large file and returns its id.
  std::string open_upload() {
    // The coroutine reaches its captured pointer through the lambda object, so the lambda is a
    // named local that outlives the blocking run() below.
    auto task = [this]() -> sk::Task<std::string> {
      sk::client::ApiRequest request;
      request.method = "POST";
      request.url = client->url({"uploads"}).value();
      request.authorized = true;
      request.body = nlohmann::json{{"parent_id", root},
                                    {"name", "bench.bin"},
                                    {"size", fs::file_size(large)},
                                    {"client_upload_key", sk::crypto::uuid_v4()},
                                    {"on_conflict", "new_version"}};
      auto response = co_await client->execute(request);
      auto value = co_await sk::client::response_value(response.value());
      co_return value.value().at("upload_id").get<std::string>();
    };
    return run(task());
  }

  struct Block {
    std::size_t offset;
    std::string crc;
  };

  pid_t server_pid = -1;
  fs::path dir, small, large;
  std::string url, ca, login, password, token, root, large_sha;
  std::vector<Block> blocks;
  asio::io_context io;
  // Built from io, so it must stay declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  asio::thread_pool pool{2};
  std::shared_ptr<sk::client::ApiClient> client;
};

Setup& setup() {
  // Built on first use, before the calling benchmark's timed loop, and torn down at program exit,
  // which stops the server.
  static Setup s;
  return s;
}

void send_file(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    if (!s.upload(s.large)) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(s.large)));
}

void curl_program(benchmark::State& state) {
  auto& s = setup();
  const fs::path config = s.dir / "curl-blocks.txt";
  for (auto _ : state) {
    // Each iteration completes its upload, so the next needs a new id and a new config file, both
    // prepared off the clock.
    state.PauseTiming();
    const std::string id = s.open_upload();
    const std::string base = s.url + "/api/client/v1/uploads/" + id;
    {
      // The inner scope closes the config file before curl reads it.
      std::ofstream out(config);
      for (const auto& b : s.blocks) {
        // Options are repeated for each block because "next" resets them. The empty Expect header
        // stops curl from waiting for a 100 Continue before it sends the body.
        out << "url = \"" << base << "/blocks/" << b.offset << "\"\n"
            << "upload-file = \"" << (s.dir / ("block-" + std::to_string(b.offset))).string()
            << "\"\n"
            << "header = \"Authorization: Bearer " << s.token << "\"\n"
            << "header = \"x-sk-crc32: " << b.crc << "\"\n"
            << "header = \"Content-Type: application/octet-stream\"\n"
            << "header = \"Expect:\"\n"
            << "cacert = \"" << s.ca << "\"\n"
            << "output = \"/dev/null\"\n"
            << "fail\nsilent\nshow-error\n";
        // Not after the last block, where it would begin a transfer without a URL.
        if (&b != &s.blocks.back()) out << "next\n";
      }
    }
    const std::string complete = nlohmann::json{{"sha256", s.large_sha}}.dump();
    state.ResumeTiming();
    if (sk::bench::run_program({"curl", "-sS", "--no-progress-meter", "--parallel",
                                "--parallel-max", std::to_string(kParallel), "-K",
                                config.string()}) != 0) {
      state.SkipWithError("curl blocks failed");
      break;
    }
    // Runs only once the first curl has exited, so the blocks are in before the completion is
    // posted. Starting both processes counts towards the time.
    if (sk::bench::run_program({"curl", "-sS", "--fail", "-o", "/dev/null", "--cacert", s.ca, "-H",
                                "Authorization: Bearer " + s.token, "-H",
                                "Content-Type: application/json", "--data-binary", complete,
                                base + "/complete"}) != 0) {
      state.SkipWithError("curl completion failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(s.large)));
}

// Memory must not grow with the file: parallel + 1 blocks at most, whatever the size.
void peak_memory(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    // Setup and earlier benchmarks have already raised the peak, so it is reset before each upload
    // to be measured.
    sk::bench::reset_peak_rss();
    const long before = sk::bench::peak_rss_kib();
    s.upload(s.small);
    const long small = sk::bench::peak_rss_kib();
    sk::bench::reset_peak_rss();
    s.upload(s.large);
    const long large = sk::bench::peak_rss_kib();
    // The counter names are fixed: in a short run they hold the peaks for 4 and 32 MiB. The limit
    // below is 3 * 4 MiB / 1024 = 12288 KiB, or 12 MiB.
    state.counters["base_MiB"] = static_cast<double>(before) / 1024;
    state.counters["peak_64MiB_MiB"] = static_cast<double>(small) / 1024;
    state.counters["peak_512MiB_MiB"] = static_cast<double>(large) / 1024;
    // Growth with the file would show as hundreds of MiB; allow noise of a few blocks.
    if (large > small + static_cast<long>(3 * kBlock / 1024) && !sk::bench::short_run())
      state.SkipWithError("peak memory grows with the file size");
  }
}

// Real time is used because the work happens on other threads and in child processes. The
// iteration count and real-time setting become part of the benchmark names, which main() must
// repeat exactly.
BENCHMARK(send_file)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(curl_program)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(peak_memory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Throughput at least 0.7 of curl's: time at most 1/0.7 of curl's.
  return sk::bench::run_with_ratios(
      argc, argv,
      {{"send_file/iterations:3/real_time", "curl_program/iterations:3/real_time", 1 / 0.7}});
}
