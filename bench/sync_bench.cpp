// Folder pairs of 10,000 files on the fake server, four ways. The cycles a user meets run in the
// service, a process of its own: 1 and 4 run `sk-core serve`, its pairs added and synced over the
// control socket, and count the service's processor time (the fake server runs in this process).
// 2 and 3 run the engine in this process.
//
// 1. A cycle with nothing to do over 10,000 files in 100 folders, and over 50,000 in 500 (the
//    server walked again, the local folder scanned, the rows read, the plan made and found empty)
//    against `find` printing the size, time and path of every item of the same local folder:
//    processor time against processor time, once the service has synced the pair and gone quiet.
// 2. The first cycle of a fresh local folder and database, which downloads every file, against one
//    curl process fetching the same files over one kept-alive connection with the same headers;
//    both ask the same of the server. Our side does more per file: the SHA-256 check as the bytes
//    arrive, an fsync of the part file and of its folder after the rename, the server's
//    modification time set on the file, and a database row. A second baseline adds to curl what
//    programs can do of that (sha256sum checking every file, an fsync of each file and its
//    folder, the time set); the database row stays ours. The cost of one round trip to the
//    blocking pool, which takes each step of ours that touches files or the database, is printed.
// 3. The peak memory of a cycle with nothing to do at 10,000 and at 100,000 files, each in a child
//    process (this program with --noop-memory N) that loads the server and the synced folder, then
//    measures from there; the growth must follow the file count, not outrun it.
// 4. A cycle that deletes locally 300 folders (one file each) that the server deleted, in a pair
//    that holds 10,000 other files in the same folder, against the same cycle in a pair that holds
//    nothing else: a folder's delete must cost what lies below it, not what the pair holds, so the
//    first stays within twice the second. What every cycle of a pair of 10,000 files costs (the
//    walk, the scan, the plan) is no part of the deletions: each side is measured less a cycle of
//    the same pair with nothing to do, run right after it.
//
// The server's content, the local folders and the databases lie in SK_BENCH_DIR when set, else in
// /dev/shm where it exists, so that a disk's speed does not hide the client's own costs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/expected.h"
#include "client/api_client.h"
#include "instance/instance.h"
#include "instance/settings.h"
#include "models/node.h"
#include "platform/secrets.h"
#include "policy/state.h"
#include "process.h"
#include "ratio.h"
#include "service_process.h"
#include "skfake/fake_server.h"
#include "sync/engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sk::sync::PairEngine;

// A short run takes a fiftieth.
const std::size_t kFiles = sk::bench::short_run() ? 200 : 10'000;
// The cycle with nothing to do is measured over pairs of these sizes.
constexpr std::size_t kNoopSizes = 2;
const std::array<std::size_t, kNoopSizes> kNoopFiles = {kFiles, 5 * kFiles};
constexpr std::size_t kFilesPerFolder = 100;
constexpr char kDevice[] = "bench-device";
constexpr char kLogin[] = "alice";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The ids of this process's threads.
std::vector<std::string> thread_ids() {
  std::vector<std::string> ids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task"))
    ids.push_back(entry.path().filename().string());
  return ids;
}

