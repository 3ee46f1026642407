#pragma once

// Child processes of the core: system tools started by an argument vector (never a shell), their
// standard output and error captured, waited for without holding a thread of the runtime.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/error.h"

namespace sk::process {

struct Outcome {
  // False when the deadline came first: the program goes on by itself (it is still reaped when
  // it ends) and the outputs hold what it wrote until then.
  bool ended = true;
  // The exit code, or -1 when a signal ended the program.
  int code = -1;
  // The signal that ended the program; 0 when it exited.
  int signal = 0;
  std::string out;
  std::string err;

  bool success() const { return ended && code == 0; }
};

struct RunOptions {
  // Written to the program's standard input, which is then closed; without it the standard input
  // is /dev/null.
  std::optional<std::string> input;
  // How long to wait for the end, counted from the start; no limit when absent.
  std::optional<std::chrono::milliseconds> deadline;
  // Variables ("NAME=value") the program gets on top of this process's environment, each in
  // place of one of the same name; this process's own environment is left as it is.
  std::vector<std::string> environment;
  // The program's working folder; this process's when absent.
  std::optional<std::filesystem::path> directory;
};

// Starts argv[0] (a path; no search) with the rest as its arguments and the environment of this
// process (with `options.environment` on top), and waits for its end and the end of both outputs.
// The Io error when it cannot be started or waited for, or when its input cannot be written in
// full. Runs on the caller's executor.
Task<Result<Outcome>> run_command(std::vector<std::string> argv, RunOptions options = {});

// The same for a caller outside the runtime: run on a private io context on this thread. A
// program still running at the deadline is no longer watched once this returns.
Result<Outcome> run_command_blocking(std::vector<std::string> argv, RunOptions options = {});

// Ends the process at once with this status: standard output and error are flushed, nothing else
// (no destructors, no waiting for tasks).
[[noreturn]] void exit_now(int status);

}  // namespace sk::process
