#pragma once

// The test binary's own fsync(2): it passes every call through, except that a call on a folder at
// or below the armed path fails with the armed error, or first runs the armed step, so that a
// test can play a file system without folder fsync or a fault at the moment a folder is synced.

#include <filesystem>
#include <functional>

namespace sk::sync::test {

// Arms the hook for the next `times` fsyncs of folders at or below `path` (-1: every one); each
// runs `step` and then fails with `code` (0: goes through). Disarmed when it goes.
class FolderFsync {
 public:
  FolderFsync(std::filesystem::path path, int code, int times = -1,
              std::function<void()> step = {});
  ~FolderFsync();
  FolderFsync(const FolderFsync&) = delete;
  FolderFsync& operator=(const FolderFsync&) = delete;
  // How many fsyncs it took.
  int ran() const;
};

}  // namespace sk::sync::test
