// Changes the user makes while a cycle acts on the same paths: held at a known point of the
// cycle (the server keeps an answer back meanwhile), then both sides must agree with no content
// lost.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/eventually.h"
#include "sync/detail/aside.h"
#include "sync/integration/harness.h"
#include "sync/integration/rename_hook.h"

namespace sk::sync::test {
namespace {

namespace fs = std::filesystem;
using detail::aside_name;
using SyncRaceTest = SyncTest;

constexpr char kContent[] = "GET files/*/content";
constexpr char kListing[] = "GET nodes/*/children";
constexpr char kComplete[] = "POST uploads/*/complete";

bool has_row(PairEngine& engine, std::string_view rel) {
  auto rows = engine.db().all();
  return rows && std::any_of(rows->begin(), rows->end(),
                             [&](const SyncEntry& r) { return r.rel_path == rel; });
}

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

// A save that lands at the very moment the downloaded file goes in place, after every check the
// download makes, is never replaced: the newest save holds the path, the download's file goes,
// and the next cycle keeps both edits. Two saves in a row land on the first rename and on the
// one that puts the first save back.
TEST_F(SyncRaceTest, ASaveAtTheMomentOfPlacingIsKept) {
  for (const int saves : {1, 2}) {
    SCOPED_TRACE(saves);
    auto pair = make_pair();
    pair->remote_write("doc.txt", "as first synced");
    pair->sync();
    pair->remote_write("doc.txt", "the server's edit");
    const auto save = [&](int i) {
      // As an editor saves: a new file, renamed over the old one.
      const fs::path temp = pair->at(fmt::format(".doc.txt.save{}", i));
      {
        std::ofstream out(temp, std::ios::binary);
        out << fmt::format("save {} at the last moment", i);
      }
      ASSERT_EQ(raw_rename(temp, pair->at("doc.txt")), 0);
    };
    CycleReport report;
    {
      BeforeRenameOnto hook(pair->at("doc.txt"), saves, save);
      report = pair->sync();
      ASSERT_EQ(hook.ran(), saves);
    }
    EXPECT_EQ(report.downloaded, 0u) << describe(report);
    const std::string last = fmt::format("save {} at the last moment", saves - 1);
    EXPECT_EQ(pair->read("doc.txt"), last);
    EXPECT_FALSE(fs::exists(pair->at("doc.txt.part")));

    EXPECT_EQ(pair->sync().conflicts, 1u);
    EXPECT_TRUE(pair->settle());
    EXPECT_TRUE(pair->in_sync());
    EXPECT_TRUE(nothing_lost(*pair, {last, "the server's edit"}));
  }
}

// A folder deleted on the server goes file by file, each checked just before it goes: a file saved
// into it while it is being deleted stays, with the folders that hold it, and goes up next cycle.
TEST_F(SyncRaceTest, AFileSavedIntoAFolderBeingDeletedStays) {
  auto pair = make_pair();
  constexpr int kFolders = 8, kFiles = 60;
  models::Policy policy;
  policy.mass_delete_threshold = 1000;
  pair->set_policy(policy);
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < kFiles; ++i)
      pair->remote_write(fmt::format("proj/s{}/f{:03}.txt", f, i), fmt::format("{}/{}", f, i));
  pair->sync();
  ASSERT_TRUE(pair->in_sync());
  pair->remote_remove("proj");

