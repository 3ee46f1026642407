/*
 * Checks the log by its real output: init() points it at a file the fixture has opened, the test
 * writes lines, and written() reads the file back from disk. The settings stay in force until the
 * next init(), so a test calls use() before it logs and the fixture restores the defaults at the
 * end. The tests cover the line format, the choice of lines by filter, the colours, the settings
 * taken from the environment and writing from many threads at once.
 */
#include "base/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace sk::log {
namespace {

// Lines written into a file of the test's own; the log goes back to its defaults afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A fatal failure in SetUp keeps the test body from running, so no test logs to a bad
    // descriptor.
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // This has to come before the close: otherwise the log would still hold a descriptor number
    // that the next opened file could get.
    init(Settings{});
    ::close(fd_);
  }

  // No filter and an empty filter are different things: the first means info and above, the second
  // writes nothing.
  void use(std::optional<std::string> filter, bool colour = false) {
    init(Settings{.filter = std::move(filter), .colour = colour, .fd = fd_});
  }

  void clear() {
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    // Truncating does not move the write position. Without the seek the next line would land at
    // its old offset, and the file would begin with a run of zero bytes.
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
  }

  std::string written() const {
    // Opened anew on each call, so reading has its own position and does not disturb where the log
    // writes next.
    std::ifstream in(dir_ / "log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  test::TempDir dir_{"sk-log"};
  int fd_ = -1;
};

// The level is padded on the left to five characters, hence the space before INFO and WARN.
const std::regex kLogLine(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [a-z_:]+: .*)");

TEST_F(LogTest, LineHasTimeLevelTargetAndMessage) {
  use("trace");
  log_info(core, "Служба Skerry 0.1.95 запущена, инстанс default");
  log_warn(ipc, "w");
  log_error(cache, "e");
  log_debug(sync_engine, "d");
  write(Level::trace, webdav_fs, "t");

  std::istringstream lines(written());
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
    // The time takes 27 characters: 10 for the date, the T, 8 for the clock, 7 for the point and
    // microseconds, and the Z.
    got.push_back(line.substr(28));  // after the time and its space
  }
  const std::vector<std::string> expected = {
      " INFO sk_core: Служба Skerry 0.1.95 запущена, инстанс default",
      " WARN sk_core::service::ipc: w",
      "ERROR sk_core::cache: e",
      "DEBUG sk_core::sync::engine: d",
      "TRACE sk_core::webdav::fs: t",
  };
  EXPECT_EQ(got, expected);
  // getline() drops line ends, so the last one is checked on the raw text.
  EXPECT_TRUE(written().ends_with("t\n"));
}

TEST_F(LogTest, FaultLineIsAnError) {
  use(std::nullopt);
  log_fault("connection", "boom");
  // The line has a fixed target, and the first argument only appears in the message. The time in
  // front is left unchecked.
  EXPECT_TRUE(written().ends_with("ERROR sk_core: паника в connection: boom\n")) << written();
}

TEST_F(LogTest, FilterDecidesByLevelAndLongestTargetPrefix) {
  struct Case {
    std::optional<std::string> filter;
    Level level;
    std::string_view target;
    bool written;
  };
  // With sk_core=trace,sk_core::cache=warn both prefixes fit the cache target, and the longer one
  // decides: info is below warn and is dropped. The client target fits only the shorter one, so
  // even trace is written. One bad item spoils the whole filter: debug,nonsense counts as info,
  // not debug.
  const Case cases[] = {
      // Unset: info and above from every target.
      {std::nullopt, Level::debug, core, false},
      {std::nullopt, Level::info, core, true},
      {"debug", Level::debug, cache, true},
      {"debug", Level::trace, cache, false},
      // The empty filter writes nothing at all, not even errors; so do empty items only.
      {"", Level::error, core, false},
      {",,", Level::error, core, false},
      // Anything that does not parse falls back to info.
      {"verbose", Level::info, core, true},
      {"verbose", Level::debug, core, false},
      {"debug,nonsense", Level::debug, core, false},
      {"=debug", Level::info, core, true},
      {"sk_core=loud", Level::debug, core, false},
      {std::string("debug\xff"), Level::info, core, true},
      {"WARN", Level::info, core, false},
      {"off", Level::error, core, false},
      {"sk_core::sync=debug,info", Level::debug, sync_engine, true},
      {"sk_core::sync=debug,info", Level::debug, sync_ignore, true},
      {"sk_core::sync=debug,info", Level::debug, cache, false},
      {"sk_core::sync=debug,info", Level::info, cache, true},
      // Without a general item, targets that match no prefix are not written.
      {"sk_core::sync=debug", Level::error, cache, false},
      {"sk_core=trace,sk_core::cache=warn", Level::info, cache, false},
      {"sk_core=trace,sk_core::cache=warn", Level::trace, client, true},
      {"info,sk_core::cache=off", Level::error, cache, false},
      {"error,,sk_core::cache=debug", Level::debug, cache, true},
      // Of two items for the same targets the later one holds.
      {"debug,warn", Level::info, core, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("filter {} level {} target {}", c.filter.value_or("<unset>"),
                             static_cast<int>(c.level), c.target));
    use(c.filter);
    // enabled() and write() are checked separately, since they must agree on each case.
    EXPECT_EQ(enabled(c.level, c.target), c.written);
    // Without this a line from an earlier case would make the file look written to.
    clear();
    write(c.level, c.target, "x");
    EXPECT_EQ(!written().empty(), c.written);
  }
}

