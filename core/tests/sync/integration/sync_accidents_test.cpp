// Local accidents that must never trash server files: a folder the scan cannot read, a synced
// folder swapped for a link, a folder deleted here while others add to it on the server, a pair
// moved to an empty folder. What the cycle cannot see or does not know it leaves alone.

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>

#include <fmt/format.h>

#include "sync/integration/harness.h"

namespace sk::sync::test {
namespace {

namespace fs = std::filesystem;

// Root reads every folder whatever its mode. Taking these two capabilities out of the effective
// set of each thread of the blocking pool, where the scan runs, lets permissions apply there as
// they do for an ordinary user; the permitted set keeps them, so they come back at the end.
class PoolWithoutDacOverride {
 public:
  explicit PoolWithoutDacOverride(boost::asio::thread_pool& pool) : pool_(pool) { on_all(false); }
  ~PoolWithoutDacOverride() { on_all(true); }

 private:
  static constexpr unsigned kBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  // The test runtime's pool has two threads: each job waits until both hold one, so every
  // thread runs exactly one.
  static constexpr int kThreads = 2;

  static bool set_effective(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[0].effective =
        on ? data[0].effective | (data[0].permitted & kBits) : data[0].effective & ~kBits;
    return ::syscall(SYS_capset, &header, data) == 0;
  }

  void on_all(bool on) {
    std::latch all(kThreads);
    std::vector<std::future<bool>> done;
    for (int i = 0; i < kThreads; ++i) {
      auto job = std::make_shared<std::packaged_task<bool()>>([&all, on] {
        all.arrive_and_wait();
        return set_effective(on);
      });
      done.push_back(job->get_future());
      boost::asio::post(pool_, [job] { (*job)(); });
    }
    for (auto& d : done) EXPECT_TRUE(d.get());
  }

