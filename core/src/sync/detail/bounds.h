#pragma once

// Where a pair's folder ends and whether it is the user's own: the client's own folders and other
// pairs' folders below it are not the pair's to sync, and a folder of another local user, or one
// that other users may write to, does not hold only what this user put there.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sync/types.h"

namespace sk::sync::detail {

struct HeldRoot;

// What the scan of a pair's folder leaves out besides ignored names: the client's own folders,
// by identity wherever they are found, and the subfolders that hold a pair's marker.
struct ScanBounds {
  std::vector<FolderId> client_folders;
};

// The client's own folders of the instance whose sync folder is `sync_dir`: the instance's
// folder and the one that holds every instance's folder. Blocking.
std::vector<FolderId> client_folders_of(const std::filesystem::path& sync_dir);
// Whether the folder with metadata `st` is one of them.
bool is_client_folder(const ScanBounds& bounds, const struct stat& st);
// Whether the open folder `fd`, whose entry names are `sorted_names`, holds a pair's marker.
bool holds_pair_marker(int fd, const std::vector<std::string>& sorted_names);

// Whether the held folder belongs to the user the service runs as.
bool owned_by_user(const HeldRoot& root);
// Whether users other than this one may write to the held folder or to the folder above it
// (a shared folder, sticky or not, or a folder open to a group of several users).
bool open_to_others(const HeldRoot& root);

}  // namespace sk::sync::detail
