/*
 * Checks how the core is installed as a background service through launchd on macOS and systemd on
 * Linux, without touching the real ones. Pure functions turn an AgentJob into the text of a plist
 * or a unit, which is compared exactly. The agents then write that file into a temporary home and
 * run launchctl or systemctl, replaced by fake tools that return scripted exit codes and record
 * their calls. Pauses are recorded instead of waited for, so the tests can check the order of
 * calls, the retries and the waiting times.
 */
#include "platform/launch_agent.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/launch_tools.h"
#include "support/runtime.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using sk::launch::AgentJob;
using Calls = std::vector<std::string>;

// This number shows up in the launchd targets below, as in gui/501.
constexpr unsigned kUid = 501;

// The mask 07777 drops the file type and keeps the permission bits. The struct starts zeroed, so a
// path that cannot be read gives 0, which does not match an expected 0644.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The mask can only be read by setting it, so it is set to 0 and put back at once. The expected
// mode then follows the machine: 0644 stays 0644 under a mask of 022 and becomes 0600 under 077.
unsigned umasked(unsigned mode) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

// Gives each test its own home folder, fake tools and list of pauses. An agent is built from
// host(), and its effects are then read back from the home folder, the tools' call log and
// pauses_.
class LaunchAgentTest : public ::testing::Test {
 protected:
  // Takes the tools as they are at the time of the call, so a test that swaps tools_.tools has to
  // do it before calling this.
  sk::launch::Host host() {
    sk::launch::Host h;
    h.home = home_.path();
    h.uid = kUid;
    h.tools = tools_.tools;
    // Notes the length and returns at once, so fifty waits cost no time. It captures the fixture,
    // so an agent must not pause after the fixture is gone.
    h.pause = [this](std::chrono::milliseconds length) -> sk::Task<void> {
      pauses_.push_back(length.count());
      co_return;
    };
    return h;
  }
  AgentJob job(std::string instance = "default") const {
    return {instance, "/opt/skerry/bin/sk-core", home_ / "Skerry" / instance / "logs"};
  }
  // Built by hand rather than asked of the agent, so the tests notice if the agent puts its file
  // elsewhere.
  fs::path plist_path(const std::string& instance = "default") const {
    return home_ / "Library/LaunchAgents" / ("ru.orlenta.skerry." + instance + ".plist");
  }
  fs::path unit_path(const std::string& instance = "default") const {
    return home_ / ".config/systemd/user" / ("ru.orlenta.skerry." + instance + ".service");
  }

  sk::client::test::Runtime rt_;
  sk::test::TempDir home_{"sk-launch-home"};
  sk::test::FakeLaunchTools tools_;
  // In milliseconds, in the order the agent asked for them.
  std::vector<long> pauses_;
};

TEST(LaunchdPlist, IsWrittenByteForByte) {
  const AgentJob job{"default", "/Applications/Skerry.app/Contents/MacOS/sk-core",
                     "/Users/anna/Library/Application Support/Skerry/default/logs"};
  // The whole text is compared, so tabs, key order and the final newline all count. The instance
  // name appears both in the label and as the argument of --instance, and the two log files are
  // placed under the job's logs folder.
  EXPECT_EQ(sk::launch::launchd::plist(job),
            R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>ru.orlenta.skerry.default</string>
	<key>ProgramArguments</key>
	<array>
		<string>/Applications/Skerry.app/Contents/MacOS/sk-core</string>
		<string>serve</string>
		<string>--instance</string>
		<string>default</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
	<key>KeepAlive</key>
	<true/>
	<key>ProcessType</key>
	<string>Background</string>
	<key>ThrottleInterval</key>
	<integer>5</integer>
	<key>StandardOutPath</key>
	<string>/Users/anna/Library/Application Support/Skerry/default/logs/service.out.log</string>
	<key>StandardErrorPath</key>
	<string>/Users/anna/Library/Application Support/Skerry/default/logs/service.err.log</string>
	<key>EnvironmentVariables</key>
	<dict>
		<key>SK_LOG</key>
		<string>info</string>
	</dict>
</dict>
</plist>
)");
}