  boost::asio::thread_pool& pool_;
};

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using SyncAccidentTest = SyncTest;

TEST_F(SyncAccidentTest, UnreadableFolderIsLeftAloneAndReportedUntilItReadsAgain) {
  auto pair = make_pair();
  pair->remote_write("top.txt", "top");
  pair->remote_write("photos/a.jpg", "a picture");
  pair->remote_write("photos/2024/b.jpg", "another picture");
  pair->remote_write("photos/2024/deep/c.jpg", "a third");
  pair->sync();
  ASSERT_TRUE(pair->in_sync());
  const auto before = pair->remote_ids();

  // Unreadable, with a server change below it that the cycle cannot place either.
  pair->remote_write("photos/2024/new.jpg", "new on the server");
  ASSERT_EQ(::chmod(pair->at("photos/2024").c_str(), 0), 0);
  {
    PoolWithoutDacOverride no_override(runtime_.pool);
    const CycleReport blind = pair->sync();
    EXPECT_EQ(blind.deleted_remote, 0u) << describe(blind);
    EXPECT_EQ(blind.downloaded, 0u) << describe(blind);
    EXPECT_TRUE(
        has_line(blind.errors, "photos/2024: папка не читается, её содержимое не сверяется"))
        << describe(blind);
    EXPECT_EQ(pair->engine().status().last_error, blind.errors.front());
  }
  ASSERT_EQ(::chmod(pair->at("photos/2024").c_str(), 0755), 0);

  // Readable again: the same nodes, and the server's new file comes down.
  EXPECT_TRUE(pair->settle());
  ASSERT_TRUE(pair->in_sync());
  auto after = pair->remote_ids();
  after.erase("photos/2024/new.jpg");
  EXPECT_EQ(after, before);
  EXPECT_EQ(pair->read("photos/2024/new.jpg"), "new on the server");
}

// The user moves a synced folder to another disk and leaves a link behind, and swaps a synced file
// for a link: nothing is deleted on the server because of either.
TEST_F(SyncAccidentTest, LinksWhereSyncedItemsWereAreLeftAloneAndReported) {
  auto pair = make_pair();
  pair->remote_write("top.txt", "top");
  pair->remote_write("notes.txt", "notes");
  pair->remote_write("photos/a.jpg", "a picture");
  pair->remote_write("photos/sub/b.jpg", "another picture");
  pair->sync();
  ASSERT_TRUE(pair->in_sync());
  const auto before = pair->remote_ids();

  const fs::path other_disk = pair->local().parent_path() / "other-disk";
  fs::create_directories(other_disk);
  fs::rename(pair->at("photos"), other_disk / "photos");
  fs::create_directory_symlink(other_disk / "photos", pair->at("photos"));
  fs::rename(pair->at("notes.txt"), other_disk / "notes.txt");
  fs::create_symlink(other_disk / "notes.txt", pair->at("notes.txt"));
  // A link at a path nobody recorded is no content of the pair, and no news.
  fs::create_symlink(other_disk, pair->at("elsewhere"));

  const CycleReport linked = pair->sync();
  EXPECT_EQ(linked.deleted_remote, 0u) << describe(linked);
  EXPECT_EQ(linked.errors, std::vector<std::string>{}) << describe(linked);
  EXPECT_EQ(linked.skipped, (std::vector<std::string>{
                                "notes.txt: символическая ссылка на месте элемента пары, пропущено",
                                "photos: символическая ссылка на месте элемента пары, пропущено"}));
  EXPECT_EQ(pair->remote_ids(), before);

  // The folder and the file come back: the same nodes, nothing sent again.
  fs::remove(pair->at("photos"));
  fs::remove(pair->at("notes.txt"));
  fs::remove(pair->at("elsewhere"));
  fs::rename(other_disk / "photos", pair->at("photos"));
  fs::rename(other_disk / "notes.txt", pair->at("notes.txt"));
  EXPECT_TRUE(pair->settle());
  ASSERT_TRUE(pair->in_sync());
  EXPECT_EQ(pair->remote_ids(), before);
}

// A folder deleted here, while a colleague adds a file inside it on the server. The cycle that
// follows the local change reuses the last server listing, which lacks the new file.
TEST_F(SyncAccidentTest, FolderDeletedHereKeepsWhatOthersAddedOnTheServer) {
  auto pair = make_pair();
  pair->remote_write("proj/a.txt", "a");
  pair->remote_write("proj/sub/b.txt", "b");
  pair->remote_write("proj/old/c.txt", "c");
  pair->sync();
  ASSERT_TRUE(pair->in_sync());

  pair->remote_write("proj/sub/colleague.txt", "a colleague's work");
  pair->remove("proj");
  const CycleReport deleted = pair->sync(false);
  EXPECT_EQ(deleted.errors,
            std::vector<std::string>{
                "proj: папка удалена здесь, но на сервере в ней есть новые файлы, оставлена"})
      << describe(deleted);
  // What this client knew goes, the unknown file and the folders on its way stay.
  EXPECT_EQ(pair->remote_read("proj/sub/colleague.txt"), "a colleague's work");
  EXPECT_TRUE(pair->remote_id("proj/a.txt").empty());
  EXPECT_TRUE(pair->remote_id("proj/sub/b.txt").empty());
  EXPECT_TRUE(pair->remote_id("proj/old").empty());

  // The next cycles bring the kept file here, even without a fresh listing.
  EXPECT_EQ(pair->sync(false).downloaded, 1u);
  EXPECT_TRUE(pair->settle());
  ASSERT_TRUE(pair->in_sync());
  EXPECT_EQ(pair->read("proj/sub/colleague.txt"), "a colleague's work");

  // With nothing unknown inside, the folder goes with one request.
  pair->remove("proj");
  server_->clear_requests();
  const CycleReport gone = pair->sync(false);
  EXPECT_EQ(gone.errors, std::vector<std::string>{}) << describe(gone);
  EXPECT_EQ(non_listing_requests(*server_), std::vector<std::string>{"DELETE nodes/*"});
  ASSERT_TRUE(pair->in_sync());
}

// Sets or clears the file's immutable flag (as chattr does); false where the file system or the
// process cannot.
bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// A file system of its own at a folder of the pair, made read-only on demand; mounting takes the
// right to.
class OwnDisk {
 public:
  explicit OwnDisk(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~OwnDisk() { unmount(); }
  bool mounted() const { return mounted_; }
  bool read_only(bool on) {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | (on ? MS_RDONLY : 0), "size=1m") ==
           0;
  }
  void unmount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A folder deleted on the server whose synced files cannot be deleted here (an immutable file, a
// folder without the right to change it, a read-only disk): each such file keeps its row and stays
// an error of its own, the folder is not said to hold the user's files, and nothing is sent back,
// cycle after cycle. Once the files can go, they go with the folder.
class SyncUndeletableTest : public SyncTest {
 protected:
  void check(Harness& pair, const std::function<bool()>& lock, const std::function<void()>& unlock,
             const std::vector<std::string>& stuck) {
    pair.remote_write("proj/a.txt", "a");
    pair.remote_write("proj/sub/b.txt", "b");
    pair.sync();
    ASSERT_TRUE(pair.in_sync());
    if (!lock()) GTEST_SKIP() << "not available here";
    pair.remote_remove("proj");
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      server_->clear_requests();
      const CycleReport report = pair.sync();
      // The paths of the failed local deletes; any other line stays whole.
      std::vector<std::string> failed;
      for (const std::string& line : report.errors)
        failed.push_back(line.substr(0, line.find(": не удалось удалить на компьютере: ")));
      EXPECT_EQ(failed, stuck) << describe(report);
      EXPECT_EQ(non_listing_requests(*server_), std::vector<std::string>{});
      EXPECT_TRUE(pair.remote_id("proj").empty());
      EXPECT_EQ(pair.read("proj/sub/b.txt"), "b");
    }
    unlock();
    EXPECT_TRUE(pair.settle());
    EXPECT_TRUE(pair.in_sync());
    EXPECT_FALSE(pair.exists("proj"));
    EXPECT_TRUE(pair.remote_id("proj").empty());
  }
};

TEST_F(SyncUndeletableTest, ImmutableFile) {
  auto pair = make_pair();
  const fs::path locked = pair->at("proj/sub/b.txt");
  check(
      *pair, [&] { return set_immutable(locked, true); }, [&] { set_immutable(locked, false); },
      {"proj/sub/b.txt"});
  set_immutable(locked, false);
}

TEST_F(SyncUndeletableTest, FolderWithoutTheRightToChangeIt) {
  auto pair = make_pair();
  const fs::path folder = pair->at("proj/sub");
  std::unique_ptr<PoolWithoutDacOverride> no_override;
  check(
      *pair,
      [&] {
        no_override = std::make_unique<PoolWithoutDacOverride>(runtime_.pool);
        return ::chmod(folder.c_str(), 0555) == 0;
      },
      [&] {
        no_override.reset();
        ::chmod(folder.c_str(), 0755);
      },
      {"proj/sub/b.txt"});
  no_override.reset();
  ::chmod(folder.c_str(), 0755);
}

TEST_F(SyncUndeletableTest, ReadOnlyDisk) {
  auto pair = make_pair();
  OwnDisk disk(pair->at("proj"));
  if (!disk.mounted()) GTEST_SKIP() << "mounting is not allowed here";
  // Unplugged, the disk leaves an empty mount point that is never read as the disk emptied: its
  // files go once that folder goes too.
  check(
      *pair, [&] { return disk.read_only(true); },
      [&] {
        disk.unmount();
        fs::remove(pair->at("proj"));
      },
      {"proj/a.txt", "proj/sub/b.txt"});
}

// A folder deleted here goes on the server with the system junk in it, in one request, and does
// not come back. What this user's own masks hide is only hidden from this user: a colleague's
// files of those names, or a whole subtree of that name, keep the folder on the server with them;
// what this pair synced in it goes. The folder then stays away from here, said once.
TEST_F(SyncAccidentTest, FolderDeletedHereGoesWithTheJunkButStaysForWhatTheUsersMasksHide) {
  struct Case {
    const char* name;
    std::vector<std::string> hidden;  // the colleague's, never seen here
  };
  const std::string kept_line =
      "proj: папка удалена здесь, но на сервере в ней есть файлы, скрытые вашими масками "
      "исключений; она оставлена на сервере и здесь не появится";
  for (const Case& c : {
           Case{"only system junk", {}},
           Case{"a colleague's takes the mask *.mov hides", {"proj/take1.mov", "proj/take2.mov"}},
           Case{"a subtree the mask Archive hides", {"proj/Archive/x.txt", "proj/Archive/y/z.txt"}},
       }) {
    SCOPED_TRACE(c.name);
    PairOptions options;
    options.ignore = {"*.mov", "Archive"};
    auto pair = make_pair(options);
    pair->remote_write("proj/a.txt", "a");
    pair->remote_write("proj/sub/b.txt", "b");
    for (const char* junk : {"proj/Thumbs.db", "proj/sub/.DS_Store"})
      pair->remote_write(junk, "never seen here");
    pair->remote_make_dir("proj/.Trashes");
    for (const auto& hidden : c.hidden) pair->remote_write(hidden, "a colleague's");
    pair->sync();
    ASSERT_TRUE(pair->in_sync());
    ASSERT_FALSE(pair->exists("proj/Thumbs.db"));

    pair->remove("proj");
    server_->clear_requests();
    const CycleReport gone = pair->sync();
    if (c.hidden.empty()) {
      EXPECT_EQ(gone.errors, std::vector<std::string>{}) << describe(gone);
      EXPECT_EQ(non_listing_requests(*server_), std::vector<std::string>{"DELETE nodes/*"});
      EXPECT_TRUE(pair->remote_id("proj").empty());
    } else {
      EXPECT_EQ(gone.errors, std::vector<std::string>{kept_line}) << describe(gone);
      for (const auto& hidden : c.hidden) EXPECT_FALSE(pair->remote_id(hidden).empty()) << hidden;
      EXPECT_TRUE(pair->remote_id("proj/a.txt").empty());
      EXPECT_TRUE(pair->remote_id("proj/sub").empty());
    }
    EXPECT_TRUE(pair->settle());
    EXPECT_FALSE(pair->exists("proj"));
    if (c.hidden.empty()) {
      ASSERT_TRUE(pair->in_sync());
      EXPECT_TRUE(pair->remote_id("proj").empty());
    } else {
      ASSERT_TRUE(pair->in_sync({"proj"}));
    }
  }
}

// The pair keeps its database when it moves to another folder.
TEST_F(SyncAccidentTest, PairMovedToAnotherFolderFetchesWhatTheFolderLacks) {
  auto pair = make_pair();
  pair->remote_write("a.txt", "a");
  pair->remote_write("docs/b.txt", "b");
  pair->remote_write("docs/c.txt", "c");
  pair->sync();
  ASSERT_TRUE(pair->in_sync());
  const auto before = pair->remote_ids();
  const fs::path moves = pair->local().parent_path();

  // An empty folder: everything comes down, nothing goes on the server, and a download that
  // failed in the first cycle is fetched by the next one.
  fs::create_directories(moves / "empty");
  pair->relocate(moves / "empty");
  server_->script("GET files/*/content", {fake::Step::error(500, "internal", "scripted failure")});
  const CycleReport into_empty = pair->sync();
  EXPECT_EQ(into_empty.deleted_remote, 0u) << describe(into_empty);
  EXPECT_EQ(into_empty.downloaded, 2u) << describe(into_empty);
  EXPECT_EQ(into_empty.errors.size(), 1u) << describe(into_empty);
  const CycleReport again = pair->sync();
  EXPECT_EQ(again.deleted_remote, 0u) << describe(again);
  EXPECT_EQ(again.downloaded, 1u) << describe(again);
  ASSERT_TRUE(pair->in_sync());
  EXPECT_EQ(pair->remote_ids(), before);

  // A copy made without the times, one file short: the copies are recognised by content and the
  // missing file comes back; nothing is sent, no conflict copy made.
  fs::create_directories(moves / "copy" / "docs");
  std::ofstream(moves / "copy" / "a.txt") << "a";
  std::ofstream(moves / "copy" / "docs" / "b.txt") << "b";
  pair->relocate(moves / "copy");
  const CycleReport into_copy = pair->sync();
  EXPECT_EQ(into_copy.deleted_remote, 0u) << describe(into_copy);
  EXPECT_EQ(into_copy.uploaded, 0u) << describe(into_copy);
  EXPECT_EQ(into_copy.conflicts, 0u) << describe(into_copy);
  EXPECT_EQ(into_copy.downloaded, 1u) << describe(into_copy);
  ASSERT_TRUE(pair->in_sync());
  EXPECT_EQ(pair->remote_ids(), before);

  // Once seen, the rows hold again: a file deleted here goes on the server, also after a restart.
  pair->reopen();
  pair->remove("docs/c.txt");
  EXPECT_EQ(pair->sync().deleted_remote, 1u);
  ASSERT_TRUE(pair->in_sync());
}

// After a move, each row holds again once its file is seen in the new folder, whatever else keeps
// failing: a file seen there and then deleted goes on the server, one renamed keeps its node.
TEST_F(SyncAccidentTest, MovedPairTrustsEachRowOnceSeenWhileAnotherKeepsFailing) {
  auto pair = make_pair();
  // Sizes apart: a rename is matched by size and time.
  pair->remote_write("gone.txt", "deleted here later");
  pair->remote_write("renamed.txt", "renamed here later, a longer text");
  pair->remote_write("stuck.txt", "its download keeps failing");
  pair->sync();
  ASSERT_TRUE(pair->in_sync());
  const std::string renamed_id = pair->remote_id("renamed.txt");

  const fs::path copy = pair->local().parent_path() / "copy";
  fs::create_directories(copy);
  std::ofstream(copy / "gone.txt") << "deleted here later";
  std::ofstream(copy / "renamed.txt") << "renamed here later, a longer text";
  pair->relocate(copy);
  server_->script("GET files/*/content",
                  std::vector<fake::Step>(64, fake::Step::error(500, "internal", "scripted")));
  const CycleReport first = pair->sync();
  EXPECT_EQ(first.errors.size(), 1u) << describe(first);

  // Seen once, also after a restart.
  pair->reopen();
  pair->remove("gone.txt");
  pair->move("renamed.txt", "renamed-2.txt");
  const CycleReport second = pair->sync();
  EXPECT_EQ(second.deleted_remote, 1u) << describe(second);
  EXPECT_EQ(second.moved_remote, 1u) << describe(second);
  EXPECT_EQ(second.uploaded, 0u) << describe(second);
  EXPECT_EQ(second.errors.size(), 1u) << describe(second);
  EXPECT_TRUE(pair->remote_id("gone.txt").empty());
  EXPECT_TRUE(pair->remote_id("renamed.txt").empty());
  EXPECT_EQ(pair->remote_id("renamed-2.txt"), renamed_id);
  EXPECT_FALSE(pair->exists("gone.txt"));

  // The failing file comes once it can.
  server_->clear_scripts();
  EXPECT_TRUE(pair->settle());
  ASSERT_TRUE(pair->in_sync());
  EXPECT_EQ(pair->read("stuck.txt"), "its download keeps failing");
}

}  // namespace
}  // namespace sk::sync::test
