#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/api_client.h"
#include "diagnostics/telemetry.h"
#include "service/detail/pair_scheduler.h"
#include "service/service.h"
#include "service/support/service_fixture.h"
#include "support/files.h"
#include "sync/engine.h"
#include "sync/watcher.h"

namespace sk::service::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::Step;

constexpr char kPairId[] = "p1";
constexpr char kTitle[] = "Документы";
constexpr char kChildren[] = "GET nodes/*/children";

class PairsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    storage_ = server_storage();
    store_sign_in(storage_, kAlice, kAlicePassword);
    storage_id_ = server_->personal_storage(kAlice);
    fs::create_directories(local_);
    // The change feed wakes a storage's pairs on every change, the pair's own uploads included:
    // its first request is held unanswered, so the wake-ups a test counts are its own.
    server_->script("GET changes", {Step::stalled()});
  }

  settings::PairConfig pair(const fs::path& local) const {
    settings::PairConfig p;
    p.id = kPairId;
    p.storage_key = storage_.key;
    p.local_path = local;
    p.remote_root_id = server_->root_of(storage_id_);
    p.remote_title = kTitle;
    return p;
  }

  // The service with the signed-in storage and the given pairs in its settings.
  void start_with_pairs(std::vector<settings::PairConfig> pairs,
                        std::optional<Environment> env = std::nullopt) {
    auto s = settings::Settings::defaults();
    s.storages = {storage_};
    s.pairs = std::move(pairs);
    write_settings(s);
    ASSERT_TRUE(start(env));
  }

  // The running pair once the start-up has brought the settings' pairs up.
  static Task<std::optional<PairHandle>> lookup(std::shared_ptr<Service> service, std::string id) {
    auto loading = service->pairs_started();
    co_await std::move(loading);
    auto guard = co_await service->pairs_lock.read();
    const auto found = service->pair_runtimes.find(id);
    if (found == service->pair_runtimes.end()) co_return std::nullopt;
    co_return found->second;
  }

  std::optional<PairHandle> handle() { return run(lookup(service_, kPairId)); }

  std::uint64_t cycles(const PairHandle& h) const { return h.engine->status().cycles; }

  // Texts of the journal of recent events, oldest first.
  std::vector<std::string> activity() {
    auto entries = run(service_->activity(kActivityLimit));
    std::vector<std::string> texts;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      texts.push_back((*it)["kind"].get<std::string>() + " " + (*it)["text"].get<std::string>());
    }
    return texts;
  }

  std::uint64_t pending_events() { return run(service_->telemetry->pending()); }

  std::size_t listings() const { return server_->requests(kChildren).size(); }

  // Whether the scheduler has gone back to waiting `n` times since the pair started, with every
  // wake-up given so far taken: what woke it has been dealt with, cycle or none.
  bool settled(const PairHandle& h, std::uint64_t n) {
    return eventually([&] {
      return h.progress->waits.epoch() >= n && h.progress->wake_taken == h.wake->epoch();
    });
  }

  settings::StorageConfig storage_;
  std::string storage_id_;
  fs::path local_ = home_.path() / "Документы";
};

TEST_F(PairsTest, DefaultTimings) {
  const Timings t;
  EXPECT_EQ(t.rekick, 30s);
  EXPECT_EQ(t.watcher_quiet, 1500ms);
  EXPECT_EQ(t.daily, 24h);
}

TEST_F(PairsTest, FirstCycleAtStartLeavesNoRecord) {
  server_->put_file(server_->root_of(storage_id_), "report.txt", "quarterly");
  start_with_pairs({pair(local_)});
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_TRUE(eventually([&] { return fs::exists(local_ / "report.txt") && cycles(*h) >= 1; }));
  // A second cycle's records prove the scheduler is done with the first: it runs one cycle at a
  // time and records each before it waits again.
  server_->put_file(server_->root_of(storage_id_), "plan.txt", "q3");
  h->wake->notify();
  const std::vector<std::string> second = {
      "sync «Документы»: отправлено 0, получено 1, удалено 0, конфликтов 0"};
  ASSERT_TRUE(eventually([&] { return !activity().empty(); }));
  // It downloaded a file, yet neither a journal entry nor a usage event follows the first cycle.
  EXPECT_EQ(activity(), second);
  EXPECT_EQ(pending_events(), 1u);
}

