// "sk-core service install|uninstall|restart|status" as processes, on both launch agents, with
// recording stand-ins of launchctl and systemctl, in a temporary home folder.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "instance/instance.h"
#include "platform/launch_agent.h"
#include "service/ipc.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/launch_tools.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sk::test::eventually;
using Calls = std::vector<std::string>;

// Runs the service commands through a host executable and checks exit codes, output, the agent
// file and the list of tool calls. The test parameter picks launchd or systemd, and the fixture
// passes it to the host with the folder of the recording tools. Those tools reply with codes and
// text set by the test, so each reply must be set before the command that meets it. Some tests add
// a real service or a bare lock holder; for uninstall, the way that process ended shows how it was
// stopped.
constexpr const char* kHost = SK_LAUNCH_HOST;

class ServiceAgentTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ::setenv("NO_COLOR", "1", 1);
    auto dirs = sk::instance::InstanceDirs::create("default");
    ASSERT_TRUE(dirs);
    dirs_ = *dirs;
  }

  // The parameter is a plain C string; without string_view, == would compare addresses.
  bool launchd() const { return std::string_view(GetParam()) == "launchd"; }

  // Puts the host, the backend and the tools folder before the arguments, so {"service", "status"}
  // runs as host, "launchd", folder, "service", "status".
  sk::process::Outcome sk(std::vector<std::string> args) {
    args.insert(args.begin(), {kHost, GetParam(), tools_.folder().string()});
    sk::process::RunOptions options;
    options.deadline = 60s;
    auto ran = sk::process::run_command_blocking(std::move(args), std::move(options));
    EXPECT_TRUE(ran) << ran.error().human();
    // The failure is already recorded; an empty outcome lets the test go on to its own checks.
    if (!ran) return {};
    EXPECT_TRUE(ran->ended);
    return *ran;
  }

  fs::path agent_file() const {
    return launchd() ? home_ / "Library/LaunchAgents/ru.orlenta.skerry.default.plist"
                     : home_ / ".config/systemd/user/ru.orlenta.skerry.default.service";
  }
  // What the agent runs: the host itself, as the running executable.
  std::string agent_text() const {
    // Symlinks in the host's path are resolved, since the agent file is compared as whole text and
    // another spelling of the same path would differ.
    const sk::launch::AgentJob job{"default", fs::canonical(kHost), dirs_.root / "logs"};
    return launchd() ? sk::launch::launchd::plist(job) : *sk::launch::systemd::unit(job);
  }
  // The verbs a status, restart and uninstall call, for the backend.
  std::string target() const { return fmt::format("gui/{}/ru.orlenta.skerry.default", ::getuid()); }
  // systemctl takes the unit's file name alone, while launchctl takes the gui/<uid> domain in
  // front, as in target().
  std::string unit() const { return "ru.orlenta.skerry.default.service"; }

  // Declared first, so it exists before SetUp creates the instance folders and is destroyed after
  // the tools.
  sk::test::TempHome home_{"sk-cli-agent"};
  sk::test::FakeLaunchTools tools_;
  sk::instance::InstanceDirs dirs_;

 private:
};

