// Whole cycles of one pair against the fake server over TLS, with a real folder and database: the
// stop checks, the mass-delete guard, the executor's actions and the faults it must not make.

#include "sync/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integration/fixture.h"
#include "models/policy.h"
#include "policy/state.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "sync/conflict_name.h"

namespace sk::sync::engine_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::test::kAlice;
using fake::Step;
using sk::test::eventually;

constexpr char kDevice[] = "Office Mac 2";

std::int64_t mtime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

class EngineTest : public client::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    sign_in();
    storage_ = server_->personal_storage(kAlice);
    root_id_ = server_->root_of(storage_);
    fs::create_directories(local_);
    // As the pair's addition does.
    auto claimed = PairEngine::claim_folder(dir_ / "sync", "pair-1", local_);
    ASSERT_TRUE(claimed) << claimed.error().human();
  }

  settings::PairConfig config(settings::Direction direction = settings::Direction::both) const {
    settings::PairConfig cfg;
    cfg.id = "pair-1";
    cfg.storage_key = "alice@test";
    cfg.local_path = local_;
    cfg.remote_root_id = root_id_;
    cfg.remote_title = "Личные";
    cfg.direction = direction;
    return cfg;
  }
  void open(settings::PairConfig cfg) {
    auto opened = PairEngine::open(client_, policy_, std::move(cfg), dir_ / "sync", kDevice);
    ASSERT_TRUE(opened) << opened.error().human();
    engine_ = *opened;
  }
  void open(settings::Direction direction = settings::Direction::both) { open(config(direction)); }

  CycleReport cycle(bool refresh_remote = true) {
    auto report = run(engine_->reconcile(refresh_remote));
    EXPECT_TRUE(report) << report.error().human();
    return report ? *report : CycleReport{};
  }
  // A cycle that must change nothing more.
  void expect_quiet() {
    const CycleReport report = cycle();
    EXPECT_EQ(report, CycleReport{}) << (report.errors.empty() ? "" : report.errors.front());
  }

  // The server's folder at `rel`, made with its parents as needed.
  std::string server_folder(const std::string& rel) {
    std::string parent = root_id_;
    std::string walked;
    for (const auto& part : split(rel)) {
      walked += (walked.empty() ? "" : "/") + part;
      std::string id = server_->node_at(storage_, walked);
      if (id.empty()) id = server_->make_folder(parent, part);
      parent = id;
    }
    return parent;
  }
  std::string server_put(const std::string& rel, const std::string& content) {
    const auto slash = rel.rfind('/');
    const std::string parent =
        slash == std::string::npos ? root_id_ : server_folder(rel.substr(0, slash));
    return server_->put_file(parent, rel.substr(slash == std::string::npos ? 0 : slash + 1),
                             content);
  }
  std::string server_id(const std::string& rel) const { return server_->node_at(storage_, rel); }
  std::string server_content(const std::string& rel) const {
    const auto id = server_id(rel);
    return id.empty() ? "<none>" : server_->content(id);
  }

  void write_local(const std::string& rel, const std::string& content) {
    fs::create_directories((local_ / rel).parent_path());
    std::ofstream(local_ / rel, std::ios::binary | std::ios::trunc) << content;
  }
  std::string read_local(const std::string& rel) const {
    std::ifstream in(local_ / rel, std::ios::binary);
    if (!in) return "<none>";
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The names in a local folder, the pair's marker left out.
  std::vector<std::string> local_names(const std::string& rel = {}) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(rel.empty() ? local_ : local_ / rel))
      if (e.path().filename() != kPairMarker) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<SyncEntry> rows() {
    auto all = engine_->db().all();
    EXPECT_TRUE(all);
    return all ? std::move(*all) : std::vector<SyncEntry>{};
  }
  std::vector<std::string> row_paths() {
    std::vector<std::string> out;
    for (const auto& row : rows()) out.push_back(row.rel_path);
    return out;
  }

  static std::vector<std::string> split(const std::string& rel) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= rel.size()) {
      const auto end = std::min(rel.find('/', start), rel.size());
      out.push_back(rel.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  test::TempDir dir_;
  fs::path local_ = dir_ / "pair";
  std::string storage_;
  std::string root_id_;
  std::shared_ptr<policy::PolicyState> policy_ = std::make_shared<policy::PolicyState>();
  std::shared_ptr<PairEngine> engine_;
};

TEST_F(EngineTest, StatusAfterOpenAndAfterACycle) {
  {
    auto db = SyncDb::open(dir_ / "sync" / "pair-1.sqlite");
    ASSERT_TRUE(db);
    // A folder and a file: the status counts files only.
    ASSERT_TRUE((*db)->upsert(SyncEntry{"a", true, "a", "a", {}, 0, 0, {}}));
    ASSERT_TRUE((*db)->upsert(SyncEntry{"b", false, "b", "b", {}, 0, 0, {}}));
  }
  auto cfg = config();
  cfg.paused_reason = "остановлено пользователем";
  open(cfg);
  PairStatus status = engine_->status();
  EXPECT_EQ(status.files_tracked, 1u);
  EXPECT_EQ(status.paused_reason, "остановлено пользователем");
  EXPECT_EQ(status.cycles, 0u);
  EXPECT_EQ(status.work_total + status.work_done + status.uploaded_total + status.downloaded_total +
                status.conflicts_total,
            0u);
  EXPECT_FALSE(status.last_cycle_at);
  EXPECT_FALSE(status.last_error);

  // A paused pair stops with its reason and touches nothing.
  const CycleReport paused = cycle();
  EXPECT_EQ(paused.stopped, "остановлено пользователем");
  EXPECT_EQ(row_paths(), (std::vector<std::string>{"a", "b"}));

  engine_->resume();
  server_put("docs/from-server.txt", "server text");
  write_local("mine.txt", "local text");
  const Timestamp before = utc_now();
  const CycleReport report = cycle();
  EXPECT_FALSE(report.stopped);
  EXPECT_EQ(report.downloaded, 1u);
  EXPECT_EQ(report.uploaded, 1u);
  EXPECT_EQ(report.folders_created, 1u);
  status = engine_->status();
  EXPECT_EQ(status.cycles, 1u);
  EXPECT_EQ(status.work_total, 0u);
  EXPECT_EQ(status.work_done, 0u);
  EXPECT_EQ(status.uploaded_total, 1u);
  EXPECT_EQ(status.downloaded_total, 1u);
  ASSERT_TRUE(status.last_cycle_at);
  EXPECT_GE(*status.last_cycle_at, before);
  // The rows "a" and "b" were in neither view: forgotten.
  EXPECT_EQ(row_paths(), (std::vector<std::string>{"docs", "docs/from-server.txt", "mine.txt"}));
  EXPECT_EQ(status.files_tracked, 2u);
  EXPECT_EQ(read_local("docs/from-server.txt"), "server text");
  EXPECT_EQ(server_content("mine.txt"), "local text");
  expect_quiet();
}

TEST_F(EngineTest, DownloadCarriesTheServersTimeAndRecordsTheNode) {
  open();
  const std::string id = server_put("a/b/report.txt", "report");
  cycle();
  const auto node = server_->node(id, kAlice);
  const auto modified = time::parse_lenient(node["modified_at"].get<std::string>());
  ASSERT_TRUE(modified);
  const std::int64_t expected = modified->seconds * 1'000'000'000 + modified->nanos;
  EXPECT_EQ(mtime_of(local_ / "a/b/report.txt"), expected);
  const auto rows = this->rows();
  ASSERT_EQ(rows.size(), 3u);
  const SyncEntry& file = rows[2];
  EXPECT_EQ(file.rel_path, "a/b/report.txt");
  EXPECT_EQ(file.node_id, id);
  EXPECT_EQ(file.etag, node["etag"].get<std::string>());
  EXPECT_EQ(file.size, 6u);
  EXPECT_EQ(file.local_mtime_ns, expected);
  EXPECT_EQ(file.sha256, node["sha256"].get<std::string>());
}

TEST_F(EngineTest, MissingLocalFolderStopsAndDeletesNothing) {
  open();
  server_put("a.txt", "a");
  server_put("b.txt", "b");
  cycle();
  fs::remove_all(local_);
  const CycleReport report = cycle();
  EXPECT_EQ(report.stopped,
            "Папка " + local_.string() + " не найдена: синхронизация ждёт, ничего не удаляется");
  EXPECT_EQ(server_content("a.txt"), "a");
  EXPECT_EQ(server_content("b.txt"), "b");
  EXPECT_EQ(row_paths(), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(engine_->status().cycles, 1u);
}

TEST_F(EngineTest, PolicyGatesStopBeforeAnything) {
  struct Case {
    const char* what;
    std::function<void(models::Policy&)> set;
    settings::Direction direction;
    const char* stopped;
  };
  const Case cases[] = {
      {"sync forbidden", [](models::Policy& p) { p.sync_allowed = false; },
       settings::Direction::both,
       "Политика организации запрещает синхронизацию на этом устройстве"},
      {"offline forbidden", [](models::Policy& p) { p.offline_allowed = false; },
       settings::Direction::both,
       "Политика организации запрещает хранить файлы на этом устройстве"},
      {"read-only while upload_only", [](models::Policy& p) { p.sync_mode = "download_only"; },
       settings::Direction::upload_only,
       "Режим «только просмотр»: отправка с устройства сейчас запрещена организацией"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.direction);
    write_local("new.txt", "x");
    models::Policy policy;
    c.set(policy);
    policy_->set(policy);
    server_->clear_requests();
    const CycleReport report = cycle();
    EXPECT_EQ(report.stopped, c.stopped);
    EXPECT_EQ(report.uploaded + report.downloaded, 0u);
    EXPECT_TRUE(report.errors.empty() && report.skipped.empty());
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_FALSE(engine_->status().last_cycle_at);
    EXPECT_FALSE(engine_->status().paused_reason);
    policy_->set(std::nullopt);
  }
  // Uploads forbidden in a two-way pair: the pair only downloads.
  models::Policy read_only;
  read_only.sync_mode = "download_only";
  policy_->set(read_only);
  open(settings::Direction::both);
  server_put("from-server.txt", "s");
  const CycleReport report = cycle();
  EXPECT_FALSE(report.stopped);
  EXPECT_EQ(report.downloaded, 1u);
  EXPECT_EQ(report.uploaded, 0u);
  EXPECT_EQ(server_id("new.txt"), "");
}

TEST_F(EngineTest, MassDeleteGuardStopsAboveTheThresholdUntilResumed) {
  open();
  for (int i = 0; i < 203; ++i) server_put(fmt::format("f{:03}.txt", i), "x");
  ASSERT_EQ(cycle().downloaded, 203u);

  // Exactly the threshold runs.
  for (int i = 0; i < 100; ++i) fs::remove(local_ / fmt::format("f{:03}.txt", i));
  CycleReport report = cycle();
  EXPECT_FALSE(report.stopped);
  EXPECT_EQ(report.deleted_remote, 100u);

  // One more stops the pair, and it stays stopped.
  for (int i = 100; i < 201; ++i) fs::remove(local_ / fmt::format("f{:03}.txt", i));
  const std::string text =
      "За один цикл набралось 101 удалений при пороге 100. Синхронизация остановлена, пока вы не "
      "подтвердите.";
  report = cycle();
  EXPECT_EQ(report.stopped, text);
  EXPECT_EQ(report.deleted_remote, 0u);
  EXPECT_EQ(engine_->status().paused_reason, text);
  EXPECT_TRUE(engine_->status().last_cycle_at);
  EXPECT_EQ(cycle().stopped, text);
  EXPECT_EQ(server_content("f150.txt"), "x");
  EXPECT_EQ(engine_->db().count(), 103u);

  // One resumption, however often given, lets exactly one cycle through.
  engine_->resume();
  engine_->resume();
  report = cycle();
  EXPECT_FALSE(report.stopped);
  EXPECT_EQ(report.deleted_remote, 101u);
  EXPECT_EQ(server_id("f150.txt"), "");
  models::Policy strict;
  strict.mass_delete_threshold = 1;
  policy_->set(strict);
  fs::remove(local_ / "f201.txt");
  fs::remove(local_ / "f202.txt");
  EXPECT_EQ(cycle().stopped,
            "За один цикл набралось 2 удалений при пороге 1. Синхронизация остановлена, пока вы "
            "не подтвердите.");
}

// A held pair's text follows the deletions made after it stopped: the number the user confirms
// is the number the next cycle deletes.
TEST_F(EngineTest, HeldPairCountsDeletionsMadeSinceItStopped) {
  open();
  for (int i = 0; i < 300; ++i) server_put(fmt::format("f{:03}.txt", i), "x");
  ASSERT_EQ(cycle().downloaded, 300u);
  const auto text = [](int count) {
    return fmt::format(
        "За один цикл набралось {} удалений при пороге 100. Синхронизация "
        "остановлена, пока вы не подтвердите.",
        count);
  };
  for (int i = 0; i < 200; ++i) fs::remove(local_ / fmt::format("f{:03}.txt", i));
  EXPECT_EQ(cycle(false).stopped, text(200));
  for (int i = 200; i < 250; ++i) fs::remove(local_ / fmt::format("f{:03}.txt", i));
  EXPECT_EQ(cycle(false).stopped, text(250));
  EXPECT_EQ(engine_->status().paused_reason, text(250));
  EXPECT_EQ(server_content("f240.txt"), "x");
  // Nothing new: held with the same text.
  EXPECT_EQ(cycle().stopped, text(250));
  engine_->resume();
  const CycleReport ran = cycle(false);
  EXPECT_FALSE(ran.stopped);
  EXPECT_EQ(ran.deleted_remote, 250u);
  EXPECT_EQ(server_id("f249.txt"), "");
  EXPECT_EQ(server_content("f250.txt"), "x");
}

// The guard's number is what the cycle it lets through deletes: ten folders of a hundred files
// each, gone here or gone on the server.
TEST_F(EngineTest, MassDeleteGuardCountsWhatTheCycleDeletes) {
  open();
  for (const char* side : {"here", "there"})
    for (int d = 0; d < 10; ++d)
      for (int f = 0; f < 100; ++f) server_put(fmt::format("{}/d{}/f{:03}.txt", side, d, f), "x");
  ASSERT_EQ(cycle().downloaded, 2000u);
  for (const bool here : {true, false}) {
    SCOPED_TRACE(here ? "deleted here" : "deleted on the server");
    for (int d = 0; d < 10; ++d) {
      const std::string folder = fmt::format("{}/d{}", here ? "here" : "there", d);
      if (here)
        fs::remove_all(local_ / folder);
      else
        server_->trash_node(server_id(folder));
    }
    // A change here runs on the kept server tree, as the watcher's cycle does.
    const CycleReport stopped = cycle(!here);
    ASSERT_TRUE(stopped.stopped);
    engine_->resume();
    const CycleReport ran = cycle(!here);
    ASSERT_FALSE(ran.stopped);
    const std::uint64_t deleted = here ? ran.deleted_remote : ran.deleted_local;
    EXPECT_EQ(*stopped.stopped,
              fmt::format("За один цикл набралось {} удалений при пороге 100. Синхронизация "
                          "остановлена, пока вы не подтвердите.",
                          deleted));
    EXPECT_EQ(deleted, 1010u);
  }
}

TEST_F(EngineTest, KeptServerTreeServesLocalChangesUntilTheRulesChange) {
  open();
  server_put("a.txt", "a");
  cycle();
  server_put("later.txt", "later");
  write_local("mine.txt", "m");
  server_->clear_requests();
  CycleReport report = cycle(false);
  EXPECT_EQ(report.uploaded, 1u);
  EXPECT_EQ(report.downloaded, 0u);
  EXPECT_TRUE(server_->requests("GET nodes/*/children").empty());
  // The kept tree now holds the upload, so it is not taken for a new server file.
  EXPECT_EQ(cycle(false), CycleReport{});
  // New rules: the next cycle walks the server again, even when not asked to.
  engine_->set_ignore({"*.bak"});
  report = cycle(false);
  EXPECT_EQ(report.downloaded, 1u);
  EXPECT_EQ(read_local("later.txt"), "later");
}

// A cycle that walked the server and then ended early keeps what it walked: the next cycle after
// a local change works from that tree without listing the server again.
TEST_F(EngineTest, WalkedServerTreeIsKeptWhenTheCycleEndsEarly) {
  bool fail_rows = false;
  sqlite::Options db_options;
  db_options.fail = [&](std::string_view sql) {
    const bool rows = sql.starts_with("SELECT rel_path") || sql.starts_with("DELETE FROM entries");
    return fail_rows && rows ? 10 : 0;  // SQLITE_IOERR
  };
  auto opened = PairEngine::open(client_, policy_, config(), dir_ / "sync", kDevice, db_options);
  ASSERT_TRUE(opened) << opened.error().human();
  engine_ = *opened;
  server_put("a.txt", "a");
  server_put("b.txt", "b");
  cycle();

  // The database cannot be read after the walk. A failed write drops the rows kept in memory, so
  // the cycle reads them from the file.
  server_put("first.txt", "1");
  fail_rows = true;
  ASSERT_FALSE(engine_->db().remove("gone"));
  EXPECT_FALSE(run(engine_->reconcile(true)));
  fail_rows = false;
  server_->clear_requests();
  CycleReport report = cycle(false);
  EXPECT_EQ(report.downloaded, 1u);
  EXPECT_EQ(read_local("first.txt"), "1");
  EXPECT_TRUE(server_->requests("GET nodes/*/children").empty());

  // The deletion guard stops the cycle after the walk.
  models::Policy strict;
  strict.mass_delete_threshold = 1;
  policy_->set(strict);
  server_put("second.txt", "2");
  fs::remove(local_ / "a.txt");
  fs::remove(local_ / "b.txt");
  ASSERT_TRUE(cycle().stopped);
  engine_->resume();
  server_->clear_requests();
  report = cycle(false);
  EXPECT_EQ(report.deleted_remote, 2u);
  EXPECT_EQ(report.downloaded, 1u);
  EXPECT_EQ(read_local("second.txt"), "2");
  EXPECT_TRUE(server_->requests("GET nodes/*/children").empty());
}

TEST_F(EngineTest, WipeSplitListsOnlyFilesKnownUnchanged) {
  open();
  server_put("same.txt", "same");
  server_put("edited.txt", "edited");
  server_put("deleted.txt", "deleted");
  cycle();
  write_local("edited.txt", "edited locally");
  write_local("new.txt", "new");
  fs::remove(local_ / "deleted.txt");
  const auto [listed, kept] = run(engine_->wipe_split());
  EXPECT_EQ(listed.root, local_);
  EXPECT_EQ(listed.files, (std::vector<std::string>{"same.txt"}));
  EXPECT_EQ(kept, 2u);
}

TEST_F(EngineTest, ExistingServerFolderIsAdoptedAndFailuresAreLines) {
  open();
  cycle();
  // Made on the server after the kept tree was taken: the cycle tries to create them.
  const std::string folder = server_->make_folder(root_id_, "shared");
  server_put("clash", "a file");
  fs::create_directories(local_ / "shared");
  fs::create_directories(local_ / "clash");
  const CycleReport report = cycle(false);
  EXPECT_EQ(report.folders_created, 1u);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0], "clash: не удалось создать папку на сервере: Имя уже занято");
  EXPECT_EQ(engine_->status().last_error, report.errors[0]);

  const auto rows = this->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rel_path, "shared");
  EXPECT_EQ(rows[0].node_id, folder);

  // A failure the network library describes reads in the system's words, without its English.
  server_put("отчёт", "report");
  server_->script("GET files/*/content", std::vector<fake::Step>(8, fake::Step::dropped()));
  const CycleReport lost = cycle();
  ASSERT_EQ(lost.errors.size(), 1u);
  EXPECT_TRUE(lost.errors[0].starts_with("отчёт: не удалось скачать: сеть: ")) << lost.errors[0];
  EXPECT_EQ(lost.errors[0].find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos)
      << lost.errors[0];
  EXPECT_EQ(engine_->status().last_error, lost.errors[0]);
  server_->clear_scripts();
}

