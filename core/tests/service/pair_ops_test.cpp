/*
 * Runs a service's folder-pair operations (add, remove, pause, sync, relocate, ignore masks)
 * against a scripted fake server and checks what they leave behind. A test starts the service with
 * some pairs, takes a handle on a running one, performs an operation to its end and then compares
 * the reply with the settings file, the live engine, the disk and the server's request log. Cycles
 * run in the background, so tests first wait for a known cycle count and only then change
 * something. A handle taken before an operation shares the old engine, which lets a test watch
 * that engine after the pair has moved or gone.
 */
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "policy/state.h"
#include "service/service.h"
#include "service/support/service_fixture.h"
#include "support/files.h"
#include "sync/engine.h"
#include "sync/types.h"
#include "transfer/download.h"

namespace sk::service::pair_ops_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::Step;
using nlohmann::json;
using sk::test::eventually;
using test::write_file;

// Both the counting and the scripting of listings use this pattern, so a delayed answer and the
// count that detects it concern the same requests.
constexpr char kListing[] = "GET nodes/*/children";

class PairOpsTest : public test::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // The folders must exist before the service starts, because a pair whose folder is missing
    // does not come up.
    fs::create_directories(local_);
    fs::create_directories(other_);
  }

  // Both test pairs get the same server folder and storage; fields not set here keep their
  // defaults. The local path is stored as given, without resolving symlinks.
  settings::PairConfig pair(std::string id, const fs::path& local) const {
    settings::PairConfig p;
    p.id = std::move(id);
    p.storage_key = storage_.key;
    p.local_path = local;
    p.remote_root_id = root_;
    p.remote_title = "Документы";
    return p;
  }

  void start_with_pairs(std::vector<settings::PairConfig> pairs) {
    SignedInTest::start_with_pairs(std::move(pairs));
    // A fatal assertion inside a helper returns from that helper alone, so the failure has to be
    // checked before going on.
    if (HasFatalFailure()) return;
    // The server's branding is saved once after start: no later rewrite comes in between.
    ASSERT_TRUE(eventually([&] { return saved().storages.at(0).branding.has_value(); }));
  }

  // Empty when the pair is not running, even if the settings still list it. A kept handle shares
  // ownership of the engine, so it can outlive the pair.
  std::optional<PairHandle> handle(const std::string& id) { return run(lookup(service_, id)); }

  // Waits for the startup of the pairs before taking the read lock, so pairs still coming up are
  // not missed. The service is passed by value, so the coroutine frame keeps it alive across its
  // suspensions.
  static Task<std::size_t> count(std::shared_ptr<Service> service) {
    auto loading = service->pairs_started();
    co_await std::move(loading);
    auto guard = co_await service->pairs_lock.read();
    co_return service->pair_runtimes.size();
  }
  std::size_t running() { return run(count(service_)); }

  // Counts finished cycles: while a first cycle is done and a second hangs on a listing, this
  // still reads 1.
  static std::uint64_t cycles(const PairHandle& h) { return h.engine->status().cycles; }

  // The settings as the file holds them.
  settings::Settings saved() const {
    // Reads the file anew instead of the service's memory, so it proves that a change was saved. A
    // failed load is recorded as a test failure and yields empty defaults, which lets the caller
    // carry on.
    auto loaded = settings::Settings::load(dirs_);
    EXPECT_TRUE(loaded) << loaded.error().human();
    return loaded ? *loaded : settings::Settings{};
  }
  // The result points into `s` and is null if no id matches. Keep the settings in a variable, or
  // use the pointer within the same expression when passing a temporary.
  static const settings::PairConfig* find(const settings::Settings& s, std::string_view id) {
    for (const auto& p : s.pairs) {
      if (p.id == id) return &p;
    }
    return nullptr;
  }

  // The settings file's bytes and inode: a rewrite replaces the inode.
  std::pair<std::string, ino_t> settings_file() const {
    // Equal contents with a different inode mean the file was written again unchanged; comparing
    // the whole pair therefore also proves that no rewrite took place.
    const auto path = dirs_.root / "settings.json";
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {test::read_file(path), st.st_ino};
  }

  // The total since the server started, so callers compare it with an earlier reading.
  std::size_t listings() const { return server_->requests(kListing).size(); }

  // A server listing answered only after `delay`, with the pair's cycle inside it on return.
  void hold_a_cycle(const PairHandle& h, std::chrono::milliseconds delay) {
    // Read before the wake, or a fast listing could already be in the count and the wait for
    // `before + 1` would never end. The pair has to be idle and no other pair may be listing,
    // since the scripted delay goes to whichever listing comes first.
    const auto before = listings();
    server_->script(kListing, {Step::delayed(delay)});
    h.wake->notify();
    ASSERT_TRUE(eventually([&] { return listings() == before + 1; }));
  }

  // Gives a success a text of its own, so comparing with an expected message fails readably
  // instead of reading an error that is not there.
  static std::string error_of(const auto& result) {
    return result ? std::string("(no error)") : result.error().human();
  }

  // The full reply of a waited-for cycle. Tests compare it whole, so an unexpected deletion,
  // conflict or error fails them too.
  static json summary(std::uint32_t uploaded, std::uint32_t downloaded,
                      std::optional<std::string> stopped = std::nullopt) {
    // A cycle that ran through has "stopped" present and null; a reply lacking the key would not
    // compare equal.
    return {{"uploaded", uploaded},
            {"downloaded", downloaded},
            {"deleted_local", 0},
            {"deleted_remote", 0},
            {"moved_local", 0},
            {"moved_remote", 0},
            {"conflicts", 0},
            {"folders_created", 0},
            {"errors", json::array()},
            {"skipped", json::array()},
            {"stopped", stopped ? json(*stopped) : json(nullptr)}};
  }

  // These initialisers use `home_`, which is ready because base class members are built first.
  fs::path local_ = home_.path() / "Документы";
  fs::path other_ = home_.path() / "Архив";
};

