#pragma once

// The plain file operations the transfers and the cache share: owned descriptors, complete writes,
// reads in pieces and the directory sync that makes a rename durable. Blocking: callers run them on
// the runtime's pool for blocking work.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace sk::files {

// The Io error of a failed system call.
Error errno_error(int code);

// The Io error of a file that ended before the bytes its reader was owed.
Error end_of_file();

// An Io error with a text of its own in place of the system's.
Error io_error(std::string text);

// A descriptor closed when its owner goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, reporting what close reports.
  Result<Ok> close();

 private:
  int fd_;
};

// open(2) with O_CLOEXEC added.
Result<Fd> open(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Every byte, at the file's position or at `offset`; interrupted calls are repeated.
Result<Ok> write_all(int fd, std::string_view bytes);
Result<Ok> write_all_at(int fd, std::string_view bytes, std::uint64_t offset);

// Exactly out.size() bytes, from the file's position or from `offset`; a file that ends first is
// `end_of_file`.
Result<Ok> read_exact(int fd, std::span<char> out);
Result<Ok> read_exact_at(int fd, std::span<char> out, std::uint64_t offset);

// The whole file from its start, handed to `take` in pieces of at most `piece` bytes.
Result<Ok> read_pieces(const std::filesystem::path& path, std::size_t piece,
                       const std::function<void(std::string_view)>& take);
// The first `length` bytes of the open file, without moving its position; a file that ends first
// is `end_of_file`.
Result<Ok> read_pieces(int fd, std::uint64_t length, std::size_t piece,
                       const std::function<void(std::string_view)>& take);

// fsync, or a stand-in that tests watch.
using SyncCall = std::function<int(int fd)>;

// Makes the folder's entries (a rename into it) survive a crash. A file system that offers no
// fsync of a folder (EINVAL, ENOTSUP: some shared and network folders) is no failure; only an I/O
// error is.
Result<Ok> sync_dir(const std::filesystem::path& dir, const SyncCall& sync = ::fsync);
// The same for a folder held open.
Result<Ok> sync_folder(int fd, const SyncCall& sync = ::fsync);

// Moves a finished file into place so that it survives a crash: its bytes reach stable storage
// before the rename, the folder's entry after it.
Result<Ok> place(const std::filesystem::path& part, const std::filesystem::path& target,
                 const SyncCall& sync = ::fsync);
// Who makes the folder's entry survive a crash: place itself, or a caller that syncs the folder
// once for several files before it relies on any of them.
enum class FolderSync { now, by_caller };

// The same for a part its writer still holds open as `fd`: the file is synced through that
// descriptor, not reopened by name.
Result<Ok> place(int fd, const std::filesystem::path& part, const std::filesystem::path& target,
                 const SyncCall& sync = ::fsync, FolderSync folder = FolderSync::now);

// Moves `from` to `to` unless `to` exists: false then, and nothing moved, even when `to` appears
// meanwhile.
Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same with each name relative to its folder's descriptor (AT_FDCWD: the working folder).
Result<bool> rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

// Replaces `target` whole with `bytes`: written to `part`, created anew with `mode` (before the
// process mask) after whatever stood at that name is removed, never through a link; then placed
// as above. On failure the old target stays; the part may be left behind.
Result<Ok> replace_whole(const std::filesystem::path& part, const std::filesystem::path& target,
                         std::string_view bytes, unsigned mode);

}  // namespace sk::files
