#include "policy/wipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"
#include "base/utf8.h"

namespace sk::policy {

namespace {

namespace fs = std::filesystem;

// Every step below a folder goes through descriptors opened without following links, so a link
// swapped in for a folder halfway through leads nowhere outside the tree.
constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Tally {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// The entry names of the open folder, "." and ".." left out; none when it cannot be read.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  const int own = ::dup(dir);
  if (own < 0) return names;
  DIR* listing = ::fdopendir(own);
  if (!listing) {
    ::close(own);
    return names;
  }
  // The copy shares its position with `dir`, which an earlier listing left at the end.
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Regular files and their sizes below the open folder; entries that cannot be read are passed
// over.
void count_below(int dir, Tally& tally) {
  for (const auto& name : names_in(dir)) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      ++tally.files;
      tally.bytes += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dir, name.c_str(), kOpenDir);
      if (sub < 0) continue;
      count_below(sub, tally);
      ::close(sub);
    }
  }
}

// Removes everything below the open folder; the first failure's errno, or 0.
int empty_below(int dir) {
  for (const auto& name : names_in(dir)) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dir, name.c_str(), kOpenDir);
      if (sub < 0) return errno;
      const int failed = empty_below(sub);
      ::close(sub);
      if (failed != 0) return failed;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return errno;
    }
  }
  return 0;
}

std::string failure(const fs::path& path, int code) {
  return fmt::format("{}: {}", utf8::lossy(path.string()),
                     Error::io(std::error_code(code, std::system_category())).text());
}

// The folder and everything in it, or the first failure's errno. A listed path that is itself a
// link is removed as a link.
int remove_folder(const fs::path& path, const struct stat& st, Tally& tally) {
  if (!S_ISDIR(st.st_mode)) {
    if (S_ISREG(st.st_mode)) {
      tally.files = 1;
      tally.bytes = static_cast<std::uint64_t>(st.st_size);
    }
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  }
  const int dir = ::open(path.c_str(), kOpenDir);
  if (dir < 0) return errno;
  count_below(dir, tally);
  const int failed = empty_below(dir);
  ::close(dir);
  if (failed != 0) return failed;
  return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

// The folder that holds `rel` below the open pair folder, walked one component at a time without
// following links, and the last component's name; none when a component is missing, no folder or
// a link.
std::optional<files::Fd> folder_of(int root, std::string_view rel, std::string& name) {
  files::Fd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (;;) {
    if (!at) return std::nullopt;
    const auto slash = rel.find('/');
    std::string part(rel.substr(0, slash));
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (slash == std::string_view::npos) {
      name = std::move(part);
      return at;
    }
    at = files::Fd(::openat(at.get(), part.c_str(), kOpenDir));
    rel.remove_prefix(slash + 1);
  }
}

void remove_pair_files(const PairFiles& pair, WipeResult& result) {
  // The pair's folder itself may be a link the user made; below it nothing is followed.
  const files::Fd root(::open(pair.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return;
  for (const auto& rel : pair.files) {
    std::string name;
    const auto dir = folder_of(root.get(), rel, name);
    if (!dir) continue;
    // A link to a regular file counts with its target's size; the link is what goes.
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
      result.errors.push_back(failure(pair.root / rel, errno));
      continue;
    }
    ++result.removed_files;
    result.removed_bytes += static_cast<std::uint64_t>(st.st_size);
  }
}

}  // namespace

WipeResult wipe_local(const WipePlan& plan) {
  WipeResult result;
  for (const auto& pair : plan.pairs) remove_pair_files(pair, result);
  for (const auto& path : plan.folders) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    Tally tally;
    if (const int failed = remove_folder(path, st, tally); failed != 0) {
      result.errors.push_back(failure(path, failed));
      continue;
    }
    result.removed_files += tally.files;
    result.removed_bytes += tally.bytes;
  }
  result.kept_unsent_files = plan.kept_unsent_files;
  return result;
}

}  // namespace sk::policy