  std::vector<std::string> saved;
  {
    std::vector<fs::path> folders;
    for (int f = 0; f < kFolders; ++f) folders.push_back(pair->at(fmt::format("proj/s{}", f)));
    SaveOnFirstDelete saver(
        folders, [](std::size_t i) { return fmt::format("saved into folder {} meanwhile", i); });
    const CycleReport report = pair->sync();
    saved = saver.saved();
    EXPECT_EQ(report.uploaded, 0u) << describe(report);
  }
  EXPECT_TRUE(pair->settle());
  EXPECT_TRUE(pair->in_sync());
  EXPECT_TRUE(nothing_lost(*pair, saved));
}

// As an editor saves: a new file, renamed over the old one.
void save_over(const fs::path& file, std::string_view content) {
  const fs::path temp = file.parent_path() / fmt::format(".{}.save", file.filename().string());
  {
    std::ofstream out(temp, std::ios::binary);
    out << content;
  }
  ASSERT_EQ(raw_rename(temp, file), 0);
}

// A file a colleague deleted, alone or with its folder, goes here only as the file the scan saw: a
// save landing at any moment of its delete, the last one included (after every check, just before
// the file goes), stays and goes up next cycle. A second save while the first is held aside makes
// the first a conflict copy; neither is lost.
TEST_F(SyncRaceTest, ASaveAtAnyMomentOfALocalDeleteIsKept) {
  struct Case {
    const char* name;
    const char* file;     // the synced file
    const char* removed;  // what the colleague deletes
    enum { before_the_unlink, before_moving_aside, twice } when;
  };
  for (const Case& c : {
           Case{"a file, saved just before it goes", "doc.txt", "doc.txt", Case::before_the_unlink},
           Case{"a folder, saved just before its file goes", "docs/doc.txt", "docs",
                Case::before_the_unlink},
           Case{"a file, saved just before it moves aside", "doc.txt", "doc.txt",
                Case::before_moving_aside},
           Case{"a folder, saved before and while its file is aside", "docs/doc.txt", "docs",
                Case::twice},
       }) {
    SCOPED_TRACE(c.name);
    auto pair = make_pair();
    pair->remote_write(c.file, "as first synced");
    pair->sync();
    pair->remote_remove(c.removed);
    const fs::path file = pair->at(c.file);
    std::vector<std::string> saves;
    const auto save = [&](int) {
      saves.push_back(fmt::format("save {} during the delete", saves.size()));
      save_over(file, saves.back());
    };
    CycleReport report;
    if (c.when == Case::before_the_unlink) {
      BeforeUnlinkIn hook(file.parent_path(), 1, save);
      report = pair->sync();
      ASSERT_EQ(hook.ran(), 1);
    } else {
      const fs::path aside = file.parent_path() / (".skerry-deleting-" + file.filename().string());
      BeforeRenameOnto first(aside, 1, save);
      // The first save, found aside, goes back to its name: a second one took it meanwhile.
      BeforeRenameOnto second(file, c.when == Case::twice ? 1 : 0, save);
      report = pair->sync();
      ASSERT_EQ(first.ran(), 1);
      ASSERT_EQ(second.ran(), c.when == Case::twice ? 1 : 0);
    }
    EXPECT_EQ(pair->read(c.file), saves.back()) << describe(report);

    EXPECT_TRUE(pair->settle());
    EXPECT_TRUE(pair->in_sync());
    EXPECT_TRUE(nothing_lost(*pair, saves));
  }
}

// A delete stopped between moving its file aside and deleting it (the service killed) leaves the
// file under its private name. That may be a save the delete was about to check: the next cycle
// puts it back under its own name (a conflict copy's when the name was taken since), never
// deletes it, never sends the private name; a file that was the synced one then goes as planned.
TEST_F(SyncRaceTest, AFileLeftAsideByAStoppedDeleteIsPutBack) {
  struct Case {
    const char* name;
    std::string file;
    std::string aside;
    std::optional<std::string> saved;  // a save that was moved aside, else the synced file
    bool name_taken;                   // a newer save holds the name
  };
  // A name too long to carry whole in the private one: the rows tell it by its digest.
  std::string long_name;
  for (int i = 0; i < 120; ++i) long_name += "д";
  long_name += ".txt";
  ASSERT_NE(aside_name(long_name), ".skerry-deleting-" + long_name);
  for (const Case& c : {
           Case{"the synced file, deleted by a colleague", "doc.txt", ".skerry-deleting-doc.txt",
                std::nullopt, false},
           Case{"a save in a subfolder", "docs/doc.txt", "docs/.skerry-deleting-doc.txt",
                "saved before the kill", false},
           Case{"a save, its name taken since", "doc.txt", ".skerry-deleting-doc.txt",
                "saved before the kill", true},
           Case{"a save with a long name", "docs/" + long_name, "docs/" + aside_name(long_name),
                "saved before the kill", false},
       }) {
    SCOPED_TRACE(c.name);
    auto pair = make_pair();
    pair->remote_write(c.file, "as first synced");
    pair->sync();
    if (c.saved) save_over(pair->at(c.file), *c.saved);
    ASSERT_EQ(raw_rename(pair->at(c.file), pair->at(c.aside)), 0);
    if (c.name_taken) pair->write(c.file, "saved after the kill");
    pair->remote_remove(c.file);

    const CycleReport report = pair->sync();
    EXPECT_FALSE(pair->exists(c.aside)) << describe(report);
    if (c.saved) {
      EXPECT_EQ(pair->read(c.name_taken ? pair->conflict_copies(c.file).at(0) : c.file), *c.saved);
    } else {
      EXPECT_FALSE(pair->exists(c.file)) << describe(report);
      EXPECT_EQ(report.deleted_local, 1u) << describe(report);
    }
    EXPECT_TRUE(pair->settle());
    EXPECT_TRUE(pair->in_sync());
    std::vector<std::string> written;
    if (c.saved) written.push_back(*c.saved);
    if (c.name_taken) written.emplace_back("saved after the kill");
    EXPECT_TRUE(nothing_lost(*pair, written));
    for (const auto& item : pair->remote_items())
      EXPECT_EQ(item.path.find(".skerry-deleting-"), std::string::npos) << item.path;
  }
}

// The rows of finished downloads do not wait for a later transfer to end: a rename or a delete
// made meanwhile, then a crash, would bring the file back or make it twice.
TEST_F(SyncRaceTest, RowsOfFinishedDownloadsAreWrittenWhileALaterOneRuns) {
  auto pair = make_pair();
  pair->remote_write("a.txt", "finished first");
  pair->remote_write("b.txt", "held back by the server");
  bool recorded = false;
  const auto report = pair->cycle_while(
      kContent,
      [&] {
        // The rows' age is two seconds, and the server holds b.txt until this ends: rows written
        // only at the cycle's end never come.
        recorded = sk::test::eventually([&] {
          auto rows = pair->engine().db().all();
          return rows && std::any_of(rows->begin(), rows->end(),
                                     [](const SyncEntry& r) { return r.rel_path == "a.txt"; });
        });
      },
      1);
  ASSERT_TRUE(report) << report.error().human();
  EXPECT_TRUE(recorded);
  EXPECT_EQ(report->downloaded, 2u) << describe(*report);
  EXPECT_TRUE(pair->in_sync());
}

// A mask set while the server is walked takes effect with the next cycle: the cycle that began
// under the old rules sees the matched files on both sides as before and deletes them on
// neither; the next one forgets their rows and leaves the files where they are.
TEST_F(SyncRaceTest, AMaskSetDuringTheWalkDeletesNothing) {
  auto pair = make_pair();
  pair->remote_write("build/out.bin", "compiled");
  pair->remote_write("build/log.txt", "built fine");
  pair->remote_write("src/main.c", "int main() {}");
  pair->sync();
  ASSERT_TRUE(pair->in_sync());

  const auto survived = [&](std::string_view rel, std::string_view content) {
    EXPECT_EQ(pair->exists(rel) ? pair->read(rel) : "(gone here)", content) << rel;
    EXPECT_EQ(pair->remote_id(rel).empty() ? "(gone there)" : pair->remote_read(rel), content)
        << rel;
  };
  // The listing held is a folder's, after the root's: the local scan is over by then.
  const auto report = pair->cycle_while(
      kListing, [&] { pair->engine().set_ignore({"build"}); }, 1);
  ASSERT_TRUE(report) << report.error().human();
  EXPECT_EQ(describe(*report), describe(CycleReport{}));
  survived("build/out.bin", "compiled");
  survived("build/log.txt", "built fine");

  EXPECT_EQ(describe(pair->sync()), describe(CycleReport{}));
  survived("build/out.bin", "compiled");
  survived("build/log.txt", "built fine");
  survived("src/main.c", "int main() {}");
  for (const char* rel : {"build", "build/out.bin", "build/log.txt"})
    EXPECT_FALSE(has_row(pair->engine(), rel)) << rel;
  EXPECT_TRUE(has_row(pair->engine(), "src/main.c"));
}

// A mask dropped while the server is walked: the tree walked under it lacks what it hid, so a
// cycle after a local change does not reuse it, which would take the files it hid for new ones
// of this side and send them over the server's.
TEST_F(SyncRaceTest, AMaskDroppedDuringTheWalkSendsNothingOver) {
  PairOptions options;
  options.ignore = {"build"};
  auto pair = make_pair(options);
  // The same build made on each side.
  for (const auto& [rel, content] :
       {std::pair{"build/out.bin", "compiled"}, std::pair{"build/log.txt", "built fine"}}) {
    pair->write(rel, content);
    pair->remote_write(rel, content);
  }
  pair->remote_write("src/main.c", "int main() {}");
  pair->sync();
  ASSERT_TRUE(pair->exists("src/main.c"));

  const auto report = pair->cycle_while(
      kListing, [&] { pair->engine().set_ignore({}); }, 1);
  ASSERT_TRUE(report) << report.error().human();
  EXPECT_TRUE(report->errors.empty()) << describe(*report);

  pair->write("src/notes.txt", "a note");
  server_->clear_requests();
  const CycleReport next = pair->sync(false);
  EXPECT_TRUE(next.errors.empty()) << describe(next);
  EXPECT_EQ(next.uploaded, 1u) << describe(next);
  EXPECT_EQ(server_->requests("POST uploads").size(), 1u);
  for (const char* rel : {"build", "build/out.bin", "build/log.txt"})
    EXPECT_TRUE(has_row(pair->engine(), rel)) << rel;
  EXPECT_EQ(pair->remote_read("build/out.bin"), "compiled");
}

// A file moved or deleted while the server stores its upload: the row records what was sent, so
// the next cycle follows the move or the delete, rather than fetch the node back to the old name
// (a moved file would be there twice).
TEST_F(SyncRaceTest, AFileMovedOrDeletedDuringItsUploadIsFollowed) {
  struct Case {
    const char* name;
    bool moved;
  };
  for (const Case& c : {Case{"moved", true}, Case{"deleted", false}}) {
    SCOPED_TRACE(c.name);
    auto pair = make_pair();
    pair->write("notes.txt", "to be sent");
    const auto report = pair->cycle_while(kComplete, [&] {
      if (c.moved)
        pair->move("notes.txt", "archive/notes.txt");
      else
        pair->remove("notes.txt");
    });
    ASSERT_TRUE(report) << report.error().human();
    EXPECT_TRUE(report->errors.empty()) << describe(*report);
    EXPECT_EQ(report->uploaded, 1u) << describe(*report);

    const CycleReport next = pair->sync();
    EXPECT_EQ(next.downloaded, 0u) << describe(next);
    EXPECT_EQ(next.uploaded, 0u) << describe(next);
    EXPECT_EQ(c.moved ? next.moved_remote : next.deleted_remote, 1u) << describe(next);
    EXPECT_TRUE(pair->settle());
    EXPECT_TRUE(pair->in_sync());
    EXPECT_FALSE(pair->exists("notes.txt"));
    std::vector<std::string> files;
    for (const auto& item : pair->remote_items())
      if (!item.folder) files.push_back(item.path);
    EXPECT_EQ(files,
              c.moved ? std::vector<std::string>{"archive/notes.txt"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace sk::sync::test