TEST_P(ServiceAgentTest, InstallStatusRestartUninstall) {
  // One code per call, in order: the print during install gets 113 and the print of the first
  // status gets 0, which is reported as autostart on. The systemd run never calls print.
  tools_.set("print.codes", "113\n0");
  const auto installed = sk({"service", "install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out, "Служба установлена и запущена: " + agent_file().string() + "\n");
  EXPECT_EQ(sk::test::read_file(agent_file()), agent_text());
  EXPECT_TRUE(fs::is_directory(dirs_.root / "logs"));

  tools_.set("is-enabled.codes", "0");
  const auto on = sk({"service", "status"});
  EXPECT_EQ(on.code, 0);
  // The tools only record calls, so no service was started and none answers, even with autostart
  // on.
  EXPECT_EQ(on.out, "Автозапуск: включён; служба: не отвечает\n");

  EXPECT_EQ(sk({"service", "restart"}).out, "Служба перезапущена\n");
  // Nothing ran: only the removal is reported.
  const auto removed = sk({"service", "uninstall"});
  EXPECT_EQ(removed.code, 0);
  EXPECT_EQ(removed.out, "Служба убрана из автозапуска\n");
  EXPECT_FALSE(fs::exists(agent_file()));

  // New replies for the last status: 113 from print or 1 from is-enabled is reported as autostart
  // off.
  tools_.set("print.codes", "113");
  tools_.set("is-enabled.codes", "1");
  EXPECT_EQ(sk({"service", "status"}).out, "Автозапуск: выключен; служба: не отвечает\n");

  // The calls of all five commands in one list. For launchd, the first three belong to install,
  // then come one each for status, restart, uninstall and status. For systemd, install also takes
  // three, and uninstall takes two: disable and daemon-reload.
  const Calls expected =
      launchd() ? Calls{"bootout " + target(),
                        "print " + target(),
                        "bootstrap gui/" + std::to_string(::getuid()) + " " + agent_file().string(),
                        "print " + target(),
                        "kickstart -k " + target(),
                        "bootout " + target(),
                        "print " + target()}
                : Calls{"--user daemon-reload",     "--user enable " + unit(),
                        "--user restart " + unit(), "--user is-enabled " + unit(),
                        "--user restart " + unit(), "--user disable --now " + unit(),
                        "--user daemon-reload",     "--user is-enabled " + unit()};
  EXPECT_EQ(tools_.calls(), expected);
}

TEST_P(ServiceAgentTest, FailuresEndWithTheToolsText) {
  const std::string verb = launchd() ? "kickstart" : "restart";
  tools_.set(verb + ".codes", "1");
  tools_.set(verb + ".err", "no such service\n");
  const auto refused = sk({"service", "restart"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.out, "");
  // The message joins the tool, the verb and the tool's own error text, whose trailing newline is
  // not doubled.
  EXPECT_EQ(refused.err, fmt::format("Ошибка: {} {}: no such service\n",
                                     launchd() ? "launchctl" : "systemctl", verb));
}

TEST_P(ServiceAgentTest, StatusSeesARunningService) {
  sk::client::test::ChildProcess serve({SK_CORE_BIN, "serve", "--no-mount"});
  sk::client::test::Runtime rt;
  const auto socket = sk::service::ipc::control_socket(dirs_.root);
  // Status is asked only once the service answers; otherwise the result would depend on how fast
  // it starts.
  ASSERT_TRUE(eventually([&] { return bool(rt.run(sk::service::ipc::ping(socket))); }))
      << "the service never answered";
  tools_.set("print.codes", "113");
  tools_.set("is-enabled.codes", "1");
  // Autostart and a running service are reported separately: here the service answers although no
  // agent is enabled.
  EXPECT_EQ(sk({"service", "status"}).out, "Автозапуск: выключен; служба: отвечает\n");
}

// A process of the test's own; killed at the end if it is still there.
class Spawned {
 public:
  explicit Spawned(pid_t pid) : pid_(pid) {}
  ~Spawned() {
    // A pid of -1 from a failed fork must not reach kill, where it means every process the user
    // may signal. Once status_ is set the child has been reaped, and its pid may belong to another
    // process.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and reap the same pid a second time.
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  // How it ended ("exit N" or "signal N"); none while it still runs after the limit.
  std::optional<std::string> ended() {
    // WNOHANG makes waitpid return 0 while the child runs, so the loop polls instead of blocking.
    // After the child is reaped, status_ keeps the answer for later calls.
    eventually([&] {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_)
        status_ = WIFEXITED(raw) ? fmt::format("exit {}", WEXITSTATUS(raw))
                                 : fmt::format("signal {}", WTERMSIG(raw));
      return status_.has_value();
    });
    return status_;
  }

 private:
  pid_t pid_;
  std::optional<std::string> status_;
};

// `sk-core serve` as the interface starts it when no agent could be installed.
std::unique_ptr<Spawned> serve(const sk::instance::InstanceDirs& dirs) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Runs in the child, which keeps its output out of the test's. execl returns only on failure,
    // and _exit then ends the child with 127 without running the test program's exit handlers.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(SK_CORE_BIN, SK_CORE_BIN, "serve", "--no-mount", nullptr);
    ::_exit(127);
  }
  // Owned before the wait, so the process is killed with its owner even if it never answers.
  auto spawned = std::make_unique<Spawned>(pid);
  sk::client::test::Runtime rt;
  const auto socket = sk::service::ipc::control_socket(dirs.root);
  // EXPECT, because a fatal assertion cannot be used in a function that returns a value.
  EXPECT_TRUE(eventually([&] { return bool(rt.run(sk::service::ipc::ping(socket))); }))
      << "the service never answered";
  return spawned;
}

TEST_P(ServiceAgentTest, UninstallStopsAServiceTheManagerDidNotStart) {
  // Without an agent: the service alone is stopped, and that is all that is said.
  auto running = serve(dirs_);
  const auto stopped = sk({"service", "uninstall"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Служба остановлена\n");
  // "exit 0" shows that the service finished by itself; a signal would read "signal N".
  EXPECT_EQ(running->ended(), "exit 0");

  // With one: both.
  tools_.set("print.codes", "113\n0");
  ASSERT_EQ(sk({"service", "install"}).code, 0);
  // Install only wrote the agent and called the recording tools, so the service is again started
  // by hand. The old owner is destroyed here and sends no signal once its status is known.
  running = serve(dirs_);
  const auto both = sk({"service", "uninstall"});
  EXPECT_EQ(both.code, 0) << both.err;
  EXPECT_EQ(both.out, "Служба остановлена и убрана из автозапуска\n");
  EXPECT_EQ(running->ended(), "exit 0");
  EXPECT_FALSE(fs::exists(agent_file()));

  // The previous uninstall removed both the agent and the process, so there is nothing left to do.
  EXPECT_EQ(sk({"service", "uninstall"}).out, "Служба не была ни установлена, ни запущена\n");
}

// A service that holds its instance but no longer answers gets the termination signal.
TEST_P(ServiceAgentTest, UninstallEndsAServiceThatDoesNotAnswer) {
  // Creates the instance's folders, so that the child can open the lock file in them.
  ASSERT_TRUE(dirs_.ensure());
  const auto lock = dirs_.root / "service.lock";
  int ready[2];
  // The child writes one byte once it holds the lock; without that, uninstall could run before
  // there is a holder to find.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The lock lasts as long as the child keeps this descriptor open. The child opens no socket,
    // so it looks like a service that does not answer.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    ::write(ready[1], "x", 1);
    // No handler is installed, so the default action of SIGTERM ends the child here.
    for (;;) ::pause();
  }
  // Taken over right after the fork: if an assertion below returns early, the destructor still
  // ends a child that would otherwise wait forever.
  Spawned holder(pid);
  ::close(ready[1]);
  char got = 0;
  // If the child fails to lock, it exits without writing. With the parent's write end closed too,
  // read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  const auto stopped = sk({"service", "uninstall"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Служба остановлена\n");
  EXPECT_EQ(holder.ended(), fmt::format("signal {}", SIGTERM));
}

// The name function ends the test names in "launchd" or "systemd" instead of an index.
INSTANTIATE_TEST_SUITE_P(Backends, ServiceAgentTest, ::testing::Values("launchd", "systemd"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
