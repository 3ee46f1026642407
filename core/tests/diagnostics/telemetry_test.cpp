#include "diagnostics/telemetry.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/utf8.h"
#include "support/temp_dir.h"

namespace sk::telemetry {
namespace {

namespace fs = std::filesystem;
using models::TelemetryEvent;

class TelemetryJournal : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return boost::asio::co_spawn(pool_, std::move(task), boost::asio::use_future).get();
  }

  Telemetry journal(std::uint64_t cap = kDefaultCap) {
    return Telemetry(path_, cap, pool_.get_executor());
  }

  void write_file(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }

  std::string file_text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> file_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(path_, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static TelemetryEvent made(std::string_view type) {
    auto e = Telemetry::event(type);
    EXPECT_TRUE(e) << type;
    return e ? *e : TelemetryEvent{};
  }

  boost::asio::thread_pool pool_{2};
  sk::test::TempDir dir_{"sk-telemetry"};
  // A folder that does not exist yet: the first event creates it.
  fs::path path_ = dir_ / "instance" / std::string(kFileName);
};

TEST_F(TelemetryJournal, NewEventsHaveAFreshIdAndMillisecondTime) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex ts(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  std::optional<std::string> previous_id;
  for (const char* type :
       {"print", "export", "offline_open", "conflict", "sync_add", "sync_delete"}) {
    const auto e = made(type);
    EXPECT_TRUE(std::regex_match(e.event_id, uuid)) << e.event_id;
    EXPECT_TRUE(std::regex_match(e.ts, ts)) << e.ts;
    EXPECT_EQ(e.type, type);
    EXPECT_NE(e.event_id, previous_id);
    previous_id = e.event_id;
    TelemetryEvent bare;
    bare.event_id = e.event_id;
    bare.ts = e.ts;
    bare.type = e.type;
    EXPECT_EQ(e, bare);
  }

  for (const char* type : {"", "scan", "Print"}) {
    const auto e = Telemetry::event(type);
    ASSERT_FALSE(e) << type;
    EXPECT_EQ(e.error().display(), std::string("неизвестный вид события: ") + type);
  }
}

TEST_F(TelemetryJournal, ValidationFollowsEachTypesRule) {
  const std::string target = "нужен target: share_sheet, save_outside или open_in";
  const std::string totals = "нужны count от 1 и window_s от 1 до 86400";
  const std::string node = "у итогов синхронизации нет node_id";
  struct Case {
    const char* type;
    std::optional<std::string> target;
    std::optional<std::uint64_t> count;
    std::optional<std::uint64_t> window;
    std::optional<std::string> node;
    std::string reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"print", {}, {}, {}, "n1", ""},
      {"offline_open", {}, {}, {}, {}, ""},
      {"conflict", {}, {}, {}, {}, ""},
      {"export", "share_sheet", {}, {}, {}, ""},
      {"export", "save_outside", {}, {}, {}, ""},
      {"export", "open_in", {}, {}, {}, ""},
      {"export", {}, {}, {}, {}, target},
      {"export", "airdrop", {}, {}, {}, target},
      {"export", "Share_Sheet", {}, {}, {}, target},
      {"sync_add", {}, 1, 1, {}, ""},
      {"sync_add", {}, 1, 86400, {}, ""},
      {"sync_delete", {}, 500, 60, {}, ""},
      {"sync_add", {}, 1, 0, {}, totals},
      {"sync_add", {}, 1, 86401, {}, totals},
      {"sync_add", {}, 0, 60, {}, totals},
      {"sync_add", {}, {}, 60, {}, totals},
      {"sync_delete", {}, 3, {}, {}, totals},
      {"sync_add", {}, 1, 60, "n1", node},
      // The totals are looked at before the node.
      {"sync_delete", {}, 0, 60, "n1", totals},
      {"scan", {}, {}, {}, {}, "неизвестный вид"},
  };
  for (const auto& c : cases) {
    TelemetryEvent e;
    e.type = c.type;
    e.target = c.target;
    e.count = c.count;
    e.window_s = c.window;
    e.node_id = c.node;
    const auto valid = Telemetry::validate(e);
    SCOPED_TRACE(testing::Message() << c.type << " target=" << c.target.value_or("-") << " count="
                                    << c.count.value_or(0) << " window=" << c.window.value_or(0));
    if (c.reason.empty()) {
      EXPECT_TRUE(valid) << valid.error().display();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().display(), std::string("событие ") + c.type + ": " + c.reason);
    }
  }
}

