/*
 * Runs real programs, mostly small shell scripts, and checks what comes back: exit code or signal,
 * both outputs byte for byte, and the way a deadline cuts the wait short. A program that ran gives
 * an Outcome even when it exits with an error code, while one that cannot be started, or does not
 * take its input, gives an error of kind io. Most tests use the blocking call; the last one awaits
 * the coroutine form on an io_context, together with a second task that the program depends on.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace sk::process {
namespace {

using namespace std::chrono_literals;

// The script travels as one argument after -c, so quotes and variables in it are read by the shell
// in the child.
Result<Outcome> shell(const std::string& script, RunOptions options = {}) {
  return run_command_blocking({"/bin/sh", "-c", script}, std::move(options));
}

TEST(RunCommand, GivesExitCodeAndBothOutputs) {
  struct Case {
    std::string script;
    int code;
    std::string out;
    std::string err;
  };
  // The third script prints the bytes 0xff, NUL and x. Its expected output needs the explicit
  // length 3, as a C string would stop at the NUL; output must come back neither decoded nor cut.
  const std::vector<Case> cases = {
      {"exit 0", 0, "", ""},
      {"printf 'a\\nb'; printf 'e' >&2; exit 3", 3, "a\nb", "e"},
      {"printf '\\377\\000x'; exit 75", 75, std::string("\xff\0x", 3), ""},
      {"echo late >&2; exit 255", 255, "", "late\n"},
  };
  for (const auto& c : cases) {
    auto ran = shell(c.script);
    ASSERT_TRUE(ran) << c.script << ": " << ran.error().display();
    EXPECT_TRUE(ran->ended) << c.script;
    EXPECT_EQ(ran->code, c.code) << c.script;
    EXPECT_EQ(ran->signal, 0) << c.script;
    EXPECT_EQ(ran->out, c.out) << c.script;
    EXPECT_EQ(ran->err, c.err) << c.script;
    EXPECT_EQ(ran->success(), c.code == 0) << c.script;
  }
}

TEST(RunCommand, ReportsTheSignalThatEndedTheProgram) {
  // $$ is the shell's own pid, so the shell itself dies before the second echo. The code is then
  // -1, which no exit status can be, and the signal is reported apart from it.
  auto ran = shell("echo before; kill -TERM $$; echo after");
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(ran->code, -1);
  EXPECT_EQ(ran->signal, SIGTERM);
  EXPECT_EQ(ran->out, "before\n");
  EXPECT_FALSE(ran->success());
}

TEST(RunCommand, LargeOutputsOnBothPipesAndLargeInputDoNotDeadlock) {
  // Each side writes far more than a pipe holds, stderr first: a reader of one pipe at a time,
  // or a writer of the input that does not read meanwhile, would wait for ever.
  const std::string script =
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; cat; head -c 2000000 /dev/zero | tr '\\0' o";
  // Marked first and last bytes show that the input came through whole and in order. Output must
  // be these 1,500,000 bytes followed by 2,000,000 times 'o'.
  std::string input(1'500'000, 'i');
  input[0] = 'x';
  input.back() = 'y';
  RunOptions options;
  options.input = input;
  // Turns a deadlock into a run whose ended is false, instead of a test that hangs.
  options.deadline = 60s;
  auto ran = shell(script, options);
  ASSERT_TRUE(ran) << ran.error().display();
  ASSERT_TRUE(ran->ended);
  EXPECT_EQ(ran->code, 0);
  EXPECT_EQ(ran->err, std::string(3'000'000, 'e'));
  ASSERT_EQ(ran->out.size(), input.size() + 2'000'000);
  EXPECT_EQ(ran->out.substr(0, input.size()), input);
  EXPECT_EQ(ran->out.find_first_not_of('o', input.size()), std::string::npos);
}

TEST(RunCommand, StandardInputIsEmptyWithoutInput) {
  // cat would wait for ever on an inherited terminal or pipe.
  RunOptions options;
  options.deadline = 10s;
  auto ran = shell("cat; echo done", options);
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_TRUE(ran->ended);
  EXPECT_EQ(ran->out, "done\n");
}

TEST(RunCommand, ExtraVariablesReachTheProgramOnlyAndReplaceInheritedOnes) {
  ASSERT_EQ(::setenv("SK_PROCESS_TEST_A", "inherited", 1), 0);
  ASSERT_EQ(::setenv("SK_PROCESS_TEST_AB", "kept", 1), 0);
  RunOptions options;
  // The first name is a prefix of SK_PROCESS_TEST_AB, so a replacement has to compare names up to
  // the '='. In the second entry only the first '=' separates; the rest belongs to the value. The
  // grep count of 1 shows that the inherited entry was replaced and not merely joined by another.
  options.environment = {"SK_PROCESS_TEST_A=given", "SK_PROCESS_TEST_B=new=value"};
  auto ran = shell(
      "printf '%s|%s|%s|%s' \"$SK_PROCESS_TEST_A\" \"$SK_PROCESS_TEST_AB\" "
      "\"$SK_PROCESS_TEST_B\" \"$(env | grep -c '^SK_PROCESS_TEST_A=')\"",
      options);
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(ran->out, "given|kept|new=value|1");
  EXPECT_STREQ(::getenv("SK_PROCESS_TEST_A"), "inherited");
  EXPECT_EQ(::getenv("SK_PROCESS_TEST_B"), nullptr);
  ::unsetenv("SK_PROCESS_TEST_A");
  ::unsetenv("SK_PROCESS_TEST_AB");
}

TEST(RunCommand, RunsInTheGivenFolderWhichMustExist) {
  test::TempDir dir;
  const auto here = std::filesystem::current_path();
  RunOptions options;
  options.directory = dir.path();
  // With -P the program prints the path free of symbolic links, hence the canonical path on the
  // expected side.
  auto ran = run_command_blocking({"/bin/pwd", "-P"}, options);
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(ran->out, std::filesystem::canonical(dir.path()).string() + "\n");
  // The current folder belongs to the whole process, so only the child may change it.
  EXPECT_EQ(std::filesystem::current_path(), here);

  options.directory = dir.path() / "missing";
  auto missing = run_command_blocking({"/bin/pwd"}, options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::io);
}

TEST(RunCommand, StopsWaitingAtTheDeadlineWithWhatCameSoFar) {
  RunOptions options;
  // The echo comes well before 200 ms and the sleep lasts well past it, so the text is already
  // read when the wait is given up.
  options.deadline = 200ms;
  // The child goes on for a while after the deadline, and is reaped when it ends.
  auto ran = shell("echo started; sleep 1", options);
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_FALSE(ran->ended);
  EXPECT_FALSE(ran->success());
  EXPECT_EQ(ran->out, "started\n");
}

TEST(RunCommand, ProgramThatCannotStartIsAnIoError) {
  // Three commands that cannot be executed: a path that does not exist, a folder, and an empty
  // argv that names no program at all.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"/nonexistent/tool", "-x"}, std::vector<std::string>{"/"},
        std::vector<std::string>{}}) {
    auto ran = run_command_blocking(argv);
    ASSERT_FALSE(ran) << (argv.empty() ? "" : argv[0]);
    EXPECT_EQ(ran.error().kind(), ErrorKind::io);
  }
}

TEST(RunCommand, InputTheProgramDoesNotTakeIsAnIoErrorNotASignal) {
  // A broken pipe must come back as an error value, not end this process.
  RunOptions options;
  // 8 MiB is far more than a pipe buffers, so the write cannot finish unnoticed after the shell
  // has closed its input. The run is an error although the script exits with 0.
  options.input = std::string(8 << 20, 'x');
  auto ran = shell("exec 0<&-; exit 0", options);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind(), ErrorKind::io);
}

Task<void> create_file_later(std::filesystem::path path) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(50ms);
  co_await timer.async_wait(boost::asio::use_awaitable);
  std::ofstream(path).put('x');
}

// The arguments are taken by value and live in the coroutine's frame, but out is a reference: the
// optional must outlive io.run(). It carries the result out, since a detached coroutine has nobody
// to return it to.
Task<void> run_and_keep(std::vector<std::string> argv, RunOptions options,
                        std::optional<Result<Outcome>>& out) {
  out.emplace(co_await run_command(std::move(argv), std::move(options)));
}

TEST(RunCommand, WaitingLeavesTheRuntimeFree) {
  // One io thread: the child ends only once another task on that thread has made its file.
  test::TempDir dir("sk-process");
  const auto flag = dir / "go";
  boost::asio::io_context io;
  std::optional<Result<Outcome>> ran;
  RunOptions options;
  options.deadline = 20s;
  std::vector<std::string> argv{
      "/bin/sh", "-c", "while [ ! -e '" + flag.string() + "' ]; do sleep 0.01; done; echo seen"};
  boost::asio::co_spawn(io, run_and_keep(argv, options, ran), boost::asio::detached);
  boost::asio::co_spawn(io, create_file_later(flag), boost::asio::detached);
  // Both coroutines share this thread. If the wait for the child blocked it, the 50 ms timer could
  // not fire, the file would not appear, and the script would still be looping at the deadline.
  io.run();
  ASSERT_TRUE(ran.has_value());
  ASSERT_TRUE(*ran) << (*ran).error().display();
  EXPECT_TRUE((*ran)->ended);
  EXPECT_EQ((*ran)->out, "seen\n");
}

}  // namespace
}  // namespace sk::process