// A file appended to while its upload completes goes again next cycle as a new version, never as a
// conflict copy.
TEST_F(EngineTest, FileChangedDuringUploadIsSentAgainNotCopied) {
  open();
  write_local("growing.log", "first part");
  server_->clear_requests();
  server_->script("POST uploads/*/complete", {Step::delayed(800ms)});
  bool finished = false;
  auto body = [&]() -> Task<void> {
    auto reconciling = engine_->reconcile(true);
    auto report = co_await std::move(reconciling);
    EXPECT_TRUE(report);
    if (!report) co_return;
    EXPECT_EQ(report->uploaded, 0u);
    EXPECT_EQ(report->errors,
              std::vector<std::string>{
                  "growing.log: файл изменился во время загрузки, повтор в следующем цикле"});
    finished = true;
  };
  auto running = runtime_.start(body());
  ASSERT_TRUE(eventually([&] { return !server_->requests("POST uploads/*/complete").empty(); }));
  std::ofstream(local_ / "growing.log", std::ios::app) << ", second part";
  running.get();
  ASSERT_TRUE(finished);
  EXPECT_EQ(server_content("growing.log"), "first part");

  server_->clear_requests();
  const CycleReport next = cycle();
  EXPECT_EQ(next.uploaded, 1u);
  EXPECT_EQ(next.conflicts, 0u);
  EXPECT_TRUE(next.errors.empty());
  EXPECT_EQ(local_names(), std::vector<std::string>{"growing.log"});
  EXPECT_EQ(server_content("growing.log"), "first part, second part");
  // Sent as a new version of the same node.
  const auto starts = server_->requests("POST uploads");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(starts[0].body).value("node_id", ""), server_id("growing.log"));
  expect_quiet();
}

