// sk-drive-demo: the network drive over the fake company server's demo data, for scripts/demo and
// manual runs. Signs the demo user in, opens a content cache in a temporary folder and serves the
// drive on 127.0.0.1 until SIGINT or SIGTERM. The drive's password is a secret: it goes to a
// netrc file readable by this user only, never to the output.

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "cache/content_cache.h"
#include "client/api_client.h"
#include "models/login.h"
#include "models/token_request.h"
#include "platform/secrets.h"
#include "policy/state.h"
#include "skfake/fake_server.h"
#include "webdav/fs/sk_fs.h"
#include "webdav/server.h"

namespace {

namespace asio = boost::asio;

// Takes the task by value so that the coroutine frame owns it while it runs. `out` is only a
// reference, so the caller has to keep it alive until the coroutine ends.
template <class T>
sk::Task<void> keep(sk::Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// Runs the task on the io context and waits for its result.
template <class T>
T run(asio::io_context& io, sk::Task<T> task) {
  // The optional lets T go without a default constructor. `get()` blocks until `keep` has filled
  // it and rethrows what the task threw. Don't call this from the io thread: it would wait for
  // work that only that thread can run.
  std::optional<T> out;
  asio::co_spawn(io, keep(std::move(task), out), asio::use_future).get();
  return std::move(*out);
}

void run(asio::io_context& io, sk::Task<void> task) {
  asio::co_spawn(io, std::move(task), asio::use_future).get();
}

int fail(const std::string& what) {
  std::cerr << "sk-drive-demo: " << what << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sk-drive-demo WORK_DIR  (writes WORK_DIR/netrc with the drive's login)\n";
    return 2;
  }
  const std::filesystem::path work = argv[1];
  // Blocked before any thread is started here, because new threads inherit the mask. A signal that
  // arrives during startup then stays pending until `sigwait` takes it, instead of ending the
  // process halfway.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  sk::fake::Options options;
  options.seed_demo = true;
  options.dir = work / "server";
  auto server = sk::fake::FakeServer::start(options);
  const auto creds = server->demo_credentials();

  asio::io_context io;
  // Keeps `io.run()` from returning while there is nothing to do. Without it the io thread could
  // end before the first `co_spawn`, and `run` would wait forever.
  auto guard = asio::make_work_guard(io);
  asio::thread_pool pool(2);
  std::thread io_thread([&] { io.run(); });
  // Dropping the guard lets `io.run()` return once its work is done, so it must come before the
  // join. Every return below calls this once, since destroying a thread that is still joinable
  // terminates the process.
  const auto stop_runtime = [&] {
    guard.reset();
    io_thread.join();
    pool.join();
  };

  sk::transport::TransportConfig config;
  config.proxy = sk::transport::ProxyNone{};
  config.system_roots = server->ca_path();
  auto client = sk::client::ApiClient::create(
      server->url(), sk::platform::Platform::linux, sk::secrets::MemorySecretStore::create(),
      "tokens:demo", config, {io.get_executor(), pool.get_executor()});
  if (!client) return stop_runtime(), fail(client.error().display());
  const auto request =
      sk::models::TokenRequest::for_password(creds.login, creds.password, std::nullopt, "demo");
  auto signed_in = run(io, (*client)->login_outcome(request));
  if (!signed_in) return stop_runtime(), fail(signed_in.error().display());

  std::error_code made;
  std::filesystem::create_directories(work / "cache", made);
  // A directory that already exists is not an error here, so the same WORK_DIR can be used again.
  if (made) return stop_runtime(), fail(made.message());
  // The key is made from fresh random bytes on each start and is not saved here, so it can't
  // decrypt what an earlier run encrypted.
  auto cache = run(io, sk::cache::ContentCache::finish_open(
                           work / "cache", pool.get_executor(),
                           sk::crypto::AesGcm::create(sk::crypto::random_bytes(32)), false, 0,
                           std::uint64_t{1} << 30));
  if (!cache) return stop_runtime(), fail(cache.error().display());
  auto fs = std::make_shared<sk::webdav::SkFs>(
      *client, *cache, std::make_shared<sk::policy::PolicyState>(), work / "tmp");
  auto started =
      run(io, sk::webdav::WebdavServer::start_on(sk::secrets::MemorySecretStore::create(), fs,
                                                 "Skerry", 0, io.get_executor()));
  if (!started) return stop_runtime(), fail(started.error().display());

  auto netrc = sk::files::open(work / "netrc", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!netrc) return stop_runtime(), fail(netrc.error().display());
  // One netrc entry on a single line; truncating the file on open removes the entry of an earlier
  // run.
  const std::string line =
      "machine 127.0.0.1 login " + started->user + " password " + started->password + "\n";
  if (!sk::files::write_all(netrc->get(), line)) return stop_runtime(), fail("netrc not written");
  netrc->close();

  // Printed only after the netrc file is written and closed, so a script that waits for "ready"
  // can read the login at once. `std::endl` flushes, which matters when the output is a pipe.
  std::cout << "drive: " << started->url << '\n' << "ready" << std::endl;
  int signal = 0;
  sigwait(&stop_signals, &signal);
  // The order matters: stopping the drive needs the io thread, so it comes before `stop_runtime`,
  // and the fake server goes last because the client under the drive talks to it.
  run(io, started->task.stop());
  fs.reset();
  stop_runtime();
  server->stop();
  return 0;
}
