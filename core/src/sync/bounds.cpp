// The edges of a pair's folder: the client's own folders and other pairs' folders below it, who
// owns the folder, and who else may write there.

#include "sync/detail/bounds.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "sync/detail/cycle.h"
#include "sync/ignore.h"

namespace sk::sync::detail {

namespace {

// Device and inode name the folder itself, whichever path led there, and stat follows symbolic
// links. An empty path, a missing entry or anything but a folder gives none.
std::optional<FolderId> folder_id(const std::filesystem::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Whether the group lets in anyone but this user: a user's own private group does not.
bool shared_group(gid_t gid) {
  std::vector<char> buffer(16 * 1024);
  passwd pw{};
  passwd* user = nullptr;
  // When the user or the group cannot be looked up, the group counts as shared, the stricter
  // answer.
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &user) != 0 || user == nullptr)
    return true;
  // Copied because the group lookup reuses the buffer that pw_name points into.
  const std::string name = user->pw_name;
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return true;
  if (name != found->gr_name) return true;
  // For user "u", group "u" listing nobody or just "u" is private; one more name makes it shared.
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
    if (name != *member) return true;
  return false;
}

bool writable_by_others(const struct stat& st) {
  if (st.st_mode & S_IWOTH) return true;
  // The group is looked up only when it may write: mode 0755 needs no lookup, 0775 does.
  return (st.st_mode & S_IWGRP) && shared_group(st.st_gid);
}

}  // namespace

// For /a/b/sync these are /a/b and /a. A folder that does not exist is left out.
std::vector<FolderId> client_folders_of(const std::filesystem::path& sync_dir) {
  std::vector<FolderId> out;
  const auto instance = sync_dir.parent_path();
  for (const auto& folder : {instance, instance.parent_path()})
    if (auto id = folder_id(folder)) out.push_back(*id);
  return out;
}

bool is_client_folder(const ScanBounds& bounds, const struct stat& st) {
  const FolderId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return std::find(bounds.client_folders.begin(), bounds.client_folders.end(), id) !=
         bounds.client_folders.end();
}

// The names must be sorted, as the binary search relies on it. The search spares a system call
// where the name is absent, and a link or folder of that name does not count.
bool holds_pair_marker(int fd, const std::vector<std::string>& sorted_names) {
  const std::string marker(kPairMarker);
  if (!std::binary_search(sorted_names.begin(), sorted_names.end(), marker)) return false;
  struct stat st {};
  return ::fstatat(fd, marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Asks the held descriptor, so the answer concerns the folder in hand even if its path now leads
// elsewhere.
bool owned_by_user(const HeldRoot& root) {
  struct stat st {};
  return ::fstat(root.fd.get(), &st) == 0 && st.st_uid == ::geteuid();
}

bool open_to_others(const HeldRoot& root) {
  struct stat own {};
  struct stat parent {};
  if (::fstat(root.fd.get(), &own) == 0 && writable_by_others(own)) return true;
  // The parent counts too, since whoever may write there can generally rename the folder or put
  // another in its place.
  return ::fstatat(root.fd.get(), "..", &parent, 0) == 0 && writable_by_others(parent);
}

}  // namespace sk::sync::detail

namespace sk::sync {

const std::vector<FolderId>& PairEngine::client_folders() const {
  return s_->bounds.client_folders;
}

void PairEngine::drop_marker(const std::filesystem::path& folder, const std::string& pair_id) {
  auto held = detail::hold_root(folder);
  if (!held || !*held) return;
  auto marker = detail::read_marker((*held)->fd.get());
  // Removed only when it names this pair: the folder may by now carry another pair's marker.
  if (marker && *marker && (*marker)->pair_id == pair_id)
    ::unlinkat((*held)->fd.get(), std::string(kPairMarker).c_str(), 0);
}

}  // namespace sk::sync
