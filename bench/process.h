#pragma once

// What the whole-process benchmarks share: where their files go, running a baseline program and
// reading this process's peak memory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sk::bench {

// The folder a benchmark's files go under: SK_BENCH_DIR when set, else /dev/shm where it exists
// (so that a disk's speed does not hide the client's own costs), else the temporary folder.
std::filesystem::path scratch_root();

// Runs the program (looked up in PATH) with the arguments and waits; its exit status, or -1 when
// it could not start or did not exit normally.
int run_program(std::vector<std::string> args);

// A program started with its standard output on the pipe `out` (its standard error goes to
// /dev/null); pid -1 when it could not start. With `piped_input`, its standard input is the pipe
// `in` (else it is this process's).
struct Child {
  int pid = -1;
  int out = -1;
  int in = -1;
};
Child start_with_output(std::vector<std::string> args, bool piped_input = false);

// Request and reply lines to and from another process: a line written whole, then the reply read
// up to its line feed. Over a Unix-domain socket (one descriptor both ways) or a child's standard
// input and output.
class LineChannel {
 public:
  LineChannel(int write_fd, int read_fd) : write_fd_(write_fd), read_fd_(read_fd) {}
  // Connected to the socket; closed (open() false) when nothing listens there.
  static LineChannel unix_socket(const std::filesystem::path& path);
  LineChannel(LineChannel&& other) noexcept;
  LineChannel& operator=(LineChannel&&) = delete;
  ~LineChannel();

  bool open() const { return write_fd_ >= 0 && read_fd_ >= 0; }
  // The reply to `line` (given without its line feed), without its line feed; none when writing
  // or reading failed or the other end closed first.
  std::optional<std::string> round_trip(std::string_view line);
  // The next line the other end writes unasked, read as round_trip reads a reply; none when
  // nothing comes for `limit_ms` (-1: no limit), at the end, or when reading failed.
  std::optional<std::string> next_line(int limit_ms = -1);

 private:
  int write_fd_ = -1;
  int read_fd_ = -1;
  std::string buffer_;
};

// Runs the program and gives what it printed on its standard output; empty when it could not
// start or did not exit with status 0.
std::string output_of(std::vector<std::string> args);

// Processor time (user and system) the process has had so far, its ended threads included; none
// when it cannot be read.
std::optional<double> cpu_seconds_of(int pid);

// Runs the program (looked up in PATH) with its output thrown away; the processor time it took,
// or none when it could not start or did not exit with status 0.
std::optional<double> cpu_seconds_running(std::vector<std::string> args);

// The high-water mark of this process's resident memory in KiB, and its reset.
long peak_rss_kib();
void reset_peak_rss();

}  // namespace sk::bench