// A local folder named like a server folder but linking elsewhere: nothing goes through it.
TEST_F(EngineTest, NothingIsWrittenThroughALink) {
  open();
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, local_ / "docs");
  // The download before them looks ahead at the next one's target: its refusal is the next one's.
  server_put("a.txt", "fine");
  server_put("docs/a.txt", "server file");
  server_put("docs/deeper/b.txt", "server file");
  const CycleReport report = cycle();
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(report.downloaded, 1u);
  EXPECT_EQ(report.folders_created, 0u);
  // The scan sees the link: nothing is planned at or below it, and it is reported.
  EXPECT_EQ(report.errors, std::vector<std::string>{});
  EXPECT_EQ(report.skipped, std::vector<std::string>{
                                "docs: символическая ссылка на месте элемента пары, пропущено"});
  EXPECT_EQ(row_paths(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read_local("a.txt"), "fine");
  EXPECT_TRUE(fs::is_symlink(local_ / "docs"));
}

TEST_F(EngineTest, UnsafeServerNamesAreSkippedWithTheirSubtrees) {
  open();
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", std::string("nul\0x", 5)}) {
    const std::string folder = server_->make_folder(root_id_, name);
    server_->put_file(folder, "evil.txt", "from a bad folder");
  }
  server_->put_file(root_id_, std::string("bad\0name.txt", 12), "x");
  server_put("good.txt", "good");
  ::testing::internal::CaptureStderr();
  const CycleReport report = cycle();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_EQ(report.downloaded, 1u);
  EXPECT_EQ(local_names(), std::vector<std::string>{"good.txt"});
  EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
  EXPECT_EQ(row_paths(), std::vector<std::string>{"good.txt"});
  for (const char* name : {"a/b", "..", "nul\\x00x"})
    EXPECT_NE(
        log.find(std::string("имя узла с сервера небезопасно, пропущено name=") + name + "\n"),
        std::string::npos)
        << log;
}

