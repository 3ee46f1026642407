#pragma once

// The test binary's own rename(2), renameat2(2), unlink(2) and unlinkat(2): they pass every call
// through, except that a call on the armed path first runs the armed step, so that a test can land
// a save at the very moment the engine puts a file in place or deletes one. A name relative to a
// folder's descriptor counts by the folder's path.

#include <filesystem>
#include <functional>

namespace sk::sync::test {

// Arms the hook for the next `times` renames onto `path`; the step runs once before each of them
// (the first run is 0). Disarmed when it goes. Several hooks may be armed at once.
class BeforeRenameOnto {
 public:
  BeforeRenameOnto(std::filesystem::path path, int times, std::function<void(int)> step);
  ~BeforeRenameOnto();
  BeforeRenameOnto(const BeforeRenameOnto&) = delete;
  BeforeRenameOnto& operator=(const BeforeRenameOnto&) = delete;
  // How many times the step ran.
  int ran() const;
};

// Arms the hook for the next `times` unlinks of a file in `folder`; the step runs once before
// each of them (the first run is 0). Disarmed when it goes.
class BeforeUnlinkIn {
 public:
  BeforeUnlinkIn(std::filesystem::path folder, int times, std::function<void(int)> step);
  ~BeforeUnlinkIn();
  BeforeUnlinkIn(const BeforeUnlinkIn&) = delete;
  BeforeUnlinkIn& operator=(const BeforeUnlinkIn&) = delete;
  int ran() const;
};

// A rename that no hook sees: what the step itself uses to save as an editor does.
int raw_rename(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace sk::sync::test
