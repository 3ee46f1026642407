// The drive against a plain WebDAV server and against the file server itself, the same client (a
// curl process of its own for each request, or each batch of PROPFINDs over one connection)
// doing the same work on each side:
// - a 64 MiB file read from the content cache (read once through the drive first) against
//   `rclone serve webdav` serving the same bytes from a local folder, judged on the medians;
// - a 256 MiB file, too big for the cache and so read by ranges from the fake server, against the
//   same file's content URL fetched from the fake server directly (same TLS, same token);
// - PROPFIND Depth 1 of a folder of 1,000 files with the listing cached (one untimed PROPFIND
//   before each timed batch, the batch well within the listing's lifetime) against rclone listing
//   a local folder of 1,000 files.
// The drive is the service's own, signed in, with its change feed running, and another file on
// the server changes every 50 ms throughout: each feed page that lands drops what the drive keeps
// of the names it lists and the cached contents of the nodes it names, as it would on a user's
// machine while others work. A refetch, the cached file read once more after a page named it, is
// printed as a figure of its own.
// Every body is compared byte by byte with the file it should be (a PROPFIND answer must name
// every entry), so a wrong answer fails the run rather than passing for a fast one. Both servers
// ask for Basic authentication. The fake server and the service run in this process, the service
// on its own io threads and blocking pool; rclone is a child process. Files go under
// SK_BENCH_DIR, else /dev/shm.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/platform.h"
#include "cache/content_cache.h"
#include "client/api_client.h"
#include "instance/instance.h"
#include "instance/settings.h"
#include "models/token_request.h"
#include "platform/secrets.h"
#include "process.h"
#include "ratio.h"
#include "service/service.h"
#include "skfake/fake_server.h"
#include "webdav/dav/handler.h"
#include "webdav/server.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;
// A short run takes less, the ranged file still over the cache's limit for one file (64 MiB).
const std::uint64_t kCachedMiB = sk::bench::short_run() ? 8 : 64;
const std::uint64_t kRangedMiB = sk::bench::short_run() ? 80 : 256;
const int kEntries = sk::bench::short_run() ? 100 : 1000;
constexpr int kPropfindsPerBatch = 20;
constexpr int kRounds = 7;
constexpr auto kTouchEvery = std::chrono::milliseconds(50);
constexpr int kIoThreads = 3;
constexpr int kBlockingThreads = 3;
constexpr char kStorageTitle[] = "Мой диск";
constexpr char kFolder[] = "many";

constexpr char kPropfindBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getcontentlength/>"
    "<D:getlastmodified/><D:getetag/><D:displayname/></D:prop></D:propfind>";

std::string entry_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "entry-%04d.txt", i);
  return name;
}

