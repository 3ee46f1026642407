// Changes the user makes while a cycle acts on the same paths: held at a known point of the
// cycle (the server keeps an answer back meanwhile), then both sides must agree with no content
// lost.

#include <filesystem>

#include "sync/integration/harness.h"

namespace sk::sync::test {
namespace {

namespace fs = std::filesystem;
using SyncRaceTest = SyncTest;

constexpr char kContent[] = "GET files/*/content";

// A save at the path of a file being downloaded, whether the path held the synced file or nothing
// at the scan, is never replaced by the download: the next cycle sees both edits and keeps both.
TEST_F(SyncRaceTest, ASaveWhileItsFileDownloadsIsKept) {
  struct Case {
    const char* name;
    bool synced_before;
  };
  for (const Case& c : {Case{"the synced file edited", true},
                        Case{"a new file where the server's one lands", false}}) {
    SCOPED_TRACE(c.name);
    auto pair = make_pair();
    if (c.synced_before) {
      pair->remote_write("doc.txt", "as first synced");
      pair->sync();
    }
    pair->remote_write("doc.txt", "the server's edit");
    const auto report =
        pair->cycle_while(kContent, [&] { pair->write("doc.txt", "saved here meanwhile"); });
    ASSERT_TRUE(report) << report.error().human();
    EXPECT_EQ(report->downloaded, 0u) << describe(*report);
    EXPECT_EQ(pair->read("doc.txt"), "saved here meanwhile");
    EXPECT_FALSE(fs::exists(pair->at("doc.txt.part")));

    EXPECT_EQ(pair->sync().conflicts, 1u);
    EXPECT_TRUE(pair->settle());
    EXPECT_TRUE(pair->in_sync());
    EXPECT_TRUE(nothing_lost(*pair, {"saved here meanwhile", "the server's edit"}));
  }
}

}  // namespace
}  // namespace sk::sync::test
