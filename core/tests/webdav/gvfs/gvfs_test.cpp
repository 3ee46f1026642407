// The drive mounted by the real GVfs of the test's own session bus (gvfsd is started by the bus's
// activation): listed by gio, read and written through gio and through the FUSE folder that
// gvfsd-fuse shows it in, the settings' mount point a link to that folder, and unmounted.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/process.h"
#include "support/eventually.h"
#include "webdav/gvfs.h"
#include "webdav/mount.h"
#include "webdav/support/drive_fixture.h"

namespace sk::webdav::test {
namespace {

namespace fs = std::filesystem;

class GvfsTest : public DriveTest {
 protected:
  void SetUp() override {
    if (mounter(tools_) != Mounter::gvfs)
      GTEST_SKIP() << "no GVfs here: gio, gvfs-backends and a session bus are needed";
    DriveTest::SetUp();
  }
  void TearDown() override {
    // A mount left by a failed check goes before the drive it shows.
    if (dav_ && mount_point(dav_->url, tools_))
      (void)run(mount::unmount(gvfs::location(dav_->url, dav_->user).value(), tools_));
    DriveTest::TearDown();
  }

  Result<std::string> mount_drive() {
    return run(mount::mount(dav_->url, dav_->user, dav_->password, link(), "Skerry", tools_));
  }
  fs::path link() const { return dir_ / "Skerry"; }
  // The personal storage's folder of the drive, as GVfs names it.
  std::string storage_location() const {
    return gvfs::location(dav_->url, dav_->user).value() + encode_path(kPersonalTitle) + "/";
  }
  process::Outcome gio(std::vector<std::string> args) {
    args.insert(args.begin(), tools_.gio);
    auto ran = process::run_command_blocking(std::move(args));
    EXPECT_TRUE(ran) << ran.error().display();
    return ran ? *ran : process::Outcome{};
  }

  MountTools tools_;
};

TEST_F(GvfsTest, MountsListsReadsWritesAndUnmounts) {
  put("hello.txt", "hello drive");

  // A wrong password is refused, and the error does not carry it.
  auto refused =
      run(mount::mount(dav_->url, dav_->user, "Wrong-password_0", link(), "Skerry", tools_));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("не удалось смонтировать диск (код "))
      << refused.error().display();
  EXPECT_EQ(refused.error().display().find("Wrong-password_0"), std::string::npos);
  EXPECT_EQ(mount_point(dav_->url, tools_), std::nullopt);

  auto mounted = mount_drive();
  ASSERT_TRUE(mounted) << mounted.error().display();
  EXPECT_EQ(mount_point(dav_->url, tools_), *mounted);
  EXPECT_TRUE(gio({"mount", "-l"})
                  .out.find(" -> dav://skerry@127.0.0.1:" + std::to_string(dav_->addr.port) +
                            "/Skerry") != std::string::npos);
  // Mounted already: the same place, no second mount.
  auto again = mount_drive();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *mounted);

  // Through gio: a listing, a read, a write that reaches the server.
  const auto listed = gio({"list", storage_location()});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("hello.txt"), std::string::npos) << listed.out;
  const auto read = gio({"cat", storage_location() + "hello.txt"});
  EXPECT_EQ(read.out, "hello drive") << read.err;
  const fs::path local = dir_ / "from-here.txt";
  std::ofstream(local) << "written through gio";
  const auto copied = gio({"copy", local.string(), storage_location() + "from-gio.txt"});
  EXPECT_EQ(copied.code, 0) << copied.err;
  const auto written = at("from-gio.txt");
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(server_->content(written), "written through gio");

  // The drive goes with its unmount: GVfs no longer lists it, and the link is gone.
  auto unmounted = run(mount::unmount(*mounted, tools_));
  ASSERT_TRUE(unmounted) << unmounted.error().display();
  EXPECT_EQ(mount_point(dav_->url, tools_), std::nullopt);
  EXPECT_EQ(gio({"mount", "-l"}).out.find("127.0.0.1:" + std::to_string(dav_->addr.port)),
            std::string::npos);
}

TEST_F(GvfsTest, TheFuseFolderAndTheMountPointLeadToTheDrive) {
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) GTEST_SKIP() << "/dev/fuse is refused here: GVfs shows no folders";
  ::close(fuse);
  put("hello.txt", "hello drive");

  auto mounted = mount_drive();
  ASSERT_TRUE(mounted) << mounted.error().display();
  const fs::path folder = *mounted;
  ASSERT_EQ(folder.parent_path(), gvfs::fuse_root(tools_))
      << "gvfsd-fuse shows no folder for the drive: " << *mounted;
  // The settings' mount point leads there, and says a WebDAV volume is mounted at it.
  ASSERT_TRUE(fs::is_symlink(link()));
  EXPECT_EQ(fs::read_symlink(link()), folder);
  EXPECT_TRUE(webdav_mounted_at(link(), tools_));

  std::ifstream in(link() / kPersonalTitle / "hello.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "hello drive");
  {
    std::ofstream out(folder / kPersonalTitle / "through-fuse.txt", std::ios::binary);
    out << "written through the folder";
    out.close();
    ASSERT_TRUE(out) << "the write through the FUSE folder failed";
  }
  // gvfsd-fuse sends the file once it is released, which a close does not wait for.
  std::string written;
  sk::test::eventually([&] { return !(written = at("through-fuse.txt")).empty(); });
  ASSERT_FALSE(written.empty()) << "the file written through the folder never reached the server";
  EXPECT_EQ(server_->content(written), "written through the folder");

  // Unmounted through the link: the mount, the folder and the link go.
  auto unmounted = run(mount::unmount(link().string(), tools_));
  ASSERT_TRUE(unmounted) << unmounted.error().display();
  EXPECT_EQ(mount_point(dav_->url, tools_), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  EXPECT_FALSE(webdav_mounted_at(link(), tools_));
}

}  // namespace
}  // namespace sk::webdav::test