// Seconds the threads have run on a processor (the scheduler's own count, in nanoseconds).
double cpu_seconds(const std::vector<std::string>& threads) {
  double total = 0;
  for (const auto& id : threads) {
    std::ifstream in("/proc/self/task/" + id + "/schedstat");
    long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

fs::path bench_root() {
  return sk::bench::scratch_root() / ("sk-sync-bench-" + sk::crypto::uuid_v4());
}

// One file of the tree: "dNNNN/fNNNNN.bin", 1 B to 4 KiB cut from one random block.
struct File {
  std::string rel_path;
  std::string node_id;
  std::size_t offset = 0, size = 0;
};

// The fake server holding the tree in a folder of alice's storage, and a client of it signed in as
// alice with a device id (so that its requests carry the device header, as the service's do), with
// its own io thread and blocking pool.
struct Fixture {
  explicit Fixture(std::size_t files) : dir(bench_root()) {
    sk::fake::Options options;
    options.dir = dir / "server";
    const auto before = thread_ids();
    server = sk::fake::FakeServer::start(options);
    for (auto& id : thread_ids())
      if (std::find(before.begin(), before.end(), id) == before.end())
        server_threads.push_back(std::move(id));
    sk::fake::UserSpec alice;
    alice.login = kLogin;
    alice.password = "secret";
    server->add_user(alice);
    const auto root = server->root_of(server->personal_storage(kLogin));
    tree_id = server->make_folder(root, "Bench");
    block = sk::crypto::random_bytes(8192);
    std::string folder_id;
    for (std::size_t k = 0; k < files; ++k) {
      const std::string folder = fmt::format("d{:04}", k / kFilesPerFolder);
      const std::string name = fmt::format("f{:06}.bin", k);
      if (k % kFilesPerFolder == 0) folder_id = server->make_folder(tree_id, folder);
      File f{folder + "/" + name, {}, (k * 131) % 4096, 1 + (k * 7919) % 4096};
      f.node_id = server->put_file(folder_id, name, content(f));
      this->files.push_back(std::move(f));
    }
    fs::create_directories(dir / "work");

    sk::transport::TransportConfig config;
    config.proxy = sk::transport::ProxyNone{};
    config.system_roots = server->ca_path();
    api = *sk::client::ApiClient::create(server->url(), sk::platform::Platform::linux,
                                         sk::secrets::MemorySecretStore::create(), "bench", config,
                                         {io.get_executor(), pool.get_executor()});
    thread = std::thread([this] { io.run(); });
    sk::models::TokenSet tokens;
    token = server->issue_tokens(kLogin).access_token;
    tokens.access_token = token;
    tokens.refresh_token = "unused";
    tokens.token_type = "Bearer";
    tokens.expires_in = 86400;
    run(api->set_tokens(tokens));
    run(api->set_device_id(kDevice));
  }
  ~Fixture() {
    api.reset();
    work.reset();
    thread.join();
    pool.join();
    server.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Processor time the server has spent so far: its share of a client's wait for its answers,
  // since a client sends one request at a time.
  double server_seconds() const { return cpu_seconds(server_threads); }

  std::string_view content(const File& f) const {
    return std::string_view(block).substr(f.offset, f.size);
  }

  template <class T>
  T run(sk::Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }

  // The server folder as the cycle walks it: every folder listed, every item under its path.
  sk::Result<sk::sync::RemoteTree> walk() { return walk(tree_id); }
  sk::Result<sk::sync::RemoteTree> walk(const std::string& root) {
    sk::sync::RemoteTree tree;
    std::vector<std::pair<std::string, std::string>> stack{{"", root}};
    while (!stack.empty()) {
      auto [prefix, id] = std::move(stack.back());
      stack.pop_back();
      auto children = run(api->children(id));
      if (!children) return sk::unexpected(std::move(children.error()));
      for (auto& node : *children) {
        std::string path = prefix.empty() ? node.name : prefix + "/" + node.name;
        if (node.type == sk::models::NodeKind::folder) stack.emplace_back(path, node.id);
        tree.insert_or_assign(std::move(path), std::move(node));
      }
    }
    return tree;
  }

  // A pair of the tree (or of another server folder) with a fresh local folder and database
  // under `name`.
  sk::Result<std::shared_ptr<PairEngine>> open_pair(const std::string& name) {
    return open_pair(name, tree_id);
  }
  sk::Result<std::shared_ptr<PairEngine>> open_pair(const std::string& name,
                                                    const std::string& root) {
    sk::settings::PairConfig cfg;
    cfg.id = name;
    cfg.storage_key = "bench";
    cfg.local_path = dir / "work" / name / "local";
    cfg.remote_root_id = root;
    cfg.remote_title = "Bench";
    fs::create_directories(cfg.local_path);
    return PairEngine::open(api, policy, cfg, dir / "work" / name / "sync", kDevice);
  }

  // Puts the tree into the pair's local folder and database as a finished sync leaves them.
  std::optional<std::string> seed(PairEngine& pair) {
    auto tree = walk();
    if (!tree) return tree.error().human();
    std::map<std::string_view, const File*> by_path;
    for (const auto& f : files) by_path.emplace(f.rel_path, &f);
    const fs::path local = pair.config().local_path;
    for (const auto& [path, node] : *tree) {
      sk::sync::SyncEntry row;
      row.rel_path = path;
      row.is_dir = node.type == sk::models::NodeKind::folder;
      row.node_id = node.id;
      row.etag = node.etag;
      row.version_id = node.version_id;
      row.sha256 = node.sha256;
      if (row.is_dir) {
        fs::create_directories(local / path);
      } else {
        const auto found = by_path.find(path);
        if (found == by_path.end()) return "the server holds a file the bench did not put";
        const fs::path target = local / path;
        std::ofstream(target, std::ios::binary) << content(*found->second);
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0) return "cannot write " + target.string();
        row.size = static_cast<std::uint64_t>(st.st_size);
        row.local_mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
      }
      auto stored = pair.db().upsert(row);
      if (!stored) return stored.error().human();
    }
    return std::nullopt;
  }

  fs::path dir;
  std::unique_ptr<sk::fake::FakeServer> server;
  std::vector<std::string> server_threads;
  std::string tree_id, block, token;
  std::vector<File> files;
  std::shared_ptr<sk::policy::PolicyState> policy = std::make_shared<sk::policy::PolicyState>();
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::thread_pool pool{2};
  std::thread thread;
  std::shared_ptr<sk::client::ApiClient> api;
};

Fixture& fixture() {
  static Fixture f(kFiles);
  return f;
}

// Why a report is not that of a cycle that found nothing to do; none when it is.
std::optional<std::string> not_idle(const sk::Result<sk::sync::CycleReport>& report) {
  if (!report) return report.error().human();
  if (report->stopped) return "the cycle stopped: " + *report->stopped;
  if (!report->errors.empty()) return "the cycle failed: " + report->errors.front();
  if (*report != sk::sync::CycleReport{}) return "the cycle found work to do";
  return std::nullopt;
}

// A digest of every row, to show that a cycle left the database as it was; empty when the rows
// cannot be read.
std::string rows_digest(PairEngine& pair) {
  auto rows = pair.db().all();
  if (!rows) return {};
  sk::crypto::Sha256 sha;
  for (const auto& r : *rows)
    sha.update(r.rel_path + '\n' + r.node_id + '\n' + r.etag + '\n' + std::to_string(r.size) +
               '\n' + std::to_string(r.local_mtime_ns) + '\n');
  return sha.finish_hex();
}

// ---------------------------------------------------------------- the service's pairs

constexpr const char* kCore = SK_CORE_BIN;
using Json = nlohmann::json;

// `sk-core serve` as a process of its own, signed in at the fake server of this process, whose
// pairs the bench adds and syncs over the control socket. The limits apply to the service's
// processor time: the fake server's is this process's and is not counted.
struct Service {
  Service()
      : process("sk-sy-", kCore, {}, [this](sk::fake::FakeServer& server) {
          // The deletions measured go far past the guard against mass deletion, which would stop
          // the cycle to ask the user.
          server.set_policy({{"mass_delete_threshold", 1'000'000}});
          // Made before the service signs in, so that its change feed starts after them: catching
          // up on them would wake the pair for a cycle after each page of changes.
          for (std::size_t size = 0; size < kNoopSizes; ++size) {
            noop_trees[size] = server.make_folder(server.root_of(server.personal_storage(kLogin)),
                                                  fmt::format("Noop {}", kNoopFiles[size]));
            std::string folder_id;
            for (std::size_t k = 0; k < kNoopFiles[size]; ++k) {
              if (k % kFilesPerFolder == 0)
                folder_id = server.make_folder(noop_trees[size],
                                               fmt::format("d{:04}", k / kFilesPerFolder));
              server.put_file(folder_id, fmt::format("f{:06}.bin", k), fmt::format("file {}", k));
            }
          }
        }) {}

  sk::fake::FakeServer& server() { return *process.server; }
  std::string storage_root() { return server().root_of(server().personal_storage(kLogin)); }

  std::optional<double> cpu() { return sk::bench::cpu_seconds_of(process.pid()); }

  // The command's result, or what went wrong.
  sk::Expected<Json, std::string> call(const Json& request) {
    auto reply = process.command(request);
    if (!reply) return sk::unexpected("no answer to " + request.dump());
    if ((*reply)["ok"] != true) return sk::unexpected(request.dump() + ": " + reply->dump());
    return std::move((*reply)["result"]);
  }

  // A pair of the server folder on a new local folder below the scratch folder; its id.
  sk::Expected<std::string, std::string> add_pair(const std::string& name,
                                                  const std::string& folder_id) {
    const fs::path local = process.dir / "pairs" / name;
    fs::create_directories(local);
    auto added = call({{"cmd", "pair_add"},
                       {"local_path", local.string()},
                       {"remote_root_id", folder_id},
                       {"storage_key", sk::instance::storage_key(server().url(), std::nullopt)},
                       {"remote_title", name}});
    if (!added) return sk::unexpected(std::move(added.error()));
    return (*added)["id"].get<std::string>();
  }

  // The cycles the pair has ended; none when the status does not show the pair.
  std::optional<std::uint64_t> cycles(const std::string& pair_id) {
    auto status = call({{"cmd", "status"}});
    if (!status) return std::nullopt;
    for (const auto& pair : (*status)["pairs"])
      if (pair["id"] == pair_id) return pair["status"]["cycles"].get<std::uint64_t>();
    return std::nullopt;
  }

  // Waits until the pair has ended a cycle and the service has gone quiet: no cycle ended and no
  // processor time used (a tick's worth aside) for 3 s, longer than the folder's watcher waits
  // before it reports the files the cycle wrote.
  std::optional<std::string> settle(const std::string& pair_id) {
    const auto until = Clock::now() + std::chrono::minutes(10);
    std::uint64_t last_cycles = 0;
    double last_cpu = 0;
    int quiet = 0;
    while (quiet < 12) {
      if (Clock::now() > until) return "the service did not go quiet";
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const auto ended = cycles(pair_id);
      const auto used = cpu();
      if (!ended || !used) return "no status of the pair";
      quiet = *ended > 0 && *ended == last_cycles && *used - last_cpu <= 0.011 ? quiet + 1 : 0;
      last_cycles = *ended;
      last_cpu = *used;
    }
    return std::nullopt;
  }

  // One cycle of the pair, walking the server, as the "Sync now" of the interface asks for it;
  // its summary.
  sk::Expected<Json, std::string> sync(const std::string& pair_id) {
    return call({{"cmd", "pair_sync"}, {"id", pair_id}, {"wait", true}});
  }

  // The processor time the service spends on one cycle of the pair, which must find what
  // `check` accepts in its summary (none, or why not). A cycle of the pair's own (its watcher's,
  // say) that ran meanwhile would be counted too: such a try is made again, up to five times.
  sk::Expected<double, std::string> timed_sync(
      const std::string& pair_id,
      const std::function<std::optional<std::string>(const Json&)>& check) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto ended_before = cycles(pair_id);
      const auto before = cpu();
      auto summary = sync(pair_id);
      const auto after = cpu();
      const auto ended_after = cycles(pair_id);
      if (!summary) return sk::unexpected(std::move(summary.error()));
      if (!before || !after || !ended_before || !ended_after)
        return sk::unexpected(std::string("the service's time or status cannot be read"));
      if (auto wrong = check(*summary)) return sk::unexpected(*wrong + ": " + summary->dump());
      if (*ended_after == *ended_before + 1) return *after - *before;
      std::fprintf(stderr, "another cycle of the pair ran meanwhile; the try is made again\n");
    }
    return sk::unexpected(std::string("the pair's own cycles kept running"));
  }

  // The server folders of kNoopFiles files in folders of 100 for the cycle with nothing to do.
  std::array<std::string, kNoopSizes> noop_trees;
  sk::bench::ServiceProcess process;
};

