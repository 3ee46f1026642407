// The pair engine's small steps on real folders and a real database: the local scan, the link-free
// path check, renames that never replace, parent lookup, recording and content comparison.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "sync/detail/aside.h"
#include "sync/detail/cycle.h"

namespace sk::sync::engine_steps_test {

namespace fs = std::filesystem;
using namespace detail;

// Parents are made first, so a test can name a deep path in one call. An existing file is
// truncated and rewritten in place, which keeps its inode, and binary mode makes the size on disk
// equal content.size().
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// lstat reads a link's own time and never the target's. Seconds are widened to 64 bits before
// scaling, so 2 s and 5 ns give 2'000'000'005.
std::int64_t mtime_ns(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Each string field gets its own prefix on the id, so node("n1") carries "e-n1", "v-n1" and "h-n1"
// and a mixed-up field shows in a comparison. The size 11 differs from the local sizes these tests
// use, so an 11 in an entry can only have come from the node.
models::Node node(std::string id, models::NodeKind type = models::NodeKind::file) {
  models::Node n;
  n.id = id;
  n.etag = "e-" + id;
  n.version_id = "v-" + id;
  n.sha256 = "h-" + id;
  n.size = 11;
  n.type = type;
  return n;
}

TEST(ScanFolder, FilesFoldersWithoutLinksAndIgnoredNames) {
  test::TempDir dir;
  const fs::path root = dir / "pair";
  write_file(root / "a.txt", "hello");
  write_file(root / "docs/deep/b.bin", std::string(1000, 'x'));
  fs::create_directories(root / "empty");
  write_file(root / "web/node_modules/pkg/index.js", "js");
  // Ignored names match a whole path component: node_modules2 merely starts with the ignored name
  // and stays in the tree.
  write_file(root / "web/node_modules2/a", "kept");
  // The ignore set below holds only node_modules, so this name and the "~$" one after it are
  // dropped by the scan without being asked for.
  write_file(root / "docs/.DS_Store", "junk");
  write_file(root / "docs/~$report.docx", "owner");
  write_file(dir / "outside/secret.txt", "secret");
  fs::create_directory_symlink(dir / "outside", root / "linked");
  fs::create_symlink(root / "a.txt", root / "a-link.txt");
  // The self-check's probe is left out in the pair's folder only, where it writes it.
  write_file(root / ".skerry-write-test-0011223344556677", "");
  write_file(root / "docs/.skerry-write-test-mine", "the user's");

  auto tree = scan_folder(root, IgnoreSet({"node_modules"}));
  ASSERT_TRUE(tree) << tree.error().human();
  // Each value is size, modification time and whether it is a folder; folders carry 0 for both
  // numbers. The times are read after the scan, so nothing may write to these files in between.
  const LocalTree expected = {
      {"a.txt", {5, mtime_ns(root / "a.txt"), false}},
      {"docs", {0, 0, true}},
      {"docs/.skerry-write-test-mine",
       {10, mtime_ns(root / "docs/.skerry-write-test-mine"), false}},
      {"docs/deep", {0, 0, true}},
      {"docs/deep/b.bin", {1000, mtime_ns(root / "docs/deep/b.bin"), false}},
      {"empty", {0, 0, true}},
      {"web", {0, 0, true}},
      {"web/node_modules2", {0, 0, true}},
      {"web/node_modules2/a", {4, mtime_ns(root / "web/node_modules2/a"), false}},
  };
  // Comparing whole maps also proves the omissions: one extra entry, such as a link or an ignored
  // file, fails the test.
  EXPECT_EQ(*tree, expected);
}

TEST(ScanFolder, MissingFolderOrNotAFolder) {
  test::TempDir dir;
  write_file(dir / "file", "x");
  // A link in the folder's place is not the pair's folder either: it may lead anywhere.
  fs::create_directories(dir / "real");
  write_file(dir / "real/x", "1");
  fs::create_directory_symlink(dir / "real", dir / "via-link");
  // All three roots must give an error instead of an empty tree, because an empty tree would look
  // the same as a folder whose files were all deleted.
  for (const fs::path& root : {dir / "gone", dir / "file", dir / "via-link"}) {
    auto tree = scan_folder(root, IgnoreSet());
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().human(), "папки " + root.string() + " нет");
  }
}

TEST(LocalTarget, RefusesEveryPathThroughALink) {
  test::TempDir dir;
  const fs::path root = dir / "pair";
  fs::create_directories(root / "real/sub");
  fs::create_directories(dir / "outside");
  write_file(root / "file.txt", "x");
  fs::create_directory_symlink(dir / "outside", root / "docs");
  // This link sits below two real folders, so checking only the first component of a path would
  // miss it.
  fs::create_directory_symlink(dir / "outside", root / "real/sub/inner");
  fs::create_symlink(root / "file.txt", root / "file-link");

  // What the walk saw when it let the path through: whether the last component's folder is
  // there, and what the last component is.
  enum Last { kNone, kFile, kFolder };
  // The last two fields describe accepted paths only and are not looked at when ok is false, which
  // is why the refused rows leave them at their defaults.
  struct Case {
    const char* rel;
    bool ok;
    bool folder_exists = true;
    Last last = kNone;
  };
  // A missing folder is no reason to refuse: "missing/deeper/new.txt" passes with folder_exists
  // false, and so does a path whose parent is a plain file. "docs/new/deeper" is refused at docs,
  // although nothing exists below it. A path with ".." is refused even when it leads back into the
  // pair, and so is an absolute one.
  const Case cases[] = {
      {"file.txt", true, true, kFile},
      {"real/sub", true, true, kFolder},
      {"real/sub/new.txt", true, true, kNone},
      {"missing/deeper/new.txt", true, false, kNone},
      {"file.txt/under-a-file", true, false, kNone},
      {"docs", false},
      {"docs/a.txt", false},
      {"docs/new/deeper", false},
      {"real/sub/inner/x", false},
      {"file-link", false},
      {"../pair/file.txt", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    TargetSeen seen;
    auto path = local_target(root, c.rel, seen);
    EXPECT_EQ(path.has_value(), c.ok) << c.rel;
    if (path) {
      EXPECT_EQ(*path, root / c.rel);
      EXPECT_EQ(seen.folder_exists, c.folder_exists) << c.rel;
      EXPECT_EQ(seen.last.has_value(), c.last != kNone) << c.rel;
      if (seen.last) {
        EXPECT_EQ(seen.last->is_file, c.last == kFile) << c.rel;
        EXPECT_EQ(seen.last->is_dir, c.last == kFolder) << c.rel;
      }
    }
  }
  // The message names the component that is the link, "docs", and not the whole path asked for.
  EXPECT_EQ(local_target(root, "docs/a.txt").error().human(),
            "путь проходит через символическую ссылку: docs");
}

TEST(RenameNoReplace, NeverReplacesAFileOrFolder) {
  test::TempDir dir;
  write_file(dir / "a", "local edit");
  write_file(dir / "taken", "someone else's");
  // The result has two layers: the outer one says whether the call worked, the inner one whether
  // the move happened. A taken name is therefore a successful call holding false, and both files
  // keep their content.
  auto refused = rename_no_replace(dir / "a", dir / "taken");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(read_file(dir / "a"), "local edit");
  EXPECT_EQ(read_file(dir / "taken"), "someone else's");

  fs::create_directories(dir / "folder/inside");
  fs::create_directories(dir / "other");
  // The target folder is empty on purpose: a plain POSIX rename would replace an empty folder
  // without complaint.
  auto folder = rename_no_replace(dir / "folder", dir / "other");
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
  EXPECT_TRUE(fs::exists(dir / "folder/inside"));

  auto moved = rename_no_replace(dir / "a", dir / "free");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(read_file(dir / "free"), "local edit");
  EXPECT_FALSE(fs::exists(dir / "a"));

  // A missing source is an error in the outer layer, unlike the taken name above.
  EXPECT_FALSE(rename_no_replace(dir / "nothing", dir / "elsewhere"));
}

TEST(RemoteParentId, RootAtTheTopElseTheParentsNode) {
  const RemoteTree empty;
  // A top-level path takes the root id without a lookup, so even an empty tree gives an answer.
  EXPECT_EQ(remote_parent_id("root-id", "a.txt", empty).value(), "root-id");
  RemoteTree tree{{"a", node("n-a", models::NodeKind::folder)},
                  {"a/b", node("n-b", models::NodeKind::folder)}};
  // The parent is found by its full relative path, "a/b", and the answer is that node's id.
  EXPECT_EQ(remote_parent_id("root-id", "a/b/c.txt", tree).value(), "n-b");
  EXPECT_EQ(remote_parent_id("root-id", "a/x", tree).value(), "n-a");
  auto missing = remote_parent_id("root-id", "x/y/z.txt", tree);
  ASSERT_FALSE(missing);
  // The error names the missing parent folder, x/y, and not the file that needed it.
  EXPECT_EQ(missing.error().human(), "на сервере нет папки x/y");
}

TEST(EntryFor, NodeFieldsWithLocalSizeAndTimeWhenKnown) {
  const models::Node n = node("n1");
  // Size 5 and time 42 come from the local side and displace the node's 11; the ids and the digest
  // still come from the node.
  const SyncEntry with_meta = entry_for("a/b.txt", n, LocalMeta{5, 42, false, true});
  EXPECT_EQ(with_meta,
            (SyncEntry{"a/b.txt", false, "n1", "e-n1", "v-n1", 5, 42, std::string("h-n1")}));
  // With no local values the size falls back to the node's 11 and the time to 0.
  const SyncEntry without = entry_for("a/b.txt", n, std::nullopt);
  EXPECT_EQ(without.size, 11u);
  EXPECT_EQ(without.local_mtime_ns, 0);
  EXPECT_TRUE(entry_for("d", node("n2", models::NodeKind::folder), std::nullopt).is_dir);
}

// Gives each test a fresh database and an empty pair folder. The database file lies beside the
// folder, not in it, so it is never part of the pair's content.
class AcceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SyncDb::open(dir_ / "pair.sqlite");
    ASSERT_TRUE(opened);
    db_ = std::move(*opened);
    fs::create_directories(root_);
  }
  std::vector<SyncEntry> rows() { return db_->all().value(); }
  // The pair's folder as a cycle holds it.
  HeldRoot held() { return std::move(*hold_root(root_).value()); }

