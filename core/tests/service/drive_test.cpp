#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fstream>

#include "base/process.h"
#include "client/api_client.h"
#include "models/login.h"
#include "models/policy.h"
#include "models/token_request.h"
#include "policy/state.h"
#include "service/support/service_fixture.h"
#include "support/mount_tools.h"
#include "webdav/fs/sk_fs.h"
#include "webdav/gvfs.h"

namespace sk::service::test {
namespace {

namespace fs = std::filesystem;

// The head of the answer to a PROPFIND without credentials.
std::string propfind_head(const webdav::ListenAddress& addr, const std::string& path) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address(addr.ip), addr.port});
  const std::string request = "PROPFIND " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 0\r\n"
                              "Content-Length: 0\r\nConnection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  boost::asio::streambuf head;
  boost::asio::read_until(socket, head, "\r\n\r\n");
  return {boost::asio::buffers_begin(head.data()), boost::asio::buffers_end(head.data())};
}

class DriveTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    storage_ = server_storage();
    point_ = home_.path() / "Drive";
  }

  void configure(std::optional<std::string> mode, bool mount_on_start = true,
                 std::vector<settings::StorageConfig> storages = {}) {
    auto settings = settings::Settings::defaults();
    settings.storages = storages.empty() ? std::vector{storage_} : std::move(storages);
    settings.disk_mode = std::move(mode);
    settings.mount_on_start = mount_on_start;
    settings.mount_point = point_;
    write_settings(settings);
  }

  Environment with_tools() {
    auto env = environment();
    env.mount_tools = tools_.paths;
    return env;
  }

  // A sign-in after the start, through the storage's own client.
  void sign_in_now(const settings::StorageConfig& storage) {
    auto runtime = run(service_->runtime(storage.key));
    ASSERT_TRUE(runtime);
    const auto request =
        models::TokenRequest::for_password(kAlice, kAlicePassword, std::nullopt, "test device");
    auto outcome = run((*runtime)->client->login_outcome(request));
    ASSERT_TRUE(outcome) << outcome.error().human();
  }

  std::size_t count_calls(std::string_view word) const {
    const auto calls = tools_.calls();
    std::size_t n = 0;
    for (auto at = calls.find(word); at != std::string::npos; at = calls.find(word, at + 1)) ++n;
    return n;
  }

  bool running() {
    auto guard = run(service_->drive_lock.lock());
    return service_->drive.has_value();
  }

  settings::StorageConfig storage_;
  fs::path point_;
  sk::test::FakeMountTools tools_;
};

TEST_F(DriveTest, NothingWithoutASignedInStorage) {
  for (const auto& mode : {std::optional<std::string>("webdav"), std::optional<std::string>()}) {
    configure(mode);
    ASSERT_TRUE(start(with_tools(), true));
    EXPECT_TRUE(run(service_->ensure_disk()));
    EXPECT_FALSE(running());
    EXPECT_EQ(tools_.calls(), "");
  }
}

TEST_F(DriveTest, ServesTheFirstSignedInStorageWithoutMountingWhenNotAsked) {
  auto signed_out = server_storage("other");
  configure("webdav", true, {signed_out, storage_});
  store_sign_in(storage_, kAlice, kAlicePassword);
  // Shadow files of an earlier run are cleared before the drive uses the folder.
  fs::create_directories(dirs_.root / "tmp");
  std::ofstream(dirs_.root / "tmp" / "left-over") << "x";

  ASSERT_TRUE(start(with_tools(), false));  // "no-mount"
  ASSERT_TRUE(running());
  const auto& server = service_->drive->server;
  EXPECT_EQ(server.addr.ip, "127.0.0.1");
  EXPECT_EQ(server.url, "http://127.0.0.1:" + std::to_string(server.addr.port) + "/Skerry/");
  EXPECT_FALSE(fs::exists(dirs_.root / "tmp" / "left-over"));
  auto chosen = run(service_->runtime(storage_.key));
  ASSERT_TRUE(chosen);
  ASSERT_TRUE(service_->drive_fs);
  EXPECT_EQ(service_->drive_fs->inner()->api, (*chosen)->client);

  // The drive answers, behind its authentication.
  const auto head = propfind_head(server.addr, "/Skerry/");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 401")) << head;
  EXPECT_NE(head.find("Digest"), std::string::npos) << head;

  const auto url = server.url;
  EXPECT_TRUE(run(service_->ensure_disk()));
  EXPECT_EQ(service_->drive->server.url, url);  // the same server
  EXPECT_EQ(count_calls("expect"), 0u);

  // Mounting allowed, but not wanted at start: still not mounted.
  configure("webdav", false);
  ASSERT_TRUE(start(with_tools(), true));
  EXPECT_TRUE(running());
  EXPECT_EQ(count_calls("expect"), 0u);
}

TEST_F(DriveTest, MountsOnceAndUnmountsOnRequest) {
  configure("webdav");
  store_sign_in(storage_, kAlice, kAlicePassword);
  tools_.set("mount_on_expect", "");

  ASSERT_TRUE(start(with_tools(), true));
  ASSERT_TRUE(running());
  const auto url = service_->drive->server.url;
  EXPECT_EQ(count_calls("expect"), 1u);
  EXPECT_NE(tools_.get("table").find(url + " on " + point_.string()), std::string::npos);

  // Mounted already: nothing more to do.
  EXPECT_TRUE(run(service_->ensure_disk()));
  EXPECT_EQ(count_calls("expect"), 1u);

  EXPECT_TRUE(run(service_->unmount_disk()));
  EXPECT_EQ(count_calls("diskutil unmount " + point_.string()), 1u);
  EXPECT_TRUE(running());  // the server keeps serving
}