Service& service() {
  static Service s;
  return s;
}

// Why a cycle's summary is not that of a cycle that found nothing to do; none when it is.
std::optional<std::string> not_idle_summary(const Json& summary) {
  for (const char* count : {"uploaded", "downloaded", "deleted_local", "deleted_remote",
                            "moved_local", "moved_remote", "conflicts", "folders_created"})
    if (summary[count] != 0) return std::string("the cycle found work to do");
  if (!summary["errors"].empty()) return std::string("the cycle failed");
  if (!summary["stopped"].is_null()) return std::string("the cycle stopped");
  return std::nullopt;
}

// ---------------------------------------------------------------- 1. a cycle with nothing to do

constexpr int kNoopRounds = 10;

enum NoopPart { kCycle, kFind, kNoopParts };

struct NoopTimes {
  std::array<std::vector<double>, kNoopParts> seconds;
  std::optional<std::string> failure;
};

NoopTimes measure_noop(std::size_t size) {
  NoopTimes t;
  Service& svc = service();
  const std::size_t files = kNoopFiles[size];
  [&] {
    if ((t.failure = svc.process.failure)) return;
    const std::string name = fmt::format("noop-{}", files);
    auto pair = svc.add_pair(name, svc.noop_trees[size]);
    if (!pair) {
      t.failure = pair.error();
      return;
    }
    if ((t.failure = svc.settle(*pair))) return;
    const std::string local = (svc.process.dir / "pairs" / name).string();
    // The pair's marker is the folder's own, not a downloaded file.
    const std::string listing = sk::bench::output_of(
        {"find", local, "-type", "f", "-not", "-name", std::string(sk::sync::kPairMarker)});
    if (static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n')) != files) {
      t.failure = "the first cycle did not download every file";
      return;
    }

    // What the service spends meanwhile on nothing, for the report.
    const auto idle_before = svc.cpu();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto idle_after = svc.cpu();

    const std::array<std::function<sk::Expected<double, std::string>()>, kNoopParts> parts = {
        [&] { return svc.timed_sync(*pair, not_idle_summary); },
        [&]() -> sk::Expected<double, std::string> {
          const auto took =
              sk::bench::cpu_seconds_running({"find", local, "-printf", "%s %T@ %p\n"});
          if (!took) return sk::unexpected(std::string("find failed"));
          return *took;
        },
    };
    // Round 0 warms the caches and the connections and is not kept.
    for (int round = 0; round <= kNoopRounds && !t.failure; ++round) {
      for (int turn = 0; turn < kNoopParts && !t.failure; ++turn) {
        const int part = (turn + round) % kNoopParts;
        auto took = parts[part]();
        if (!took) {
          t.failure = took.error();
          break;
        }
        if (round > 0) t.seconds[part].push_back(*took);
      }
    }
    if (t.failure) return;
    // The other sizes and the deletions are measured in the same service: this pair's cycles
    // must not run among them.
    if (auto paused = svc.call({{"cmd", "pair_pause"}, {"id", *pair}}); !paused)
      t.failure = paused.error();
    const auto mean_ms = [&](NoopPart p) {
      double sum = 0;
      for (double s : t.seconds[p]) sum += s;
      return 1000 * sum / static_cast<double>(t.seconds[p].size());
    };
    std::printf(
        "no-op cycle over %zu files in the service: %.1f ms of processor time; find: %.1f ms; "
        "over find: %.2f; the service idle: %.1f ms a second\n",
        files, mean_ms(kCycle), mean_ms(kFind), mean_ms(kCycle) / mean_ms(kFind),
        idle_before && idle_after ? 1000 * (*idle_after - *idle_before) : -1.0);
  }();
  return t;
}