// A file deleted on the server whose local copy changed after the scan stays for the next cycle,
// which uploads it again.
TEST_F(EngineTest, LocalDeleteLeavesAFileChangedSinceTheScan) {
  open();
  const std::string slow = server_put("slow.txt", "v1");
  const std::string gone = server_put("gone.txt", "synced");
  cycle();
  server_->put_version(slow, "v2");
  server_->trash_node(gone);
  server_->clear_requests();
  server_->script("GET files/*/content", {Step::delayed(800ms)});
  // The download runs before the delete; the edit lands while it waits.
  bool finished = false;
  auto body = [&]() -> Task<void> {
    auto reconciling = engine_->reconcile(true);
    auto report = co_await std::move(reconciling);
    EXPECT_TRUE(report);
    if (!report) co_return;
    EXPECT_EQ(report->downloaded, 1u);
    EXPECT_EQ(report->deleted_local, 0u);
    EXPECT_TRUE(report->errors.empty());
    finished = true;
  };
  auto running = runtime_.start(body());
  ASSERT_TRUE(eventually([&] { return !server_->requests("GET files/*/content").empty(); }));
  write_local("gone.txt", "edited while the cycle ran");
  running.get();
  ASSERT_TRUE(finished);
  EXPECT_EQ(read_local("gone.txt"), "edited while the cycle ran");
  EXPECT_EQ(row_paths(), (std::vector<std::string>{"gone.txt", "slow.txt"}));

  const CycleReport next = cycle();
  EXPECT_EQ(next.uploaded, 1u);
  EXPECT_EQ(server_content("gone.txt"), "edited while the cycle ran");
  expect_quiet();
}

