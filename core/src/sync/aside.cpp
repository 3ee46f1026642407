#include "sync/detail/aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/utf8.h"

namespace sk::sync::detail {

namespace {

constexpr std::size_t kNameMaxBytes = 255;
// The start of a name too long to carry whole, as a download's part keeps it.
constexpr std::size_t kShortStem = 200;
// Conflict copies tried when an entry's own name was taken while it was aside.
constexpr unsigned kCopyTries = 100;

std::int64_t mtime_ns_of(const struct stat& st) {
  const std::int64_t ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return ns < 0 ? 0 : ns;
}

// rename(2) of two names of one folder that never replaces: 0, or the errno (EEXIST when `to`
// exists). Without the flag, a file gets a second name and loses the first: link(2) never
// replaces either.
int move_no_replace(int dir_fd, const std::string& from, const std::string& to) {
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return errno;
  if (::unlinkat(dir_fd, from.c_str(), 0) != 0) return errno;
  return 0;
}

}  // namespace

bool is_aside_name(std::string_view name) {
  return name.starts_with(kAsidePrefix);
}

std::string aside_name(std::string_view name) {
  if (kAsidePrefix.size() + name.size() <= kNameMaxBytes)
    return fmt::format("{}{}", kAsidePrefix, name);
  const auto digest = crypto::sha256(name);
  const std::string mark =
      crypto::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
  return fmt::format("{}{}~{}", kAsidePrefix, utf8::fit_bytes(name, kShortStem), mark);
}

Result<std::string> put_back(int dir_fd, std::string_view from, std::string_view to,
                             const CopyName& copy_name) {
  const std::string source(from);
  std::string target(to);
  for (unsigned counter = 1;; ++counter) {
    const int moved = move_no_replace(dir_fd, source, target);
    if (moved == 0) return target;
    if (moved != EEXIST) return unexpected(files::errno_error(moved));
    if (counter > kCopyTries) return unexpected(files::errno_error(EEXIST));
    target = copy_name(to, counter);
  }
}

Result<Removal> remove_seen(int dir_fd, std::string_view name, const Seen& seen,
                            const CopyName& copy_name) {
  const std::string own(name);
  const std::string aside = aside_name(name);
  // EEXIST: a name left aside before and never put back; nothing is moved onto it.
  if (const int moved = move_no_replace(dir_fd, own, aside); moved != 0) {
    if (moved == ENOENT) return Removal{Removal::gone, {}};
    return unexpected(files::errno_error(moved));
  }
  struct stat st {};
  const bool same = ::fstatat(dir_fd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == seen.dev &&
                    static_cast<std::uint64_t>(st.st_ino) == seen.ino &&
                    static_cast<std::uint64_t>(st.st_size) == seen.size &&
                    mtime_ns_of(st) == seen.mtime_ns;
  if (same) {
    if (::unlinkat(dir_fd, aside.c_str(), 0) != 0) {
      const int code = errno;
      // It stays what it was: the next cycle decides again.
      (void)put_back(dir_fd, aside, own, copy_name);
      return unexpected(files::errno_error(code));
    }
    return Removal{Removal::removed, {}};
  }
  auto back = put_back(dir_fd, aside, own, copy_name);
  if (!back) return unexpected(std::move(back.error()));
  Removal kept{Removal::kept, {}};
  if (*back != own) kept.copy = std::move(*back);
  return kept;
}

Result<files::Fd> open_folder(int root_fd, std::string_view rel, bool make) {
  // A descriptor of its own of the folder: "." cannot lead anywhere else.
  files::Fd fd(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return unexpected(files::errno_error(errno));
  for (std::size_t start = 0; start < rel.size();) {
    const auto end = std::min(rel.find('/', start), rel.size());
    const std::string part(rel.substr(start, end - start));
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (make && ::mkdirat(fd.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
      return unexpected(files::errno_error(errno));
    files::Fd next(
        ::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return unexpected(files::errno_error(errno));
    fd = std::move(next);
  }
  return fd;
}

}  // namespace sk::sync::detail