const NoopTimes& noop_times(std::size_t size) {
  static const std::array<NoopTimes, kNoopSizes> measured = [] {
    std::array<NoopTimes, kNoopSizes> all;
    for (std::size_t size = 0; size < kNoopSizes; ++size) all[size] = measure_noop(size);
    return all;
  }();
  return measured[size];
}

template <std::size_t kSize, NoopPart kPart>
void noop(benchmark::State& state) {
  const NoopTimes& t = noop_times(kSize);
  if (!sk::bench::replay(state, t.seconds[kPart], t.failure)) return;
  state.counters["files"] = static_cast<double>(kNoopFiles[kSize]);
}

// ---------------------------------------------------------------- 2. the first download cycle

constexpr int kDownloadRounds = 3;

enum DownloadWay { kOurs, kCurl, kCurlDurable, kDownloadWays };

// curl fetching every file of the tree below `into`, as our client asks for it.
std::optional<std::string> curl_fetch(Fixture& f, const fs::path& into) {
  const fs::path config = into.string() + ".curl";
  {
    std::ofstream out(config);
    for (const auto& file : f.files) {
      const std::string url = sk::client::ApiClient::with_query(
          *f.api->url({"files", sk::client::id(file.node_id), "content"}),
          {{"version_id", std::nullopt}});
      out << "url = \"" << url << "\"\noutput = \"" << (into / file.rel_path).string() << "\"\n";
    }
  }
  const int status = sk::bench::run_program(
      {"curl", "-sS", "--fail", "--create-dirs", "--cacert", f.server->ca_path().string(), "-H",
       "Authorization: Bearer " + f.token, "-H",
       std::string(sk::client::kDeviceHeader) + ": " + kDevice, "-A", "Skerry", "-K",
       config.string()});
  fs::remove(config);
  if (status != 0) return "curl failed";
  return std::nullopt;
}