TEST(LaunchdPlist, EscapesMarkupAndReplacesBadBytes) {
  // The byte 0xFF is not valid UTF-8 and would spoil the XML, so it is written as U+FFFD, the
  // bytes EF BF BD. Markup characters are escaped in the label, the argument and the log paths
  // alike.
  const AgentJob job{"a&b<c>", "/x/\xff/sk-core", "/l&<>/logs"};
  const std::string text = sk::launch::launchd::plist(job);
  EXPECT_NE(text.find("<string>ru.orlenta.skerry.a&amp;b&lt;c&gt;</string>"), std::string::npos);
  EXPECT_NE(text.find("<string>a&amp;b&lt;c&gt;</string>"), std::string::npos);
  EXPECT_NE(text.find("<string>/x/\xEF\xBF\xBD/sk-core</string>"), std::string::npos);
  EXPECT_NE(text.find("<string>/l&amp;&lt;&gt;/logs/service.err.log</string>"), std::string::npos);
}

TEST_F(LaunchAgentTest, LaunchdInstallCallSequences) {
  const std::string target = "gui/501/ru.orlenta.skerry.default";
  const std::string bootstrap = "bootstrap gui/501 " + plist_path().string();
  const std::string bootout = "bootout " + target;
  const std::string print = "print " + target;
  // The codes are exit codes, one per line, used up one per call; the last one repeats for further
  // calls. In the last case a single 113 answers all seven prints.
  struct Case {
    const char* name;
    std::string print_codes;
    std::string bootstrap_codes;
    Calls calls;
    std::vector<long> pauses;
    std::string error;
  };
  // Print code 0 means still loaded and 113 gone. With 0, 0, 113 the agent looks, waits 100 ms,
  // looks, waits again, sees it gone and bootstraps. After a refused bootstrap one more print
  // decides: 0 counts as installed. Otherwise it tries again, six times in all, with five pauses
  // growing by 300 ms and none after the last try.
  const std::vector<Case> cases = {
      {"nothing loaded before: no waiting", "113", "0", {bootout, print, bootstrap}, {}, ""},
      {"the old agent goes after two looks",
       "0\n0\n113",
       "0",
       {bootout, print, print, print, bootstrap},
       {100, 100},
       ""},
      {"bootstrap refused but the agent is loaded",
       "113\n0",
       "5",
       {bootout, print, bootstrap, print},
       {},
       ""},
      {"bootstrap never succeeds",
       "113",
       "5",
       {bootout, print, bootstrap, print, bootstrap, print, bootstrap, print, bootstrap, print,
        bootstrap, print},
       {300, 600, 900, 1200, 1500},
       "launchctl bootstrap: Bootstrap failed: 5: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh tools for each case, so the scripted codes and the call log do not carry over. They
    // must be in place before host() is called below.
    sk::test::FakeLaunchTools tools;
    tools_.tools = tools.tools;
    tools.set("print.codes", c.print_codes);
    tools.set("bootstrap.codes", c.bootstrap_codes);
    // Bootout fails in all the cases, and yet the first three installs succeed: its failure only
    // means there was nothing to unload.
    tools.set("bootout.codes", "3");
    // The newline at the end is not part of the expected error, so the tool's output is trimmed.
    tools.set("bootstrap.err", "Bootstrap failed: 5: Input/output error\n");
    pauses_.clear();
    auto agent = sk::launch::launchd_agent(host());
    auto installed = rt_.run(agent->install(job()));
    EXPECT_EQ(tools.calls(), c.calls);
    EXPECT_EQ(pauses_, c.pauses);
    if (c.error.empty()) {
      ASSERT_TRUE(installed) << installed.error().human();
      EXPECT_EQ(*installed, plist_path());
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().human(), c.error);
    }
    // The file is in place either way, whole, and no part file is left beside it.
    EXPECT_EQ(sk::test::read_file(plist_path()), sk::launch::launchd::plist(job()));
    EXPECT_EQ(mode_of(plist_path()), umasked(0644));
    // Counts the entries of the folder: only the plist may be there, even after an install that
    // failed or replaced an older file.
    EXPECT_EQ(std::distance(fs::directory_iterator(plist_path().parent_path()), {}), 1);
  }
}

