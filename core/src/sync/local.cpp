// Local path steps of the pair engine: metadata, the link-free path check, renames that never
// replace, and the upload key.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"
#include "instance/instance.h"
#include "sync/detail/cycle.h"

namespace sk::sync::detail {

namespace {

constexpr char kThroughLink[] = "путь проходит через символическую ссылку: {}";

// Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. Times before 1970 come
// out negative and are returned as 0.
std::int64_t stat_mtime_ns(const struct stat& st) {
  const std::int64_t ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return ns < 0 ? 0 : ns;
}

LocalMeta meta_of(const struct stat& st) {
  LocalMeta meta;
  meta.is_dir = S_ISDIR(st.st_mode);
  meta.is_file = S_ISREG(st.st_mode);
  // Size and time are filled in for regular files only; other kinds keep the defaults. Device and
  // inode are set for every kind.
  if (meta.is_file) {
    meta.size = static_cast<std::uint64_t>(st.st_size);
    meta.mtime_ns = stat_mtime_ns(st);
  }
  meta.dev = static_cast<std::uint64_t>(st.st_dev);
  meta.ino = static_cast<std::uint64_t>(st.st_ino);
  return meta;
}

}  // namespace

// A symbolic link is described itself, not its target, so it comes back as neither file nor
// folder.
Result<LocalMeta> read_meta(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return unexpected(files::errno_error(errno));
  return meta_of(st);
}

// Describes the file that is open, even if its path has since been renamed or replaced.
Result<LocalMeta> read_meta(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(files::errno_error(errno));
  return meta_of(st);
}

// A missing name is an empty optional, not an error, while a link is an error. The lookup uses
// "name" below the open folder; "rel" only appears in the message.
Result<std::optional<LocalMeta>> read_meta_at(int dir, const std::string& name,
                                              std::string_view rel) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<LocalMeta>();
    return unexpected(files::errno_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return unexpected(Error::message(fmt::format(kThroughLink, rel)));
  return std::optional(meta_of(st));
}

Result<std::filesystem::path> local_target(const std::filesystem::path& root,
                                           std::string_view rel) {
  TargetSeen seen;
  return local_target(root, rel, seen);
}

Result<std::filesystem::path> local_target(const std::filesystem::path& root, std::string_view rel,
                                           TargetSeen& seen) {
  // Reset first, so nothing from an earlier call remains even when the path is refused.
  seen = TargetSeen{};
  if (auto checked = instance::check_relative_path(rel); !checked)
    return unexpected(std::move(checked.error()));
  std::filesystem::path path = root;
  std::string walked;
  bool exists = true;
  std::size_t start = 0;
  // For "a/b", size 3, start goes 0, 2, 4. Passing the size marks "b" as last and ends the loop.
  while (start <= rel.size()) {
    const auto end = std::min(rel.find('/', start), rel.size());
    const auto part = rel.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    path /= std::string(part);
    if (!walked.empty()) walked += '/';
    walked += part;
    const bool last = start > rel.size();
    // Below a missing component nothing exists, so nothing can be a link.
    if (!exists) {
      seen.folder_exists = seen.folder_exists && last;
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        // With "a" present and "b" missing, "a/b" still has its folder. ENOTDIR means something
        // above is not a folder, so then there is none.
        seen.folder_exists = last && errno == ENOENT;
        exists = false;
        continue;
      }
      return unexpected(files::errno_error(errno));
    }
    // The last component is checked too, and the message names the path only as far as the link.
    if (S_ISLNK(st.st_mode)) return unexpected(Error::message(fmt::format(kThroughLink, walked)));
    if (last) seen.last = meta_of(st);
  }
  return path;
}

// Gives "a/b" for "a/b/c" and an empty view for a top-level name. The view points into "rel" and
// must not outlive it.
std::string_view parent_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
}

std::string_view name_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// The same pair, path, size and time give the same key. Half of the 32-byte digest is used, which
// makes 32 hex characters.
std::string upload_key(std::string_view pair_id, std::string_view rel, std::uint64_t size,
                       std::int64_t mtime_ns) {
  const auto digest = crypto::sha256(fmt::format("{}:{}:{}:{}", pair_id, rel, size, mtime_ns));
  return crypto::hex(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size() / 2));
}

// The slash in the prefix limits the sweep: erasing "a" takes "a/b" but leaves "ab". "rel" must
// not view a key of the tree, since it is read again after the first erase.
void erase_subtree(RemoteTree& tree, std::string_view rel) {
  tree.erase(std::string(rel));
  const std::string prefix = std::string(rel) + "/";
  // Paths below `rel` sort right after the prefix, together.
  auto it = tree.lower_bound(prefix);
  while (it != tree.end() && it->first.starts_with(prefix)) it = tree.erase(it);
}

}  // namespace sk::sync::detail