TEST_F(PairsTest, CyclesOnLocalChangeAndOnWake) {
  start_with_pairs({pair(local_)});
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_TRUE(eventually([&] { return cycles(*h) == 1; }));
  EXPECT_EQ(listings(), 1u);

  // A local burst: one cycle once it settles, on the server listing kept from the last cycle.
  server_->clear_requests();
  for (int i = 0; i < 5; ++i) write_file(local_ / fmt::format("note{}.txt", i), "draft");
  ASSERT_TRUE(eventually([&] { return !server_->node_at(storage_id_, "note4.txt").empty(); }));
  ASSERT_TRUE(eventually([&] { return cycles(*h) >= 2; }));
  EXPECT_EQ(listings(), 0u);
  EXPECT_EQ(activity(),
            std::vector<std::string>{"sync «Документы»: отправлено 5, получено 0, удалено 0, "
                                     "конфликтов 0"});
  // Uploads make no usage event.
  EXPECT_EQ(pending_events(), 0u);

  // A wake-up lists the server afresh and brings its new file down.
  server_->put_file(server_->root_of(storage_id_), "plan.txt", "q3");
  h->wake->notify();
  ASSERT_TRUE(eventually([&] { return fs::exists(local_ / "plan.txt"); }));
  EXPECT_GE(listings(), 1u);
  ASSERT_TRUE(eventually([&] { return pending_events() == 1; }));
  const auto entries = activity();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(), "sync «Документы»: отправлено 0, получено 1, удалено 0, конфликтов 0");
}

TEST_F(PairsTest, DailyTimerRunsFullCycles) {
  auto env = environment();
  env.timings.daily = 400ms;
  start_with_pairs({pair(local_)}, env);
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_TRUE(eventually([&] { return cycles(*h) >= 3 && listings() >= 3; }));
}

TEST_F(PairsTest, OnlyFailuresAfterTheFirstCycleAreRetried) {
  // The first cycle fails: it is only logged, no re-kick follows.
  server_->script(kChildren, {Step::error(500, "internal", "сбой")});
  start_with_pairs({pair(local_)});
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_TRUE(settled(*h, 1));
  EXPECT_EQ(listings(), 1u);
  EXPECT_EQ(cycles(*h), 0u);
  EXPECT_EQ(h->progress->rekicks, 0u);

  h->wake->notify();
  ASSERT_TRUE(eventually([&] { return cycles(*h) == 1; }));

  // A later failure brings another cycle a re-kick period on, without any wake-up.
  server_->script(kChildren, {Step::error(500, "internal", "сбой")});
  h->wake->notify();
  ASSERT_TRUE(eventually([&] { return cycles(*h) == 2; }));
  EXPECT_EQ(listings(), 4u);
  // The retry succeeded: no further re-kick. The re-kick was the third wake-up, after the test's
  // two.
  ASSERT_TRUE(settled(*h, 4));
  EXPECT_EQ(h->progress->rekicks, 1u);
  EXPECT_EQ(h->wake->epoch(), 3u);
  EXPECT_EQ(cycles(*h), 2u);
}

// A pair whose cycles fail, the first one at the start among them, shows the failure in the
// status the interface reads; a cycle that succeeds clears it.
TEST_F(PairsTest, FailingCyclesShowTheirErrorInTheStatusUntilOneSucceeds) {
  server_->script(kChildren,
                  std::vector<Step>(2, Step::error(404, "not_found", "Файл или папка не найдены")));
  start_with_pairs({pair(local_)});
  auto h = handle();
  ASSERT_TRUE(h);
  const auto pair_status = [&] { return run(service_->status())["pairs"][0]["status"]; };
  ASSERT_TRUE(settled(*h, 1));
  EXPECT_EQ(pair_status()["last_error"], "Файл или папка не найдены") << pair_status();
  EXPECT_TRUE(pair_status()["last_cycle_at"].is_string()) << pair_status();

  h->wake->notify();
  ASSERT_TRUE(settled(*h, 2));
  EXPECT_EQ(pair_status()["last_error"], "Файл или папка не найдены") << pair_status();

  // The re-kick of that failure, or a wake-up, runs the cycle that succeeds.
  h->wake->notify();
  ASSERT_TRUE(eventually([&] { return cycles(*h) >= 1; }));
  EXPECT_EQ(pair_status()["last_error"], nullptr) << pair_status();
}

// An item skipped cycle after cycle is journalled once, not every time it is skipped again.
TEST_F(PairsTest, AnItemSkippedAgainIsJournalledOnce) {
  const std::string name = std::string(300, 'n') + ".txt";  // no local name can be that long
  server_->put_file(server_->root_of(storage_id_), name, "far too long a name");
  start_with_pairs({pair(local_)});
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_TRUE(settled(*h, 1));
  const std::string line =
      "skip «Документы»: пропущено " + name + ": путь длиннее, чем позволяет система, пропущено";
  for (std::uint64_t n = 2; n <= 3; ++n) {
    h->wake->notify();
    ASSERT_TRUE(settled(*h, n));
    EXPECT_EQ(activity(), std::vector<std::string>{line});
  }
}

