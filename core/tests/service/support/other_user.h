#pragma once

// Steps of another user, for tests that run as root: root may do what the user they stand for
// could not, so what such a user does is done by a child process that is someone else.

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "base/files.h"

namespace sk::service::test {

inline constexpr uid_t kOtherUser = 65534;

inline files::Fd open_folder(const std::filesystem::path& folder) {
  return files::Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Runs `steps` in a child process which, where the test runs as root, is another user. The paths
// in `handed_over` become that user's first; the steps reach them through descriptors opened
// before, since the folders above are the test's own. They make system calls only (the child of
// a threaded process) and tell whether all of them worked.
inline bool as_other_user(const std::vector<std::filesystem::path>& handed_over,
                          const std::function<bool()>& steps) {
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const auto& path : handed_over)
      if (::lchown(path.c_str(), kOtherUser, kOtherUser) != 0) return false;
  }
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (root && (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)) ::_exit(2);
    ::_exit(steps() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace sk::service::test
