// 2,000 sequential small authorised GETs to the in-process fake server over TLS: our transport
// against the curl program fetching the same URLs in one process with keep-alive.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "process.h"
#include "ratio.h"
#include "skfake/fake_server.h"
#include "transport/transport.h"

namespace {

// Both benchmarks draw on one lazily built Setup, which owns the fake server, the token and the
// URL list that curl reads. Each iteration builds a new transport or starts a new curl process, so
// opening the connection is part of the measured time on both sides. main then compares the two
// results by name.
const int requests = sk::bench::short_run() ? 100 : 2000;

struct Setup {
  Setup() : server(sk::fake::FakeServer::start()) {
    sk::fake::UserSpec alice;
    alice.login = "alice";
    alice.password = "secret";
    server->add_user(alice);
    token = server->issue_tokens("alice").access_token;
    url = server->api_url() + "me";
    config_file = server->dir() / "curl-urls.txt";
    std::ofstream out(config_file);
    // Each url line needs its own output line, because curl writes a body without one to stdout.
    for (int i = 0; i < requests; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  std::unique_ptr<sk::fake::FakeServer> server;
  std::string token, url;
  std::filesystem::path config_file;
};

Setup& setup() {
  // Built on the first call, which both benchmarks make before their timed loop, so server
  // start-up is not measured.
  static Setup s;
  return s;
}

void ours(benchmark::State& state) {
  auto& s = setup();
  boost::asio::io_context io;
  // Without this guard run() would return as soon as it found no work, before the first coroutine
  // is spawned.
  auto work = boost::asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  boost::asio::thread_pool pool(1);
  for (auto _ : state) {
    sk::transport::TransportConfig config;
    config.proxy = sk::transport::ProxyNone{};
    config.system_roots = s.server->ca_path();
    auto transport =
        *sk::transport::make_tls_transport(config, {io.get_executor(), pool.get_executor()});
    // get() blocks this thread until the coroutine ends on the io thread, which keeps the locals
    // captured by reference alive.
    const int ok = boost::asio::co_spawn(
                       io,
                       [&]() -> sk::transport::Task<int> {
                         int ok = 0;
                         for (int i = 0; i < requests; ++i) {
                           sk::transport::HttpRequest request;
                           request.url = s.url;
                           request.headers.push_back({"Authorization", "Bearer " + s.token, true});
                           auto answer = co_await transport->execute(std::move(request));
                           if (!answer) continue;
                           auto body = co_await answer->read_all();
                           // A request counts only with a whole body and status 200, so 1999 of
                           // 2000 fails the run.
                           ok += body && answer->status == 200 ? 1 : 0;
                         }
                         co_return ok;
                       },
                       boost::asio::use_future)
                       .get();
    if (ok != requests) state.SkipWithError("a request failed");
  }
  // The guard must go before the join, or run() never returns and join() hangs.
  work.reset();
  thread.join();
  pool.join();
}

void curl_program(benchmark::State& state) {
  auto& s = setup();
  const std::string header = "Authorization: Bearer " + s.token;
  const std::string ca = s.server->ca_path().string();
  const std::string urls = s.config_file.string();
  for (auto _ : state) {
    if (sk::bench::run_program(
            {"curl", "-sS", "--fail", "-K", urls, "-H", header, "--cacert", ca}) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
}

BENCHMARK(ours)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(curl_program)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // The names carry the iteration count, so changing Iterations(5) means changing these strings
  // too.
  return sk::bench::run_with_ratios(argc, argv,
                                    {{"ours/iterations:5", "curl_program/iterations:5", 1.5}});
}
