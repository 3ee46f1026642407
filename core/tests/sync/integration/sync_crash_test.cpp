// A pair's service killed at random moments: a second process runs cycles of the same pair (same
// folder, database and sign-in) while this one changes both sides, and is killed with SIGKILL:
// at a random moment, or as one of its requests other than a listing reaches the server, or soon
// after. What the server saw from the child tells where each kill fell.
// After every kill, cycles here must bring everything to agreement with every file exactly one
// whole version of what was written, and no newer edit lost.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/file_secret_store.h"
#include "sync/detail/aside.h"
#include "sync/integration/harness.h"

namespace sk::sync::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using client::test::ChildProcess;
using sk::test::eventually;
using sk::test::kHangLimit;

constexpr int kKills = 100;
// Rounds beside those whose change lands inside the child's cycle at a point the server or the
// file system tells, one every kRaceEvery rounds.
constexpr int kRaceEvery = 12;
constexpr int kRaces = 9;
constexpr std::size_t kHeaderWidth = 64;

// "<name, padded> v<version>\n" and a pattern that depends on both. Versions are unique across
// files, so the size alone tells versions apart (a move is recognised by size and time).
std::string version_text(std::string_view name, int version) {
  std::string out = fmt::format("{:<{}} v{:06}\n", name, kHeaderWidth, version);
  const std::size_t body = 2000 + static_cast<std::size_t>(version);
  const std::size_t seed = std::hash<std::string_view>{}(name) + static_cast<std::size_t>(version);
  for (std::size_t i = 0; i < body; ++i) out += static_cast<char>('a' + (seed + i * 7) % 26);
  return out;
}

// The name and version the content is exactly one whole version of; none for anything else
// (cut short, mixed, foreign).
std::optional<std::pair<std::string, int>> version_of(std::string_view content) {
  const auto end = content.find('\n');
  if (end != kHeaderWidth + 8) return std::nullopt;
  const std::string_view header = content.substr(0, end);
  const auto v = header.rfind(" v");
  if (v != kHeaderWidth) return std::nullopt;
  std::string name(header.substr(0, kHeaderWidth));
  name.erase(name.find_last_not_of(' ') + 1);
  const int version = std::stoi(std::string(header.substr(v + 2)));
  if (version_text(name, version) != content) return std::nullopt;
  return std::pair(name, version);
}

class SyncCrashTest : public SyncTest {
 protected:
  void SetUp() override {
    // The sign-in goes to a store that the child reads too.
    ServerTest::SetUp();
    fs::create_directories(dir_ / "store");
    client_ = make(std::make_shared<client::test::FileSecretStore>(dir_ / "store"));
    sign_in();
  }

  sk::test::TempDir dir_{"sk-crash"};
};

// What this process wrote and what must follow from it.
struct World {
  std::mt19937 rng;
  int version = 0;
  std::map<std::string, int> stable;  // never renamed or deleted: path, newest version written
  // This round's expectations for the other files.
  std::map<std::string, std::string> present;  // path, content
  std::set<std::string> absent;
  std::set<std::string> touched;               // no file is changed twice in a round
  std::set<std::pair<std::string, int>> kept;  // name and version, somewhere in the folder
  std::vector<std::string> log;                // this round's changes, for a failure's message