TEST_F(LogTest, ColourDimsTimeAndTargetAndColoursTheLevel) {
  use("trace", true);
  // The padding space belongs to the coloured part, so it comes after the colour code.
  const std::pair<Level, std::string> levels[] = {
      {Level::trace, "\x1b[35mTRACE"}, {Level::debug, "\x1b[34mDEBUG"},
      {Level::info, "\x1b[32m INFO"},  {Level::warn, "\x1b[33m WARN"},
      {Level::error, "\x1b[31mERROR"},
  };
  for (const auto& [level, coloured] : levels) {
    clear();
    write(level, core, "сообщение");
    const std::string line = written();
    EXPECT_TRUE(line.starts_with("\x1b[2m")) << line;
    // The time itself is not known in advance, so the match starts at its closing Z, where the
    // dimming ends.
    EXPECT_NE(line.find("Z\x1b[0m " + coloured + "\x1b[0m \x1b[2msk_core:\x1b[0m сообщение\n"),
              std::string::npos)
        << line;
  }

  use("info", false);
  clear();
  log_info(core, "x");
  // Looks for the escape byte itself, so no colour code of whatever kind may be left.
  EXPECT_EQ(written().find('\x1b'), std::string::npos);
}

TEST_F(LogTest, EnvironmentGivesFilterAndColour) {
  // A null pointer means the variable is not set at all, which is not the same as set to an empty
  // string.
  struct Case {
    const char* filter;
    const char* no_color;
    std::optional<std::string> expected_filter;
    bool colour;
  };
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt, true},
      {"", "", "", true},  // NO_COLOR set but empty keeps colour
      {"sk_core=debug", "1", "sk_core=debug", false},
  };
  for (const Case& c : cases) {
    // The environment belongs to the whole process, so each case sets or removes both variables
    // and leaves nothing over from the one before.
    c.filter ? ::setenv(kFilterVariable, c.filter, 1) : ::unsetenv(kFilterVariable);
    c.no_color ? ::setenv("NO_COLOR", c.no_color, 1) : ::unsetenv("NO_COLOR");
    const Settings s = from_environment();
    EXPECT_EQ(s.filter, c.expected_filter);
    EXPECT_EQ(s.colour, c.colour);
  }
  ::unsetenv(kFilterVariable);
  ::unsetenv("NO_COLOR");
}

TEST_F(LogTest, LinesOfManyThreadsDoNotInterleave) {
  use("info");
  // Long lines make it more likely that threads would cut into each other if a line were not
  // written as a whole.
  const std::string long_text(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied because the loop goes on changing it. The rest is used by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log_info(client, fmt::format("{}-{} {}", t, i, long_text));
    });
  }
  // Reading has to wait for this, or lines could still be missing from the file.
  for (auto& thread : threads) thread.join();

  std::istringstream lines(written());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // A line broken into by another would lack its unbroken tail of 3000 letters or have a
    // malformed beginning.
    ASSERT_TRUE(line.ends_with(" " + long_text)) << line.substr(0, 80);
    // The long tail stays out of the pattern: the library's matcher recurses per character.
    ASSERT_TRUE(std::regex_match(line.substr(0, line.size() - long_text.size()), kLogLine))
        << line.substr(0, 80);
  }
  // Lost lines would pass the checks above, so the number is compared too: 8 threads with 200
  // lines each make 1600.
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
}  // namespace sk::log