TEST_F(PairOpsTest, AddMakesARunningPairOfTheServerFolder) {
  start_with_pairs({});
  const auto folder = server_->make_folder(root_, "Проект");
  fs::create_directories(home_.path() / "work");
  fs::create_directory_symlink(home_.path() / "work", home_.path() / "ярлык");
  // Stored paths come back with symlinks resolved, and the temporary home may itself lie behind
  // one, so expectations start from the canonical form.
  const auto work = fs::canonical(home_.path() / "work");

  struct Case {
    fs::path given;
    std::optional<std::string> direction;
    std::string title;
    fs::path path;
    settings::Direction want;
    std::string want_title;
  };
  // The dots in work/c/./d/../e are folded to work/c/e, and the symlink in ярлык/f is resolved to
  // work/f. Directions match by exact spelling: "Upload_Only" gives `both`, as does no direction.
  // An empty title takes the server folder's name.
  const std::vector<Case> cases = {
      // Missing folders are made, parents included.
      {home_.path() / "work/a/b", std::nullopt, "", work / "a/b", settings::Direction::both,
       "Проект"},
      {home_.path() / "work/c/./d/../e", "both", "Мои", work / "c/e", settings::Direction::both,
       "Мои"},
      {home_.path() / "ярлык/f", "Upload_Only", "", work / "f", settings::Direction::both,
       "Проект"},
      {work / "g", "upload_only", "", work / "g", settings::Direction::upload_only, "Проект"},
      {work / "h", "download_only", "", work / "h", settings::Direction::download_only, "Проект"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.string());
    // One server folder serves all the cases: only local folders must not overlap, and those here
    // lie side by side. With no storage key given, the pair gets the signed-in storage.
    auto added =
        run(service_->pair_add(c.given.string(), folder, c.direction, std::nullopt, c.title));
    ASSERT_TRUE(added) << error_of(added);
    const auto id = (*added)["id"].get<std::string>();
    // The service makes the id itself, so the test checks its form, eight lowercase hex digits,
    // and then builds the expected config from it.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
    EXPECT_EQ(*added,
              json({{"id", id}, {"local_path", c.path.string()}, {"remote_root_id", folder}}));
    EXPECT_TRUE(fs::is_directory(c.path));

    settings::PairConfig want;
    want.id = id;
    want.storage_key = storage_.key;
    want.local_path = c.path;
    want.remote_root_id = folder;
    want.remote_title = c.want_title;
    want.direction = c.want;
    const auto s = saved();
    const auto* stored = find(s, id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, want);
    auto h = handle(id);
    ASSERT_TRUE(h);
    // The running engine must hold the same config as the file, or the pair would behave
    // differently after a restart.
    EXPECT_EQ(h->engine->config(), want);
  }
  EXPECT_EQ(saved().pairs.size(), cases.size());
}

