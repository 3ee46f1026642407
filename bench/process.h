#pragma once

// What the whole-process benchmarks share: where their files go, running a baseline program and
// reading this process's peak memory.

#include <filesystem>
#include <string>
#include <vector>

namespace sk::bench {

// The folder a benchmark's files go under: SK_BENCH_DIR when set, else /dev/shm where it exists
// (so that a disk's speed does not hide the client's own costs), else the temporary folder.
std::filesystem::path scratch_root();

// Runs the program (looked up in PATH) with the arguments and waits; its exit status, or -1 when
// it could not start or did not exit normally.
int run_program(std::vector<std::string> args);

// A program started with its standard output on the pipe `out` (its standard error goes to
// /dev/null); pid -1 when it could not start.
struct Child {
  int pid = -1;
  int out = -1;
};
Child start_with_output(std::vector<std::string> args);

// Runs the program and gives what it printed on its standard output; empty when it could not
// start or did not exit with status 0.
std::string output_of(std::vector<std::string> args);

// The high-water mark of this process's resident memory in KiB, and its reset.
long peak_rss_kib();
void reset_peak_rss();

}  // namespace sk::bench