bool fsync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// What programs can do of our side's extra work: every file checked by sha256sum against the
// server's digest, then each file and its folder synced and the file's time set.
std::optional<std::string> check_and_sync(Fixture& f, const fs::path& into, const fs::path& sums) {
  if (sk::bench::run_program({"sha256sum", "--quiet", "--strict", "-c", sums.string()}) != 0)
    return "sha256sum found another digest";
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  for (const auto& file : f.files) {
    const fs::path path = into / file.rel_path;
    if (!fsync_path(path, O_RDONLY) || !fsync_path(path.parent_path(), O_RDONLY | O_DIRECTORY))
      return "fsync failed";
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return "setting the time failed";
  }
  return std::nullopt;
}

// Seconds of `count` round trips from the io thread to the blocking pool and back with nothing to
// do there: what each step of a download that the pool takes costs before its own work.
sk::Task<double> pool_round_trips(boost::asio::any_io_executor pool, std::size_t count) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    std::function<void()> nothing = [] {};
    auto trip = sk::run_blocking(pool, std::move(nothing));
    co_await std::move(trip);
  }
  co_return seconds_since(start);
}

struct DownloadTimes {
  std::array<std::vector<double>, kDownloadWays + 1> seconds;  // the last: pool round trips
  std::array<double, kDownloadWays> server_seconds{};          // the fake server's share, in all
  std::optional<std::string> failure;
};

