// Changes of shape rather than content: an item replaced by one of the other kind, folders
// renamed. Both sides must meet in a few cycles, with every content kept.

#include <algorithm>

#include <fmt/format.h>

#include "sync/integration/harness.h"

namespace sk::sync::test {
namespace {

using SyncShapeTest = SyncTest;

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
  EXPECT_EQ(pair->local_contents(),
            (std::vector<std::string>{"a file made here", "a file made there",
                                      "below a folder made here", "below a folder made there",
                                      "made here as a file", "made here in a folder",
                                      "made there as a file", "made there in a folder"}));
}

// A folder renamed here is one move of its server node, which keeps the node's shares and links.
TEST_F(SyncShapeTest, LocalFolderRenameMovesTheServersNode) {
  auto pair = make_pair();
  pair->remote_write("proj/a.txt", "a");
  pair->remote_write("proj/c.txt", "c, a little longer");
  pair->remote_write("proj/sub/b.txt", "b");
  pair->sync();
  ASSERT_TRUE(pair->in_sync());
  const std::string proj = pair->remote_id("proj");
  const std::string sub = pair->remote_id("proj/sub");

  pair->move("proj", "renamed");
  server_->clear_requests();
  CycleReport one_move;
  one_move.moved_remote = 1;
  EXPECT_EQ(pair->sync(false), one_move);
  EXPECT_EQ(non_listing_requests(*server_), std::vector<std::string>{"PATCH nodes/*"});
  ASSERT_TRUE(pair->in_sync());
  EXPECT_EQ(pair->remote_id("renamed"), proj);
  EXPECT_EQ(pair->remote_id("renamed/sub"), sub);

  // Into a new folder, with a file edited on the way: the folders made, one move, one upload.
  pair->move("renamed", "archive/2024/renamed");
  pair->write("archive/2024/renamed/a.txt", "a, edited after the move");
  const CycleReport deeper = pair->sync(false);
  EXPECT_EQ(deeper.moved_remote, 1u) << describe(deeper);
  EXPECT_EQ(deeper.uploaded, 1u) << describe(deeper);
  EXPECT_EQ(deeper.deleted_remote, 0u) << describe(deeper);
  EXPECT_TRUE(pair->settle());
  ASSERT_TRUE(pair->in_sync());
  EXPECT_EQ(pair->remote_id("archive/2024/renamed"), proj);
  EXPECT_EQ(pair->remote_read("archive/2024/renamed/a.txt"), "a, edited after the move");
}

// A folder and a file each renamed differently on the two sides end up once, under the server's
// name.
TEST_F(SyncShapeTest, ItemRenamedOnBothSidesSettlesOnOneName) {
  auto pair = make_pair();
  pair->remote_write("docs/a.txt", "a");
  pair->remote_write("docs/inner/b.txt", "b");
  pair->remote_write("note.txt", "a note");
  pair->sync();
  ASSERT_TRUE(pair->in_sync());
  auto before = pair->remote_ids();

  pair->move("docs", "docs-here");
  pair->remote_move("docs", "docs-there");
  pair->move("note.txt", "note-here.txt");
  pair->remote_move("note.txt", "note-there.txt");
  const CycleReport renamed = pair->sync();
  EXPECT_EQ(renamed.moved_local, 2u) << describe(renamed);
  EXPECT_EQ(renamed.uploaded + renamed.downloaded + renamed.deleted_local + renamed.deleted_remote,
            0u)
      << describe(renamed);
  EXPECT_TRUE(pair->settle());
  ASSERT_TRUE(pair->in_sync());
  EXPECT_FALSE(pair->exists("docs-here"));
  EXPECT_FALSE(pair->exists("note-here.txt"));
  EXPECT_EQ(pair->read("docs-there/inner/b.txt"), "b");
  EXPECT_EQ(pair->read("note-there.txt"), "a note");
  std::map<std::string, std::string> expected{
      {"note-there.txt", before.extract("note.txt").mapped()}};
  for (const auto& [path, id] : before) expected["docs-there" + path.substr(4)] = id;
  EXPECT_EQ(pair->remote_ids(), expected);
}

}  // namespace
}  // namespace sk::sync::test