TEST_F(PairsTest, PausedPairAndClosedGateRunNoCycle) {
  auto paused = pair(local_);
  paused.paused = true;
  start_with_pairs({paused});
  auto h = handle();
  ASSERT_TRUE(h);  // a paused pair still runs
  // After its first wait, the wake-up and the settled local change are each taken in a wait of
  // their own and held back.
  h->wake->notify();
  write_file(local_ / "a.txt", "a");
  ASSERT_TRUE(settled(*h, 3));
  EXPECT_EQ(cycles(*h), 0u);
  EXPECT_EQ(listings(), 0u);

  const auto resume = [](std::shared_ptr<Service> service) -> Task<void> {
    auto guard = co_await service->settings_lock.write();
    service->settings.pairs.at(0).paused = false;
  };
  runtime_.start(resume(service_)).get();
  // The wake-ups taken while paused are gone: resuming alone runs nothing, and the closed gate
  // holds back the next one.
  service_->sync_wifi_only = true;
  service_->network_metered = true;
  h->wake->notify();
  ASSERT_TRUE(settled(*h, 4));
  EXPECT_EQ(cycles(*h), 0u);
  EXPECT_EQ(listings(), 0u);

  service_->network_metered = false;
  h->wake->notify();
  ASSERT_TRUE(eventually([&] { return cycles(*h) == 1; }));
  EXPECT_FALSE(server_->node_at(storage_id_, "a.txt").empty());
}

TEST_F(PairsTest, WakeUpsDuringALongCycleGiveOneMore) {
  start_with_pairs({pair(local_)});
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_TRUE(eventually([&] { return cycles(*h) == 1; }));

  server_->script(kChildren, {Step::delayed(1500ms)});
  h->wake->notify();
  ASSERT_TRUE(eventually([&] { return listings() == 2; }));
  for (int i = 0; i < 10; ++i) h->wake->notify();
  // Once every wake-up is taken and the scheduler waits again, the ten have made one cycle.
  ASSERT_TRUE(settled(*h, 3));
  EXPECT_EQ(cycles(*h), 3u);
  EXPECT_EQ(listings(), 3u);
}

TEST_F(PairsTest, StopEndsTheScheduler) {
  start_with_pairs({pair(local_)});
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_TRUE(eventually([&] { return cycles(*h) == 1; }));

  const auto remove = [](std::shared_ptr<Service> service) -> Task<void> {
    auto guard = co_await service->pairs_lock.write();
    service->pair_runtimes.erase(kPairId);
  };
  runtime_.start(remove(service_)).get();
  h->stop->notify();
  // The scheduler held the engine; once it has ended only this test does, so nothing can run a
  // cycle any more.
  ASSERT_TRUE(eventually([&] { return h->engine.use_count() == 1; }));
  EXPECT_EQ(cycles(*h), 1u);
}

