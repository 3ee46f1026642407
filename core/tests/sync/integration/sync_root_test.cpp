// The pair's folder is known by its marker and held by one descriptor for a cycle: whatever else
// is found at its path (an empty mount point, another disk, another pair's folder, a disk taken
// away in the middle of a cycle) is never read as the pair's folder with its files deleted, and
// nothing is downloaded there.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/process.h"
#include "base/sqlite.h"
#include "support/files.h"
#include "sync/integration/fsync_hook.h"
#include "sync/integration/harness.h"
#include "sync/integration/open_hook.h"

namespace sk::sync::test {
namespace {

namespace fs = std::filesystem;

constexpr char kForeign[] =
    "Папка {} — не та, в которой пара сверялась раньше (другой диск, восстановленная копия или "
    "другой путь): её файлы сверяются с сервером заново, на сервере из-за этого ничего не "
    "удаляется";
constexpr char kUnmounted[] =
    "Папка {} пуста или не подключена: в ней нет ни метки пары, ни одного из её файлов. "
    "Синхронизация ждёт, ничего не удаляется и не скачивается";
constexpr char kOtherPair[] =
    "Папка {} принадлежит другой паре синхронизации: синхронизация ждёт, ничего не удаляется и "
    "не скачивается";
constexpr char kMarkerFailed[] = "Не удалось записать метку пары в папку {}: ";
constexpr char kReadOnly[] =
    "Папка {} открыта только для чтения, метку пары в неё не записать: её файлы каждый цикл "
    "сверяются с сервером заново, на сервере из-за этого ничего не удаляется";
constexpr char kNotMounted[] =
    "{}: диск или сетевая папка здесь не подключены: её содержимое не сверяется, ничего в ней не "
    "удаляется и не скачивается";

std::string text(const char* form, const Harness& pair) {
  return fmt::format(fmt::runtime(form), pair.local().string());
}

// The marker's text; "" when there is none.
std::string marker_of(const fs::path& folder) {
  const fs::path path = folder / kPairMarker;
  return fs::exists(path) ? sk::test::read_file(path) : "";
}

// A mount of the test's own, taken away when it goes. Mounting takes the right to, so a test
// without it is skipped.
class Mount {
 public:
  Mount(const std::string& source, const fs::path& at, const char* type, unsigned long flags)
      : at_(at) {
    mounted_ = ::mount(source.c_str(), at_.c_str(), type, flags, nullptr) == 0;
  }
  static std::unique_ptr<Mount> tmpfs(const fs::path& at) {
    return std::make_unique<Mount>("tmpfs", at, "tmpfs", 0);
  }
  // The folder over itself, read-only.
  static std::unique_ptr<Mount> read_only(const fs::path& at) {
    auto made = std::make_unique<Mount>(at.string(), at, nullptr, MS_BIND);
    if (made->mounted_ &&
        ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      made->take_away();
    return made;
  }
  ~Mount() { take_away(); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  bool mounted() const { return mounted_; }
  // As an unplugged disk goes: at once, whoever still holds it open.
  void take_away() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Whether a folder lists nothing.
bool empty_folder(const fs::path& folder) {
  return fs::is_directory(folder) && fs::is_empty(folder);
}

class SyncRootTest : public SyncTest {
 protected:
  // An empty folder beside the pair's, for a disk to be mounted on.
  static fs::path mount_point(const Harness& pair) {
    const fs::path at = pair.local().parent_path() / "disk";
    fs::create_directories(at);
    return at;
  }
  // A pair holding three synced files.
  std::unique_ptr<Harness> synced_pair() {
    auto pair = make_pair();
    pair->remote_write("a.txt", "a");
    pair->remote_write("docs/b.txt", "b");
    pair->remote_write("docs/c.txt", "c");
    pair->sync();
    EXPECT_TRUE(pair->in_sync());
    return pair;
  }
};

// Runs a tool as the user would; false when it fails.
bool run_tool(std::vector<std::string> argv) {
  auto ran = process::run_command_blocking(std::move(argv));
  return ran && ran->ended && ran->code == 0;
}

// A copy of the folder as backups make them, hidden files and times kept: cp -a, or a tar
// archive's restore.
bool copy_whole(const fs::path& from, const fs::path& to) {
  return run_tool({"/usr/bin/cp", "-a", from.string(), to.string()});
}
bool tar_round_trip(const fs::path& from, const fs::path& to) {
  const fs::path archive = to.string() + ".tar";
  fs::create_directories(to);
  return run_tool({"/usr/bin/tar", "-C", from.string(), "-cf", archive.string(), "."}) &&
         run_tool({"/usr/bin/tar", "-C", to.string(), "-xpf", archive.string()});
}

// Drops what the database knows of its folder, as a database from before the marker: rows only.
void forget_identity(Harness& pair) {
  pair.close();
  auto db = sqlite::Connection::open((pair.sync_dir() / "pair-1.sqlite").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->execute("DELETE FROM state"));
  db->reset();
  fs::remove(pair.at(kPairMarker));
  pair.reopen();
}

// What a cycle makes of the folder it finds at the pair's path, by its marker. A.txt is deleted
// here before each case: where the rows hold, the delete goes to the server; where the folder is
// compared anew, a.txt comes back; where the cycle stops, nothing changes on either side.
TEST_F(SyncRootTest, TheMarkerDecidesWhetherTheRowsHold) {
  enum class Outcome { rows_hold, compared_anew, stops, fails };
  struct Case {
    const char* name;
    // Changes what is at the pair's path; false when this machine does not allow it.
    std::function<bool(Harness&, std::unique_ptr<Mount>&)> change;
    Outcome outcome;
    const char* why;  // the report's line or stop text, the folder in place of {}; none: nothing
  };
  std::unique_ptr<Harness> other;  // a second pair, for a copy inside its folder
  const std::vector<Case> cases = {
      {"a fresh pair", [](Harness&, auto&) { return true; }, Outcome::rows_hold, nullptr},
      {"a relocated folder",
       [](Harness& pair, auto&) {
         const fs::path copy = pair.local().parent_path() / "moved";
         fs::copy(pair.local(), copy, fs::copy_options::recursive);
         fs::remove(copy / kPairMarker);
         pair.relocate(copy);
         return true;
       },
       Outcome::compared_anew, nullptr},
      {"the marker deleted", [](Harness& pair, auto&) { return fs::remove(pair.at(kPairMarker)); },
       Outcome::compared_anew, kForeign},
      {"the settings pointed at a copy without hidden files",
       [](Harness& pair, auto&) {
         const fs::path copy = pair.local().parent_path() / "copy";
         fs::copy(pair.local(), copy, fs::copy_options::recursive);
         fs::remove(copy / kPairMarker);
         pair.point_to(copy);
         return true;
       },
       Outcome::compared_anew, kForeign},
      {"an empty mount point",
       [](Harness& pair, auto&) {
         fs::rename(pair.local(), pair.local().string() + "-unplugged");
         return fs::create_directory(pair.local());
       },
       Outcome::stops, kUnmounted},
      {"another pair's folder",
       [](Harness& pair, auto&) {
         sk::test::write_file(pair.at(kPairMarker), "pair-2\n0123456789abcdef0123456789abcdef\n");
         return true;
       },
       Outcome::stops, kOtherPair},
      // Its identity never recorded (the service stopped between the two writes), or the marker
      // of a folder this pair left: the pair's own all the same.
      {"this pair's marker of an identity never recorded",
       [](Harness& pair, auto&) {
         sk::test::write_file(pair.at(kPairMarker), "pair-1\n0123456789abcdef0123456789abcdef\n");
         return true;
       },
       Outcome::compared_anew, kForeign},
      {"a backup put back in the folder's place (cp -a)",
       [](Harness& pair, auto&) {
         const fs::path backup = pair.local().parent_path() / "backup";
         if (!copy_whole(pair.local(), backup)) return false;
         fs::remove_all(pair.local());
         return copy_whole(backup, pair.local());
       },
       Outcome::compared_anew, kForeign},
      {"a backup restored by an archive (tar)",
       [](Harness& pair, auto&) {
         const fs::path backup = pair.local().parent_path() / "restored";
         if (!tar_round_trip(pair.local(), backup)) return false;
         fs::remove_all(pair.local());
         fs::rename(backup, pair.local());
         return true;
       },
       Outcome::compared_anew, kForeign},
      {"the settings pointed at a copy with its hidden files",
       [](Harness& pair, auto&) {
         const fs::path copy = pair.local().parent_path() / "copy";
         if (!copy_whole(pair.local(), copy)) return false;
         pair.point_to(copy);
         return true;
       },
       Outcome::compared_anew, kForeign},
      {"the settings pointed at a copy inside another pair's folder",
       [&](Harness& pair, auto&) {
         other = make_pair();
         const fs::path copy = other->local() / "work";
         if (!copy_whole(pair.local(), copy)) return false;
         pair.point_to(copy);
         return true;
       },
       Outcome::compared_anew, kForeign},
      {"a read-only folder without its marker",
       [](Harness& pair, std::unique_ptr<Mount>& mount) {
         fs::remove(pair.at(kPairMarker));
         mount = Mount::read_only(pair.local());
         return mount->mounted();
       },
       Outcome::fails, kMarkerFailed},
      {"an old database, its folder holding the files",
       [](Harness& pair, auto&) {
         forget_identity(pair);
         return true;
       },
       Outcome::rows_hold, nullptr},
      {"an old database, its folder holding none of them",
       [](Harness& pair, auto&) {
         forget_identity(pair);
         fs::rename(pair.local(), pair.local().string() + "-unplugged");
         return fs::create_directory(pair.local());
       },
       Outcome::stops, kUnmounted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = synced_pair();
    EXPECT_EQ(marker_of(pair->local()).rfind("pair-1\n", 0), 0u);
    const auto before = pair->remote_ids();
    pair->remove("a.txt");
    std::unique_ptr<Mount> mount;
    if (!c.change(*pair, mount)) {
      std::cout << "skipped: mounting or copying is not possible here\n";
      continue;
    }
    const auto local_before = pair->local_items();
    const std::string marker_before = marker_of(pair->local());
    const std::string why = c.why ? text(c.why, *pair) : "";

    const auto result = pair->cycle();
    if (c.outcome == Outcome::fails) {
      EXPECT_FALSE(result) << describe(*result);
      if (!result) {
        EXPECT_EQ(result.error().human().rfind(why, 0), 0u) << result.error().human();
        EXPECT_EQ(pair->engine().status().last_error, result.error().human());
      }
      EXPECT_EQ(pair->remote_ids(), before);
      continue;
    }
    if (!result) {
      ADD_FAILURE() << result.error().human();
      continue;
    }
    const CycleReport& report = *result;
    switch (c.outcome) {
      case Outcome::rows_hold:
        EXPECT_EQ(report.deleted_remote, 1u) << describe(report);
        EXPECT_EQ(report.errors, std::vector<std::string>{}) << describe(report);
        EXPECT_TRUE(pair->remote_id("a.txt").empty());
        break;
      case Outcome::compared_anew: {
        EXPECT_EQ(report.deleted_remote, 0u) << describe(report);
        EXPECT_EQ(pair->remote_ids(), before);
        EXPECT_EQ(pair->read("a.txt"), "a");
        const std::vector<std::string> lines =
            c.why ? std::vector<std::string>{why} : std::vector<std::string>{};
        EXPECT_EQ(report.errors, lines) << describe(report);
        // A marker of another folder gives way to a fresh one.
        if (c.why) {
          EXPECT_NE(marker_of(pair->local()), marker_before);
        }
        break;
      }
      case Outcome::stops:
        EXPECT_EQ(report.stopped, why) << describe(report);
        EXPECT_EQ(pair->engine().status().last_error, why);
        EXPECT_EQ(pair->remote_ids(), before);
        EXPECT_EQ(pair->local_items().size(), local_before.size());
        EXPECT_EQ(marker_of(pair->local()), marker_before);
        continue;
      case Outcome::fails:
        break;
    }
    // The folder is the pair's from now on, marked, and its rows hold.
    EXPECT_EQ(marker_of(pair->local()).rfind("pair-1\n", 0), 0u);
    EXPECT_TRUE(pair->settle());
    EXPECT_TRUE(pair->in_sync());
    pair->remove("docs/b.txt");
    EXPECT_EQ(pair->sync().deleted_remote, 1u);
    EXPECT_TRUE(pair->in_sync());
  }
}

// A new disk at the pair's path, empty and with the device and inode numbers of the old one as
// likely as not, is not the old disk with every file deleted: the cycle stops and nothing goes on
// the server nor comes onto the new disk.
TEST_F(SyncRootTest, AnotherDiskAtThePairsPathIsNotTheOldOneEmptied) {
  auto pair = make_pair();
  auto disk = Mount::tmpfs(mount_point(*pair));
  if (!disk->mounted()) GTEST_SKIP() << "mounting is not allowed here";
  pair->relocate(mount_point(*pair));  // the pair moved onto the disk
  pair->remote_write("a.txt", "a");
  pair->remote_write("docs/b.txt", "b");
  pair->sync();
  ASSERT_TRUE(pair->in_sync());
  const auto before = pair->remote_ids();

  disk->take_away();
  const auto other = Mount::tmpfs(pair->local());
  ASSERT_TRUE(other->mounted());
  const CycleReport report = pair->sync();
  EXPECT_EQ(report.stopped, text(kUnmounted, *pair)) << describe(report);
  EXPECT_EQ(pair->remote_ids(), before);
  EXPECT_TRUE(empty_folder(pair->local()));
}

// The disk goes away just as the cycle opens the pair's folder: what the cycle holds is the empty
// mount point, and it stops. Taken away later in the cycle, the folder it holds is still the disk:
// its scan sees every file, and neither a delete on the server nor a download goes through a path
// that no longer leads there.
TEST_F(SyncRootTest, ADiskTakenAwayDuringACycleIsNeverReadAsEmptied) {
  auto pair = make_pair();
  auto disk = Mount::tmpfs(mount_point(*pair));
  if (!disk->mounted()) GTEST_SKIP() << "mounting is not allowed here";
  pair->relocate(mount_point(*pair));
  pair->remote_write("a.txt", "a");
  pair->remote_write("docs/b.txt", "b");
  pair->sync();
  ASSERT_TRUE(pair->in_sync());
  const auto before = pair->remote_ids();
  {
    const BeforeFolderOpen unplug(pair->local(), [&] { disk->take_away(); });
    const CycleReport report = pair->sync();
    ASSERT_TRUE(unplug.ran());
    EXPECT_EQ(report.stopped, text(kUnmounted, *pair)) << describe(report);
  }
  EXPECT_EQ(pair->remote_ids(), before);
  EXPECT_TRUE(empty_folder(pair->local()));

  disk = Mount::tmpfs(pair->local());
  ASSERT_TRUE(disk->mounted());
  pair->relocate(pair->local());
  pair->sync();
  ASSERT_TRUE(pair->in_sync());
  pair->remove("a.txt");
  pair->remote_write("new.txt", "new on the server");
  const auto later = pair->remote_ids();
  const auto report = pair->cycle_while("GET nodes/*/children", [&] { disk->take_away(); });
  ASSERT_TRUE(report) << report.error().human();
  EXPECT_EQ(report->deleted_remote, 0u) << describe(*report);
  EXPECT_EQ(report->downloaded, 0u) << describe(*report);
  EXPECT_FALSE(report->errors.empty()) << describe(*report);
  EXPECT_EQ(pair->remote_ids(), later);
  EXPECT_TRUE(empty_folder(pair->local()));
}

// A folder swapped in at the pair's path while a file downloads does not get the file: the
// download goes on in the folder the cycle holds, by its descriptor, and lands there.
TEST_F(SyncRootTest, AFolderSwappedInDuringADownloadGetsNothing) {
  auto pair = synced_pair();
  pair->remote_write("docs/new.txt", "made on the server");
  const fs::path held = pair->local().parent_path() / "held";
  const auto report = pair->cycle_while("GET files/*/content", [&] {
    fs::rename(pair->local(), held);
    fs::create_directories(pair->local() / "docs");
  });
  ASSERT_TRUE(report) << report.error().human();
  EXPECT_TRUE(fs::is_empty(pair->local() / "docs"));
  EXPECT_EQ(sk::test::read_file(held / "docs" / "new.txt"), "made on the server");
}

// A folder swapped in at the pair's path before a file goes up, or while it does, never has its
// file sent: the cycle reads the folder it holds, and what it sends is what that folder's file
// holds, or nothing.
TEST_F(SyncRootTest, AFolderSwappedInBeforeOrDuringAnUploadSendsNoneOfIt) {
  for (const char* route : {"GET nodes/*/children", "POST uploads"}) {
    SCOPED_TRACE(route);
    auto pair = synced_pair();
    pair->write("docs/mine.txt", "written in the pair's folder");
    const fs::path held = pair->local().parent_path() / "held";
    fs::remove_all(held);
    const auto report = pair->cycle_while(route, [&] {
      fs::rename(pair->local(), held);
      fs::create_directories(pair->local() / "docs");
      std::ofstream(pair->local() / "docs" / "mine.txt") << "swapped in";
    });
    ASSERT_TRUE(report) << report.error().human();
    EXPECT_EQ(pair->remote_id("docs/mine.txt"), "") << describe(*report);
    EXPECT_FALSE(report->errors.empty()) << describe(*report);
    EXPECT_EQ(sk::test::read_file(pair->local() / "docs" / "mine.txt"), "swapped in");
    // The pair's own folder back in its place: its file goes up as it was written.
    fs::remove_all(pair->local());
    fs::rename(held, pair->local());
    pair->sync();
    EXPECT_EQ(pair->remote_read("docs/mine.txt"), "written in the pair's folder");
  }
}

// The folder backed up whole (hidden files and times kept), a day's work synced, then the backup
// put back in its place: the work of that day stays on the server and comes back, and the old
// draft is kept beside the final text rather than sent over it.
TEST_F(SyncRootTest, ABackupPutBackDoesNotUndoTheWorkSinceIt) {
  auto pair = make_pair();
  pair->write("report.txt", "draft");
  pair->write("docs/old.txt", "old");
  pair->sync();
  ASSERT_TRUE(pair->in_sync());
  const fs::path backup = pair->local().parent_path() / "backup";
  ASSERT_TRUE(copy_whole(pair->local(), backup));

  pair->write("new.txt", "made the day after");
  pair->write("report.txt", "the final version");
  const CycleReport day = pair->sync();
  ASSERT_EQ(day.uploaded, 2u) << describe(day);
  const auto before = pair->remote_ids();

  fs::remove_all(pair->local());
  ASSERT_TRUE(copy_whole(backup, pair->local()));
  const CycleReport report = pair->sync();
  EXPECT_EQ(report.deleted_remote, 0u) << describe(report);
  EXPECT_EQ(report.errors, std::vector<std::string>{text(kForeign, *pair)}) << describe(report);
  EXPECT_EQ(pair->remote_read("report.txt"), "the final version");
  EXPECT_EQ(pair->remote_read("new.txt"), "made the day after");
  for (const auto& [rel, id] : before) EXPECT_EQ(pair->remote_id(rel), id) << rel;
  EXPECT_EQ(pair->read("new.txt"), "made the day after");
  EXPECT_EQ(pair->read("report.txt"), "the final version");
  EXPECT_TRUE(nothing_lost(*pair, {"draft", "the final version", "made the day after", "old"}));
  EXPECT_TRUE(pair->settle());
  EXPECT_TRUE(pair->in_sync());
}

// The marker in place but its identity not recorded, the service killed or the folder's sync
// failing in between: the pair goes on in its folder, compared anew, and never reads as another
// pair's.
TEST_F(SyncRootTest, AMarkerWhoseIdentityWasNeverRecordedStopsNothing) {
  {
    SCOPED_TRACE("the folder's sync failing once as the marker is written again");
    auto pair = synced_pair();
    const auto before = pair->remote_ids();
    fs::remove(pair->at(kPairMarker));
    {
      const FolderFsync failing(pair->local(), EIO, 1);
      const auto failed = pair->cycle();
      ASSERT_FALSE(failed) << describe(*failed);
      EXPECT_EQ(failed.error().human().rfind(text(kMarkerFailed, *pair), 0), 0u)
          << failed.error().human();
    }
    ASSERT_EQ(marker_of(pair->local()).rfind("pair-1\n", 0), 0u);
    pair->remove("a.txt");
    const CycleReport report = pair->sync();
    EXPECT_EQ(report.stopped, std::nullopt) << describe(report);
    EXPECT_EQ(report.deleted_remote, 0u) << describe(report);
    EXPECT_EQ(pair->read("a.txt"), "a");
    EXPECT_EQ(pair->remote_ids(), before);
    EXPECT_TRUE(pair->settle());
    pair->remove("docs/b.txt");
    EXPECT_EQ(pair->sync().deleted_remote, 1u);
    EXPECT_TRUE(pair->in_sync());
  }
  {
    SCOPED_TRACE("the service killed as it moves the pair to an empty folder");
    auto pair = synced_pair();
    const auto before = pair->remote_ids();
    const fs::path moved = pair->local().parent_path() / "moved";
    fs::create_directories(moved);
    pair->close();
    const pid_t child = ::fork();
    if (child == 0) {
      // Killed right after the marker took its name, before anything else is recorded.
      const FolderFsync kill(moved, 0, 1, [] { ::raise(SIGKILL); });
      (void)PairEngine::mark_relocated(pair->sync_dir(), "pair-1", moved);
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(marker_of(moved).rfind("pair-1\n", 0), 0u);
    pair->point_to(moved);
    const CycleReport report = pair->sync();
    EXPECT_EQ(report.stopped, std::nullopt) << describe(report);
    EXPECT_EQ(report.deleted_remote, 0u) << describe(report);
    EXPECT_EQ(report.downloaded, 3u) << describe(report);
    EXPECT_EQ(pair->remote_ids(), before);
    EXPECT_TRUE(pair->in_sync());
  }
  {
    SCOPED_TRACE("the service killed over a copy put back, the new identity recorded, no marker");
    auto pair = synced_pair();
    const auto before = pair->remote_ids();
    const fs::path copy = pair->local().parent_path() / "copy";
    ASSERT_TRUE(copy_whole(pair->local(), copy));
    fs::remove_all(pair->local());
    fs::rename(copy, pair->local());
    // What the claim had done when it was killed: the pending identity and the rows unverified
    // committed, the copied marker still in place.
    ASSERT_TRUE(pair->engine().db().begin_root_claim(std::string(32, 'f'), true));
    pair->reopen();
    pair->remove("a.txt");
    const CycleReport report = pair->sync();
    EXPECT_EQ(report.stopped, std::nullopt) << describe(report);
    EXPECT_EQ(report.deleted_remote, 0u) << describe(report);
    EXPECT_EQ(report.errors, std::vector<std::string>{text(kForeign, *pair)}) << describe(report);
    EXPECT_EQ(pair->read("a.txt"), "a");
    EXPECT_EQ(pair->remote_ids(), before);
    EXPECT_TRUE(pair->in_sync());
  }
}

// Where a folder cannot be synced at all (EINVAL or ENOTSUP, as on some shared folders), a pair
// is added, marked again and fills its folders; an I/O error of the same call still counts.
TEST_F(SyncRootTest, FoldersWithoutFsyncStillTakeAPair) {
  for (const int code : {EINVAL, ENOTSUP}) {
    SCOPED_TRACE(code);
    auto pair = make_pair();
    pair->remote_write("a.txt", "a");
    pair->remote_write("docs/b.txt", "b");
    const fs::path added = pair->local().parent_path() / "added";
    fs::create_directories(added);
    const FolderFsync none(pair->local().parent_path(), code);
    const auto claimed = PairEngine::claim_folder(pair->sync_dir(), "pair-2", added);
    EXPECT_TRUE(claimed) << claimed.error().human();
    EXPECT_EQ(marker_of(added).rfind("pair-2\n", 0), 0u);
    const CycleReport report = pair->sync();
    EXPECT_EQ(report.downloaded, 2u) << describe(report);
    EXPECT_EQ(report.errors, std::vector<std::string>{}) << describe(report);
    EXPECT_TRUE(pair->in_sync());
    fs::remove(pair->at(kPairMarker));
    const CycleReport marked = pair->sync();
    EXPECT_EQ(marked.errors, std::vector<std::string>{text(kForeign, *pair)}) << describe(marked);
    EXPECT_EQ(marker_of(pair->local()).rfind("pair-1\n", 0), 0u);
    EXPECT_TRUE(pair->in_sync());
    EXPECT_GT(none.ran(), 0);
  }
  auto pair = make_pair();
  const fs::path added = pair->local().parent_path() / "added";
  fs::create_directories(added);
  const FolderFsync broken(added, EIO);
  const auto claimed = PairEngine::claim_folder(pair->sync_dir(), "pair-2", added);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().human().rfind(fmt::format(kMarkerFailed, added.string()), 0), 0u)
      << claimed.error().human();
}

// An upload-only pair whose folder it may not write to (a read-only mount, a camera card, a
// snapshot) is added, and its unmarked folder is compared anew at every cycle: new and changed
// files go up, a file missing from it is deleted nowhere, and the status says once why. An empty
// one still waits as not mounted.
TEST_F(SyncRootTest, AnUploadOnlyPairOverAReadOnlyFolder) {
  PairOptions options;
  options.direction = settings::Direction::upload_only;
  auto pair = make_pair(options);
  pair->write("a.txt", "a");
  pair->write("docs/b.txt", "b");
  pair->write("docs/c.txt", "c");
  pair->sync();
  ASSERT_TRUE(pair->in_sync());
  const std::string b_node = pair->remote_id("docs/b.txt");

  // Made read-only with none of the pair's marks, a day's new photos on it.
  fs::remove(pair->at(kPairMarker));
  pair->write("new.txt", "new");
  pair->write("docs/b.txt", "b, changed");
  pair->remove("docs/c.txt");
  const auto mount = Mount::read_only(pair->local());
  if (!mount->mounted()) GTEST_SKIP() << "mounting is not allowed here";
  const CycleReport first = pair->sync();
  EXPECT_EQ(first.uploaded, 2u) << describe(first);
  EXPECT_EQ(first.deleted_remote, 0u) << describe(first);
  EXPECT_EQ(first.errors, std::vector<std::string>{text(kReadOnly, *pair)}) << describe(first);
  EXPECT_EQ(pair->remote_read("new.txt"), "new");
  EXPECT_EQ(pair->remote_read("docs/b.txt"), "b, changed");
  EXPECT_EQ(pair->remote_id("docs/b.txt"), b_node);
  EXPECT_EQ(pair->remote_read("docs/c.txt"), "c");
  EXPECT_FALSE(pair->exists(kPairMarker));
  // Said once; the next cycles are quiet and still delete nothing.
  EXPECT_TRUE(pair->settle());
  EXPECT_EQ(pair->remote_read("docs/c.txt"), "c");

  // Added over a folder it may not write to: an upload-only pair is, a two-way one is not.
  const fs::path inside = pair->at("docs");
  EXPECT_TRUE(PairEngine::claim_folder(pair->sync_dir(), "pair-2", inside,
                                       settings::Direction::upload_only));
  const auto refused = PairEngine::claim_folder(pair->sync_dir(), "pair-3", inside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().human().rfind(fmt::format(kMarkerFailed, inside.string()), 0), 0u);

  // An empty read-only folder, its disk gone: not mounted.
  const auto empty = std::make_unique<Mount>("tmpfs", pair->local(), "tmpfs", MS_RDONLY);
  ASSERT_TRUE(empty->mounted());
  const CycleReport gone = pair->sync();
  EXPECT_EQ(gone.stopped, text(kUnmounted, *pair)) << describe(gone);
  EXPECT_EQ(pair->remote_read("docs/c.txt"), "c");
}

// A disk mounted inside the pair that goes away leaves its empty mount point: that folder is not
// mounted, never emptied. Nothing below it is deleted on the server nor downloaded into it, the
// rest of the pair syncs, and the disk back in place is the same folder again.
TEST_F(SyncRootTest, ADiskInsideThePairThatGoesAwayIsNotEmptied) {
  auto pair = make_pair();
  pair->make_dir("Photos");
  auto disk = Mount::tmpfs(pair->at("Photos"));
  if (!disk->mounted()) GTEST_SKIP() << "mounting is not allowed here";
  pair->write("Photos/1.jpg", "one");
  pair->write("Photos/trip/2.jpg", "two");
  pair->write("notes.txt", "notes");
  pair->sync();
  ASSERT_TRUE(pair->in_sync());
  const auto before = pair->remote_ids();
  const std::map<std::string, std::int64_t> times = {
      {"Photos/1.jpg", pair->mtime_ns("Photos/1.jpg")},
      {"Photos/trip/2.jpg", pair->mtime_ns("Photos/trip/2.jpg")}};

  disk->take_away();
  ASSERT_TRUE(empty_folder(pair->at("Photos")));
  pair->write("notes.txt", "notes, edited");
  pair->remote_write("Photos/3.jpg", "three, from the server");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const CycleReport report = pair->sync();
    EXPECT_EQ(report.deleted_remote, 0u) << describe(report);
    EXPECT_EQ(report.downloaded, 0u) << describe(report);
    EXPECT_EQ(report.uploaded, round == 0 ? 1u : 0u) << describe(report);
    EXPECT_EQ(report.errors, std::vector<std::string>{fmt::format(kNotMounted, "Photos")})
        << describe(report);
    EXPECT_EQ(pair->engine().status().last_error, fmt::format(kNotMounted, "Photos"));
    EXPECT_TRUE(empty_folder(pair->at("Photos")));
    for (const auto& [rel, id] : before) EXPECT_EQ(pair->remote_id(rel), id) << rel;
  }
  EXPECT_EQ(pair->remote_read("notes.txt"), "notes, edited");

  // Back, with its files as they were: they are the recorded ones, and the server's new one
  // comes down.
  disk = Mount::tmpfs(pair->at("Photos"));
  ASSERT_TRUE(disk->mounted());
  pair->write("Photos/1.jpg", "one");
  pair->write("Photos/trip/2.jpg", "two");
  for (const auto& [rel, ns] : times) pair->set_mtime_ns(rel, ns);
  const CycleReport back = pair->sync();
  EXPECT_EQ(back.uploaded, 0u) << describe(back);
  EXPECT_EQ(back.downloaded, 1u) << describe(back);
  EXPECT_EQ(back.errors, std::vector<std::string>{}) << describe(back);
  for (const auto& [rel, id] : before) EXPECT_EQ(pair->remote_id(rel), id) << rel;
  EXPECT_EQ(pair->read("Photos/3.jpg"), "three, from the server");
  EXPECT_TRUE(pair->in_sync());
  // A folder deleted on purpose on the mounted disk is deleted on the server as ever.
  pair->remove("Photos/trip");
  EXPECT_EQ(pair->sync().deleted_remote, 2u);
  EXPECT_TRUE(pair->in_sync());
}

// A share or disk inside the pair that comes up empty (a NAS serving its export before its own
// disk is in, another empty disk at the same place) is not that folder emptied: nothing in it is
// deleted on the server or downloaded into it, as when nothing is mounted there.
TEST_F(SyncRootTest, AnEmptyDiskMountedInsideThePairInPlaceOfItsOwnIsNotEmptied) {
  auto pair = make_pair();
  pair->make_dir("NAS");
  auto share = Mount::tmpfs(pair->at("NAS"));
  if (!share->mounted()) GTEST_SKIP() << "mounting is not allowed here";
  pair->write("NAS/plan.txt", "plan");
  pair->write("NAS/2024/q1.txt", "q1");
  pair->sync();
  ASSERT_TRUE(pair->in_sync());
  const auto before = pair->remote_ids();

  share->take_away();
  share = Mount::tmpfs(pair->at("NAS"));
  ASSERT_TRUE(share->mounted());
  pair->remote_write("NAS/new.txt", "new, from the server");
  const CycleReport report = pair->sync();
  EXPECT_EQ(report.deleted_remote, 0u) << describe(report);
  EXPECT_EQ(report.downloaded, 0u) << describe(report);
  EXPECT_EQ(report.errors, std::vector<std::string>{fmt::format(kNotMounted, "NAS")})
      << describe(report);
  EXPECT_TRUE(empty_folder(pair->at("NAS")));
  for (const auto& [rel, id] : before) EXPECT_EQ(pair->remote_id(rel), id) << rel;

  // Unplugged after the walk found the disk there, before it opened it: the walk lists the empty
  // mount point below, which is not the disk emptied either.
  pair->write("NAS/plan.txt", "plan");
  pair->write("NAS/2024/q1.txt", "q1");
  ASSERT_EQ(pair->sync().errors, std::vector<std::string>{});
  const auto mounted = pair->remote_ids();
  {
    const BeforeFolderOpen unplug(fs::canonical(pair->at("NAS")), [&] { share->take_away(); });
    const CycleReport unplugged = pair->sync();
    ASSERT_TRUE(unplug.ran());
    EXPECT_EQ(unplugged.deleted_remote, 0u) << describe(unplugged);
    EXPECT_EQ(unplugged.errors, std::vector<std::string>{fmt::format(kNotMounted, "NAS")})
        << describe(unplugged);
  }
  EXPECT_EQ(pair->remote_ids(), mounted);
}

// An ext4 image on a loop device, attached again under another device number at every attach.
class LoopDisk {
 public:
  explicit LoopDisk(fs::path image) : image_(std::move(image)) {
    std::ofstream(image_).close();
    fs::resize_file(image_, 16 << 20);
    made_ = run({"/usr/sbin/mkfs.ext4", "-q", "-F", image_.string()}).has_value();
  }
  ~LoopDisk() {
    for (const auto& device : devices_) run({"/usr/sbin/losetup", "-d", device});
  }
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  // A new loop device of the image (the earlier ones stay attached, so its number is new).
  std::optional<std::string> attach() {
    if (!made_) return std::nullopt;
    auto device = run({"/usr/sbin/losetup", "--find", "--show", image_.string()});
    if (!device) return std::nullopt;
    while (!device->empty() && device->back() == '\n') device->pop_back();
    devices_.push_back(*device);
    return device;
  }

 private:
  static std::optional<std::string> run(std::vector<std::string> argv) {
    auto ran = process::run_command_blocking(std::move(argv));
    if (!ran || !ran->ended || ran->code != 0) return std::nullopt;
    return ran->out;
  }

  fs::path image_;
  bool made_ = false;
  std::vector<std::string> devices_;
};

// The same disk plugged in another order gets another device number: it is still the pair's
// folder by its marker, and the work done on it offline goes to the server as it was done. Its
// file system's lost+found is never synced.
TEST_F(SyncRootTest, TheSameDiskUnderAnotherDeviceNumberKeepsItsRows) {
  auto pair = make_pair();
  LoopDisk image(pair->sync_dir().parent_path() / "disk.img");
  const auto first = image.attach();
  if (!first) GTEST_SKIP() << "loop devices are not available here";
  auto disk = std::make_unique<Mount>(*first, mount_point(*pair), "ext4", 0);
  if (!disk->mounted()) GTEST_SKIP() << "mounting is not allowed here";
  pair->relocate(mount_point(*pair));
  ASSERT_TRUE(fs::is_directory(pair->at("lost+found")));
  pair->remote_write("a.txt", "a");
  pair->remote_write("b.txt", "b, renamed offline");
  pair->remote_write("docs/c.txt", "c");
  pair->sync();
  ASSERT_TRUE(pair->in_sync({"lost+found"}));
  EXPECT_TRUE(pair->remote_id("lost+found").empty());
  const std::string renamed = pair->remote_id("b.txt");

  // Offline: the service is stopped while the user works on the disk.
  pair->close();
  pair->remove("a.txt");
  pair->move("b.txt", "b2.txt");
  disk->take_away();
  const auto second = image.attach();
  ASSERT_TRUE(second);
  disk = std::make_unique<Mount>(*second, pair->local(), "ext4", 0);
  ASSERT_TRUE(disk->mounted());
  pair->reopen();
  const CycleReport report = pair->sync();
  EXPECT_EQ(report.deleted_remote, 1u) << describe(report);
  EXPECT_EQ(report.moved_remote, 1u) << describe(report);
  EXPECT_EQ(report.downloaded + report.uploaded, 0u) << describe(report);
  EXPECT_EQ(report.errors, std::vector<std::string>{}) << describe(report);
  EXPECT_TRUE(pair->remote_id("a.txt").empty());
  EXPECT_EQ(pair->remote_id("b2.txt"), renamed);
  EXPECT_FALSE(pair->exists("a.txt"));
  EXPECT_TRUE(pair->remote_id("lost+found").empty());
  EXPECT_TRUE(pair->in_sync({"lost+found"}));
  disk.reset();
}

}  // namespace
}  // namespace sk::sync::test
