#pragma once

// Running the real WebDAV clients of the system (litmus, curl, rclone) against the drive.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/eventually.h"
#include "webdav/support/drive_fixture.h"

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

// What a run said, for an assertion's message.
inline std::string said(const process::Outcome& outcome) {
  return "exit " + std::to_string(outcome.code) + "\n--- out:\n" + outcome.out.substr(0, 20000) +
         "\n--- err:\n" + outcome.err.substr(0, 20000);
}

using sk::test::eventually;

enum class Auth { none, basic, digest };

struct CurlAnswer {
  process::Outcome run;
  long status = 0;  // 0 when curl itself failed
  std::string body;
  std::string headers;  // every answer's head, as received

  std::string said() const { return "status " + std::to_string(status) + "\n" + test::said(run); }
};

class PeerTest : public DriveTest {
 protected:
  // curl with `args` before the URL. The credentials reach it through its standard input, never
  // its command line (so bodies come from files).
  CurlAnswer curl(Auth auth, std::vector<std::string> args, const std::string& url) const {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS",         "--globoff",     "-D",
                                     "/dev/stderr",   "--write-out", "\n%{http_code}"};
    process::RunOptions options;
    if (auth != Auth::none) {
      argv.push_back(auth == Auth::digest ? "--digest" : "--basic");
      argv.push_back("--config");
      argv.push_back("-");
      options.input = "user = \"" + dav_->user + ":" + dav_->password + "\"\n";
    }
    for (auto& a : args) argv.push_back(std::move(a));
    argv.push_back(url);
    CurlAnswer answer;
    answer.run = run_tool(std::move(argv), std::move(options));
    const std::string& out = answer.run.out;
    const auto last = out.rfind('\n');
    if (answer.run.success() && last != std::string::npos) {
      answer.status = std::stol(out.substr(last + 1));
      answer.body = out.substr(0, last);
    }
    answer.headers = answer.run.err;
    return answer;
  }

  // The number of requests of the route the fake server saw.
  std::size_t seen(std::string_view route) const { return server_->requests(route).size(); }
};

}  // namespace sk::webdav::test