TEST_F(PairOpsTest, AddRefusals) {
  start_with_pairs({pair("p1", local_)});
  const auto file = server_->put_file(root_, "notes.txt", "x");
  // A second name for p1's folder, to show that overlap is judged on resolved paths and not on the
  // text given.
  fs::create_directory_symlink(local_, home_.path() / "alias");
  const auto home = fs::canonical(home_.path());
  const auto local = fs::canonical(local_);

  struct Case {
    std::string path;
    std::string remote;
    std::optional<std::string> key;
    std::string error;
  };
  // Overlap is refused in both directions: a folder inside p1's, one containing it, and p1's own
  // under another name. Those messages show the resolved path, while a relative path is quoted as
  // given.
  const std::vector<Case> cases = {
      {"Work/Docs", root_, std::nullopt,
       "путь Work/Docs не абсолютный: укажите полный путь к папке"},
      {(local_ / "inner").string(), root_, std::nullopt,
       fmt::format("папка {} уже участвует в паре p1", (local / "inner").string())},
      {home_.path().string(), root_, std::nullopt,
       fmt::format("папка {} уже участвует в паре p1", home.string())},
      {(home_.path() / "alias").string(), root_, std::nullopt,
       fmt::format("папка {} уже участвует в паре p1", local.string())},
      {(home_.path() / "fresh").string(), file, std::nullopt, "на сервере указан файл, а не папка"},
      {(home_.path() / "fresh").string(), root_, "elsewhere", "хранилище elsewhere не добавлено"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto added = run(service_->pair_add(c.path, c.remote, std::nullopt, c.key, ""));
    EXPECT_EQ(error_of(added), c.error);
  }
  // The folder was made before the server was asked.
  EXPECT_TRUE(fs::is_directory(home_.path() / "fresh"));
  // None of the refusals may leave a saved entry or a started engine behind: p1 is still the only
  // pair in both places.
  EXPECT_EQ(saved().pairs.size(), 1u);
  EXPECT_EQ(running(), 1u);
}

TEST_F(PairOpsTest, RemoveWaitsForTheRunningCycleAndDeletesTheDatabase) {
  write_file(local_ / "keep.txt", "kept");
  start_with_pairs({pair("p1", local_), pair("p2", other_)});
  auto h = handle("p1");
  auto other = handle("p2");
  ASSERT_TRUE(h && other);
  // Both list the same server folder: the held listing must be p1's.
  ASSERT_TRUE(eventually([&] { return cycles(*h) == 1 && cycles(*other) >= 1; }));
  // A pair's database is named after its id. The -wal and -shm files are SQLite's companions to it
  // in write-ahead mode and must go along with it.
  const auto db = dirs_.root / "sync" / "p1.sqlite";
  for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_TRUE(fs::exists(db.string() + suffix));

  // The delay leaves time to call the removal while the cycle is stuck in its listing. The count
  // is 1 at that point; a removal that did not wait would return with it still at 1.
  hold_a_cycle(*h, 1500ms);
  auto removed = run(service_->pair_remove("p1"));
  ASSERT_TRUE(removed) << error_of(removed);
  // The cycle under way had ended before its database went.
  EXPECT_EQ(cycles(*h), 2u);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(db.string() + suffix));
  EXPECT_FALSE(handle("p1"));
  // Removing p1 must leave p2's entry and its running engine alone, though both pairs use the same
  // server folder.
  const auto s = saved();
  ASSERT_EQ(s.pairs.size(), 1u);
  EXPECT_EQ(s.pairs[0].id, "p2");
  // The scheduler has ended; the local files stay.
  EXPECT_TRUE(eventually([&] { return h->engine.use_count() == 1; }));
  EXPECT_TRUE(fs::exists(local_ / "keep.txt"));
  EXPECT_TRUE(handle("p2"));
}

// Parts of downloads cut short are the pair's own files: they go with it, and the user's files
// stay, one named like a part among them.
TEST_F(PairOpsTest, RemoveDeletesThePairsPartFiles) {
  const std::string body(1 << 20, 'b');
  server_->put_file(root_, "big.bin", body);
  const auto sub = server_->make_folder(root_, "sub");
  server_->put_file(sub, "big.bin", body);
  // The body is 1048576 bytes and an answer breaks off after 65536, a sixteenth of it, so a
  // download leaves a part file. The long script keeps retries being cut as well.
  server_->script("GET files/*/content", std::vector<Step>(400, Step::cut(64 * 1024)));
  fs::create_directories(local_ / "sub");
  // The name also ends in .part, so a removal going by the suffix alone would delete it.
  write_file(local_ / "notes.part", "the user's own");
  start_with_pairs({pair("p1", local_)});
  auto h = handle("p1");
  ASSERT_TRUE(h);
  const std::vector<fs::path> parts = {download::part_path(local_ / "big.bin"),
                                       download::part_path(local_ / "sub/big.bin")};
  // Both part files must be there before the removal, or their absence afterwards would prove
  // nothing. One lies in a subfolder, so the removal has to reach below the top folder.
  ASSERT_TRUE(
      eventually([&] { return cycles(*h) >= 1 && fs::exists(parts[0]) && fs::exists(parts[1]); }));

  auto removed = run(service_->pair_remove("p1"));
  ASSERT_TRUE(removed) << error_of(removed);
  for (const auto& part : parts) EXPECT_FALSE(fs::exists(part)) << part;
  EXPECT_EQ(test::read_file(local_ / "notes.part"), "the user's own");
  EXPECT_TRUE(fs::is_directory(local_ / "sub"));
}

