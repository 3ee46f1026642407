// The two ways the service ends itself, each in a child process of its own (a death test run in
// the "threadsafe" style: the child starts this test anew, so no thread of ours is lost in a fork).
// The child's drive is mounted through stand-in mount tools whose unmount writes a line to the
// child's standard error, where the parent reads the order of events.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "service/ipc.h"
#include "service/support/service_fixture.h"
#include "support/mount_tools.h"
#include "support/temp_dir.h"

namespace sk::service::test {
namespace {

namespace fs = std::filesystem;

class ExitTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's folders go under one of the parent's, removed with it: the child ends without
    // running a destructor.
    if (const char* tmp = std::getenv("TMPDIR")) old_tmpdir_ = tmp;
    scratch_.emplace("sk-exit");
    ::setenv("TMPDIR", scratch_->path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    ServiceTest::TearDown();
  }

  // In the child: a service with its drive mounted. The unmount waits until `gate` exists (up to
  // 20 s), then writes "diskutil unmount {point}" to this process's standard error.
  void start_mounted(const fs::path& gate) {
    auto storage = server_storage();
    store_sign_in(storage, kAlice, kAlicePassword);
    auto settings = settings::Settings::defaults();
    settings.storages = {storage};
    settings.disk_mode = "webdav";
    settings.mount_point = home_.path() / "Drive";
    write_settings(settings);
    tools_.set("mount_on_expect", "");
    const auto diskutil = tools_ / "diskutil-gated";
    std::ofstream(diskutil) << "#!/bin/sh\n"
                            << "echo started > '" << (tools_ / "unmount-started").string() << "'\n"
                            << "i=0; while [ ! -e '" << gate.string()
                            << "' ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i+1)); done\n"
                            << "echo \"diskutil $*\" >> /proc/$PPID/fd/2\n";
    fs::permissions(diskutil, fs::perms::owner_all);
    auto env = environment();
    env.mount_tools = tools_.paths;
    env.mount_tools.diskutil = diskutil.string();
    start(env, true);
    if (!service_ || tools_.get("table").empty()) {
      std::fprintf(stderr, "the drive did not mount\n");
      std::_Exit(3);
    }
  }

  // In the child: nothing ends the process by itself; at the limit of a hung test the child gives
  // up with 4.
  static void wait_for_the_end() {
    std::fflush(stderr);
    std::this_thread::sleep_for(sk::test::kHangLimit);
    std::fprintf(stderr, "still running\n");
    std::_Exit(4);
  }

  static void touch(const fs::path& path) { std::ofstream(path) << "go"; }

  sk::test::FakeMountTools tools_;

 private:
  std::optional<sk::test::TempDir> scratch_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(ExitTest, QuitRepliesFirstThenUnmountsAndEndsWithZero) {
  EXPECT_EXIT(
      {
        const auto gate = tools_ / "replied";
        start_mounted(gate);
        auto reply = run(service_->handle(ipc::Request::make("quit")));
        std::fprintf(stderr, "replied %s\n", reply ? json::dump(*reply).c_str() : "nothing");
        std::fflush(stderr);
        touch(gate);
        wait_for_the_end();
      },
      ::testing::ExitedWithCode(0), "replied \\{\"ok\":true\\}\n(.|\n)*diskutil unmount /");
}

TEST_F(ExitTest, InterruptUnmountsAndEndsWithZeroWhateverComesDuringTheUnmount) {
  EXPECT_EXIT(
      {
        const auto gate = tools_ / "second-sent";
        start_mounted(gate);
        if (auto registered = shutdown_on_sigint(service_); !registered) {
          std::fprintf(stderr, "not registered: %s\n", registered.error().human().c_str());
          std::_Exit(5);
        }
        std::fprintf(stderr, "registered\n");
        std::fflush(stderr);
        ::kill(::getpid(), SIGINT);
        // A second interrupt while the drive is being unmounted changes nothing.
        if (!eventually([&] { return fs::exists(tools_ / "unmount-started"); })) std::_Exit(6);
        ::kill(::getpid(), SIGINT);
        std::fprintf(stderr, "second sent\n");
        std::fflush(stderr);
        touch(gate);
        wait_for_the_end();
      },
      ::testing::ExitedWithCode(0), "registered\n(.|\n)*second sent\n(.|\n)*diskutil unmount /");
}

TEST_F(ExitTest, InterruptWithoutADriveEndsAtOnce) {
  EXPECT_EXIT(
      {
        start();
        if (!shutdown_on_sigint(service_)) std::_Exit(5);
        ::kill(::getpid(), SIGINT);
        wait_for_the_end();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sk::service::test