TEST_F(LaunchAgentTest, LaunchdWaitsFiftyTimesForAnOldAgentThenGoesOn) {
  // The single 0 repeats, so the old agent seems loaded however often the installer looks.
  tools_.set("print.codes", "0");
  auto agent = sk::launch::launchd_agent(host());
  auto installed = rt_.run(agent->install(job()));
  ASSERT_TRUE(installed) << installed.error().human();
  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 52u);  // bootout, 50 looks, bootstrap
  EXPECT_EQ(calls.back(), "bootstrap gui/501 " + plist_path().string());
  // A pause follows each of the 50 looks, the last included: 5 seconds in all before the bootstrap
  // is tried anyway.
  EXPECT_EQ(pauses_, std::vector<long>(50, 100));
}

TEST_F(LaunchAgentTest, LaunchdRestartStatusAndUninstall) {
  const std::string target = "gui/501/ru.orlenta.skerry.default";
  auto agent = sk::launch::launchd_agent(host());

  // Each is_loaded call runs print once and takes one code: 0 gives true, 113 gives false.
  tools_.set("print.codes", "0\n113");
  EXPECT_TRUE(rt_.run(agent->is_loaded("default")));
  EXPECT_FALSE(rt_.run(agent->is_loaded("default")));

  // The second restart gets 37, and its error is built from the verb and the trimmed error output.
  tools_.set("kickstart.codes", "0\n37");
  tools_.set("kickstart.err", "Could not find service\n");
  EXPECT_TRUE(rt_.run(agent->restart("default")));
  auto refused = rt_.run(agent->restart("default"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().human(), "launchctl kickstart: Could not find service");

  // Never installed: bootout fails quietly, and there is no file to remove.
  tools_.set("bootout.codes", "3");
  EXPECT_TRUE(rt_.run(agent->uninstall("default")));
  // Lets the install below go on after its first look, without pausing.
  tools_.set("print.codes", "113");
  ASSERT_TRUE(rt_.run(agent->install(job())));
  ASSERT_TRUE(fs::exists(plist_path()));
  EXPECT_TRUE(rt_.run(agent->uninstall("default")));
  EXPECT_FALSE(fs::exists(plist_path()));

  // Covers the whole test. After the two prints and two kickstarts come one bootout from the
  // uninstall with no file, then bootout, print and bootstrap from the install, and a last bootout
  // from the uninstall that removed the file.
  const Calls expected = {"print " + target,        "print " + target,
                          "kickstart -k " + target, "kickstart -k " + target,
                          "bootout " + target,      "bootout " + target,
                          "print " + target,        "bootstrap gui/501 " + plist_path().string(),
                          "bootout " + target};
  EXPECT_EQ(tools_.calls(), expected);
}

TEST_F(LaunchAgentTest, FileNameKeepsTheInstanceNameUnescapedInsideItsFolder) {
  auto agent = sk::launch::launchd_agent(host());
  // Escaping belongs to the plist text only; in the file name the characters stay as given.
  auto path = agent->file_path("a&b<c");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, plist_path("a&b<c"));
  // An empty name, one that climbs out of the folder and one holding a NUL byte are refused. The
  // length 3 is needed because without it the string would end at the NUL and become a plain "a".
  for (const std::string& bad :
       std::vector<std::string>{"", "x/../../evil", std::string("a\0b", 3)}) {
    EXPECT_FALSE(agent->file_path(bad)) << bad;
    EXPECT_FALSE(sk::launch::systemd_agent(host())->file_path(bad)) << bad;
  }
}