// A folder deleted on the server that holds a synced file edited since stays, with the edit; the
// unchanged synced files go; the next cycle puts the folder and the edit back on the server.
TEST_F(EngineTest, FolderDeletedOnServerKeepsEditedFiles) {
  open();
  server_put("docs/same.txt", "same");
  server_put("docs/edited.txt", "original");
  server_put("docs/sub/also-same.txt", "same too");
  cycle();
  write_local("docs/edited.txt", "my edit, longer than before");
  server_->trash_node(server_id("docs"));

  const CycleReport report = cycle();
  EXPECT_NE(std::find(report.errors.begin(), report.errors.end(),
                      "docs: папка удалена на сервере, но содержит ваши файлы, оставлена"),
            report.errors.end());
  EXPECT_EQ(read_local("docs/edited.txt"), "my edit, longer than before");
  EXPECT_FALSE(fs::exists(local_ / "docs/same.txt"));
  EXPECT_FALSE(fs::exists(local_ / "docs/sub/also-same.txt"));
  EXPECT_TRUE(row_paths().empty());

  const CycleReport next = cycle();
  EXPECT_TRUE(next.errors.empty()) << next.errors.front();
  EXPECT_EQ(server_content("docs/edited.txt"), "my edit, longer than before");
  EXPECT_EQ(server_id("docs/same.txt"), "");
  expect_quiet();
}

