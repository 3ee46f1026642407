#pragma once

// The test binary's own open(2) and openat(2): they pass every call through, except that the first
// opening of the armed path as a folder (an openat by the path its folder's descriptor stands for)
// first runs the armed step, so that a test can take a disk away at the very moment the engine
// opens the pair's folder or a folder below it.

#include <filesystem>
#include <functional>

namespace sk::sync::test {

// Arms the hook for the next opening of `path` as a folder; disarmed when it goes.
class BeforeFolderOpen {
 public:
  BeforeFolderOpen(std::filesystem::path path, std::function<void()> step);
  ~BeforeFolderOpen();
  BeforeFolderOpen(const BeforeFolderOpen&) = delete;
  BeforeFolderOpen& operator=(const BeforeFolderOpen&) = delete;
  // Whether the step ran.
  bool ran() const;
};

}  // namespace sk::sync::test
