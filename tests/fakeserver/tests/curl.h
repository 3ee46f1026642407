#pragma once

// Runs the real curl program (argument vector, never a shell) against the fake
// server and splits what it prints into status, headers and body.

#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sk::fake::test {

struct CurlRun {
  int exit_code = -1;  // curl's own exit code (52: empty reply, 18: partial body)
  std::string out, err;
};

// A curl process started in the background; wait() collects it.
class CurlProcess {
 public:
  explicit CurlProcess(const std::vector<std::string>& args);
  CurlProcess(CurlProcess&& other) noexcept;
  CurlProcess(const CurlProcess&) = delete;
  ~CurlProcess();
  CurlRun wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

inline CurlRun run_curl(const std::vector<std::string>& args) {
  return CurlProcess(args).wait();
}

struct Answer {
  int exit_code = -1;
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string err;

  nlohmann::json json() const { return nlohmann::json::parse(body); }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Adds "-sS -D -" so that the headers come first on standard output.
std::vector<std::string> answer_args(std::vector<std::string> args);
Answer parse_answer(const CurlRun& run);
inline Answer fetch(std::vector<std::string> args) {
  return parse_answer(run_curl(answer_args(std::move(args))));
}

}  // namespace sk::fake::test
