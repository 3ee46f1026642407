// The entry of sk-core: the command line, the instance, the log, then the chosen subcommand on
// the process's runtime; its result becomes the exit status.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "cli/cli.h"
#include "cli/detail/lenient.h"
#include "instance/instance.h"

namespace sk::cli {

namespace asio = boost::asio;

namespace {

constexpr int kFaultStatus = 101;

void write_out(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

[[noreturn]] void fail(const Error& error) {
  // An error may quote the server or a file.
  write_out(stderr, fmt::format("Ошибка: {}\n", detail::shown(error.human())));
  process::exit_now(2);
}

std::string describe(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

// A fault outside every task and connection ends the process: the log line, then a plain report
// that the log filter cannot hide.
[[noreturn]] void die(const std::string& message, const char* file = __builtin_FILE(),
                      int line = __builtin_LINE()) {
  const std::string location = fmt::format("{}:{}", file, line);
  log_fault(location, message);
  write_out(stderr, fmt::format("sk-core: uncaught exception in {}: {}\n", location, message));
  process::exit_now(kFaultStatus);
}

[[noreturn]] void on_terminate() {
  const std::exception_ptr fault = std::current_exception();
  die(fault ? describe(fault) : std::string());
}

void run_io(asio::io_context& io) {
  try {
    io.run();
  } catch (...) {
    die(describe(std::current_exception()));
  }
}

[[noreturn]] void core_main(Cli cli, instance::InstanceDirs dirs, LaunchSetup launch) {
  // The subcommands keep their blocking work on the command line's own pool.
  asio::io_context io;
  // The thread waits for work until the subcommand's end ends the process.
  const auto keep = asio::make_work_guard(io);

  auto task = run(std::move(cli), std::move(dirs), std::move(launch));
  asio::co_spawn(io, std::move(task), [](std::exception_ptr fault, Result<int> code) {
    if (fault) die(describe(fault));
    if (!code) fail(code.error());
    process::exit_now(*code);
  });

  // One thread for the network and the sockets: blocking and heavy work goes to the pools, and
  // the control sockets answer ping and status on a thread of their own. Each further thread only
  // hands work to and fro on every socket event: a large download through eight took a third
  // longer than through two, and a sync cycle with nothing to do cost a fifth more through two
  // than through one.
  run_io(io);
  // Only a stopped context gets here; the subcommand never ended.
  die("the runtime stopped before the subcommand ended");
}

}  // namespace

void entry(int argc, char** argv, LaunchSetup launch) {
  // Writing to a pipe or socket whose reader has gone is an error for the writer, not the end.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse(args);
  if (!parsed) {
    const ParseExit& exit = parsed.error();
    write_out(exit.to_stderr ? stderr : stdout, exit.text);
    process::exit_now(exit.status);
  }

  auto dirs = instance::InstanceDirs::create(parsed->instance);
  if (!dirs) fail(dirs.error());

  std::set_terminate(on_terminate);
  log::init(log::from_environment());
  core_main(std::move(*parsed), std::move(*dirs), std::move(launch));
}

}  // namespace sk::cli