  explicit World(unsigned seed) : rng(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  std::string fresh_name() {
    const int id = ++version;
    return pick(3) == 0 ? fmt::format("vd/v{}.txt", id) : fmt::format("v{}.txt", id);
  }
};

// A file made here the way editors save: whole under a name the pair ignores, then renamed.
void write_whole(Harness& pair, const std::string& rel, const std::string& content) {
  const fs::path target = pair.at(rel);
  fs::create_directories(target.parent_path());
  const fs::path part = target.string() + ".tmp";
  std::ofstream(part, std::ios::binary | std::ios::trunc) << content;
  fs::rename(part, target);
}

// Changes of both sides made before the child starts.
void change_both_sides(Harness& pair, World& w) {
  // Any file but the stable ones and the conflict copies that hold a stable file's newest version.
  std::vector<std::string> others;
  for (const auto& [path, item] : pair.local_items()) {
    if (item.folder || w.stable.count(path)) continue;
    const auto v = version_of(item.content);
    if (v && w.stable.count(v->first) && w.stable.at(v->first) == v->second) continue;
    others.push_back(path);
  }
  const auto other = [&]() -> std::optional<std::string> {
    for (int tries = 0; tries < 5 && !others.empty(); ++tries) {
      const std::string& p =
          others[static_cast<std::size_t>(w.pick(static_cast<int>(others.size())))];
      if (w.touched.insert(p).second) return p;
    }
    return std::nullopt;
  };
  const auto stable = [&] {
    auto it = w.stable.begin();
    std::advance(it, w.pick(static_cast<int>(w.stable.size())));
    return it->first;
  };
  const int changes = 2 + w.pick(3);
  for (int i = 0; i < changes; ++i) {
    switch (w.pick(10)) {
      case 0: {  // a stable file edited here
        const std::string p = stable();
        w.stable[p] = ++w.version;
        pair.write(p, version_text(p, w.version));
        w.log.push_back(fmt::format("here: {} v{}", p, w.version));
        break;
      }
      case 1: {  // a stable file edited on the server
        const std::string p = stable();
        w.stable[p] = ++w.version;
        pair.remote_write(p, version_text(p, w.version));
        w.log.push_back(fmt::format("server: {} v{}", p, w.version));
        break;
      }
      case 2:
      case 3: {  // a new file on either side
        const std::string p = w.fresh_name();
        w.touched.insert(p);
        const std::string content = version_text(p, ++w.version);
        const bool here = w.pick(2);
        if (here) {
          pair.write(p, content);
        } else {
          pair.remote_write(p, content);
        }
        w.present[p] = content;
        w.log.push_back(fmt::format("{}: new {} v{}", here ? "here" : "server", p, w.version));
        break;
      }
      case 4:
      case 5: {  // a file deleted on either side
        const auto p = other();
        if (!p) break;
        const bool here = w.pick(2);
        if (here) {
          pair.remove(*p);
        } else {
          pair.remote_remove(*p);
        }
        w.absent.insert(*p);
        w.log.push_back(fmt::format("{}: delete {}", here ? "here" : "server", *p));
        break;
      }
      case 6:
      case 7: {  // a file renamed on either side
        const auto p = other();
        if (!p) break;
        const std::string to = w.fresh_name();
        w.touched.insert(to);
        w.present[to] = pair.read(*p);
        const bool here = w.pick(2);
        if (here) {
          pair.move(*p, to);
        } else {
          pair.remote_move(*p, to);
        }
        w.absent.insert(*p);
        w.log.push_back(fmt::format("{}: move {} to {}", here ? "here" : "server", *p, to));
        break;
      }
      default: {  // a file edited on either side
        const auto p = other();
        if (!p) break;
        const std::string content = version_text(*p, ++w.version);
        const bool here = w.pick(2);
        if (here) {
          pair.write(*p, content);
        } else {
          pair.remote_write(*p, content);
        }
        w.present[*p] = content;
        w.log.push_back(fmt::format("{}: edit {} v{}", here ? "here" : "server", *p, w.version));
        break;
      }
    }
  }
}

// A change that cannot race the child's cycle into losing it: a new file on either side, or a new
// version on the server (whose requests carry preconditions).
void change_while_running(Harness& pair, World& w) {
  switch (w.pick(3)) {
    case 0: {
      auto it = w.stable.begin();
      std::advance(it, w.pick(static_cast<int>(w.stable.size())));
      it->second = ++w.version;
      pair.remote_write(it->first, version_text(it->first, w.version));
      w.log.push_back(fmt::format("while running, server: {} v{}", it->first, w.version));
      break;
    }
    default: {
      const std::string p = w.fresh_name();
      w.touched.insert(p);
      const std::string content = version_text(p, ++w.version);
      const bool here = w.pick(2);
      if (here) {
        write_whole(pair, p, content);
      } else {
        pair.remote_write(p, content);
      }
      w.present[p] = content;
      w.log.push_back(
          fmt::format("while running, {}: new {} v{}", here ? "here" : "server", p, w.version));
    }
  }
}

// The first thing lost, cut short or come back; empty when there is none.
std::string first_loss(const std::map<std::string, LocalItem>& local, const World& w) {
  std::set<std::pair<std::string, int>> versions;
  for (const auto& [path, item] : local) {
    if (item.folder) continue;
    const auto v = version_of(item.content);
    if (!v) return fmt::format("{} is no whole version of anything written", path);
    versions.insert(*v);
  }
  for (const auto& [path, version] : w.stable) {
    if (!versions.count({path, version})) return fmt::format("{} v{} is lost", path, version);
  }
  for (const auto& [name, version] : w.kept) {
    if (!versions.count({name, version})) return fmt::format("{} v{} is lost", name, version);
  }
  for (const auto& [path, content] : w.present) {
    const auto it = local.find(path);
    if (it == local.end() || it->second.content != content)
      return fmt::format("{} is missing or not its newest version", path);
  }
  for (const auto& path : w.absent) {
    if (local.count(path)) return fmt::format("{} came back", path);
  }
  return {};
}

::testing::AssertionResult nothing_lost(const Harness& pair, const World& w) {
  const auto local = pair.local_items();
  const std::string loss = first_loss(local, w);
  if (loss.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << loss << "\nthis round's changes:\n";
  for (const auto& line : w.log) failure << "  " << line << "\n";
  failure << "what the folder holds:\n";
  for (const auto& [path, item] : local) {
    if (item.folder) continue;
    const auto v = version_of(item.content);
    failure << "  " << path << ": "
            << (v ? fmt::format("{} v{}", v->first, v->second) : std::string("?")) << "\n";
  }
  return failure;
}

// A delete the kill stopped half-way left nothing under its private name.
::testing::AssertionResult nothing_aside(const Harness& pair) {
  for (const auto& entry : fs::recursive_directory_iterator(pair.local()))
    if (detail::is_aside_name(entry.path().filename().string()))
      return ::testing::AssertionFailure() << entry.path() << " is still aside";
  return ::testing::AssertionSuccess();
}

// Where a kill fell in the child's first cycle, told by what the server saw from the child.
enum class Landed { before_requests, listing, server_work, after_cycle };

// When to kill the child.
struct KillPlan {
  enum class Kind {
    cycle_end,  // not before its first cycle ends: a cycle timed whole
    timed,      // `delay` after it said "ready"
    request,    // as its `nth` request other than a listing arrives, or `delay` later
  };
  Kind kind = Kind::cycle_end;
  int nth = 1;
  std::chrono::microseconds delay{0};
};

std::string plan_text(const KillPlan& plan) {
  switch (plan.kind) {
    case KillPlan::Kind::cycle_end:
      return "killed once its first cycle ends";
    case KillPlan::Kind::timed:
      return fmt::format("killed {} us after it is ready", plan.delay.count());
    case KillPlan::Kind::request:
      break;
  }
  return fmt::format("killed {} us after its request {} other than a listing arrives",
                     plan.delay.count(), plan.nth);
}

// Watches the server's requests from before the child starts, and kills the child as its plan
// says. The counts stop at the kill: they tell where it fell.
class Killer {
 public:
  Killer(fake::FakeServer& server, KillPlan plan) : server_(server), plan_(plan) {
    server_.on_request([this](const fake::LoggedRequest& r) { seen(r); });
  }
  ~Killer() { stop(); }
  Killer(const Killer&) = delete;
  Killer& operator=(const Killer&) = delete;

  // The child said "ready": the plan's clock starts. Until then nothing is killed.
  void start(pid_t child) {
    std::lock_guard lock(mu_);
    pid_ = child;
    if (plan_.kind == KillPlan::Kind::timed) deadline_ = Clock::now() + plan_.delay;
    if (plan_.kind == KillPlan::Kind::request && work_ >= plan_.nth) aim();
    thread_ = std::thread([this] { run(); });
  }
  // No kill from now on: the child is about to be waited for. Where the kill fell, or where the
  // child was when it said its first line (`cycle_line`).
  Landed stop(bool cycle_line = false) {
    {
      std::lock_guard lock(mu_);
      armed_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    server_.on_request({});
    if (cycle_line) return Landed::after_cycle;
    if (work_ > 0) return Landed::server_work;
    return requests_ > 0 ? Landed::listing : Landed::before_requests;
  }
  // Whether it had to kill the child at its time limit; read after stop.
  bool overdue() const { return overdue_; }

 private:
  void seen(const fake::LoggedRequest& r) {
    std::lock_guard lock(mu_);
    if (!armed_) return;
    ++requests_;
    if (r.route == "GET nodes/*/children") return;
    if (++work_ == plan_.nth && plan_.kind == KillPlan::Kind::request && pid_ > 0) aim();
  }
  // Under the lock: the kill at once while the request is served, or its moment.
  void aim() {
    if (plan_.delay.count() == 0) {
      kill_now();
    } else {
      deadline_ = Clock::now() + plan_.delay;
      wake_.notify_all();
    }
  }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    armed_ = false;
  }
  // A child that neither meets its plan nor ends its cycle in time is killed too, and the
  // round fails.
  void run() {
    std::unique_lock lock(mu_);
    if (!wake_.wait_for(lock, kHangLimit, [&] { return !armed_ || deadline_; })) {
      overdue_ = true;
      kill_now();
      return;
    }
    if (!armed_) return;
    if (!wake_.wait_until(lock, *deadline_, [&] { return !armed_; })) kill_now();
  }

  fake::FakeServer& server_;
  const KillPlan plan_;
  std::mutex mu_;
  std::condition_variable wake_;
  pid_t pid_ = -1;
  bool armed_ = true;
  bool overdue_ = false;
  int requests_ = 0;  // of the child, up to the kill
  int work_ = 0;      // those of them that are no listing
  std::optional<Clock::time_point> deadline_;
  std::thread thread_;
};

// Whether the server has answered everything it was sent: a request of a killed child still
// served would change the server under the next cycle.
bool all_answered(const fake::FakeServer& server) {
  const auto log = server.requests();
  return std::all_of(log.begin(), log.end(), [](const auto& r) { return r.status != 0; });
}

enum class Race { edit_during_download, save_into_deleted_folder, rename_while_row_waits };

// A round whose one change is made inside the child's first cycle, at the point it races: while
// the server holds the answer the cycle waits for, or once the cycle has begun deleting. The
// child is killed after it, at once or at a random moment of what follows. `lines` is what the
// child said.
void race_round(Harness& pair, fake::FakeServer& server, World& w, Race race,
                const std::vector<std::string>& args, std::chrono::microseconds busy,
                std::vector<std::string>& lines) {
  const auto content_of = [](const std::string& id) {
    return fmt::format("GET files/{}/content", id);
  };
  const auto kill_later = [&](ChildProcess& child) {
    std::this_thread::sleep_for(
        std::chrono::microseconds(w.pick(static_cast<int>(busy.count() * 3 / 2))));
    lines = child.kill();
  };
  switch (race) {
    case Race::edit_during_download: {
      // A new version of a synced file, or a new file where nothing was; saved here while the
      // server's body is held. Both versions stay, one of them as a conflict copy.
      std::string p;
      if (w.pick(2)) {
        auto it = w.stable.begin();
        std::advance(it, w.pick(static_cast<int>(w.stable.size())));
        p = it->first;
      } else {
        p = w.fresh_name();
      }
      const int theirs = ++w.version;
      const std::string id = pair.remote_write(p, version_text(p, theirs));
      server.script(content_of(id), {fake::Step::gated_answer()});
      pair.close();
      ChildProcess child(args);
      ASSERT_EQ(child.line(), "ready");
      ASSERT_TRUE(eventually([&] { return server.gated_requests() > 0; }));
      const int ours = ++w.version;
      write_whole(pair, p, version_text(p, ours));
      server.release_gated();
      if (w.stable.count(p)) w.stable[p] = ours;
      w.kept = {{p, theirs}, {p, ours}};
      w.log.push_back(fmt::format("server: {} v{}, here while it downloads: v{}", p, theirs, ours));
      kill_later(child);
      break;
    }
    case Race::save_into_deleted_folder: {
      // A synced folder of three deleted on the server; a file saved into each of them as soon
      // as the first file in one of them is deleted here, so that most saves land in folders
      // the deletion has not reached yet.
      const std::string folder = fmt::format("gone{}", ++w.version);
      std::vector<fs::path> folders;
      std::vector<std::pair<std::string, std::string>> saves;  // path and content, by folder
      for (int f = 0; f < 3; ++f) {
        const std::string sub = fmt::format("{}/s{}", folder, f);
        for (int i = 0; i < 2; ++i) {
          const std::string p = fmt::format("{}/f{}.txt", sub, i);
          pair.remote_write(p, version_text(p, ++w.version));
          w.absent.insert(p);
        }
        folders.push_back(pair.at(sub));
        const std::string saved = sub + "/new.txt";
        saves.emplace_back(saved, version_text(saved, ++w.version));
      }
      pair.sync();
      pair.remote_remove(folder);
      pair.close();
      SaveOnFirstDelete saver(folders, [&](std::size_t i) { return saves[i].second; });
      ChildProcess child(args);
      ASSERT_EQ(child.line(), "ready");
      ASSERT_TRUE(eventually([&] { return saver.done(); }));
      const auto saved = saver.saved();
      for (const auto& [path, content] : saves) {
        if (std::find(saved.begin(), saved.end(), content) != saved.end())
          w.present[path] = content;
      }
      w.log.push_back(
          fmt::format("server: delete {}, here meanwhile: {} of 3 saves", folder, saved.size()));
      kill_later(child);
      break;
    }
    case Race::rename_while_row_waits: {
      // Two new server files: the first is placed, and its row waits for the second, which the
      // server holds. The first is renamed here and the child killed before the row is written.
      const int n = ++w.version;
      const std::string first = fmt::format("w{}a.txt", n), second = fmt::format("w{}b.txt", n);
      const std::string first_content = version_text(first, ++w.version);
      const std::string second_content = version_text(second, ++w.version);
      pair.remote_write(first, first_content);
      const std::string id = pair.remote_write(second, second_content);
      server.script(content_of(id), {fake::Step::gated_answer()});
      pair.close();
      ChildProcess child(args);
      ASSERT_EQ(child.line(), "ready");
      ASSERT_TRUE(eventually([&] { return server.gated_requests() > 0; }));
      const std::string to = w.fresh_name();
      pair.move(first, to);
      lines = child.kill();
      server.release_gated();
      // The first file may come back beside its new name: with no row, the next cycle cannot tell
      // the rename from a new file. Its content is what must not be lost.
      w.present[to] = first_content;
      w.present[second] = second_content;
      w.log.push_back(
          fmt::format("server: new {} and {}, here while the second downloads: move "
                      "{} to {}",
                      first, second, first, to));
      break;
    }
  }
}

TEST_F(SyncCrashTest, KilledAtRandomMomentsTheNextCyclesRecoverEverything) {
  PairOptions options;
  options.device_name = "Crash Box";
  Harness pair(runtime_, *server_, client_, options);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  World w(seed);
  for (const char* name : {"s0.txt", "s1.txt", "s2.txt", "deep/s3.txt"}) {
    w.stable[name] = ++w.version;
    pair.remote_write(name, version_text(name, w.version));
  }
  for (int i = 0; i < 4; ++i) {
    const std::string p = w.fresh_name();
    pair.remote_write(p, version_text(p, ++w.version));
  }
  pair.sync();
  ASSERT_TRUE(pair.in_sync());

  const std::vector<std::string> args = {
      SK_SYNC_CRASH_CHILD,       server_->url(),        server_->ca_path().string(),
      (dir_ / "store").string(), pair.local().string(), pair.sync_dir().string(),
      pair.config().id,          pair.remote_root(),    pair.device_name()};
  // A kill falls at a random moment of the child's first cycle, which does the round's work, or
  // as one of its requests that change something arrives, or a random moment after. The first
  // rounds let the cycle end to time it; every cycle that ends before its kill times it again.
  constexpr int kWarmUps = 2;
  std::chrono::microseconds busy{50'000};
  bool timed = false;
  std::map<Landed, int> landed;
  int left_work = 0;  // kills after which the next cycle here had something to do
  int races = 0;
  for (int round = 0; round < kKills + kRaces; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    w.present.clear();
    w.absent.clear();
    w.touched.clear();
    w.kept.clear();
    w.log.clear();
    server_->clear_requests();
    std::vector<std::string> lines;
    if (round % kRaceEvery == kRaceEvery - 1) {
      const auto race = static_cast<Race>(races++ % 3);
      SCOPED_TRACE(::testing::Message() << "race " << static_cast<int>(race));
      race_round(pair, *server_, w, race, args, busy, lines);
      server_->clear_scripts();
      if (HasFatalFailure()) return;
    } else {
      change_both_sides(pair, w);
      pair.close();
      const auto random_time = [&](std::chrono::microseconds most) {
        return std::chrono::microseconds(w.pick(std::max(1, static_cast<int>(most.count()))));
      };
      KillPlan plan;
      if (round >= kWarmUps) {
        switch (w.pick(3)) {
          case 0:
            plan.kind = KillPlan::Kind::timed;
            plan.delay = random_time(busy * 3 / 2);
            break;
          case 1:
            plan.kind = KillPlan::Kind::request;
            plan.nth = 1 + w.pick(3);
            break;
          default:
            plan.kind = KillPlan::Kind::request;
            plan.delay = random_time(busy / 2);
        }
      }
      SCOPED_TRACE("the child " + plan_text(plan));

      // The killer goes first, before the child is waited for: it never kills a stale pid.
      std::optional<ChildProcess> child;
      Killer killer(*server_, plan);
      child.emplace(args);
      ASSERT_EQ(child->line(), "ready");
      killer.start(child->pid());
      if (w.pick(2)) {
        std::this_thread::sleep_for(random_time(busy / 2));
        change_while_running(pair, w);
      }
      // The first cycle's line, or the end of the output once the child is killed.
      const std::string first = child->line();
      ++landed[killer.stop(!first.empty())];
      ASSERT_FALSE(killer.overdue()) << "the child's first cycle did not end in time";
      lines = child->kill();
      if (!first.empty()) lines.insert(lines.begin(), first);
      if (first.starts_with("cycle ")) {
        const std::chrono::microseconds took(std::stoll(first.substr(6)));
        busy = timed ? (busy * 3 + took) / 4 : took;
        timed = true;
      }
    }

    std::string child_said;
    for (const auto& line : lines) child_said += line + "; ";
    SCOPED_TRACE("the child said: " + child_said);
    ASSERT_TRUE(eventually([&] { return all_answered(*server_); }));
    pair.reopen();
    const CycleReport recovery = pair.sync();
    SCOPED_TRACE("the first cycle after the kill: " + describe(recovery));
    if (recovery != CycleReport{}) ++left_work;
    ASSERT_TRUE(pair.settle());
    ASSERT_TRUE(pair.in_sync());
    ASSERT_TRUE(nothing_lost(pair, w));
    ASSERT_TRUE(nothing_aside(pair));
  }
  // How the kills fell, for whoever reads the log.
  std::cout << "of " << kKills << " kills: before any request " << landed[Landed::before_requests]
            << ", during the listing " << landed[Landed::listing] << ", inside server work "
            << landed[Landed::server_work] << ", after the cycle line "
            << landed[Landed::after_cycle] << "; of " << kKills + kRaces
            << " rounds, followed by work left to do: " << left_work
            << "; a busy cycle takes about " << busy.count() << " us" << std::endl;
  // Kills that land while the server works for the child are the ones that leave half-done
  // work; far fewer means the test mostly killed an idle child and proved little.
  EXPECT_GE(landed[Landed::server_work], kKills / 4);
}

}  // namespace
}  // namespace sk::sync::test