// A file of `mib` MiB of random bytes (one random MiB, each copy stamped with its index).
void make_file(const fs::path& path, std::uint64_t mib) {
  std::string block = sk::crypto::random_bytes(kMiB);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t i = 0; i < mib; ++i) {
    std::memcpy(block.data(), &i, sizeof i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// A file's bytes mapped read-only: what every answer is compared with.
class Mapped {
 public:
  explicit Mapped(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_ = fs::file_size(path);
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (at != MAP_FAILED) data_ = static_cast<const char*>(at);
  }
  ~Mapped() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  std::string_view bytes() const { return data_ ? std::string_view(data_, size_) : ""; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Each segment percent-encoded (unreserved characters and "/" kept).
std::string encode_path(std::string_view path) {
  return sk::webdav::dav::encode_href_path("/" + std::string(path)).substr(1);
}

// A port nothing listens on now, for the child to bind.
std::optional<std::uint16_t> free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::optional<std::uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A client in a process of its own, as a user's would be: each request is one run of curl,
// configured by a file (credentials, headers, trust), its output read through a pipe and checked
// as it arrives.
class Client {
 public:
  Client(const fs::path& config, const std::vector<std::string>& lines) : config_(config.string()) {
    std::ofstream out(config);
    for (const auto& line : lines) out << line << '\n';
  }

  // GET of the whole file; its body must be `expected`, byte for byte.
  std::optional<std::string> get(const std::string& url, std::string_view expected) {
    std::uint64_t at = 0;
    bool differs = false;
    auto failed = perform({url}, {}, [&](std::string_view piece) {
      if (differs || at + piece.size() > expected.size() ||
          std::memcmp(expected.data() + at, piece.data(), piece.size()) != 0) {
        differs = true;
        return;
      }
      at += piece.size();
    });
    if (failed) return "GET " + url + ": " + *failed;
    if (differs) return "GET " + url + ": the body differs from the file";
    if (at != expected.size())
      return "GET " + url + ": " + std::to_string(at) + " bytes, not " +
             std::to_string(expected.size());
    return std::nullopt;
  }

  // `count` PROPFINDs Depth 1 of a folder by one curl over one connection; each answer must hold
  // the folder and every entry.
  std::optional<std::string> propfinds(const std::string& url, int count) {
    std::string body;
    auto failed =
        perform(std::vector<std::string>(static_cast<std::size_t>(count), url),
                {"-X", "PROPFIND", "-H", "Depth: 1", "-H",
                 "Content-Type: application/xml; charset=utf-8", "--data-binary", kPropfindBody},
                [&](std::string_view piece) { body.append(piece); });
    if (failed) return "PROPFIND " + url + ": " + *failed;
    // Each answer ends with its closing multistatus tag (the opening one carries attributes).
    constexpr std::string_view kEnd = "multistatus>";
    std::size_t from = 0;
    int answers = 0;
    for (std::size_t end; (end = body.find(kEnd, from)) != std::string::npos;
         from = end + kEnd.size()) {
      if (auto wrong = check_listing(std::string_view(body).substr(from, end - from)))
        return "PROPFIND " + url + ": " + *wrong;
      ++answers;
    }
    if (answers != count)
      return "PROPFIND " + url + ": " + std::to_string(answers) + " answers, not " +
             std::to_string(count);
    return std::nullopt;
  }

 private:
  // One <response> per entry and one for the folder, each entry named.
  static std::optional<std::string> check_listing(std::string_view body) {
    std::size_t responses = 0;
    for (std::size_t at = 0; (at = body.find("response>", at)) != std::string::npos; at += 9)
      ++responses;
    if (responses != static_cast<std::size_t>(2 * (kEntries + 1)))
      return std::to_string(responses / 2) + " responses, not " + std::to_string(kEntries + 1);
    std::size_t from = 0;
    for (int i = 0; i < kEntries; ++i) {
      // Both servers list in name order; a name missing from the rest is missing.
      const auto found = body.find(entry_name(i), from);
      if (found == std::string::npos) return entry_name(i) + " is not listed";
      from = found;
    }
    return std::nullopt;
  }

  // Runs curl on the URLs and hands its output on piece by piece; a failure when it does not
  // exit with 0 (--fail: also for an error status).
  std::optional<std::string> perform(const std::vector<std::string>& urls,
                                     std::vector<std::string> extra,
                                     const std::function<void(std::string_view)>& take) {
    std::vector<std::string> args{"curl", "-sS", "--fail", "-K", config_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), urls.begin(), urls.end());
    const auto child = sk::bench::start_with_output(std::move(args));
    if (child.pid < 0) return "curl did not start";
    for (ssize_t n; (n = ::read(child.out, buffer_.data(), buffer_.size())) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      take(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
    }
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "curl failed (status " + std::to_string(WEXITSTATUS(status)) + ")";
    return std::nullopt;
  }

  std::string config_;
  std::vector<char> buffer_ = std::vector<char>(kMiB);
};

// A line of a curl configuration file, its value quoted.
std::string config_line(std::string_view option, std::string_view value) {
  std::string line(option);
  line += " = \"";
  for (const char c : value) {
    if (c == '"' || c == '\\') line += '\\';
    line += c;
  }
  line += '"';
  return line;
}

// `rclone serve webdav` on a local folder, behind Basic authentication.
class Rclone {
 public:
  Rclone(const fs::path& folder, const fs::path& config, std::string user, std::string password)
      : user(std::move(user)), password(std::move(password)) {
    const auto port = free_port();
    if (!port) return;
    url = "http://127.0.0.1:" + std::to_string(*port) + "/";
    std::ofstream{config};  // an empty configuration: no remotes, nothing read from home
    child_ = sk::bench::start_with_output({"rclone", "serve", "webdav", folder.string(), "--addr",
                                           "127.0.0.1:" + std::to_string(*port), "--user",
                                           this->user, "--pass", this->password, "--config",
                                           config.string(), "--log-level", "ERROR"});
  }
  ~Rclone() {
    if (child_.pid < 0) return;
    ::kill(child_.pid, SIGTERM);
    int status = 0;
    ::waitpid(child_.pid, &status, 0);
    ::close(child_.out);
  }
  Rclone(const Rclone&) = delete;
  Rclone& operator=(const Rclone&) = delete;

  bool started() const { return child_.pid >= 0; }

  std::string url;
  std::string user, password;

 private:
  sk::bench::Child child_;
};

struct Setup {
  Setup() {
    dir = sk::bench::scratch_root() / ("sk-db-" + sk::crypto::uuid_v4().substr(0, 8));
    local = dir / "local";
    fs::create_directories(local / kFolder);
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    make_file(local / "cached.bin", kCachedMiB);
    make_file(local / "ranged.bin", kRangedMiB);
    for (int i = 0; i < kEntries; ++i)
      std::ofstream(local / kFolder / entry_name(i)) << "entry " << i << '\n';
    cached_bytes.emplace(local / "cached.bin");
    ranged_bytes.emplace(local / "ranged.bin");

    sk::fake::Options options;
    options.dir = dir / "server";
    server = sk::fake::FakeServer::start(options);
    sk::fake::UserSpec alice;
    alice.login = "alice";
    alice.password = "secret";
    server->add_user(alice);
    const auto root = server->root_of(server->personal_storage("alice"));
    for (const char* name : {"cached.bin", "ranged.bin"}) {
      // The server takes its copy over; the local folder keeps the original.
      const fs::path copy = dir / name;
      fs::copy_file(local / name, copy);
      const auto id = server->put_file_from(root, name, copy);
      (std::string_view(name) == "ranged.bin" ? ranged_id : cached_id) = id;
    }
    const auto folder = server->make_folder(root, kFolder);
    for (int i = 0; i < kEntries; ++i)
      server->put_file(folder, entry_name(i), "entry " + std::to_string(i) + "\n");
    touched_id = server->put_file(root, "touched.txt", "0");

    for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([this] { io.run(); });
    failure = start_service();
    if (failure) return;

    drive.emplace(
        dir / "drive.curlrc",
        std::vector<std::string>{"basic", config_line("user", "skerry:" + drive_password)});
    rclone.emplace(local, dir / "rclone.conf", "bench", sk::crypto::uuid_v4());
    if (!rclone->started()) {
      failure = "rclone did not start";
      return;
    }
    rclone_client.emplace(dir / "rclone.curlrc",
                          std::vector<std::string>{
                              "basic", config_line("user", rclone->user + ":" + rclone->password)});
    token = server->issue_tokens("alice").access_token;
    direct.emplace(dir / "direct.curlrc",
                   std::vector<std::string>{config_line("header", "Authorization: Bearer " + token),
                                            config_line("user-agent", "Skerry"),
                                            config_line("cacert", server->ca_path().string())});
    direct_url = sk::client::ApiClient::with_query(
        *api->url({"files", sk::client::id(ranged_id), "content"}), {{"version_id", std::nullopt}});
    toucher = std::thread([this] { touch_until_done(); });
    failure = warm_up();
  }

  ~Setup() {
    done = true;
    if (toucher.joinable()) toucher.join();
    rclone_client.reset();
    rclone.reset();
    drive.reset();
    if (service) run(service->shutdown());
    service.reset();
    api.reset();
    work.reset();
    for (auto& t : threads) t.join();
    pool.join();
    server.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // The service of the instance "bench", signed in as alice and serving its drive on 127.0.0.1.
  std::optional<std::string> start_service() {
    auto dirs = sk::instance::InstanceDirs::create("bench");
    if (!dirs) return dirs.error().human();
    auto settings = sk::settings::Settings::defaults();
    settings.instance = "bench";
    settings.disk_mode = "webdav";
    sk::settings::StorageConfig storage;
    storage.server = server->url();
    storage.key = sk::instance::storage_key(storage.server, std::nullopt);
    std::ifstream ca(server->ca_path(), std::ios::binary);
    storage.ca_pem = std::string(std::istreambuf_iterator<char>(ca), {});
    settings.storages.push_back(storage);
    if (auto saved = settings.save(*dirs); !saved) return saved.error().human();

    sk::transport::TransportConfig config;
    config.ca_pem.push_back(*storage.ca_pem);
    config.proxy = sk::transport::ProxyNone{};
    auto client = sk::client::ApiClient::create(storage.server, sk::platform::current(), store,
                                                "tokens:" + storage.key, config, executors());
    if (!client) return client.error().human();
    api = *client;
    const auto request =
        sk::models::TokenRequest::for_password("alice", "secret", std::nullopt, "bench");
    auto outcome = run(api->login_outcome(request));
    if (!outcome) return outcome.error().human();

    sk::service::Environment env;
    env.executors = executors();
    env.mount_tools.expect = (dir / "no-expect").string();
    env.mount_tools.mount = (dir / "no-mount").string();
    env.mount_tools.diskutil = (dir / "no-diskutil").string();
    env.mount_tools.umount = (dir / "no-umount").string();
    auto started = run(sk::service::Service::start_with(*dirs, store, false, env));
    if (!started) return started.error().human();
    service = *started;
    service->finish_start();
    run(service->started());
    for (int attempt = 0; attempt < 300; ++attempt) {
      const auto status = run(service->status());
      const auto& url = status["disk"]["webdav_url"];
      if (url.is_string()) {
        drive_url = url.get<std::string>() + encode_path(kStorageTitle) + "/";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (drive_url.empty()) return std::string("the drive did not come up");
    auto password = run(store->get(std::string(sk::webdav::WebdavServer::kPasswordAccount)));
    if (!password || !*password) return std::string("no drive password");
    drive_password = **password;
    return std::nullopt;
  }

  // Another file changes on the server every kTouchEvery: the feed keeps bringing pages.
  void touch_until_done() {
    for (int n = 1; !done; ++n) {
      server->put_version(touched_id, std::to_string(n));
      std::this_thread::sleep_for(kTouchEvery);
    }
  }

  std::uint64_t pages_seen() {
    const auto status = run(service->status());
    const auto& seen = status["storages"][0]["changes_seen"];
    return seen.is_number() ? seen.get<std::uint64_t>() : 0;
  }

  // rclone answering, and the cached file read once through the drive so that it sits in the
  // cache.
  std::optional<std::string> warm_up() {
    std::optional<std::string> last;
    for (int i = 0; i < 100; ++i) {
      last = rclone_client->propfinds(rclone->url + kFolder + "/", 1);
      if (!last) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (last) return "rclone: " + *last;
    // The feed's first answer (a reset) is followed by a pause; from the first page with changes
    // on, each change brings one.
    for (int i = 0; i < 600 && pages_seen() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (pages_seen() == 0) return "the change feed brought no page";
    return read_into_cache();
  }

  std::optional<std::string> read_into_cache() {
    if (auto failed = drive->get(drive_url + "cached.bin", cached_bytes->bytes())) return failed;
    if (run(service->cache->count()) == 0) return "the cached file is not in the content cache";
    return std::nullopt;
  }

  // A feed page names the cached file (a new version of the same bytes): the seconds of the next
  // read, which fetches it again, once the drive has dropped its copy.
  std::optional<std::string> refetch(double& seconds) {
    server->put_version(cached_id, cached_bytes->bytes());
    for (int i = 0; i < 300 && run(service->cache->count()) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (run(service->cache->count()) > 0) return "no feed page dropped the cached file";
    const auto start = std::chrono::steady_clock::now();
    if (auto failed = drive->get(drive_url + "cached.bin", cached_bytes->bytes())) return failed;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::nullopt;
  }

  // Runs the task on the io context and waits for it; the result goes through `out`, since a
  // future needs a result that can be made empty.
  template <class T>
  static sk::Task<void> keep(sk::Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  template <class T>
  T run(sk::Task<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(io, keep(std::move(task), out), boost::asio::use_future).get();
    return std::move(*out);
  }
  void run(sk::Task<void> task) {
    boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }
  sk::transport::Executors executors() { return {io.get_executor(), pool.get_executor()}; }

  fs::path dir, local;
  std::optional<Mapped> cached_bytes, ranged_bytes;
  std::unique_ptr<sk::fake::FakeServer> server;
  std::string cached_id, ranged_id, touched_id, token;
  boost::asio::io_context io{kIoThreads};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::thread_pool pool{kBlockingThreads};
  std::vector<std::thread> threads;
  std::shared_ptr<sk::secrets::SecretStore> store = sk::secrets::MemorySecretStore::create();
  std::shared_ptr<sk::client::ApiClient> api;
  std::shared_ptr<sk::service::Service> service;
  std::string drive_url, drive_password, direct_url;
  std::optional<Rclone> rclone;
  std::optional<Client> drive, rclone_client, direct;
  std::atomic<bool> done{false};
  std::thread toucher;
  std::optional<std::string> failure;
};

Setup& setup() {
  static Setup s;
  return s;
}

// The measured sides: a timed piece of work and what a failure of it says.
using Work = std::function<std::optional<std::string>(Setup&)>;

struct Side {
  const char* name;
  Work before;  // untimed, just before each timed turn
  Work timed;
};

const std::array<Side, 6> kSides = {{
    {"drive_get_cached_64MiB", nullptr,
     [](Setup& s) { return s.drive->get(s.drive_url + "cached.bin", s.cached_bytes->bytes()); }},
    {"rclone_get_64MiB", nullptr,
     [](Setup& s) {
       return s.rclone_client->get(s.rclone->url + "cached.bin", s.cached_bytes->bytes());
     }},
    {"drive_get_ranged_256MiB", nullptr,
     [](Setup& s) { return s.drive->get(s.drive_url + "ranged.bin", s.ranged_bytes->bytes()); }},
    {"server_get_256MiB", nullptr,
     [](Setup& s) { return s.direct->get(s.direct_url, s.ranged_bytes->bytes()); }},
    {"drive_propfind_1000",
     [](Setup& s) { return s.drive->propfinds(s.drive_url + kFolder + "/", 1); },
     [](Setup& s) { return s.drive->propfinds(s.drive_url + kFolder + "/", kPropfindsPerBatch); }},
    {"rclone_propfind_1000",
     [](Setup& s) { return s.rclone_client->propfinds(s.rclone->url + kFolder + "/", 1); },
     [](Setup& s) {
       return s.rclone_client->propfinds(s.rclone->url + kFolder + "/", kPropfindsPerBatch);
     }},
}};

// Seconds of each side in each round. Each pair takes turns within a round, the other one first
// in every other round, so that the changing load of a shared machine weighs on both alike.
struct Times {
  std::array<std::vector<double>, kSides.size()> seconds;
  double refetch = 0;       // the read after a page named the cached file
  std::uint64_t pages = 0;  // feed pages that landed while the sides were measured
  std::optional<std::string> failure;
};

const Times& times() {
  static const Times measured = [] {
    auto& s = setup();
    Times t;
    t.failure = s.failure;
    const std::uint64_t pages_before = t.failure ? 0 : s.pages_seen();
    for (int round = 0; round < kRounds && !t.failure; ++round) {
      for (std::size_t turn = 0; turn < kSides.size() && !t.failure; ++turn) {
        const std::size_t side = turn ^ static_cast<std::size_t>(round & 1);
        if (kSides[side].before) t.failure = kSides[side].before(s);
        if (t.failure) break;
        const auto start = std::chrono::steady_clock::now();
        t.failure = kSides[side].timed(s);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        t.seconds[side].push_back(took.count());
      }
    }
    if (!t.failure) {
      t.pages = s.pages_seen() - pages_before;
      if (t.pages == 0) t.failure = "no feed page landed while the sides were measured";
    }
    if (!t.failure) t.failure = s.refetch(t.refetch);
    if (t.failure) std::printf("failed: %s\n", t.failure->c_str());
    return t;
  }();
  return measured;
}

template <std::size_t kSide>
void timed(benchmark::State& state) {
  const Times& t = times();
  if (!sk::bench::replay(state, t.seconds[kSide], t.failure)) return;
  if (kSide < 4) {
    const std::uint64_t mib = kSide < 2 ? kCachedMiB : kRangedMiB;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * kMiB));
  } else {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPropfindsPerBatch));
  }
}

#define SIDE(index)                   \
  BENCHMARK_TEMPLATE(timed, index)    \
      ->Name(kSides[index].name)      \
      ->Unit(benchmark::kMillisecond) \
      ->Iterations(kRounds)           \
      ->UseManualTime()
SIDE(0);
SIDE(1);
SIDE(2);
SIDE(3);
SIDE(4);
SIDE(5);
#undef SIDE

std::string run_name(std::size_t side) {
  return std::string(kSides[side].name) + "/iterations:" + std::to_string(kRounds) + "/manual_time";
}

double median(std::vector<double> seconds) {
  const auto middle = seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2);
  std::nth_element(seconds.begin(), middle, seconds.end());
  return *middle;
}

constexpr double kCachedLimit = 1.5;

// The same figures as throughput (drive over baseline; higher is better) and per PROPFIND; the
// cached read judged on its medians, against the limit. False when that is over it.
bool print_summary() {
  const Times& t = times();
  if (t.failure) return false;
  auto mean = [&](std::size_t side) {
    double sum = 0;
    for (double v : t.seconds[side]) sum += v;
    return sum / static_cast<double>(t.seconds[side].size());
  };
  const double cached = median(t.seconds[0]);
  const double rclone = median(t.seconds[1]);
  const double ratio = cached / rclone;
  const bool ok = ratio <= kCachedLimit;
  std::printf(
      "\n1. cached 64 MiB GET, medians, with %llu feed pages landing meanwhile: drive %.0f MiB/s, "
      "rclone %.0f MiB/s; time ratio %.3f (limit %.2f) %s\n",
      static_cast<unsigned long long>(t.pages), kCachedMiB / cached, kCachedMiB / rclone, ratio,
      kCachedLimit,
      sk::bench::short_run() ? "not judged in a short run"
      : ok                   ? "ok"
                             : "OVER");
  std::printf("   refetch after a feed page named the file: %.1f ms (%.0f MiB/s)\n",
              1000 * t.refetch, kCachedMiB / t.refetch);
  std::printf(
      "2. ranged 256 MiB GET: drive %.0f MiB/s, server direct %.0f MiB/s, throughput ratio "
      "%.2f (target >= 0.5)\n",
      kRangedMiB / mean(2), kRangedMiB / mean(3), mean(3) / mean(2));
  std::printf(
      "3. PROPFIND of %d entries: drive %.2f ms, rclone %.2f ms, time ratio %.2f "
      "(target <= 2)\n",
      kEntries, 1000 * mean(4) / kPropfindsPerBatch, 1000 * mean(5) / kPropfindsPerBatch,
      mean(4) / mean(5));
  return ok || sk::bench::short_run();
}

}  // namespace

int main(int argc, char** argv) {
  // The cached read at most 1.5 times rclone's time (on the medians, judged in the summary); the
  // ranged read half the server's throughput at least; a listing at most twice rclone's time.
  const int status = sk::bench::run_with_ratios(
      argc, argv, {{run_name(2), run_name(3), 2.0}, {run_name(4), run_name(5), 2.0}});
  const bool cached_ok = print_summary();
  return status != 0 || !cached_ok ? 1 : 0;
}