  // Declaration order matters: root_ is built from dir_, and db_, declared last, is destroyed
  // first, while the temporary folder still exists.
  test::TempDir dir_;
  fs::path root_ = dir_ / "pair";
  std::unique_ptr<SyncDb> db_;
};

TEST_F(AcceptTest, GoneFromTheServerRemovesTheRowAndEverythingBelow) {
  // "ab" shares its first letter with "a" but is not below it, so matching rows by bare text
  // prefix would wrongly delete it.
  for (const char* p : {"a", "a/b", "a/b/c", "ab"})
    ASSERT_TRUE(db_->upsert(entry_for(p, node(p), std::nullopt)));
  // The path is in neither tree, so its row goes together with "a/b" and "a/b/c": four rows become
  // one.
  ASSERT_TRUE(accept(*db_, held(), "a", {}, {}));
  const auto left = rows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rel_path, "ab");
}

TEST_F(AcceptTest, ScanValuesWinOverTheFilesCurrentOnes) {
  write_file(root_ / "f.txt", "grown since the scan");
  const RemoteTree tree{{"f.txt", node("n1")}, {"g.txt", node("n2")}};
  // The file really holds 20 bytes, but the scan says 3 at time 777, and those are the values to
  // be recorded. The row then still differs from the file, so the growth can be noticed later.
  const LocalTree local{{"f.txt", {3, 777, false}}};
  ASSERT_TRUE(accept(*db_, held(), "f.txt", tree, local));
  // Not in the scan: the file's current size and time.
  write_file(root_ / "g.txt", "1234567");
  ASSERT_TRUE(accept(*db_, held(), "g.txt", tree, local));
  const auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size, 3u);
  EXPECT_EQ(got[0].local_mtime_ns, 777);
  EXPECT_EQ(got[0].node_id, "n1");
  EXPECT_EQ(got[1].size, 7u);
  EXPECT_EQ(got[1].local_mtime_ns, mtime_ns(root_ / "g.txt"));
}