// With nothing on the system to mount with, a start that asks for the mount serves the drive and
// leaves the home as it was; a mount asked for says why it cannot be.
TEST_F(DriveTest, NothingToMountWithServesTheDriveAndMakesNoFolder) {
  configure("webdav");
  store_sign_in(storage_, kAlice, kAlicePassword);
  ASSERT_TRUE(start(environment(), true));
  ASSERT_TRUE(running());
  EXPECT_TRUE(run(service_->ensure_disk()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(point_)));

  auto mounted = run(service_->mount());
  ASSERT_FALSE(mounted);
  EXPECT_EQ(mounted.error().human(),
            "диск не смонтировать: нет ни GVfs (gio и пакет gvfs-backends в сеансе рабочего "
            "стола), ни системных средств монтирования WebDAV; диск доступен по адресу " +
                service_->drive->server.url);
  EXPECT_FALSE(fs::exists(fs::symlink_status(point_)));
}

// With the real GVfs of the test's session: the start mounts the drive and the status says where;
// a start after a run that ended without unmounting (its drive on a port no longer its own)
// takes that mount down before it mounts the new one; the service's own unmount takes it away.
TEST_F(DriveTest, GvfsMountGoesWithTheDrive) {
  auto env = environment();
  env.mount_tools.gio = webdav::MountTools{}.gio;
  if (webdav::mounter(env.mount_tools) != webdav::Mounter::gvfs)
    GTEST_SKIP() << "no GVfs here: gio, gvfs-backends and a session bus are needed";
  configure("webdav");
  store_sign_in(storage_, kAlice, kAlicePassword);
  std::vector<std::string> urls;
  struct Unmount {
    std::vector<std::string>& urls;
    webdav::MountTools tools;
    ~Unmount() {
      for (const auto& url : urls)
        if (auto at = webdav::mount_point(url, tools))
          (void)process::run_command_blocking({tools.gio, "mount", "-u", *at});
    }
  } unmount{urls, env.mount_tools};

  ASSERT_TRUE(start(env, true));
  ASSERT_TRUE(running());
  urls.push_back(service_->drive->server.url);
  const auto first = webdav::mount_point(urls[0], env.mount_tools);
  ASSERT_TRUE(first) << "not mounted at start";
  auto disk = call("status");
  ASSERT_TRUE(disk) << disk.error().human();
  EXPECT_EQ((*disk)["disk"]["mounted"], true);
  EXPECT_EQ((*disk)["disk"]["mount_point"], *first);
  EXPECT_EQ((*disk)["disk"]["mountable"], true);
  const bool fuse = fs::path(*first).parent_path() == webdav::gvfs::fuse_root(env.mount_tools);
  if (fuse) {
    EXPECT_EQ(fs::read_symlink(point_), fs::path(*first));
  }

  // Gone without unmounting, as after a crash: the next start's drive has another port.
  stop();
  ASSERT_TRUE(webdav::mount_point(urls[0], env.mount_tools));
  ASSERT_TRUE(start(env, true));
  urls.push_back(service_->drive->server.url);
  ASSERT_NE(urls[1], urls[0]);
  const auto second = webdav::mount_point(urls[1], env.mount_tools);
  ASSERT_TRUE(second) << "not mounted at the second start";
  if (fuse) {
    EXPECT_EQ(webdav::mount_point(urls[0], env.mount_tools), std::nullopt)
        << "the mount of the earlier port is still there";
    EXPECT_EQ(fs::read_symlink(point_), fs::path(*second));
  }

  ASSERT_TRUE(run(service_->unmount_disk()));
  EXPECT_EQ(webdav::mount_point(urls[1], env.mount_tools), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(point_)));
  if (!fuse) GTEST_SKIP() << "/dev/fuse is refused here: the earlier port's mount is not seen";
}

TEST_F(DriveTest, FileProviderModeTakesAwayALeftoverVolume) {
  configure(std::nullopt);
  store_sign_in(storage_, kAlice, kAlicePassword);
  tools_.set("table", "http://127.0.0.1:9/Skerry/ on " + point_.string() +
                          " (webdav, nodev, noexec, nosuid, mounted by u)\n");

  ASSERT_TRUE(start(with_tools(), true));
  EXPECT_FALSE(running());
  // The storage's first policy refresh may look at the drive meanwhile; the fake table still
  // lists the volume then, so it may be taken away twice.
  EXPECT_GE(count_calls("diskutil unmount " + point_.string()), 1u);

  // An unmount that fails is only logged.
  tools_.set("diskutil_code", "1");
  tools_.set("umount_code", "1");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run(service_->ensure_disk()));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("прежний диск WebDAV не снят: "), std::string::npos) << log;
  EXPECT_FALSE(running());
}

TEST_F(DriveTest, FollowsThePolicyAndTheSignIn) {
  configure("webdav");
  ASSERT_TRUE(start(with_tools(), false));
  EXPECT_FALSE(running());
  sign_in_now(storage_);

  models::Policy forbids;
  forbids.mount_allowed = false;
  service_->policy_state->set(forbids);
  EXPECT_TRUE(run(service_->ensure_disk()));
  EXPECT_FALSE(running());

  service_->policy_state->set(models::Policy{});
  EXPECT_TRUE(run(service_->ensure_disk()));
  EXPECT_TRUE(running());
}

}  // namespace
}  // namespace sk::service::test