TEST_F(PairOpsTest, RemoveOfUnknownOrStoppedPairs) {
  // A pair whose folder is gone does not start, though its database was opened.
  start_with_pairs({pair("p1", local_), pair("p2", home_.path() / "gone")});
  ASSERT_FALSE(handle("p2"));
  const auto stopped_db = dirs_.root / "sync" / "p2.sqlite";
  ASSERT_TRUE(fs::exists(stopped_db));

  const auto before = settings_file();
  // Removing an id that does not exist succeeds, so repeating a removal is harmless to the caller.
  auto unknown = run(service_->pair_remove("nope"));
  ASSERT_TRUE(unknown) << error_of(unknown);
  const auto after = settings_file();
  EXPECT_EQ(after.first, before.first);
  EXPECT_NE(after.second, before.second);  // written again all the same

  // With no running engine, the removal takes the pair out of the settings but leaves its database
  // file in place, unlike the removal of a running pair.
  auto removed = run(service_->pair_remove("p2"));
  ASSERT_TRUE(removed) << error_of(removed);
  const auto s = saved();
  ASSERT_EQ(s.pairs.size(), 1u);
  EXPECT_EQ(s.pairs[0].id, "p1");
  EXPECT_TRUE(fs::exists(stopped_db));
}

// The settings' pairs come up after the service has started: meanwhile it answers, shows them as
// starting, and an operation on them waits until they are up, so that none is started after it.
TEST_F(PairOpsTest, PairsStillStartingAreShownSoAndWaitedFor) {
  // The startup hook blocks on this promise, which holds the pair in its starting state for as
  // long as the test needs. If an assertion ends the test early, destroying the promise also ends
  // the wait, so startup does not hang.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  auto env = environment();
  env.pair_starting = [&held, released](std::string_view) {
    ++held;
    released.wait();
  };
  auto s = settings::Settings::defaults();
  s.storages = {storage_};
  s.pairs = {pair("p1", local_)};
  write_settings(s);
  start(env);
  // From here on the pair is known to be inside its startup, not merely about to enter it.
  ASSERT_TRUE(eventually([&] { return held == 1; }));

  // Status must answer without waiting for the pairs; if it waited, this call would never return,
  // because the hook is released further down.
  const auto shown = run(service_->status())["pairs"];
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["starting"], true);
  EXPECT_EQ(shown[0]["status"]["cycles"], 0);
  const auto pong = call("ping");
  ASSERT_TRUE(pong) << error_of(pong);

  std::optional<Result<Ok>> removed;
  // A coroutine lambda's captures live in the lambda object, not in the coroutine frame. It
  // therefore has a name and stays in scope until the task has ended; the service, being a
  // parameter, is kept by the frame.
  const auto remove = [&removed](std::shared_ptr<Service> service) -> Task<void> {
    auto removing = service->pair_remove("p1");
    removed = co_await std::move(removing);
  };
  auto removing = runtime_.start(remove(service_));
  // Done now, it would leave the pair to be started after it.
  EXPECT_EQ(removing.wait_for(300ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(removing.wait_for(sk::test::kHangLimit), std::future_status::ready);
  // Checks two things: that the task got as far as storing a result, and that this result is a
  // success.
  ASSERT_TRUE(removed && *removed) << (removed ? error_of(*removed) : "(not run)");
  EXPECT_EQ(running(), 0u);
  EXPECT_TRUE(saved().pairs.empty());
  EXPECT_TRUE(run(service_->status())["pairs"].empty());
}

TEST_F(PairOpsTest, PausedPairSyncsOnlyWhenTheRequestWaits) {
  start_with_pairs({pair("p1", local_)});
  auto h = handle("p1");
  ASSERT_TRUE(h);
  // Fixes the baseline at one finished cycle before the pause, so a later change in the count
  // belongs to the requests below.
  ASSERT_TRUE(eventually([&] { return cycles(*h) == 1; }));

  auto paused = run(service_->set_pair_paused("p1", true));
  ASSERT_TRUE(paused) << error_of(paused);
  EXPECT_TRUE(saved().pairs.at(0).paused);

  write_file(local_ / "draft.txt", "draft");
  // The second argument makes a request respect the Wi-Fi gate, the third makes it wait for the
  // cycle. Without waiting, the reply is a bare acknowledgement even though the paused pair will
  // not sync.
  auto kicked = run(service_->pair_sync("p1", false, false));
  ASSERT_TRUE(kicked) << error_of(kicked);
  EXPECT_EQ(*kicked, json({{"ok", true}}));
  // After its first wait, the scheduler has taken the kick and the settled change, each in a wait
  // of its own, and waits again.
  ASSERT_TRUE(eventually([&] {
    return h->progress->waits.epoch() >= 3 && h->progress->wake_taken == h->wake->epoch();
  }));
  // Checked only now that the scheduler has taken the wake-ups: earlier, a count of 1 could simply
  // mean it had not looked yet.
  EXPECT_EQ(cycles(*h), 1u);

  auto synced = run(service_->pair_sync("p1", false, true));
  ASSERT_TRUE(synced) << error_of(synced);
  // The one upload is draft.txt, which shows that the kick before had not synced it.
  EXPECT_EQ(*synced, summary(1, 0));
  EXPECT_EQ(cycles(*h), 2u);
}

TEST_F(PairOpsTest, ResumeLetsOneCyclePastTheMassDeleteGuard) {
  // With a threshold of 1, the two deletions prepared below exceed the limit and trigger the
  // guard.
  server_->set_policy({{"mass_delete_threshold", 1}});
  // Paused, so that only the cycles of this test run until it resumes the pair.
  auto first = pair("p1", local_);
  first.paused = true;
  start_with_pairs({first});
  auto h = handle("p1");
  ASSERT_TRUE(h);
  // The policy reaches the service in its own time; a cycle run before that would use another
  // threshold.
  ASSERT_TRUE(eventually([&] { return service_->policy_state->mass_delete_threshold() == 1; }));

  // Two files down, then both gone on the server: two deletions, over the threshold.
  const auto two_to_delete = [&](std::string a, std::string b) {
    // The files must be synced down before they are trashed: only a file the pair already knows
    // counts as a deletion. The expected summary of two downloads also shows that nothing was left
    // over from earlier.
    const std::vector<std::string> ids = {server_->put_file(root_, a, "1"),
                                          server_->put_file(root_, b, "2")};
    auto synced = run(service_->pair_sync("p1", false, true));
    ASSERT_TRUE(synced) << error_of(synced);
    EXPECT_EQ(*synced, summary(0, 2));
    for (const auto& id : ids) server_->trash_node(id);
  };
  // A guarded cycle is still a successful call: the stop is reported in the summary, with the
  // number of deletions in the text, and the local files stay.
  const auto guard_stops = [&] {
    auto synced = run(service_->pair_sync("p1", false, true));
    ASSERT_TRUE(synced) << error_of(synced);
    const auto& stopped = (*synced)["stopped"];
    ASSERT_TRUE(stopped.is_string()) << synced->dump();
    EXPECT_NE(stopped.get<std::string>().find("набралось 2 удалений"), std::string::npos);
  };

  two_to_delete("a.txt", "b.txt");
  guard_stops();
  EXPECT_TRUE(fs::exists(local_ / "a.txt"));

  // Puts a reason into the service's memory under the write lock, so that the resume has something
  // to clear. Without it, the check for an empty reason would pass trivially.
  const auto give_reason = [](std::shared_ptr<Service> service) -> Task<void> {
    auto guard = co_await service->settings_lock.write();
    service->settings.pairs.at(0).paused_reason = "слишком много удалений";
  };
  runtime_.start(give_reason(service_)).get();
  auto resumed = run(service_->set_pair_paused("p1", false));
  ASSERT_TRUE(resumed) << error_of(resumed);
  const auto s = saved();
  EXPECT_FALSE(s.pairs.at(0).paused);
  EXPECT_FALSE(s.pairs.at(0).paused_reason);
  // The scheduler's cycle that the resume woke deletes both.
  ASSERT_TRUE(
      eventually([&] { return !fs::exists(local_ / "a.txt") && !fs::exists(local_ / "b.txt"); }));

  // Paused again, and a cycle of its own to wait out any the scheduler had begun.
  ASSERT_TRUE(run(service_->set_pair_paused("p1", true)));
  ASSERT_TRUE(run(service_->pair_sync_now("p1")));
  // Only once: the guard holds again.
  two_to_delete("c.txt", "d.txt");
  guard_stops();
  EXPECT_TRUE(fs::exists(local_ / "c.txt"));
}

TEST_F(PairOpsTest, OperationsThatNeedARunningPair) {
  start_with_pairs({pair("p1", local_), pair("p2", home_.path() / "gone")});
  ASSERT_FALSE(handle("p2"));
  const auto before = settings_file();

  using Op = std::function<std::string()>;
  // The lambdas delay the calls until the loop, where the trace names the failing one. Here p2 is
  // in the settings but not running, and these operations treat that like an unknown id, whereas
  // removal and ignore masks accept it.
  const std::vector<std::pair<std::string, Op>> ops = {
      {"pause", [&] { return error_of(run(service_->set_pair_paused("p2", true))); }},
      {"resume", [&] { return error_of(run(service_->set_pair_paused("p2", false))); }},
      {"kick", [&] { return error_of(run(service_->pair_kick("p2"))); }},
      {"sync now", [&] { return error_of(run(service_->pair_sync_now("p2"))); }},
      {"sync", [&] { return error_of(run(service_->pair_sync("p2", false, false))); }},
      {"sync, waiting", [&] { return error_of(run(service_->pair_sync("p2", true, true))); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_EQ(op(), "пары p2 нет");
  }
  // Not even written again.
  EXPECT_EQ(settings_file(), before);
}

TEST_F(PairOpsTest, RelocateMovesAndRestartsThePair) {
  start_with_pairs({pair("p1", local_), pair("p2", other_)});
  const auto target = home_.path() / "Новая";
  fs::create_directories(target);
  fs::create_directory_symlink(target, home_.path() / "ярлык");
  const auto local = fs::canonical(local_);
  const auto real_target = fs::canonical(target);

  struct Case {
    fs::path given;
    fs::path stored;
  };
  // Its own folder counts as free.
  const std::vector<Case> cases = {{local_, local}, {home_.path() / "ярлык", real_target}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.string());
    // Holding the old handle keeps the old engine allocated, so the new one cannot land at the
    // same address and make the comparison below misleading.
    auto before = handle("p1");
    ASSERT_TRUE(before);
    auto moved = run(service_->pair_relocate("p1", c.given.string()));
    ASSERT_TRUE(moved) << error_of(moved);
    EXPECT_EQ(*moved, json({{"id", "p1"}, {"local_path", c.stored.string()}}));
    EXPECT_EQ(find(saved(), "p1")->local_path, c.stored);
    auto after = handle("p1");
    ASSERT_TRUE(after);
    EXPECT_NE(after->engine, before->engine);
    EXPECT_EQ(after->engine->config().local_path, c.stored);
  }
}

TEST_F(PairOpsTest, RefusedRelocationLeavesThePairRunning) {
  start_with_pairs({pair("p1", local_), pair("p2", other_)});
  fs::create_directories(other_ / "sub");
  write_file(home_.path() / "file.txt", "x");
  fs::create_directories(home_.path() / "Новая");
  const auto home = fs::canonical(home_.path());
  const auto settings_before = settings_file();
  auto running = handle("p1");
  ASSERT_TRUE(running);

  struct Case {
    std::string id;
    std::string given;
    std::string error;
  };
  const std::string missing = (home_.path() / "нет").string();
  // The pair's own folder is exempt from the overlap check but p2's is not, whether the target
  // lies inside it or contains it. A missing folder is an error here, while adding a pair would
  // create it. The p9 case uses a valid folder, so only the id can be at fault.
  const std::vector<Case> cases = {
      {"p1", (other_ / "sub").string(),
       fmt::format("папка {} уже участвует в другой паре", (home / "Архив/sub").string())},
      {"p1", home_.path().string(),
       fmt::format("папка {} уже участвует в другой паре", home.string())},
      {"p1", missing, fmt::format("папки {} нет: No such file or directory", missing)},
      {"p1", (home_.path() / "file.txt").string(),
       fmt::format("{} — не папка", (home / "file.txt").string())},
      {"p1", "Новая", "путь Новая не абсолютный: укажите полный путь к папке"},
      {"p9", (home_.path() / "Новая").string(), "пары p9 нет"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(error_of(run(service_->pair_relocate(c.id, c.given))), c.error);
    auto h = handle("p1");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->engine, running->engine);  // never stopped
  }
  EXPECT_EQ(settings_file(), settings_before);
}

TEST_F(PairOpsTest, RelocationRefusedWhileStoppingRestartsAtTheOldFolder) {
  start_with_pairs({pair("p1", local_)});
  const auto target = home_.path() / "Новая";
  fs::create_directories(target);
  auto h = handle("p1");
  ASSERT_TRUE(h);
  ASSERT_TRUE(eventually([&] { return cycles(*h) == 1; }));

  // The relocation waits for this cycle; meanwhile another pair takes the target folder.
  hold_a_cycle(*h, 3000ms);
  std::optional<Result<json>> outcome;
  auto relocating = runtime_.start(
      client::test::Runtime::keep(service_->pair_relocate("p1", target.string()), outcome));
  // The handle disappears while the held cycle is still running. That marks the moment when the
  // relocation has accepted the target and is stopping the pair, so p2's entry can only be caught
  // by a later check.
  ASSERT_TRUE(eventually([&] { return !handle("p1"); }));
  // Adds p2 to the settings in memory without starting it: a settings entry alone is enough to
  // occupy a folder.
  const auto take = [](std::shared_ptr<Service> service, settings::PairConfig p) -> Task<void> {
    auto guard = co_await service->settings_lock.write();
    service->settings.pairs.push_back(std::move(p));
  };
  runtime_.start(take(service_, pair("p2", target))).get();
  relocating.get();

  ASSERT_TRUE(outcome);
  EXPECT_EQ(error_of(*outcome),
            fmt::format("папка {} уже участвует в другой паре", fs::canonical(target).string()));
  // The refusal comes after the old engine was stopped, so the pair must return with a new engine
  // on its old folder instead of staying down.
  auto again = handle("p1");
  ASSERT_TRUE(again);
  EXPECT_NE(again->engine, h->engine);
  EXPECT_EQ(again->engine->config().local_path, local_);
}

// The scheduler, or a command, may hold the engine from before the pair was removed or moved and
// be about to start a cycle with it: that cycle must not run beside the new engine, on the old
// folder, or on a database that is gone.
TEST_F(PairOpsTest, AStoppedEngineRunsNoMoreCycles) {
  const auto target = home_.path() / "Новая";
  fs::create_directories(target);
  // Gives removal and relocation one result type, so the loop can treat them alike; the
  // relocation's JSON reply is dropped.
  struct Case {
    const char* name;
    std::function<Result<Ok>()> op;
  };
  const std::vector<Case> cases = {
      {"remove", [&] { return run(service_->pair_remove("p1")); }},
      {"relocate",
       [&]() -> Result<Ok> {
         auto moved = run(service_->pair_relocate("p1", target.string()));
         if (!moved) return unexpected(std::move(moved.error()));
         return Ok{};
       }},
  };
  const auto db = dirs_.root / "sync" / "p1.sqlite";
  start_with_pairs({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = run(service_->start_pair(pair("p1", local_)));
    ASSERT_TRUE(added) << error_of(added);
    // Erasing before adding leaves exactly one p1 entry in the settings, whatever was there
    // before. The operations under test look the pair up there.
    const auto insert = [](std::shared_ptr<Service> service, settings::PairConfig p) -> Task<void> {
      auto guard = co_await service->settings_lock.write();
      std::erase_if(service->settings.pairs, [](const auto& q) { return q.id == "p1"; });
      service->settings.pairs.push_back(std::move(p));
    };
    runtime_.start(insert(service_, pair("p1", local_))).get();
    auto old = handle("p1");
    ASSERT_TRUE(old);
    ASSERT_TRUE(eventually([&] { return cycles(*old) == 1; }));

    auto done = c.op();
    ASSERT_TRUE(done) << error_of(done);
    if (std::string_view(c.name) == "relocate") {
      auto moved = handle("p1");
      ASSERT_TRUE(moved);
      EXPECT_EQ(moved->engine->config().local_path, fs::canonical(target));
      // The moved pair's own cycles would list the server too.
      auto stopped = run(service_->pair_remove("p1"));
      ASSERT_TRUE(stopped) << error_of(stopped);
    }
    // Holds for both cases, since the relocated pair has been removed by now. The files' absence
    // is also the starting point for the check that a late cycle does not create the database
    // again.
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(db.string() + suffix));

    // The name differs per case because the file stays on the server: in the second round the new
    // p1 may download late-remove.txt, so only late-relocate.txt can show that the old engine did
    // something.
    const std::string late_name = std::string("late-") + c.name + ".txt";
    server_->put_file(root_, late_name, "late");
    const auto before = listings();
    // Plays the part of a caller that kept the stopped engine. The cycle must be refused before it
    // has any effect: no finished cycle, no listing, no download and no database.
    auto late = run(old->engine->reconcile(true));
    EXPECT_EQ(error_of(late), "цикл синхронизации отменён");
    EXPECT_EQ(cycles(*old), 1u);
    EXPECT_EQ(listings(), before);
    EXPECT_FALSE(fs::exists(local_ / late_name));
    EXPECT_FALSE(fs::exists(db));
  }
}

TEST_F(PairOpsTest, IgnoreMasks) {
  start_with_pairs({pair("p1", local_), pair("p2", home_.path() / "gone")});
  auto h = handle("p1");
  ASSERT_TRUE(h);
  ASSERT_TRUE(eventually([&] { return cycles(*h) == 1; }));

  // Arrays compare in order, so the reply must list the built-in masks in exactly this sequence.
  const json builtin = {".DS_Store",       "._*",         "~$*",
                        "*.tmp",           "*.part",      "*.crdownload",
                        "Thumbs.db",       "desktop.ini", ".~lock.*",
                        ".Spotlight-V100", ".Trashes",    ".fseventsd",
                        ".TemporaryItems", ".localized",  ".skerry-pair"};
  // Masks are trimmed, including the no-break space after *.log, and blank ones are dropped, so
  // three inputs become two stored masks.
  auto set = run(service_->pair_ignore_set("p1", {" *.log\u00a0", "", "build"}));
  ASSERT_TRUE(set) << error_of(set);
  EXPECT_EQ(*set, json({{"ignore", {"*.log", "build"}}, {"default", builtin}}));
  const std::vector<std::string> stored = {"*.log", "build"};
  EXPECT_EQ(find(saved(), "p1")->ignore, stored);
  // A mask applies to the name at any depth, so *.log catches logs/today.log. The running engine
  // has the new masks as soon as the call returns.
  EXPECT_TRUE(h->engine->ignored("logs/today.log"));
  EXPECT_TRUE(h->engine->ignored("build"));
  // The new masks take effect in a cycle of their own.
  EXPECT_TRUE(eventually([&] { return cycles(*h) == 2; }));

  struct Case {
    std::string id;
    std::vector<std::string> masks;
    std::string error;
  };
  // One bad mask rejects the whole list: the valid *.bak beside "[" is not stored either. Both
  // kinds of slash count as a path, and the message quotes the mask after trimming.
  const std::vector<Case> refused = {
      {"p1",
       {"docs/*.md"},
       "маска «docs/*.md» — для имени файла или папки, без пути: например *.bak или node_modules"},
      {"p1",
       {"a\\b"},
       "маска «a\\b» — для имени файла или папки, без пути: например *.bak или node_modules"},
      {"p1", {"*.bak", " ["}, "маска «[» не разобралась: не закрыта квадратная скобка"},
      {"p9", {"*.bak"}, "пары p9 нет"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.masks.back());
    EXPECT_EQ(error_of(run(service_->pair_ignore_set(c.id, c.masks))), c.error);
    EXPECT_EQ(find(saved(), "p1")->ignore, stored);
  }

  // A pair that is not running keeps its masks in the settings; blanks alone clear them.
  auto idle = run(service_->pair_ignore_set("p2", {"*.bak"}));
  // Unlike pausing or syncing, this works without an engine, because the masks are written to the
  // settings.
  ASSERT_TRUE(idle) << error_of(idle);
  EXPECT_EQ(find(saved(), "p2")->ignore, std::vector<std::string>{"*.bak"});
  auto cleared = run(service_->pair_ignore_set("p1", {" ", ""}));
  ASSERT_TRUE(cleared) << error_of(cleared);
  EXPECT_EQ((*cleared)["ignore"], json::array());
  EXPECT_TRUE(find(saved(), "p1")->ignore.empty());
  // Asked of the handle taken at the start, so clearing the masks reaches the engine in place,
  // without a restart.
  EXPECT_FALSE(h->engine->ignored("build"));
}

TEST_F(PairOpsTest, SyncWithTheWifiGate) {
  start_with_pairs({pair("p1", local_)});
  auto h = handle("p1");
  ASSERT_TRUE(h);
  ASSERT_TRUE(eventually([&] { return cycles(*h) == 1; }));

  // The gate closes only with both flags set: syncing limited to Wi-Fi and a network that is
  // metered.
  service_->sync_wifi_only = true;
  service_->network_metered = true;
  // The gate is checked before the id, so even an unknown pair gets the waiting reply instead of
  // an error.
  for (const std::string id : {"p1", "nope"}) {
    auto waiting = run(service_->pair_sync(id, true, false));
    ASSERT_TRUE(waiting) << error_of(waiting);
    EXPECT_EQ(*waiting, json({{"waiting_wifi", true}}));
  }
  EXPECT_EQ(cycles(*h), 1u);
  // The scheduler runs nothing behind the gate, so the request runs the cycle itself.
  auto synced = run(service_->pair_sync("p1", false, false));
  ASSERT_TRUE(synced) << error_of(synced);
  // A full summary comes back although the request did not ask to wait. It is all zeros because
  // nothing had changed.
  EXPECT_EQ(*synced, summary(0, 0));
  EXPECT_EQ(cycles(*h), 2u);

  // With the gate open again, the request merely wakes the scheduler and returns at once, so the
  // third cycle has to be waited for.
  service_->network_metered = false;
  auto kicked = run(service_->pair_sync("p1", true, false));
  ASSERT_TRUE(kicked) << error_of(kicked);
  EXPECT_EQ(*kicked, json({{"ok", true}}));
  EXPECT_TRUE(eventually([&] { return cycles(*h) == 3; }));
}

}  // namespace
}  // namespace sk::service::pair_ops_test
