/*
 * Starts curl with its two output streams on pipes, collects them until both end, and splits the
 * text into status, headers and body. The constructor only starts the process, so several can run
 * while a test goes on; wait() drains the pipes and reaps the child. parse_answer() relies on
 * answer_args() having made curl print the headers before the body.
 */
#include "curl.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

extern char** environ;

namespace sk::fake::test {

CurlProcess::CurlProcess(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::vector<char*> argv;
  std::string program = "curl";
  argv.push_back(program.data());
  // argv holds pointers into these strings, so the copy must outlive the spawn call.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the pipes would never report end of file and wait()
  // would hang.
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) throw std::runtime_error("cannot start curl");
}

// The source is left with pid -1, so its destructor does not wait for a child it no longer owns.
// This lets processes sit in a growing vector.
CurlProcess::CurlProcess(CurlProcess&& other) noexcept
    : pid_(other.pid_), out_(other.out_), err_(other.err_) {
  other.pid_ = -1;
  other.out_ = other.err_ = -1;
}

CurlProcess::~CurlProcess() {
  if (pid_ > 0) wait();
}

CurlRun CurlProcess::wait() {
  CurlRun run;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  char buf[65536];
  // Both pipes are read in turn as data comes. Reading one to its end first could block curl on
  // the other once that pipe is full.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll() skips negative descriptors, so a finished pipe stays in the array without waking
        // the loop.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A curl ended by a signal has no exit code and gives -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<std::string> answer_args(std::vector<std::string> args) {
  args.insert(args.begin(), {"-sS", "-D", "-"});
  return args;
}

Answer parse_answer(const CurlRun& run) {
  Answer a;
  a.exit_code = run.exit_code;
  a.err = run.err;
  std::string_view rest = run.out;
  // Interim answers (100 Continue) come first; the last header block is the answer's.
  while (rest.rfind("HTTP/", 0) == 0) {
    const auto end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    const std::string_view block = rest.substr(0, end);
    rest.remove_prefix(end + 4);
    // Each block replaces the one before, so headers of an interim answer do not leak into the
    // final one.
    a.headers.clear();
    const auto first_end = block.find("\r\n");
    const std::string_view status_line = block.substr(0, first_end);
    // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200.
    a.status = std::stoi(std::string(status_line.substr(status_line.find(' ') + 1, 3)));
    std::size_t pos = first_end == std::string_view::npos ? block.size() : first_end + 2;
    while (pos < block.size()) {
      auto line_end = block.find("\r\n", pos);
      if (line_end == std::string_view::npos) line_end = block.size();
      const std::string_view line = block.substr(pos, line_end - pos);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // When a name is repeated, the last value stays.
        a.headers[name] = std::string(value);
      }
      pos = line_end + 2;
    }
  }
  // With no complete header block, as after an empty reply, status stays 0 and all output counts
  // as body.
  a.body = std::string(rest);
  return a;
}

}  // namespace sk::fake::test