TEST_F(LaunchAgentTest, MissingToolOrHomeFails) {
  auto h = host();
  // Neither path exists in the temporary home, so starting the tool itself fails, unlike a tool
  // that runs and returns an error code.
  h.tools.launchctl = (home_ / "no-launchctl").string();
  h.tools.systemctl = (home_ / "no-systemctl").string();
  for (auto& agent : {sk::launch::launchd_agent(h), sk::launch::systemd_agent(h)}) {
    // This call has no way to report an error, so a tool that cannot be started reads as not
    // loaded.
    EXPECT_FALSE(rt_.run(agent->is_loaded("default")));
    EXPECT_FALSE(rt_.run(agent->install(job())));
    auto restarted = rt_.run(agent->restart("default"));
    ASSERT_FALSE(restarted);
    // Both made-up names begin with "no-", so one prefix fits the launchd and the systemd agent.
    EXPECT_TRUE(
        restarted.error().human().starts_with("не удалось запустить " + (home_ / "no-").string()))
        << restarted.error().human();
  }
  h = host();
  // With no home there is no place for the file, so install and uninstall both stop with the same
  // message.
  h.home.reset();
  for (auto& agent : {sk::launch::launchd_agent(h), sk::launch::systemd_agent(h)}) {
    auto installed = rt_.run(agent->install(job()));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().human(), "нет домашнего каталога");
    auto removed = rt_.run(agent->uninstall("default"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().human(), "нет домашнего каталога");
  }
  // The first half pointed at other tools, so an empty log shows that the second half failed
  // before running anything.
  EXPECT_TRUE(tools_.calls().empty());
}

TEST(SystemdUnit, IsWrittenByteForByte) {
  const AgentJob job{"default", "/usr/lib/skerry/sk-core",
                     "/home/anna/Library/Application Support/Skerry/default/logs"};
  auto unit = sk::launch::systemd::unit(job);
  ASSERT_TRUE(unit) << unit.error().human();
  EXPECT_EQ(*unit, R"([Unit]
Description=Skerry (default)

[Service]
Type=simple
ExecStart="/usr/lib/skerry/sk-core" "serve" "--instance" "default"
Environment=SK_LOG=info
Restart=always
RestartSec=5
StandardOutput=append:/home/anna/Library/Application Support/Skerry/default/logs/service.out.log
StandardError=append:/home/anna/Library/Application Support/Skerry/default/logs/service.err.log

[Install]
WantedBy=default.target
)");
}

TEST(SystemdUnit, QuotesSpecifiersAndRefusesWhatItCannotHold) {
  // systemd expands % in a unit, so it is doubled in the command and in the log paths. A $ in a
  // log path is written as it is, although the next test refuses one in the program's path.
  const AgentJob quoted{"default", "/opt/a b 100%/sk-core", "/l/50%/$x/logs"};
  auto unit = sk::launch::systemd::unit(quoted);
  ASSERT_TRUE(unit) << unit.error().human();
  EXPECT_NE(unit->find(R"(ExecStart="/opt/a b 100%%/sk-core" "serve")"), std::string::npos);
  EXPECT_NE(unit->find("StandardOutput=append:/l/50%%/$x/logs/service.out.log\n"),
            std::string::npos);

  // A newline would end the line and let the rest of the path add settings of its own, so it is
  // refused in the program and in the instance name. Bytes that are not UTF-8 are refused here,
  // while the plist replaces them.
  for (const AgentJob& bad :
       {AgentJob{"default", "/opt/x\n[Service]\nExecStartPre=/evil", "/l"},
        AgentJob{"default", "/opt/x", "/l/\xff"}, AgentJob{"de\nfault", "/opt/x", "/l"}}) {
    auto refused = sk::launch::systemd::unit(bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().human().starts_with("не годится для службы systemd: "));
  }
}

