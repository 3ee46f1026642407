/*
 * Defines open, open64, openat and openat64 in the test binary, so calls bound to these symbols
 * land here and not in the C library. Each wrapper reads the optional mode, offers the call to the
 * hook and then issues the openat system call itself. The wrappers and the hook object meet in one
 * process-wide state behind a mutex, which holds a single armed path: arming again replaces the
 * one before.
 */
#include "sync/integration/open_hook.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <mutex>
#include <string>

namespace sk::sync::test {
namespace {

struct ArmedOpen {
  std::mutex mu;
  std::string path;  // empty: disarmed
  bool ran = false;
  std::function<void()> step;
};

ArmedOpen& hook_state() {
  // Built on first use, so a file opened by a static initialiser before main already finds a ready
  // state.
  static ArmedOpen a;
  return a;
}

void run_armed_step(const char* path, int flags) {
  if (path == nullptr || (flags & O_DIRECTORY) == 0) return;
  std::function<void()> step;
  {
    std::lock_guard lock(hook_state().mu);
    ArmedOpen& a = hook_state();
    if (a.path.empty() || a.ran || a.path != path) return;
    // Marked before the step runs, and the step is called with the lock released: it may open this
    // same folder itself without starting a second run or blocking on the mutex.
    a.ran = true;
    step = a.step;
  }
  step();
}

// The same for a name opened relative to a folder's descriptor, by the path it stands for.
void run_armed_step_at(int dirfd, const char* name, int flags) {
  if (name == nullptr || (flags & O_DIRECTORY) == 0) return;
  {
    std::lock_guard lock(hook_state().mu);
    if (hook_state().path.empty() || hook_state().ran) return;
  }
  if (dirfd == AT_FDCWD || name[0] == '/') return run_armed_step(name, flags);
  char folder[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
  // readlink writes no terminating zero, so the returned length bounds the text: a descriptor of
  // /tmp/p and the name docs give /tmp/p/docs.
  const ssize_t n = ::readlink(link.c_str(), folder, sizeof folder);
  if (n <= 0) return;
  run_armed_step((std::string(folder, static_cast<std::size_t>(n)) + "/" + name).c_str(), flags);
}

// Asks the kernel directly, since calling open here would enter the wrapper again.
int raw_open(const char* path, int flags, mode_t mode) {
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

}  // namespace

// The path is kept as given, so an opening matches only when it spells the path the same way.
BeforeFolderOpen::BeforeFolderOpen(std::filesystem::path path, std::function<void()> step) {
  std::lock_guard lock(hook_state().mu);
  hook_state().path = path.string();
  hook_state().ran = false;
  hook_state().step = std::move(step);
}

BeforeFolderOpen::~BeforeFolderOpen() {
  std::lock_guard lock(hook_state().mu);
  hook_state().path.clear();
  hook_state().step = nullptr;
}

bool BeforeFolderOpen::ran() const {
  std::lock_guard lock(hook_state().mu);
  return hook_state().ran;
}

}  // namespace sk::sync::test

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = sk::sync::test::mode_of(flags, args);
  va_end(args);
  sk::sync::test::run_armed_step(path, flags);
  return sk::sync::test::raw_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = sk::sync::test::mode_of(flags, args);
  va_end(args);
  sk::sync::test::run_armed_step(path, flags);
  return sk::sync::test::raw_open(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = sk::sync::test::mode_of(flags, args);
  va_end(args);
  sk::sync::test::run_armed_step_at(dirfd, path, flags);
  return static_cast<int>(::syscall(SYS_openat, dirfd, path, flags, mode));
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = sk::sync::test::mode_of(flags, args);
  va_end(args);
  sk::sync::test::run_armed_step_at(dirfd, path, flags);
  return static_cast<int>(::syscall(SYS_openat, dirfd, path, flags, mode));
}

}  // extern "C"