TEST_F(EngineTest, FolderDeletedOnServerGoesWhenNothingChanged) {
  open();
  server_put("docs/a.txt", "a");
  server_put("docs/sub/b.txt", "b");
  cycle();
  // A part file is the engine's own; it does not keep the folder.
  write_local("docs/sub/b.txt.part", "an unfinished download");
  server_->trash_node(server_id("docs"));
  const CycleReport report = cycle();
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_EQ(report.deleted_local, 4u);
  EXPECT_FALSE(fs::exists(local_ / "docs"));
  EXPECT_TRUE(row_paths().empty());
}

// Copies found in conflict within one second get counters; nothing is replaced.
TEST_F(EngineTest, ConflictCopyNeverReplacesAFile) {
  open();
  server_put("report.docx", "server version");
  write_local("report.docx", "local edit, a different size");
  // Whatever second the conflict lands in, its plain copy name is taken already.
  const Timestamp now = utc_now();
  for (int s = -1; s < 60; ++s)
    write_local(conflict_name("report.docx", kDevice, Timestamp{now.seconds + s, 0}),
                "someone else's");
  const CycleReport report = cycle();
  EXPECT_EQ(report.conflicts, 1u);
  EXPECT_EQ(read_local("report.docx"), "server version");
  std::vector<std::string> copies;
  for (const auto& name : local_names()) {
    if (name == "report.docx") continue;
    if (read_local(name) == "someone else's") continue;
    copies.push_back(name);
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].ends_with("-2.docx")) << copies[0];
  EXPECT_TRUE(copies[0].starts_with("report.conflict-Office-Mac-2-")) << copies[0];
  EXPECT_EQ(read_local(copies[0]), "local edit, a different size");
  EXPECT_EQ(server_content(copies[0]), "local edit, a different size");
  EXPECT_EQ(local_names().size(), 63u);
}

TEST_F(EngineTest, ConflictWithEqualContentMakesNoCopy) {
  open();
  const std::string id = server_put("notes.txt", "v1");
  cycle();
  // Both sides make the same edit.
  server_->put_version(id, "same new text");
  write_local("notes.txt", "same new text");
  const CycleReport report = cycle();
  EXPECT_EQ(report, CycleReport{});
  EXPECT_EQ(local_names(), std::vector<std::string>{"notes.txt"});
  const auto rows = this->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].etag, server_->node(id, kAlice)["etag"].get<std::string>());
  EXPECT_EQ(rows[0].local_mtime_ns, mtime_of(local_ / "notes.txt"));
  expect_quiet();
}

TEST_F(EngineTest, ConflictFollowsTheDirection) {
  struct Case {
    settings::Direction direction;
    bool downloads;
    bool uploads;
  };
  const Case cases[] = {
      {settings::Direction::both, true, true},
      {settings::Direction::download_only, true, false},
      {settings::Direction::upload_only, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.direction));
    fs::remove_all(local_);
    fs::create_directories(local_);
    auto cfg = config(c.direction);
    cfg.id = fmt::format("direction-{}", static_cast<int>(c.direction));
    const std::string folder = server_->make_folder(root_id_, cfg.id);
    cfg.remote_root_id = folder;
    open(cfg);
    server_->put_file(folder, "x.txt", "server");
    write_local("x.txt", "local, longer");
    const CycleReport report = cycle();
    EXPECT_EQ(report.conflicts, 1u);
    EXPECT_EQ(report.downloaded, c.downloads ? 1u : 0u);
    EXPECT_EQ(report.uploaded, c.uploads ? 1u : 0u);
    EXPECT_EQ(read_local("x.txt"), c.downloads ? "server" : "<none>");
    EXPECT_EQ(local_names().size(), c.downloads ? 2u : 1u);
    // The copy is on the server only when uploads run.
    EXPECT_EQ(run(client_->children(folder))->size(), c.uploads ? 2u : 1u);
  }
}

