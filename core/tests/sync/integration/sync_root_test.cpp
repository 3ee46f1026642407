// The pair's folder is known by its marker and held by one descriptor for a cycle: whatever else
// is found at its path (an empty mount point, another disk, another pair's folder, a disk taken
// away in the middle of a cycle) is never read as the pair's folder with its files deleted, and
// nothing is downloaded there.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
      {"a folder this pair left for another",
       [](Harness& pair, auto&) {
         sk::test::write_file(pair.at(kPairMarker), "pair-1\n0123456789abcdef0123456789abcdef\n");
         return true;
       },
       Outcome::stops, kOtherPair},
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
      std::cout << "skipped: mounting is not allowed here\n";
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
