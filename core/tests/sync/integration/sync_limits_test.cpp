// The file system's limits met by a cycle: names near 255 bytes and a disk without room. Each
// time the cycle goes on with what it can do, and both sides meet once the limit is gone.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "sync/integration/harness.h"

namespace sk::sync::test {
namespace {

namespace fs = std::filesystem;
using SyncLimitTest = SyncTest;

// The part files below the pair's folder, by relative path.
std::vector<std::string> part_files(const Harness& pair) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(pair.local()))
    if (entry.path().filename().string().ends_with(".part"))
      out.push_back(entry.path().lexically_relative(pair.local()).string());
  return out;
}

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

// Server paths the system cannot hold here: a chain of folders longer than a path may be, and a
// name longer than a name may be. Each is skipped with a line that says so, every cycle, with no
// error, no re-kick and no request for it; the rest syncs. Once it fits, it comes.
TEST_F(SyncLimitTest, PathsBeyondTheSystemsLimitsAreSkippedUntilTheyFit) {
  auto pair = make_pair();
  const std::string folder(200, 'd');
  std::string deep;
  // Two folders past the system's limit, however deep the pair's folder lies: the chain goes on
  // below the first folder that does not fit.
  for (int level = 1;
       pair->local().native().size() + deep.size() < PATH_MAX + 2 * (folder.size() + 3); ++level)
    deep += (deep.empty() ? "" : "/") + folder + std::to_string(level);
  const std::string long_name = std::string(300, 'n') + ".txt";
  pair->remote_write(deep + "/far.txt", "far away");
  pair->remote_write(long_name, "a long name");
  pair->remote_write("near.txt", "near");

  constexpr std::string_view kSkipped = ": путь длиннее, чем позволяет система, пропущено";
  std::string over;  // the topmost folder of the chain reported
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    server_->clear_requests();
    const CycleReport report = pair->sync();
    EXPECT_EQ(report.errors, std::vector<std::string>{}) << describe(report);
    EXPECT_EQ(pair->engine().status().last_error, std::nullopt);
    // near.txt, the first time; nothing else ever.
    EXPECT_EQ(report.downloaded, i == 0 ? 1u : 0u) << describe(report);
    EXPECT_EQ(non_listing_requests(*server_).size(), i == 0 ? 1u : 0u);
    ASSERT_EQ(report.skipped.size(), 2u) << describe(report);
    EXPECT_EQ(report.skipped[1], long_name + std::string(kSkipped));
    const std::string& line = report.skipped[0];
    ASSERT_TRUE(line.ends_with(kSkipped)) << line;
    over = line.substr(0, line.size() - kSkipped.size());
    // One line for the chain, at the first folder that does not fit; the folders above it came.
    EXPECT_TRUE(deep.starts_with(over + "/")) << over;
    EXPECT_TRUE(pair->exists(over.substr(0, over.rfind('/'))));
    EXPECT_FALSE(pair->exists(over));
  }
  EXPECT_EQ(pair->read("near.txt"), "near");

  // Moved up on the server, both fit: they come.
  pair->remote_move(deep + "/far.txt", "far.txt");
  pair->remote_move(long_name, "short.txt");
  const CycleReport fits = pair->sync();
  EXPECT_EQ(fits.downloaded, 2u) << describe(fits);
  EXPECT_EQ(pair->read("far.txt"), "far away");
  EXPECT_EQ(pair->read("short.txt"), "a long name");
}