TEST_F(EngineTest, MovesFollowTheOtherSideWithoutTransfers) {
  open();
  const std::string file = server_put("a.txt", "a");
  const std::string folder = server_folder("docs");
  server_put("docs/sub/b.txt", "b");
  const std::string mine = server_put("mine.txt", "m");
  const std::string archive = server_folder("archive");
  cycle();

  // On the server: a file renamed, a folder moved with what it holds. Locally: a file renamed.
  server_->rename_node(file, "renamed.txt");
  server_->move_node(folder, archive);
  fs::rename(local_ / "mine.txt", local_ / "mine-renamed.txt");
  server_->clear_requests();
  const CycleReport report = cycle();
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_EQ(report.moved_local, 2u);
  EXPECT_EQ(report.moved_remote, 1u);
  EXPECT_EQ(report.uploaded + report.downloaded + report.deleted_local + report.deleted_remote, 0u);
  EXPECT_TRUE(server_->requests("GET files/*/content").empty());
  EXPECT_TRUE(server_->requests("POST uploads").empty());
  EXPECT_EQ(read_local("renamed.txt"), "a");
  EXPECT_EQ(read_local("archive/docs/sub/b.txt"), "b");
  EXPECT_FALSE(fs::exists(local_ / "docs"));
  EXPECT_EQ(server_id("mine-renamed.txt"), mine);
  EXPECT_EQ(row_paths(), (std::vector<std::string>{"archive", "archive/docs", "archive/docs/sub",
                                                   "archive/docs/sub/b.txt", "mine-renamed.txt",
                                                   "renamed.txt"}));
  for (const auto& row : rows()) {
    const auto node = server_->node(row.node_id, kAlice);
    EXPECT_EQ(row.etag, node["etag"].get<std::string>()) << row.rel_path;
    if (!row.is_dir) {
      EXPECT_EQ(row.local_mtime_ns, mtime_of(local_ / row.rel_path)) << row.rel_path;
    }
  }
  expect_quiet();
}

// Files copied with their times kept share size and time, so a local move can be matched with
// another file's node: the server's content decides, and the file goes up as new instead.
TEST_F(EngineTest, LocalMoveOfAnotherFilesContentIsUploadedNotMoved) {
  open();
  for (const char* name : {"a.txt", "b.txt"}) write_local(name, name);
  const fs::file_time_type shared = fs::last_write_time(local_ / "a.txt");
  fs::last_write_time(local_ / "b.txt", shared);
  cycle();
  const std::string a = server_id("a.txt");
  // a.txt deleted and b.txt moved: a.txt's row is the first source of the same size and time.
  fs::remove(local_ / "a.txt");
  fs::create_directories(local_ / "sub");
  fs::rename(local_ / "b.txt", local_ / "sub/b.txt");
  const CycleReport report = cycle();
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_EQ(server_content("sub/b.txt"), "b.txt");
  EXPECT_NE(server_id("sub/b.txt"), a);
  cycle();
  EXPECT_EQ(server_id("a.txt"), "");
  EXPECT_EQ(server_id("b.txt"), "");
  EXPECT_EQ(server_content("sub/b.txt"), "b.txt");
  expect_quiet();
}

// Moves inside a folder the server moved, and a delete there, act at the paths the folder's move
// gave them, all in one cycle.
TEST_F(EngineTest, ActionsBelowAMovedFolderFollowIt) {
  open();
  const std::string folder = server_folder("A");
  const std::string x = server_put("A/x.txt", "x");
  const std::string z = server_put("A/z.txt", "z");
  server_put("A/keep.txt", "keep");
  cycle();
  server_->rename_node(folder, "B");
  server_->rename_node(x, "y.txt");
  server_->trash_node(z);
  const CycleReport report = cycle();
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_EQ(report.moved_local, 2u);
  EXPECT_EQ(report.deleted_local, 1u);
  EXPECT_EQ(local_names("B"), (std::vector<std::string>{"keep.txt", "y.txt"}));
  EXPECT_FALSE(fs::exists(local_ / "A"));
  EXPECT_EQ(row_paths(), (std::vector<std::string>{"B", "B/keep.txt", "B/y.txt"}));
  for (const auto& row : rows())
    if (!row.is_dir) {
      EXPECT_EQ(row.local_mtime_ns, mtime_of(local_ / row.rel_path)) << row.rel_path;
    }
  expect_quiet();
}