const DownloadTimes& download_times() {
  static const DownloadTimes measured = [] {
    auto& f = fixture();
    DownloadTimes t;
    auto tree = f.walk();
    if (!tree) {
      t.failure = tree.error().human();
      return t;
    }
    // The list sha256sum checks: the server's digests of the files where curl puts them.
    const fs::path durable = f.dir / "work" / "curl-durable";
    const fs::path sums = f.dir / "work" / "sums";
    {
      std::ofstream out(sums);
      for (const auto& file : f.files)
        out << tree->at(file.rel_path).sha256.value_or("") << "  "
            << (durable / file.rel_path).string() << "\n";
    }
    for (int round = 0; round < kDownloadRounds && !t.failure; ++round) {
      for (int turn = 0; turn < kDownloadWays && !t.failure; ++turn) {
        const int way = (turn + round) % kDownloadWays;
        const std::string name = "download-" + std::to_string(round);
        Clock::time_point start;
        fs::path made;
        if (way == kOurs) {
          auto pair = f.open_pair(name);
          if (!pair) {
            t.failure = pair.error().human();
            break;
          }
          made = f.dir / "work" / name;
          const double served = f.server_seconds();
          start = Clock::now();
          auto report = f.run((*pair)->reconcile(true));
          t.seconds[way].push_back(seconds_since(start));
          t.server_seconds[way] += f.server_seconds() - served;
          if (!report)
            t.failure = report.error().human();
          else if (!report->errors.empty())
            t.failure = "the cycle failed: " + report->errors.front();
          else if (report->stopped)
            t.failure = "the cycle stopped: " + *report->stopped;
          else if (report->downloaded != kFiles)
            t.failure = "the cycle downloaded " + std::to_string(report->downloaded) + " files";
        } else {
          made = way == kCurl ? f.dir / "work" / "curl" : durable;
          const double served = f.server_seconds();
          start = Clock::now();
          t.failure = curl_fetch(f, made);
          if (!t.failure && way == kCurlDurable) t.failure = check_and_sync(f, made, sums);
          t.seconds[way].push_back(seconds_since(start));
          t.server_seconds[way] += f.server_seconds() - served;
          for (const auto& file : f.files) {
            std::error_code ec;
            if (!t.failure && fs::file_size(made / file.rel_path, ec) != file.size)
              t.failure = "curl left " + file.rel_path + " incomplete";
          }
        }
        std::error_code ignored;
        fs::remove_all(made, ignored);
        f.server->clear_requests();
      }
      t.seconds[kDownloadWays].push_back(f.run(pool_round_trips(f.pool.get_executor(), kFiles)));
    }
    if (t.failure) return t;
    const auto split = [&](DownloadWay way) {
      double sum = 0;
      for (double s : t.seconds[way]) sum += s;
      return std::pair(1000 * sum / kDownloadRounds,
                       1000 * (sum - t.server_seconds[way]) / kDownloadRounds);
    };
    const auto [ours, ours_own] = split(kOurs);
    const auto [curl, curl_own] = split(kCurl);
    const auto [checked, checked_own] = split(kCurlDurable);
    std::printf(
        "first download of %zu files: the cycle %.0f ms (%.0f ms without the fake server's "
        "share), curl %.0f ms (%.0f ms), curl with the checks and syncs %.0f ms (%.0f ms); "
        "without the server's share the cycle over curl: %.2f\n",
        kFiles, ours, ours_own, curl, curl_own, checked, checked_own, ours_own / curl_own);
    double trips = 0;
    for (double s : t.seconds[kDownloadWays]) trips += s;
    std::printf("a round trip from the io thread to the blocking pool and back: %.1f us\n",
                1e6 * trips / kDownloadRounds / kFiles);
    return t;
  }();
  return measured;
}

template <int kWay>
void download(benchmark::State& state) {
  const DownloadTimes& t = download_times();
  if (!sk::bench::replay(state, t.seconds[kWay], t.failure)) return;
  state.counters["files"] = static_cast<double>(kFiles);
}

// ---------------------------------------------------------------- 4. folders deleted on the server

constexpr int kDeleteRounds = 3;
// As many in a short run: fewer would cost less than the noise of the no-op cycle taken off.
const std::size_t kDeletedFolders = 300;

// The cycles, then the same less a cycle of the same pair with nothing to do; processor time of
// the service.
enum DeleteWay { kAlone, kBeside, kDeleteWorks, kAloneWork = kDeleteWorks, kBesideWork };

struct DeleteTimes {
  std::array<std::vector<double>, 2 * kDeleteWorks> seconds;
  std::optional<std::string> failure;
};

