/*
 * Defining fsync in the test binary puts this version ahead of the C library's. FolderFsync writes
 * its settings into one process-wide record, and fsync reads that record under the same mutex on
 * whichever thread calls it. Since there is a single record, arming a second object replaces the
 * first, and either destructor disarms it.
 */
#include "sync/integration/fsync_hook.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>

namespace sk::sync::test {
namespace {

struct ArmedFsync {
  std::mutex mu;
  std::string path;  // empty: disarmed
  int code = 0;
  int left = 0;
  int ran = 0;
  std::function<void()> step;
};

ArmedFsync& armed() {
  static ArmedFsync a;
  return a;
}

// The folder's path the descriptor stands for; "" when it is no folder or cannot tell.
std::string folder_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  char folder[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating zero, so the string takes its length from n.
  const ssize_t n = ::readlink(link.c_str(), folder, sizeof folder);
  return n > 0 ? std::string(folder, static_cast<std::size_t>(n)) : std::string();
}

bool at_or_below(const std::string& path, const std::string& root) {
  // The slash check keeps /a/bc from counting as below /a/b.
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

FolderFsync::FolderFsync(std::filesystem::path path, int code, int times,
                         std::function<void()> step) {
  std::lock_guard lock(armed().mu);
  // The link in /proc shows a path with symlinks resolved, so the armed path has to be canonical
  // to match it.
  armed().path = std::filesystem::weakly_canonical(path).string();
  armed().code = code;
  armed().left = times;
  armed().ran = 0;
  armed().step = std::move(step);
}

FolderFsync::~FolderFsync() {
  std::lock_guard lock(armed().mu);
  armed().path.clear();
  armed().step = nullptr;
}

int FolderFsync::ran() const {
  std::lock_guard lock(armed().mu);
  return armed().ran;
}

}  // namespace sk::sync::test

extern "C" int fsync(int fd) {
  using sk::sync::test::armed;
  std::function<void()> step;
  int code = 0;
  bool hit = false;
  {
    std::lock_guard lock(armed().mu);
    auto& a = armed();
    if (!a.path.empty() && a.left != 0) {
      const std::string folder = sk::sync::test::folder_of(fd);
      if (!folder.empty() && sk::sync::test::at_or_below(folder, a.path)) {
        if (a.left > 0) --a.left;
        ++a.ran;
        step = a.step;
        code = a.code;
        hit = true;
      }
    }
  }
  // Runs with the lock released: the step may itself call fsync, and the mutex is not recursive.
  if (hit && step) step();
  if (hit && code != 0) {
    errno = code;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
