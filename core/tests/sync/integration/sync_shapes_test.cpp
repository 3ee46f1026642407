// Changes of shape rather than content: an item replaced by one of the other kind, folders
// renamed. Both sides must meet in a few cycles, with every content kept.

#include <algorithm>

#include <fmt/format.h>

#include "sync/integration/harness.h"

namespace sk::sync::test {
namespace {

using SyncShapeTest = SyncTest;

std::vector<std::string> contents_of(const Harness& pair) {
  std::vector<std::string> out;
  for (const auto& [path, item] : pair.local_items()) {
    if (!item.folder) out.push_back(item.content);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SyncShapeTest, ItemReplacedByOneOfTheOtherKindOnEitherSide) {
  auto pair = make_pair();
  for (const char* name : {"file-to-folder-here", "file-to-folder-there"})
    pair->remote_write(name, fmt::format("{} as synced", name));
  for (const char* name : {"folder-to-file-here", "folder-to-file-there"})
    pair->remote_write(fmt::format("{}/old.txt", name), fmt::format("{} as synced", name));
  pair->sync();
  ASSERT_TRUE(pair->in_sync());

  pair->remove("file-to-folder-here");
  pair->write("file-to-folder-here/inner.txt", "made here in a folder");
  pair->remove("folder-to-file-here");
  pair->write("folder-to-file-here", "made here as a file");
  pair->remote_remove("file-to-folder-there");
  pair->remote_write("file-to-folder-there/inner.txt", "made there in a folder");
  pair->remote_remove("folder-to-file-there");
  pair->remote_write("folder-to-file-there", "made there as a file");
  // Never synced, and of different kinds on the two sides.
  pair->write("new-file-here", "a file made here");
  pair->remote_write("new-file-here/below.txt", "below a folder made there");
  pair->make_dir("new-folder-here");
  pair->write("new-folder-here/below.txt", "below a folder made here");
  pair->remote_write("new-folder-here", "a file made there");

  EXPECT_TRUE(pair->settle());
  ASSERT_TRUE(pair->in_sync());
  EXPECT_EQ(pair->read("file-to-folder-here/inner.txt"), "made here in a folder");
  EXPECT_EQ(pair->remote_read("folder-to-file-here"), "made here as a file");
  EXPECT_EQ(pair->read("file-to-folder-there/inner.txt"), "made there in a folder");
  EXPECT_EQ(pair->read("folder-to-file-there"), "made there as a file");
  // Where neither side can have its way, the folder keeps the name and the file moves aside.
  EXPECT_EQ(pair->read("new-file-here/below.txt"), "below a folder made there");
  EXPECT_EQ(pair->read("new-folder-here/below.txt"), "below a folder made here");
  ASSERT_EQ(pair->conflict_copies("new-file-here").size(), 1u);
  EXPECT_EQ(pair->read(pair->conflict_copies("new-file-here").front()), "a file made here");
  ASSERT_EQ(pair->conflict_copies("new-folder-here").size(), 1u);
  EXPECT_EQ(pair->read(pair->conflict_copies("new-folder-here").front()), "a file made there");
  EXPECT_EQ(contents_of(*pair),
            (std::vector<std::string>{"a file made here", "a file made there",
                                      "below a folder made here", "below a folder made there",
                                      "made here as a file", "made here in a folder",
                                      "made there as a file", "made there in a folder"}));
}

}  // namespace
}  // namespace sk::sync::test