// A pair of a server folder that holds the deleted folders (one file each), beside kFiles files
// of its own or alone. Once the pair has synced, it is paused, so that the change feed's wake-up
// starts no cycle of its own, and the server deletes the folders; when the service has gone quiet
// the cycle that deletes them locally is run over the control socket and timed, then one with
// nothing left to do.
std::optional<std::string> time_folder_deletes(
    Service& svc, DeleteWay way, int round,
    std::array<std::vector<double>, 2 * kDeleteWorks>& seconds) {
  auto& server = svc.server();
  const std::string name = fmt::format("del-{}-{}", way == kAlone ? "alone" : "beside", round);
  const std::string root = server.make_folder(svc.storage_root(), name);
  if (way == kBeside)
    for (std::size_t k = 0; k < kFiles; ++k)
      server.put_file(root, fmt::format("f{:06}.bin", k), fmt::format("file {}", k));
  std::vector<std::string> doomed;
  for (std::size_t k = 0; k < kDeletedFolders; ++k) {
    doomed.push_back(server.make_folder(root, fmt::format("gone{:04}", k)));
    server.put_file(doomed.back(), "one.txt", fmt::format("file {}", k));
  }
  auto pair = svc.add_pair(name, root);
  if (!pair) return pair.error();
  if (auto failed = svc.settle(*pair)) return failed;
  if (auto paused = svc.call({{"cmd", "pair_pause"}, {"id", *pair}}); !paused)
    return paused.error();
  for (const auto& id : doomed) server.trash_node(id);
  // The feed's news of the deletions taken in before the cycle.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (auto failed = svc.settle(*pair)) return failed;

  const auto deleted_all = [](const Json& summary) -> std::optional<std::string> {
    if (!summary["errors"].empty() || !summary["stopped"].is_null()) return "the cycle failed";
    if (summary["deleted_local"] != 2 * kDeletedFolders) return "the cycle did not delete all";
    return std::nullopt;
  };
  auto cycle = svc.timed_sync(*pair, deleted_all);
  if (!cycle) return cycle.error();
  auto idle = svc.timed_sync(*pair, not_idle_summary);
  if (!idle) return idle.error();
  seconds[way].push_back(*cycle);
  seconds[way + kDeleteWorks].push_back(std::max(0.0, *cycle - *idle));
  if (auto removed = svc.call({{"cmd", "pair_remove"}, {"id", *pair}}); !removed)
    return removed.error();
  std::error_code ignored;
  fs::remove_all(svc.process.dir / "pairs" / name, ignored);
  return std::nullopt;
}

const DeleteTimes& delete_times() {
  static const DeleteTimes measured = [] {
    Service& svc = service();
    DeleteTimes t;
    if ((t.failure = svc.process.failure)) return t;
    for (int round = 0; round < kDeleteRounds && !t.failure; ++round) {
      for (int turn = 0; turn < kDeleteWorks && !t.failure; ++turn) {
        const auto way = static_cast<DeleteWay>((turn + round) % kDeleteWorks);
        t.failure = time_folder_deletes(svc, way, round, t.seconds);
      }
    }
    if (t.failure) return t;
    const auto mean = [&](DeleteWay way) {
      double sum = 0;
      for (double s : t.seconds[way]) sum += s;
      return 1000 * sum / kDeleteRounds;
    };
    std::printf(
        "deleting %zu folders the server deleted, the service's processor time: the cycle %.0f ms "
        "beside %zu files, %.0f ms alone; less a cycle with nothing to do, %.0f ms beside, %.0f ms "
        "alone (%.2f times)\n",
        kDeletedFolders, mean(kBeside), kFiles, mean(kAlone), mean(kBesideWork), mean(kAloneWork),
        mean(kBesideWork) / mean(kAloneWork));
    return t;
  }();
  return measured;
}

template <int kWay>
void folder_deletes(benchmark::State& state) {
  const DeleteTimes& t = delete_times();
  if (!sk::bench::replay(state, t.seconds[kWay], t.failure)) return;
  state.counters["folders"] = static_cast<double>(kDeletedFolders);
}

// ---------------------------------------------------------------- 3. peak memory

// The child's part: loads the server and the synced folder, then prints its resident memory at
// that point and its peak during one cycle with nothing to do, in KiB.
int noop_memory_child(std::size_t files) {
  Fixture f(files);
  auto pair = f.open_pair("memory");
  if (!pair) {
    std::fprintf(stderr, "%s\n", pair.error().human().c_str());
    return 1;
  }
  if (auto failed = f.seed(**pair)) {
    std::fprintf(stderr, "%s\n", failed->c_str());
    return 1;
  }
  const std::string rows_before = rows_digest(**pair);
  if (rows_before.empty()) {
    std::fprintf(stderr, "the seeded rows cannot be read\n");
    return 1;
  }
  f.server->clear_requests();
  // Memory the loading freed goes back to the system, so that the cycle cannot hide its own
  // growth in it.
  ::malloc_trim(0);
  sk::bench::reset_peak_rss();
  const long loaded = sk::bench::peak_rss_kib();
  auto report = f.run((*pair)->reconcile(true));
  const long peak = sk::bench::peak_rss_kib();
  if (auto failed = not_idle(report)) {
    std::fprintf(stderr, "%s\n", failed->c_str());
    return 1;
  }
  if (rows_digest(**pair) != rows_before) {
    std::fprintf(stderr, "a cycle with nothing to do changed the database\n");
    return 1;
  }
  std::printf("%ld %ld\n", loaded, peak);
  return 0;
}