// A folder deleted here whose server copy holds a path this system cannot take: what the pair
// synced in it goes on the server, the folder stays there for the rest and stays away from here,
// and the text says why, once.
TEST_F(SyncLimitTest, FolderDeletedHereStaysOnTheServerForAPathBeyondTheLimits) {
  auto pair = make_pair();
  const std::string folder(200, 'd');
  std::string deep = "proj";
  for (int level = 1; pair->local().native().size() + deep.size() < 4200; ++level)
    deep += "/" + folder + std::to_string(level);
  pair->remote_write(deep + "/far.txt", "far away");
  pair->remote_write("proj/a.txt", "synced");
  pair->remote_write("proj/" + folder + "1/b.txt", "synced too");
  pair->sync();
  ASSERT_EQ(pair->read("proj/a.txt"), "synced");

  pair->remove("proj");
  const CycleReport report = pair->sync();
  EXPECT_EQ(report.errors,
            std::vector<std::string>{
                "proj: папка удалена здесь, но на сервере в ней есть файлы, которые нельзя "
                "сохранить на этом компьютере (слишком длинный путь или недопустимое имя); она "
                "оставлена на сервере и здесь не появится"})
      << describe(report);
  EXPECT_TRUE(pair->remote_id("proj/a.txt").empty());
  EXPECT_TRUE(pair->remote_id("proj/" + folder + "1/b.txt").empty());
  EXPECT_FALSE(pair->remote_id(deep + "/far.txt").empty());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    server_->clear_requests();
    const CycleReport next = pair->sync();
    EXPECT_EQ(next.errors, std::vector<std::string>{}) << describe(next);
    EXPECT_EQ(next.folders_created, 0u) << describe(next);
    EXPECT_EQ(non_listing_requests(*server_), std::vector<std::string>{});
    EXPECT_FALSE(pair->exists("proj"));
  }
  EXPECT_FALSE(pair->remote_id(deep + "/far.txt").empty());
}

// A file system of its own over the pair's folder, small enough to fill; mounting one takes the
// right to, so without it the test is skipped.
class SmallDisk {
 public:
  SmallDisk(fs::path at, std::size_t bytes) : at_(std::move(at)) {
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options(bytes).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  void resize(std::size_t bytes) {
    ASSERT_EQ(::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, options(bytes).c_str()), 0);
  }
  // Takes what room is left with a file the pair ignores.
  void fill() {
    const int fd = ::open((at_ / "filler.tmp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void unfill() { fs::remove(at_ / "filler.tmp"); }

 private:
  // A user's disk: only its owner writes to its root (a tmpfs is open to all by default).
  static std::string options(std::size_t bytes) { return fmt::format("size={},mode=0755", bytes); }

  fs::path at_;
  bool mounted_ = false;
};

// A file the disk has no room for is skipped with a line that says so, and the rest goes on:
// uploads need no room here, so nothing holds the pair back. No part is left to hold the disk
// full; a download that runs out of room midway drops its part, and that cycle says the disk is
// full. Once there is room, everything comes.
TEST_F(SyncLimitTest, AFullDiskSkipsWhatDoesNotFitAndHoldsNoPart) {
  auto pair = make_pair();
  SmallDisk disk(pair->local(), 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system is not allowed here";
  // A new disk at the pair's path is another folder: the pair is moved onto it.
  pair->relocate(pair->local());
  pair->remote_write("big.bin", std::string(512 * 1024, 'b'));
  pair->remote_write("small.txt", "fits");
  pair->write("mine.txt", "goes up whatever the disk holds");
  const CycleReport first = pair->sync();
  EXPECT_EQ(first.downloaded, 1u) << describe(first);
  EXPECT_EQ(first.uploaded, 1u) << describe(first);
  EXPECT_EQ(first.errors, std::vector<std::string>{}) << describe(first);
  EXPECT_FALSE(first.out_of_space);
  ASSERT_EQ(first.skipped.size(), 1u) << describe(first);
  EXPECT_TRUE(first.skipped[0].starts_with("big.bin: на диске не хватает места: файлу нужно"))
      << first.skipped[0];
  EXPECT_EQ(pair->read("small.txt"), "fits");
  EXPECT_FALSE(pair->exists("big.bin"));
  EXPECT_EQ(part_files(*pair), std::vector<std::string>{});

  pair->remote_write("mid.bin", std::string(64 * 1024, 'm'));
  const auto during = pair->cycle_while("GET files/*/content", [&] { disk.fill(); });
  ASSERT_TRUE(during) << during.error().human();
  EXPECT_EQ(during->downloaded, 0u) << describe(*during);
  EXPECT_TRUE(during->out_of_space);
  EXPECT_FALSE(pair->exists("mid.bin"));
  EXPECT_EQ(part_files(*pair), std::vector<std::string>{});

  disk.unfill();
  disk.resize(2 * 1024 * 1024);
  EXPECT_TRUE(pair->settle());
  EXPECT_TRUE(pair->in_sync());
}

}  // namespace
}  // namespace sk::sync::test