// A local edit made after the scan is never overwritten by a download of the server's version;
// the next cycle sees both edits and keeps both.
TEST_F(EngineTest, DownloadLeavesAFileEditedSinceTheScan) {
  open();
  const std::string slow = server_put("a-slow.txt", "v1");
  const std::string edited = server_put("b-edited.txt", "v1");
  cycle();
  server_->put_version(slow, "v2");
  server_->put_version(edited, "server v2");
  server_->clear_requests();
  server_->script("GET files/*/content", {Step::delayed(800ms)});
  bool finished = false;
  auto body = [&]() -> Task<void> {
    auto reconciling = engine_->reconcile(true);
    auto report = co_await std::move(reconciling);
    EXPECT_TRUE(report);
    if (!report) co_return;
    EXPECT_EQ(report->downloaded, 1u);
    EXPECT_TRUE(report->errors.empty());
    finished = true;
  };
  auto running = runtime_.start(body());
  ASSERT_TRUE(eventually([&] { return !server_->requests("GET files/*/content").empty(); }));
  // Progress while the first of two downloads waits.
  EXPECT_EQ(engine_->status().work_total, 2u);
  EXPECT_EQ(engine_->status().work_done, 0u);
  write_local("b-edited.txt", "my local edit");
  running.get();
  ASSERT_TRUE(finished);
  EXPECT_EQ(read_local("b-edited.txt"), "my local edit");

  const CycleReport next = cycle();
  EXPECT_EQ(next.conflicts, 1u);
  EXPECT_EQ(read_local("b-edited.txt"), "server v2");
  EXPECT_EQ(local_names().size(), 3u);
}

// A download cut short leaves its part; in a later cycle the download before it takes the first
// look at it, and it goes on from where it stopped.
TEST_F(EngineTest, PartLeftByACutDownloadIsContinued) {
  open();
  std::string big(256 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  server_put("b.bin", big);
  server_->script("GET files/*/content", {Step::cut(100 * 1024)});
  const CycleReport cut = cycle();
  EXPECT_EQ(cut.downloaded, 0u);
  ASSERT_TRUE(fs::exists(local_ / "b.bin.part"));

  server_put("a.bin", "before it");
  server_->clear_requests();
  const CycleReport report = cycle();
  EXPECT_EQ(report.downloaded, 2u);
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_EQ(read_local("a.bin"), "before it");
  EXPECT_TRUE(read_local("b.bin") == big);
  EXPECT_FALSE(fs::exists(local_ / "b.bin.part"));
  const auto fetched = server_->requests("GET files/*/content");
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0].header("Range"), std::nullopt);
  EXPECT_EQ(fetched[1].header("Range"), "bytes=" + std::to_string(100 * 1024) + "-");
  EXPECT_EQ(row_paths(), (std::vector<std::string>{"a.bin", "b.bin"}));
  expect_quiet();
}

// The rows of a run of downloads are written together; a download of the run that fails, in the
// middle or at its end, costs only its own row, and the database agrees with both sides.
TEST_F(EngineTest, RowsOfARunOfDownloadsSurviveFailedOnes) {
  open();
  const std::vector<std::string> files = {"a.txt", "b.txt", "c.txt", "d.txt"};
  for (const auto& rel : files) server_put(rel, "content of " + rel);
  server_->script("GET files/*/content", {Step::pass(), Step::error(500, "internal", "сбой"),
                                          Step::pass(), Step::error(500, "internal", "сбой")});
  const CycleReport report = cycle();
  server_->clear_scripts();
  EXPECT_EQ(report.downloaded, 2u);
  ASSERT_EQ(report.errors.size(), 2u);
  EXPECT_NE(report.errors[0].find("b.txt"), std::string::npos) << report.errors[0];
  EXPECT_NE(report.errors[1].find("d.txt"), std::string::npos) << report.errors[1];
  EXPECT_EQ(row_paths(), (std::vector<std::string>{"a.txt", "c.txt"}));
  for (const auto& row : rows()) {
    EXPECT_EQ(read_local(row.rel_path), "content of " + row.rel_path);
    EXPECT_EQ(row.node_id, server_id(row.rel_path));
  }

  const CycleReport next = cycle();
  EXPECT_EQ(next.downloaded, 2u);
  EXPECT_EQ(row_paths(), files);
  expect_quiet();
}

// A page answered in the file's place (a proxy's sign-in page, with no digest of its own) is
// checked against the listing's digest: nothing is placed or recorded, and the next cycle fetches
// the file.
TEST_F(EngineTest, PageAnsweredInTheFilesPlaceIsNeverPlaced) {
  open();
  server_put("report.txt", "the real report");
  server_->script("GET files/*/content", {Step::raw(200, "<html>Вход в сеть</html>")});
  const CycleReport report = cycle();
  server_->clear_scripts();
  EXPECT_EQ(report.downloaded, 0u);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_NE(report.errors[0].find("report.txt"), std::string::npos) << report.errors[0];
  EXPECT_EQ(read_local("report.txt"), "<none>");
  EXPECT_TRUE(row_paths().empty());

  EXPECT_EQ(cycle().downloaded, 1u);
  EXPECT_EQ(read_local("report.txt"), "the real report");
  expect_quiet();
}

}  // namespace sk::sync::engine_test