void noop_peak_memory(benchmark::State& state) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Run {
    std::size_t files;
    long loaded = 0, peak = 0;
  };
  std::array<Run, 2> runs = {Run{kFiles}, Run{10 * kFiles}};
  for (auto _ : state) {
    for (auto& run : runs) {
      const std::string out =
          sk::bench::output_of({self, "--noop-memory", std::to_string(run.files)});
      if (std::sscanf(out.c_str(), "%ld %ld", &run.loaded, &run.peak) != 2) {
        state.SkipWithError(
            ("the child of " + std::to_string(run.files) + " files failed").c_str());
        return;
      }
    }
  }
  const auto mib = [](long kib) { return static_cast<double>(kib) / 1024; };
  for (const auto& run : runs) {
    std::printf(
        "no-op cycle over %zu files: %.1f MiB resident with the server and the folder loaded, "
        "peak %.1f MiB, the cycle's growth %.1f MiB\n",
        run.files, mib(run.loaded), mib(run.peak), mib(run.peak - run.loaded));
    state.counters["grew_" + std::to_string(run.files) + "_MiB"] = mib(run.peak - run.loaded);
  }
  const double growth = static_cast<double>(runs[1].peak - runs[1].loaded) /
                        static_cast<double>(std::max(1L, runs[0].peak - runs[0].loaded));
  std::printf("growth from %zu to %zu files: %.2f times (limit 12)\n", runs[0].files, runs[1].files,
              growth);
  if (growth > 12 && !sk::bench::short_run())
    state.SkipWithError("a cycle's memory grows faster than the file count");
}

BENCHMARK_TEMPLATE(noop, 0, kCycle)
    ->Name("noop/service_cpu")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kNoopRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(noop, 0, kFind)
    ->Name("noop/find_cpu")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kNoopRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(noop, 1, kCycle)
    ->Name("noop_5x/service_cpu")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kNoopRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(noop, 1, kFind)
    ->Name("noop_5x/find_cpu")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kNoopRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(download, kOurs)
    ->Name("download/cycle")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kDownloadRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(download, kCurl)
    ->Name("download/curl")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kDownloadRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(download, kCurlDurable)
    ->Name("download/curl_checked_synced")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kDownloadRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(download, kDownloadWays)
    ->Name("download/part/pool_round_trips")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kDownloadRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(folder_deletes, kAlone)
    ->Name("deletes/alone")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kDeleteRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(folder_deletes, kBeside)
    ->Name("deletes/beside_files")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kDeleteRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(folder_deletes, kAloneWork)
    ->Name("deletes/alone_less_noop")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kDeleteRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(folder_deletes, kBesideWork)
    ->Name("deletes/beside_files_less_noop")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kDeleteRounds)
    ->UseManualTime();
BENCHMARK(noop_peak_memory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--noop-memory")
    return noop_memory_child(std::stoul(argv[2]));
  // The service's processor time of a cycle with nothing to do within 5 times find's over the
  // pair's folder (find asks no server), over 10,000 files and over 50,000; the first download
  // within twice curl's bare fetch, and within twice curl doing what programs can of our checks;
  // folders deleted beside 10,000 files within twice the same deletes beside none, each less a
  // cycle of its pair with nothing to do.
  return sk::bench::run_with_ratios(
      argc, argv,
      {{"noop/service_cpu/iterations:10/manual_time", "noop/find_cpu/iterations:10/manual_time",
        5.0},
       {"noop_5x/service_cpu/iterations:10/manual_time",
        "noop_5x/find_cpu/iterations:10/manual_time", 5.0},
       {"download/cycle/iterations:3/manual_time", "download/curl/iterations:3/manual_time", 2.0},
       {"download/cycle/iterations:3/manual_time",
        "download/curl_checked_synced/iterations:3/manual_time", 2.0},
       {"deletes/beside_files_less_noop/iterations:3/manual_time",
        "deletes/alone_less_noop/iterations:3/manual_time", 2.0}});
}