TEST_F(AcceptTest, PathThroughALinkIsRefusedAndRecordsNothing) {
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", root_ / "docs");
  // The server does have a node for this path, so the refusal can only come from the link at docs.
  const RemoteTree tree{{"docs/a.txt", node("n1")}};
  EXPECT_FALSE(accept(*db_, held(), "docs/a.txt", tree, {}));
  EXPECT_TRUE(rows().empty());
}

TEST(UploadKey, FirstHalfOfTheDigestInHex) {
  // The literal pins the derivation: 32 hex digits, or 16 bytes. Any change to how the inputs are
  // combined alters the key and fails here.
  EXPECT_EQ(upload_key("pair-1", "docs/a b.txt", 5, 1'700'000'000'123'456'789),
            "d5b5162ecf1b82099e16a6b453c9f456");
  // Only the size differs, 5 against 6, and that alone must give another key.
  EXPECT_NE(upload_key("pair-1", "docs/a b.txt", 5, 0), upload_key("pair-1", "docs/a b.txt", 6, 0));
}

// Runs a coroutine that needs no pool to its end.
template <class T>
T run_task(Task<T> task) {
  boost::asio::io_context io;
  // An optional lets T be a type without a default constructor, and tells a finished coroutine
  // from one that never produced a value.
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
  // Returns once no work is left, so the locals the coroutine captured by reference outlive it.
  io.run();
  EXPECT_TRUE(out.has_value()) << "the coroutine did not finish";
  return std::move(*out);
}

