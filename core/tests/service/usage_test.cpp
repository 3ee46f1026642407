/*
 * Checks which telemetry events the totals of a sync cycle leave in the journal, and that clearing
 * the favorites folder removes it whole. The usage cases run one after another against a single
 * service and append to one journal file, so each case reads just the lines added since the one
 * before. A cycle is simulated by handing telemetry_sync a filled report and a start time in the
 * past; no real sync takes place.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "diagnostics/telemetry.h"
#include "models/telemetry.h"
#include "service/service.h"
#include "service/support/service_fixture.h"
#include "support/temp_dir.h"
#include "sync/favorites.h"
#include "sync/types.h"

namespace sk::service::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UsageTest : public ServiceTest {
 protected:
  // The journal's events after the first `skip` lines, as "type count window" texts.
  std::vector<std::string> events_after(std::size_t skip) const {
    std::vector<std::string> out;
    std::ifstream in(dirs_.root / std::string(telemetry::kFileName), std::ios::binary);
    // Counts lines, not parsed events. The caller advances its skip by the events returned, so the
    // two agree as long as every line parses; one that does not fails the test.
    std::size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      if (n < skip) continue;
      auto e = json::from_json<models::TelemetryEvent>(line);
      EXPECT_TRUE(e) << line;
      if (!e) continue;
      std::string text = e->type;
      // Count and window are added when present, so a conflict, which carries neither, reads as
      // the bare word.
      if (e->count) text += " " + std::to_string(*e->count);
      if (e->window_s) text += " " + std::to_string(*e->window_s);
      out.push_back(std::move(text));
    }
    return out;
  }
};

// The window is in whole seconds from 1 to 86400: 400 ms is raised to 1, 2500 ms drops to 2, and
// 90000 s is cut to a day. Deletions on both sides are added up, 2 + 1 = 3. Conflicts become one
// event each, up to 20 per cycle, so 25 of them still give 20.
TEST_F(UsageTest, CycleTotalsBecomeUsageEvents) {
  ASSERT_TRUE(start());
  struct Case {
    const char* name;
    sync::CycleReport report;
    Monotonic::duration took;
    std::vector<std::string> events;
  };
  const auto report = [](auto fill) {
    sync::CycleReport r;
    fill(r);
    return r;
  };
  const std::vector<std::string> twenty(20, "conflict");
  const std::vector<Case> cases = {
      {"3 downloads in 0.4 s", report([](auto& r) { r.downloaded = 3; }), 400ms, {"sync_add 3 1"}},
      {"deletions on both sides",
       report([](auto& r) {
         r.deleted_local = 2;
         r.deleted_remote = 1;
       }),
       10s,
       {"sync_delete 3 10"}},
      {"fractions of a second are dropped",
       report([](auto& r) { r.downloaded = 1; }),
       2500ms,
       {"sync_add 1 2"}},
      {"a window longer than a day",
       report([](auto& r) { r.downloaded = 1; }),
       90000s,
       {"sync_add 1 86400"}},
      {"25 conflicts", report([](auto& r) { r.conflicts = 25; }), 1s, twenty},
      {"3 conflicts",
       report([](auto& r) { r.conflicts = 3; }),
       1s,
       {"conflict", "conflict", "conflict"}},
      {"all kinds, in order",
       report([](auto& r) {
         r.downloaded = 1;
         r.deleted_remote = 4;
         r.conflicts = 1;
       }),
       2s,
       {"sync_add 1 2", "sync_delete 4 2", "conflict"}},
      {"uploads, moves and folders alone",
       report([](auto& r) {
         // None of these totals has an event of its own, so the journal must not grow at all.
         r.uploaded = 5;
         r.moved_local = 1;
         r.moved_remote = 1;
         r.folders_created = 2;
         r.errors = {"e"};
         r.skipped = {"s"};
       }),
       1s,
       {}},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The start lies c.took in the past, so the window also includes the moment the call itself
    // takes; whole seconds absorb that as long as it stays short.
    runtime_.start(service_->telemetry_sync(c.report, Monotonic::now() - c.took)).get();
    const auto added = events_after(seen);
    EXPECT_EQ(added, c.events);
    seen += added.size();
  }
}

TEST(Favorites, ClearRemovesTheFolderWithEverythingInIt) {
  sk::test::TempDir dir("sk-favorites");
  const fs::path folder = dir / "favorites";
  fs::create_directories(folder / "a" / "b");
  std::ofstream(folder / "a" / "b" / "report.pdf") << "pdf";
  std::ofstream(folder / "top.txt") << "top";
  ASSERT_TRUE(favorites::clear(folder));
  EXPECT_FALSE(fs::exists(folder));
  // The removal must stop at the folder itself and leave its parent standing.
  EXPECT_TRUE(fs::exists(dir.path()));
  // Gone already: no error.
  EXPECT_TRUE(favorites::clear(folder));
}

}  // namespace
}  // namespace sk::service::test
