/*
 * Wraps POSIX file calls so that a failure comes back as a Result with an Io error rather than
 * through errno. Reads and writes loop until the full count has moved, because one system call may
 * move fewer bytes. The functions build on each other: replace_whole writes a new part, place
 * syncs and renames it, and sync_dir syncs the folder that now holds the name. That order lets a
 * crash leave either the old content or the new under the target name.
 */
#include "base/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

namespace sk::files {

// The code is passed by value, so callers read errno as the argument, before a local Fd's
// destructor can close and overwrite it.
Error errno_error(int code) {
  return Error::io(std::error_code(code, std::system_category()));
}

namespace {

class EndOfFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int) const override { return "unexpected end of file"; }
};

// Error::io keeps the code's message, not the code: a category that lives for one call is enough.
class TextCategory final : public std::error_category {
 public:
  explicit TextCategory(std::string text) : text_(std::move(text)) {}
  const char* name() const noexcept override { return "file"; }
  std::string message(int) const override { return text_; }

 private:
  std::string text_;
};

// pread at `offset`, or read at the position when there is none.
Result<Ok> read_into(int fd, std::span<char> out, std::optional<std::uint64_t> offset) {
  std::size_t got = 0;
  // Of 10 bytes wanted, a first read of 4 leaves 6 to go to out + 4, from offset + 4 if there is
  // one. An empty span returns Ok without a call.
  while (got < out.size()) {
    const ssize_t n =
        offset ? ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(*offset + got))
               : ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_error(errno));
    }
    // The loop never asks for zero bytes, so 0 can only mean the end of the file.
    if (n == 0) return unexpected(end_of_file());
    got += static_cast<std::size_t>(n);
  }
  return Ok{};
}

}  // namespace

Error end_of_file() {
  static const EndOfFileCategory category;
  return Error::io(std::error_code(1, category));
}

Error io_error(std::string text) {
  const TextCategory category(std::move(text));
  return Error::io(std::error_code(1, category));
}

Result<Ok> read_exact(int fd, std::span<char> out) {
  return read_into(fd, out, std::nullopt);
}

Result<Ok> read_exact_at(int fd, std::span<char> out, std::uint64_t offset) {
  return read_into(fd, out, offset);
}

Fd::~Fd() {
  // The result of close is dropped here; a writer that must know it calls close() first, which
  // leaves -1 behind.
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<Ok> Fd::close() {
  // The number is given up before the call, so the destructor cannot close it a second time after
  // the system has handed it out again. EINTR is not retried for the same reason: Linux frees the
  // descriptor even then.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return unexpected(errno_error(errno));
  return Ok{};
}

Result<Fd> open(const std::filesystem::path& path, int flags, unsigned mode) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd) return unexpected(errno_error(errno));
  return fd;
}

Result<Ok> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_error(errno));
    }
    // Drops what was taken and goes on with the rest. An error later on leaves the bytes already
    // written in the file.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

Result<Ok> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return Ok{};
}

Result<Ok> read_pieces(const std::filesystem::path& path, std::size_t piece,
                       const std::function<void(std::string_view)>& take) {
  auto fd = open(path, O_RDONLY);
  if (!fd) return unexpected(std::move(fd.error()));
  // One buffer serves the whole file, so a view given to `take` holds only until that call
  // returns. `piece` must be above zero, since a read of no bytes counts as the end.
  std::string buffer(piece, '\0');
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_error(errno));
    }
    if (n == 0) return Ok{};
    take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

Result<Ok> read_pieces(int fd, std::uint64_t length, std::size_t piece,
                       const std::function<void(std::string_view)>& take) {
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(piece, length)), '\0');
  for (std::uint64_t at = 0; at < length;) {
    // With length 10 and piece 4 the reads are 4, 4 and 2. `take` may already have had some pieces
    // when a later read fails.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
    if (auto read = read_exact_at(fd, std::span(buffer.data(), n), at); !read) return read;
    take(std::string_view(buffer.data(), n));
    at += n;
  }
  return Ok{};
}

Result<Ok> sync_dir(const std::filesystem::path& dir, const SyncCall& sync) {
  // A bare file name has an empty parent_path, which open would reject; its folder is the working
  // one.
  const std::filesystem::path folder = dir.empty() ? std::filesystem::path(".") : dir;
  auto fd = open(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return unexpected(std::move(fd.error()));
  return sync_folder(fd->get(), sync);
}

Result<Ok> sync_folder(int fd, const SyncCall& sync) {
  if (sync(fd) == 0 || errno == EINVAL || errno == ENOTSUP) return Ok{};
  return unexpected(errno_error(errno));
}

Result<Ok> place(const std::filesystem::path& part, const std::filesystem::path& target,
                 const SyncCall& sync) {
  auto fd = open(part, O_RDONLY);
  if (!fd) return unexpected(std::move(fd.error()));
  return place(fd->get(), part, target, sync);
}

Result<Ok> place(int fd, const std::filesystem::path& part, const std::filesystem::path& target,
                 const SyncCall& sync, FolderSync folder) {
  // The sync must come before the rename: otherwise a crash could leave the target name on a file
  // whose bytes never reached the disk.
  if (sync(fd) != 0) return unexpected(errno_error(errno));
  if (::rename(part.c_str(), target.c_str()) != 0) return unexpected(errno_error(errno));
  // The rename itself lives in the folder; without this a crash can bring the old entry back.
  if (folder == FolderSync::by_caller) return Ok{};
  // An error from here comes after the rename: the target is already the new file, and only its
  // survival of a crash is in doubt.
  return sync_dir(target.parent_path(), sync);
}

Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

Result<bool> rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return unexpected(errno_error(errno));
  // A file system without the flag: a second name, then the first one goes. link() fails when
  // the target exists, so nothing is replaced either way. Folders cannot be linked; they are
  // moved only when nothing holds the target name at this moment.
  struct stat st {};
  if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return unexpected(errno_error(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::linkat(from_dir, from, to_dir, to, 0) != 0) {
      if (errno == EEXIST) return false;
      return unexpected(errno_error(errno));
    }
    // If this fails, both names stand for the same file, and the caller gets an error although
    // `to` now exists.
    if (::unlinkat(from_dir, from, 0) != 0) return unexpected(errno_error(errno));
    return true;
  }
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  if (::renameat(from_dir, from, to_dir, to) != 0) return unexpected(errno_error(errno));
  return true;
}

Result<Ok> replace_whole(const std::filesystem::path& part, const std::filesystem::path& target,
                         std::string_view bytes, unsigned mode) {
  // The part's name is fixed and its folder may be others' to write: whatever stands there (a
  // part an earlier attempt left, a link) goes, and the part is made anew, never written through.
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return unexpected(errno_error(errno));
  // O_EXCL makes the open fail if something took the name after the unlink. The unlink itself
  // removes a link, not what it points to.
  auto fd = open(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) return unexpected(std::move(fd.error()));
  if (auto written = write_all(fd->get(), bytes); !written) return written;
  if (auto placed = place(fd->get(), part, target); !placed) return placed;
  // Closed by hand so that an error from close is reported; by now the target has been replaced.
  return fd->close();
}

}  // namespace sk::files