TEST(SameContent, HashesOnlyWhenItCanTell) {
  struct Case {
    std::optional<std::string> server_sha;
    std::optional<std::uint64_t> server_size;
    std::uint64_t local_size;
    bool hashed;
    bool same;
  };
  const std::string digest = "ab12cd";
  const Case cases[] = {
      {"AB12CD", 6, 6, true, true},             // letter case aside
      {"ab12cd", std::nullopt, 6, true, true},  // no size: the digest decides
      {"ab12ce", 6, 6, true, false},            // other content
      {"ab12cd", 7, 6, false, false},           // known sizes differ: no hashing
      {std::nullopt, 6, 6, false, false},       // nothing to compare: a copy is made
  };
  for (const auto& c : cases) {
    models::Node n;
    n.sha256 = c.server_sha;
    n.size = c.server_size;
    // Counts hash calls, since the answer alone cannot show whether the file was read: rows four
    // and five both expect false with no hashing at all.
    int calls = 0;
    std::function<Task<Result<std::string>>()> hash = [&]() -> Task<Result<std::string>> {
      ++calls;
      co_return digest;
    };
    const auto same = run_task(same_content(n, c.local_size, hash));
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, c.same) << c.server_sha.value_or("none");
    EXPECT_EQ(calls, c.hashed ? 1 : 0) << c.server_sha.value_or("none");
  }
  // A failed hash is the caller's failure.
  std::function<Task<Result<std::string>>()> failing = []() -> Task<Result<std::string>> {
    co_return unexpected(Error::message("read failed"));
  };
  models::Node n;
  // The server size stays unset, so sizes cannot settle the question and the failing hash is
  // reached.
  n.sha256 = digest;
  EXPECT_FALSE(run_task(same_content(n, 1, failing)));
}

// A delete takes only the file the scan saw, told by device and inode as well as size and time:
// a save renamed over it with the same size and time, an edit in place, a folder in its place all
// go back to the name, and nothing is left under the private name.
TEST(RemoveSeen, TakesOnlyTheFileTheScanSaw) {
  struct Case {
    const char* what;
    // Runs between recording what the scan saw and the removal, and stands in for another program
    // touching the file in that gap.
    std::function<void(const fs::path&)> after_scan;
    Removal::Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"the file as scanned", [](const fs::path&) {}, Removal::removed},
      {"gone since", [](const fs::path& f) { fs::remove(f); }, Removal::gone},
      {"a save of the same size and time renamed over it",
       [](const fs::path& f) {
         const auto when = fs::last_write_time(f);
         // "sAved" has five bytes like "saved" and gets the same time, so only the inode tells the
         // two apart. The old file still exists while this one is written, so they cannot share an
         // inode number.
         write_file(f.string() + ".save", "sAved");
         fs::last_write_time(f.string() + ".save", when);
         fs::rename(f.string() + ".save", f);
       },
       Removal::kept},
      {"edited in place", [](const fs::path& f) { std::ofstream(f, std::ios::app) << " and more"; },
       Removal::kept},
      {"a folder in its place",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       },
       Removal::kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path file = dir / "doc.txt";
    write_file(file, "saved");
    // The identity must be taken before after_scan runs; taken later, it would describe the
    // changed file and every case would match.
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    const Seen seen{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size), mtime_ns(file)};
    std::optional<fs::file_status> before;
    c.after_scan(file);
    // symlink_status does not follow links. The value stays empty when the file is gone, and is
    // set in each case that expects the entry to be kept.
    if (fs::exists(fs::symlink_status(file))) before = fs::symlink_status(file);
    const files::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    auto removed = remove_seen(folder.get(), "doc.txt", seen,
                               [](std::string_view, unsigned) { return std::string("copy"); });
    ASSERT_TRUE(removed) << removed.error().human();
    EXPECT_EQ(removed->outcome, c.outcome);
    // An empty copy means the entry went back under its own name, without using the "copy" name
    // the callback offers.
    EXPECT_EQ(removed->copy, "");
    EXPECT_EQ(fs::exists(fs::symlink_status(file)), c.outcome == Removal::kept);
    if (c.outcome == Removal::kept) {
      // The folder put in the file's place must come back as a folder.
      EXPECT_EQ(fs::symlink_status(file).type(), before->type());
    }
    // Checked for every outcome, including removal: the private name must not outlive the call.
    EXPECT_FALSE(fs::exists(dir / aside_name("doc.txt")));
  }
}

}  // namespace sk::sync::engine_steps_test