// A disk of its own, small in bytes or in files. Mounting needs the right to; without it the test
// is skipped.
class SmallDisk {
 public:
  SmallDisk(fs::path at, const char* options) : at_(std::move(at)) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A server file too big for the disk is skipped, and nothing holds the pair: a file saved here
// goes up at once.
TEST_F(PairsTest, AServerFileTooBigForTheDiskHoldsBackNoUpload) {
  SmallDisk disk(local_, "size=512k");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs mount here";
  server_->put_file(server_->root_of(storage_id_), "big.bin", std::string(2 << 20, 'b'));
  start_with_pairs({pair(local_)});
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_TRUE(eventually([&] { return cycles(*h) == 1; }));
  write_file(local_ / "mine.txt", "saved here");
  ASSERT_TRUE(eventually([&] { return !server_->node_at(storage_id_, "mine.txt").empty(); }));
  EXPECT_FALSE(fs::exists(local_ / "big.bin"));
  const auto status = h->engine->status();
  ASSERT_EQ(status.skipped.size(), 1u);
  EXPECT_TRUE(status.skipped[0].starts_with("big.bin: на диске не хватает места"))
      << status.skipped[0];
}

// Each cycle that fails for want of space makes the next wait longer, up to a cap, whatever wakes
// the pair meanwhile (its own writes, the re-kick); the pair's status says why it waits. The disk
// has room in bytes but none for another file: the download fails when it makes its part, as on
// a disk that filled up meanwhile.
TEST_F(PairsTest, ACycleOutOfSpaceWaitsLongerBeforeTheNext) {
  // The folder itself and the pair's marker take the two files the disk holds.
  SmallDisk disk(local_, "size=512k,nr_inodes=2");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs mount here";
  server_->put_file(server_->root_of(storage_id_), "big.bin", std::string(64 << 10, 'b'));
  auto env = environment();
  env.timings.rekick = 50ms;
  env.timings.space_wait = 600ms;
  env.timings.space_wait_cap = 1200ms;
  start_with_pairs({pair(local_)}, env);
  auto h = handle();
  ASSERT_TRUE(h);

  // When each of the first cycles ended, and what the status said then.
  std::vector<std::pair<Timestamp, std::string>> seen;
  while (seen.size() < 4) {
    const std::uint64_t n = seen.size() + 1;
    // Wake-ups keep coming while the pair waits; a look that came late and missed a cycle only
    // makes a gap longer.
    // The cycle's end shows before the scheduler has noted the wait that follows it.
    sync::PairStatus status;
    ASSERT_TRUE(eventually([&] {
      h->wake->notify();
      status = h->engine->status();
      return status.cycles >= n &&
             status.last_error.value_or("").starts_with("на диске не хватает места;");
    })) << n;
    ASSERT_TRUE(status.last_cycle_at);
    seen.emplace_back(*status.last_cycle_at, status.last_error.value_or(""));
  }
  const auto gap = [&](std::size_t i) {
    const auto& [a, b] = std::pair(seen[i - 1].first, seen[i].first);
    return std::chrono::seconds(b.seconds - a.seconds) +
           std::chrono::nanoseconds(static_cast<std::int64_t>(b.nanos) - a.nanos);
  };
  const std::vector<std::chrono::milliseconds> waits = {600ms, 1200ms, 1200ms};
  for (std::size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(gap(i), waits[i - 1]);
  }
  EXPECT_EQ(seen[0].second, "на диске не хватает места; следующая попытка через 1 с");
  EXPECT_EQ(seen[3].second, "на диске не хватает места; следующая попытка через 2 с");
}

TEST_F(PairsTest, StartRefusesWhatCannotRun) {
  start_with_pairs({pair(home_.path() / "missing")});
  // Start-up only logged the failure.
  EXPECT_FALSE(handle());

  struct Case {
    settings::PairConfig pair;
    std::string error;
  };
  auto unknown_storage = pair(local_);
  unknown_storage.storage_key = "elsewhere";
  // An id from a hand-edited file that would name the cache's index as the pair's database.
  auto climbing = pair(local_);
  climbing.id = "../cache/index";
  auto not_a_folder = pair(local_ / "file.txt");
  write_file(local_ / "file.txt", "x");
  const std::vector<Case> cases = {
      {pair(home_.path() / "missing"), "наблюдение за папкой: "},
      {not_a_folder, "наблюдение за папкой: "},
      {unknown_storage, "хранилище elsewhere не добавлено"},
      {climbing, "недопустимый идентификатор пары: ../cache/index"},
  };
  const auto index_size = std::filesystem::file_size(dirs_.root / "cache" / "index.sqlite");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pair.local_path.string());
    const auto started = run(service_->start_pair(c.pair));
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().human().starts_with(c.error)) << started.error().human();
    EXPECT_FALSE(handle());
  }
  EXPECT_EQ(std::filesystem::file_size(dirs_.root / "cache" / "index.sqlite"), index_size);
}

TEST_F(PairsTest, ClosedWatcherChannelStopsListening) {
  start_with_pairs({});
  auto storage = run(service_->runtime(storage_.key));
  ASSERT_TRUE(storage);
  auto engine = sync::PairEngine::open((*storage)->client, service_->policy_state, pair(local_),
                                       dirs_.root / "sync", "test");
  ASSERT_TRUE(engine);
  // A channel whose watcher has gone: it answers "closed" at once, every time it is asked.
  auto watcher = sync::FolderWatcher::start(runtime_.executors(), local_);
  ASSERT_TRUE(watcher);
  auto changes = (*watcher)->changes();
  watcher->reset();

  auto stop = std::make_shared<Notifier>();
  auto wake = std::make_shared<Notifier>();
  detail::PairTask task{
      service_, kPairId, nullptr, changes,         *engine,
      stop,     0,       0,       std::move(wake), std::make_shared<PairProgress>()};
  auto wake_ref = task.wake;
  service_->spawn(detail::pair_scheduler(std::move(task)));

  ASSERT_TRUE(eventually([&] { return (*engine)->status().cycles >= 1; }));
  // The other sources still count, and the wake-up's cycle is the only one after the first: a
  // scheduler that kept taking the closed channel would have run cycle after cycle before the
  // wake-up got its turn.
  wake_ref->notify();
  ASSERT_TRUE(eventually([&] { return (*engine)->status().cycles >= 2; }));
  EXPECT_EQ((*engine)->status().cycles, 2u);
  stop->notify();
}

}  // namespace
}  // namespace sk::service::test