// systemd reads these in a command line its own way: a unit of a program under such a folder
// would install and never start, so the install is refused before anything is written or run.
TEST_F(LaunchAgentTest, SystemdRefusesAProgramUnderAFolderItCannotStart) {
  auto agent = sk::launch::systemd_agent(host());
  // One folder for each character named in the message: the dollar sign, the double quote, the
  // single quote and the backslash.
  for (const char* folder : {"$HOME", "a\"b", "it's", "back\\slash"}) {
    SCOPED_TRACE(folder);
    AgentJob j = job();
    j.executable = fs::path("/opt") / folder / "sk-core";
    auto installed = rt_.run(agent->install(j));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().human(),
              "systemd не запустит программу из папки, в имени которой есть $, \", ' или \\: " +
                  j.executable.string());
  }
  // Not even the folder for units was created, so the check comes before the first write.
  EXPECT_FALSE(fs::exists(unit_path().parent_path()));
  EXPECT_TRUE(tools_.calls().empty());
}

TEST_F(LaunchAgentTest, SystemdCallsAndFile) {
  const std::string unit = "ru.orlenta.skerry.default.service";
  auto agent = sk::launch::systemd_agent(host());

  auto installed = rt_.run(agent->install(job()));
  ASSERT_TRUE(installed) << installed.error().human();
  EXPECT_EQ(*installed, unit_path());
  EXPECT_EQ(sk::test::read_file(unit_path()), *sk::launch::systemd::unit(job()));
  EXPECT_EQ(mode_of(unit_path()), umasked(0644));
  EXPECT_EQ(std::distance(fs::directory_iterator(unit_path().parent_path()), {}), 1);

  // The answer comes from is-enabled, so it tells whether the unit is set to start, not whether it
  // is running now.
  tools_.set("is-enabled.codes", "0\n1");
  EXPECT_TRUE(rt_.run(agent->is_loaded("default")));
  EXPECT_FALSE(rt_.run(agent->is_loaded("default")));
  EXPECT_TRUE(rt_.run(agent->restart("default")));
  EXPECT_TRUE(rt_.run(agent->uninstall("default")));
  EXPECT_FALSE(fs::exists(unit_path()));
  // Never installed: disabling fails quietly.
  tools_.set("disable.codes", "1");
  EXPECT_TRUE(rt_.run(agent->uninstall("default")));

  // The first three calls are the install, where systemd rereads its units before enabling the new
  // one. Then come two is_loaded calls, one restart and two uninstalls. The second uninstall still
  // reloads although its disable failed.
  const Calls expected = {"--user daemon-reload",         "--user enable " + unit,
                          "--user restart " + unit,       "--user is-enabled " + unit,
                          "--user is-enabled " + unit,    "--user restart " + unit,
                          "--user disable --now " + unit, "--user daemon-reload",
                          "--user disable --now " + unit, "--user daemon-reload"};
  EXPECT_EQ(tools_.calls(), expected);
  // Unlike the launchd agent, this one does not wait for an old service to go.
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(LaunchAgentTest, SystemdFailuresCarryTheToolsOutput) {
  struct Case {
    const char* verb;
    // How many calls are made up to and including the failing one. If enable fails, the log holds
    // daemon-reload and enable, and restart is not tried.
    std::size_t calls;
  };
  for (const auto& c : {Case{"daemon-reload", 1}, Case{"enable", 2}, Case{"restart", 3}}) {
    SCOPED_TRACE(c.verb);
    sk::test::FakeLaunchTools tools;
    tools_.tools = tools.tools;
    tools.set(std::string(c.verb) + ".codes", "1");
    // The spaces in front and the newline at the end are trimmed from the message.
    tools.set(std::string(c.verb) + ".err", "  Failed to connect to bus\n");
    auto agent = sk::launch::systemd_agent(host());
    auto installed = rt_.run(agent->install(job()));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().human(),
              std::string("systemctl ") + c.verb + ": Failed to connect to bus");
    EXPECT_EQ(tools.calls().size(), c.calls);
  }
  sk::test::FakeLaunchTools tools;
  tools_.tools = tools.tools;
  tools.set("restart.codes", "5");
  // Only standard output is scripted here, so the message falls back to it when there is no error
  // output.
  tools.set("restart.out", "Job failed.");
  auto restarted = rt_.run(sk::launch::systemd_agent(host())->restart("default"));
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().human(), "systemctl restart: Job failed.");
}

}  // namespace
