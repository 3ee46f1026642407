/*
 * Starts other programs, talks to them line by line and reads the CPU time and peak memory of
 * processes. start_with_output hands out a process id and pipe ends; output_of drains and reaps
 * such a child itself, while other callers can wrap the ends in a LineChannel, which closes them
 * but leaves the waiting to the caller. Failures come back as values: -1, an empty string, an
 * empty optional or a closed channel.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <utility>

#include "base/socket_address.h"

extern char** environ;

namespace sk::bench {

std::filesystem::path scratch_root() {
  if (const char* base = std::getenv("SK_BENCH_DIR")) return base;
  if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// Gives -1 both when the program could not be started and when a signal ended it; exit codes are
// never negative, so the two kinds of result can't be confused.
int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The caller owns what is returned: it must close the descriptors and wait for the process.
Child start_with_output(std::vector<std::string> args, bool piped_input) {
  int fds[2];
  int input[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  if (piped_input && ::pipe2(input, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag, so the child keeps descriptors 0 and 1
  // while the original pipe ends vanish at exec. A child still holding the write end of its own
  // input would never see that input end.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (piped_input) posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent must drop the child's ends too: with a write end still open here, reading the
  // output would never reach its end.
  if (piped_input) ::close(input[0]);
  if (rc != 0) {
    ::close(fds[0]);
    if (piped_input) ::close(input[1]);
    return {};
  }
  return {pid, fds[0], input[1]};
}

LineChannel LineChannel::unix_socket(const std::filesystem::path& path) {
  const SocketAddress address(path.native());
  if (!address) return {-1, -1};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, -1};
  if (::connect(fd, address.get(), address.size()) != 0) {
    ::close(fd);
    return {-1, -1};
  }
  return {fd, fd};
}

// The source is left with -1 in both places, so its destructor closes nothing that now belongs to
// this channel.
LineChannel::LineChannel(LineChannel&& other) noexcept
    : write_fd_(std::exchange(other.write_fd_, -1)),
      read_fd_(std::exchange(other.read_fd_, -1)),
      buffer_(std::move(other.buffer_)) {}

// A socket serves both directions under one descriptor and must be closed once only.
LineChannel::~LineChannel() {
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0 && read_fd_ != write_fd_) ::close(read_fd_);
}

// Returns the next line in order, so a line left unread from earlier would be taken for this
// reply. On a pipe the caller has to ignore SIGPIPE, or a vanished reader ends this process.
std::optional<std::string> LineChannel::round_trip(std::string_view line) {
  if (!open()) return std::nullopt;
  std::string request(line);
  request += '\n';
  for (std::size_t sent = 0; sent < request.size();) {
    // A closed socket must not raise the broken-pipe signal; a pipe is written plainly.
    const ssize_t written =
        write_fd_ == read_fd_
            ? ::send(write_fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL)
            : ::write(write_fd_, request.data() + sent, request.size() - sent);
    if (written <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(written);
  }
  return next_line();
}

// The limit holds for each wait, not for the whole line: with 100 ms, pieces arriving 80 ms apart
// never time out. A negative limit waits without bound. After a timeout the partial line stays
// buffered for the next call.
std::optional<std::string> LineChannel::next_line(int limit_ms) {
  if (!open()) return std::nullopt;
  std::size_t searched = 0;
  for (;;) {
    if (const auto end = buffer_.find('\n', searched); end != std::string::npos) {
      std::string reply = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return reply;
    }
    // Bytes already searched hold no line feed, so the next search starts at the new ones.
    searched = buffer_.size();
    if (limit_ms >= 0) {
      pollfd ready{read_fd_, POLLIN, 0};
      if (::poll(&ready, 1, limit_ms) <= 0) return std::nullopt;
    }
    char chunk[65536];
    const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string output_of(std::vector<std::string> args) {
  const auto child = start_with_output(std::move(args));
  if (child.pid < 0) return {};
  std::string out;
  char buf[4096];
  // Read to the end before waiting: a child with more output than the pipe holds would block on
  // writing and never exit.
  for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

std::optional<double> cpu_seconds_of(int pid) {
  // The process's clock counts every thread's time in nanoseconds; /proc's figures move in ticks
  // of 10 ms, as long as a short cycle takes.
  clockid_t clock{};
  if (::clock_getcpuclockid(pid, &clock) != 0) return std::nullopt;
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return std::nullopt;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Only a run that exits with 0 counts. wait4 reports the child's own user and system time, plus
// that of descendants it waited for: 0.25 s and 0.05 s give 0.3.
std::optional<double> cpu_seconds_running(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Lowers the kernel's peak mark to the present resident size, so call it before the step whose
// peak is wanted.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace sk::bench
