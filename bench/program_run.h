#pragma once

// A program of a whole-process benchmark's side: started with its standard input and output on
// pipes, at its "ready", then asked one command a line, each answered with one line.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace sk::bench {

class ProgramRun {
 public:
  static constexpr int kReadyLimitMs = 180 * 1000;

  // `failure` is set when the program did not start or did not get ready.
  ProgramRun(std::vector<std::string> args, std::string& failure) {
    const auto child = start_with_output(args, true);
    if (child.pid < 0) {
      failure = args[0] + " did not start";
      return;
    }
    pid_ = child.pid;
    channel_.emplace(child.in, child.out);
    const auto ready = channel_->next_line(kReadyLimitMs);
    if (ready != "ready") failure = args[0] + " did not get ready: " + ready.value_or("(nothing)");
  }
  ~ProgramRun() {
    channel_.reset();  // the end of its input ends it
    if (pid_ > 0) {
      // One that does not end by itself within a while is stopped.
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        ::usleep(50 * 1000);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  int pid() const { return pid_; }

  // The answer to the command after `good`; a failure when there is none or it does not start
  // with `good`.
  std::optional<std::string> ask(const std::string& command, const std::string& good,
                                 std::string& failure) {
    const auto answer = channel_ ? channel_->round_trip(command) : std::nullopt;
    if (!answer || !answer->starts_with(good)) {
      failure = "\"" + command + "\" answered " + answer.value_or("nothing (the program ended)");
      return std::nullopt;
    }
    return answer->substr(good.size());
  }

 private:
  int pid_ = -1;
  std::optional<LineChannel> channel_;
};

}  // namespace sk::bench
