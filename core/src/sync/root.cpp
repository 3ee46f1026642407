// The pair's folder as a cycle holds it: one descriptor opened without following a link, the
// marker that tells the folder is the pair's, and the check that its path still leads there.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "instance/instance.h"
#include "sync/detail/aside.h"
#include "sync/detail/cycle.h"
#include "sync/ignore.h"

namespace sk::sync::detail {

namespace {

constexpr char kLostFound[] = "lost+found";
// The marker as it is written, before it takes its name; an ignored name too.
constexpr char kMarkerPart[] = ".skerry-pair.tmp";
// A marker is a few dozen bytes; anything longer is not one.
constexpr std::size_t kMarkerMax = 512;
constexpr char kRootSwapped[] =
    "путь {} ведёт уже не к папке пары (диск отключён или папка подменена во время цикла)";

}  // namespace

Result<std::optional<HeldRoot>> hold_root(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Missing, not a folder, or a link in the folder's place: no folder of the pair there.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<HeldRoot>{};
    return unexpected(files::errno_error(errno));
  }
  HeldRoot root;
  root.fd = files::Fd(fd);
  struct stat own {};
  if (::fstat(fd, &own) != 0) return unexpected(files::errno_error(errno));
  root.dev = static_cast<std::uint64_t>(own.st_dev);
  root.ino = static_cast<std::uint64_t>(own.st_ino);
  // A folder on another file system than its parent is that file system's root.
  struct stat parent {};
  root.fs_root = ::fstatat(fd, "..", &parent, 0) == 0 && parent.st_dev != own.st_dev;
  return std::optional<HeldRoot>(std::move(root));
}

bool still_held(const HeldRoot& root, const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_dev) == root.dev &&
         static_cast<std::uint64_t>(st.st_ino) == root.ino;
}

bool not_synced_at_top(const HeldRoot& root, std::string_view name) {
  // A file system's own folder for what its check recovered: never the user's.
  return root.fs_root && name == kLostFound;
}

Result<files::Fd> open_below(const HeldRoot& root, std::string_view rel, bool make) {
  return open_folder(root.fd.get(), rel, make);
}

void erase_not_synced(const HeldRoot& root, RemoteTree& tree) {
  if (root.fs_root) erase_subtree(tree, kLostFound);
}

Result<std::filesystem::path> Cycle::target(std::string_view rel, TargetSeen& seen) const {
  if (auto held = check_held(); !held) return unexpected(std::move(held.error()));
  return local_target(s.cfg.local_path, rel, seen);
}

Result<Cycle::HeldEntry> Cycle::open_held(std::string_view rel) const {
  if (auto checked = instance::check_relative_path(rel); !checked)
    return unexpected(std::move(checked.error()));
  if (auto held = check_held(); !held) return unexpected(std::move(held.error()));
  auto folder = open_below(root, parent_of(rel), false);
  if (!folder) return unexpected(std::move(folder.error()));
  const std::string name(name_of(rel));
  // A link is named as one, as the path check named it.
  auto there = read_meta_at(folder->get(), name, rel);
  if (!there) return unexpected(std::move(there.error()));
  if (!*there) return unexpected(files::errno_error(ENOENT));
  files::Fd file(
      ::openat(folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return unexpected(files::errno_error(errno));
  auto meta = read_meta(file.get());
  if (!meta) return unexpected(std::move(meta.error()));
  return HeldEntry{std::make_shared<const files::Fd>(std::move(*folder)),
                   std::make_shared<const files::Fd>(std::move(file)), *meta};
}

Result<Ok> Cycle::check_held() const {
  if (still_held(root, s.cfg.local_path)) return Ok{};
  return unexpected(Error::message(fmt::format(kRootSwapped, s.cfg.local_path.string())));
}

namespace {

std::string stamp_of(const struct stat& st) {
  return fmt::format("{}:{}.{:09}", st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

}  // namespace

Result<std::optional<Marker>> read_marker(int root_fd) {
  const int fd = ::openat(root_fd, std::string(kPairMarker).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Marker>{};
    // Something else at the marker's name (a link, a folder) is no marker of this pair.
    if (errno == ELOOP) return std::optional<Marker>(Marker{});
    return unexpected(files::errno_error(errno));
  }
  const files::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(files::errno_error(errno));
  if (!S_ISREG(st.st_mode)) return std::optional<Marker>(Marker{});
  std::string text(kMarkerMax, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(files::errno_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  // "<pair id>\n<identity>\n"; anything else is another pair's or nobody's.
  Marker marker;
  const auto first = text.find('\n');
  if (first == std::string::npos || text.empty() || text.back() != '\n')
    return std::optional<Marker>(marker);
  const auto second = text.find('\n', first + 1);
  if (second != text.size() - 1) return std::optional<Marker>(marker);
  marker.pair_id = text.substr(0, first);
  marker.identity = text.substr(first + 1, second - first - 1);
  marker.stamp = stamp_of(st);
  return std::optional<Marker>(std::move(marker));
}

Expected<files::Fd, int> begin_marker(int root_fd) {
  ::unlinkat(root_fd, kMarkerPart, 0);
  const int fd =
      ::openat(root_fd, kMarkerPart, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(errno);
  return files::Fd(fd);
}

Result<std::string> write_marker(int root_fd, files::Fd part, const Marker& marker) {
  const auto dropped = [root_fd](Error error) -> Result<std::string> {
    ::unlinkat(root_fd, kMarkerPart, 0);
    return unexpected(std::move(error));
  };
  if (auto wrote = files::write_all(part.get(), marker.pair_id + "\n" + marker.identity + "\n");
      !wrote)
    return dropped(std::move(wrote.error()));
  if (::fsync(part.get()) != 0) return dropped(files::errno_error(errno));
  if (auto closed = part.close(); !closed) return dropped(std::move(closed.error()));
  if (::renameat(root_fd, kMarkerPart, root_fd, std::string(kPairMarker).c_str()) != 0)
    return dropped(files::errno_error(errno));
  if (auto synced = files::sync_folder(root_fd); !synced)
    return unexpected(std::move(synced.error()));
  // Read after the rename, which sets the change time on most file systems.
  struct stat st {};
  if (::fstatat(root_fd, std::string(kPairMarker).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return unexpected(files::errno_error(errno));
  return stamp_of(st);
}

bool write_refused(int code) {
  return code == EROFS || code == EACCES || code == EPERM;
}

std::string new_identity() {
  return crypto::hex(crypto::random_bytes(16));
}

}  // namespace sk::sync::detail