TEST_F(TelemetryJournal, RecordsOneCompactLinePerEventAndRefusesBrokenOnes) {
  auto t = journal();
  auto add = made("sync_add");
  add.count = 3;
  add.window_s = 1;
  ASSERT_TRUE(run(t.record(add)));
  auto print = made("print");
  print.node_id = "n-7";
  print.bytes = 1024;
  ASSERT_TRUE(run(t.record(print)));

  // A refused event leaves the journal as it was.
  auto broken = made("export");
  const auto refused = run(t.record(broken));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "событие export: нужен target: share_sheet, save_outside или open_in");

  EXPECT_EQ(file_text(), R"({"event_id":")" + add.event_id + R"(","ts":")" + add.ts +
                             R"(","type":"sync_add","count":3,"window_s":1})" + "\n" +
                             R"({"event_id":")" + print.event_id + R"(","ts":")" + print.ts +
                             R"(","type":"print","node_id":"n-7","bytes":1024})" + "\n");
  EXPECT_EQ(run(t.pending()), 2u);

  // Created for everyone the process mask lets in.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(path_).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(TelemetryJournal, NamesAreCutTo255Characters) {
  auto t = journal();
  // Two bytes a character: the cut counts characters, not bytes.
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "ж";
  std::string exact;
  for (int i = 0; i < 254; ++i) exact += "a";
  exact += "ж";
  for (const auto& name : {long_name, exact}) {
    auto e = made("offline_open");
    e.name = name;
    ASSERT_TRUE(run(t.record(e)));
  }
  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto first = json::from_json<TelemetryEvent>(lines[0]);
  const auto second = json::from_json<TelemetryEvent>(lines[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->name, std::string(utf8::prefix(long_name, 255)));
  EXPECT_EQ(first->name->size(), 510u);
  EXPECT_EQ(second->name, exact);
}

TEST_F(TelemetryJournal, AtTheCapTheOldestLinesGo) {
  // A journal left by an earlier run, holding more than the cap, with a blank line and a CRLF.
  write_file("one\r\n\n  \ntwo\nthree\nfour\nfive");
  auto t = journal(3);
  EXPECT_EQ(run(t.pending()), 5u);

  auto e = made("print");
  ASSERT_TRUE(run(t.record(e)));
  auto lines = file_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "four");
  EXPECT_EQ(lines[1], "five");
  EXPECT_EQ(lines[2], json::to_json(e));
  EXPECT_FALSE(fs::exists(path_.string() + ".part"));

  // Each further event pushes one more out.
  auto next = made("conflict");
  ASSERT_TRUE(run(t.record(next)));
  lines = file_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "five");
  EXPECT_EQ(lines[2], json::to_json(next));
  EXPECT_EQ(run(t.pending()), 3u);
}

TEST_F(TelemetryJournal, PendingCountsNonBlankLines) {
  auto t = journal();
  EXPECT_EQ(run(t.pending()), 0u);  // no journal yet
  write_file("a\r\n \t\r\n\nb\n\nc");
  EXPECT_EQ(run(t.pending()), 3u);
}

TEST_F(TelemetryJournal, AnUnreadableJournalCountsAsEmpty) {
  auto t = journal(2);
  // Bytes that are not UTF-8 spoil their own line, not the events around them.
  write_file("a\n\xff\xfe\nb\n");
  EXPECT_EQ(run(t.pending()), 3u);

  fs::remove(path_);
  fs::create_directories(path_);  // a folder where the file belongs
  EXPECT_EQ(run(t.pending()), 0u);
  // Writing there fails with the system's error.
  const auto recorded = run(t.record(made("print")));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().kind(), ErrorKind::io);
}

// A crash in the middle of an append leaves a line without its end, cut inside a character: the
// next event still gets a line of its own, and the events before stay countable.
TEST_F(TelemetryJournal, ALineCutByACrashDoesNotSwallowTheNext) {
  const auto first = json::to_json(made("print"));
  write_file(first + "\n{\"event_id\":\"\xD0");
  auto t = journal();
  const auto event = made("offline_open");
  ASSERT_TRUE(run(t.record(event)));
  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], first);
  EXPECT_EQ(lines[2], json::to_json(event));
  EXPECT_EQ(run(t.pending()), 3u);
}

TEST_F(TelemetryJournal, AFailedRewriteKeepsTheJournal) {
  write_file("a\nb\n");
  auto t = journal(2);
  // The rewrite file cannot be made: a folder holds its name.
  fs::create_directories(path_.string() + ".part");
  const auto recorded = run(t.record(made("print")));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().kind(), ErrorKind::io);
  EXPECT_EQ(file_text(), "a\nb\n");
}

}  // namespace
}  // namespace sk::telemetry
