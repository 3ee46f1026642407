#pragma once

// Running the real WebDAV clients of the system (litmus, curl, rclone) against the drive.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"

namespace sk::webdav::test {

// The program run to its end, a minute at most; a program that cannot start, or does not end in
// time, comes back as a failed outcome with the reason in `err`.
inline process::Outcome run_tool(std::vector<std::string> argv, process::RunOptions options = {}) {
  if (!options.deadline) options.deadline = std::chrono::minutes(1);
  const std::string program = argv.empty() ? std::string() : argv.front();
  auto ran = process::run_command_blocking(std::move(argv), std::move(options));
  if (!ran) {
    process::Outcome failed;
    failed.err = program + ": " + ran.error().display();
    return failed;
  }
  if (!ran->ended) ran->err += "\n" + program + ": still running at the deadline";
  return std::move(*ran);
}

// What a failed run said, for an assertion's message.
inline std::string said(const process::Outcome& outcome) {
  return "exit " + std::to_string(outcome.code) + "\n--- out:\n" + outcome.out + "\n--- err:\n" +
         outcome.err;
}

}  // namespace sk::webdav::test
