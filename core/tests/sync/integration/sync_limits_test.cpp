// The file system's limits met by a cycle: the cycle goes on with what it can do, and both sides
// meet.

#include <string>
#include <vector>

#include "base/utf8.h"
#include "sync/integration/harness.h"

namespace sk::sync::test {
namespace {

using SyncLimitTest = SyncTest;

// Names near the file systems' 255 bytes: the file downloads (its part has a short name of its
// own), and a conflict on it makes a copy whose stem gave way.
TEST_F(SyncLimitTest, NamesNearTheLimitDownloadAndMakeConflictCopies) {
  auto pair = make_pair();
  std::string name;
  for (int i = 0; i < 125; ++i) name += "д";
  name += ".txt";  // 254 bytes
  pair->remote_write(name, "the server's first");
  EXPECT_EQ(pair->sync().downloaded, 1u);
  ASSERT_TRUE(pair->in_sync());

  pair->write(name, "the local edit");
  pair->remote_write(name, "the server's edit");
  const CycleReport report = pair->sync();
  EXPECT_EQ(report.conflicts, 1u) << describe(report);
  EXPECT_TRUE(report.errors.empty()) << describe(report);
  EXPECT_TRUE(pair->settle());
  EXPECT_TRUE(pair->in_sync());
  EXPECT_TRUE(nothing_lost(*pair, {"the local edit", "the server's edit"}));
  const auto items = pair->local_items();
  EXPECT_EQ(items.size(), 2u);
  for (const auto& [path, item] : items) {
    EXPECT_LE(path.size(), 255u) << path;
    EXPECT_TRUE(utf8::valid(path)) << path;
  }
}

}  // namespace
}  // namespace sk::sync::test
