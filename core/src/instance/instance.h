#pragma once

// Names and paths of one instance of the service.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "instance/instance_folder.h"

namespace sk::instance {

// The app-group container shared with the desktop application and the Finder extension.
inline constexpr std::string_view kGroupContainer = "M4QZT7XW2P.ru.orlenta.skerry";

// Where one instance keeps its files. Built from the instance name before anything else runs;
// immutable after.
struct InstanceDirs {
  std::string name;
  std::filesystem::path root;  // ~/Library/Application Support/Skerry/<name>
  std::optional<std::filesystem::path> group_container;

  // Checks the name and works out the paths; touches nothing on disk. A name is letters and
  // digits of ASCII, "-", "_" and ".", not starting with "." and without "..": it becomes part of
  // paths, a launch-agent label and the mount script's values.
  static Result<InstanceDirs> create(std::string_view name);
  // Creates the instance folder and its "cache", "sync", "logs" and "tmp" folders, each left with
  // mode 0700. Safe to call any number of times.
  Result<Ok> ensure() const;
  // Takes the lock that one service per instance holds for its whole life: an exclusive flock on
  // "service.lock" in the instance folder (created 0600). False when another process holds it. The
  // descriptor is never closed, so the lock ends only with the process; children do not inherit
  // it. Blocking.
  Result<bool> hold_service_lock() const;
};

// The user's home folder ($HOME, else the user database); none when neither tells.
std::optional<std::filesystem::path> home_dir();

// Where the drive is mounted when the settings name no place: the user's home folder joined with
// the name.
Result<std::filesystem::path> default_mount_point(std::string_view name);

// The file-name-safe key of a storage: the server's host (as the URL parser writes it, with "-"
// and the port when it is not the scheme's default; or the whole address when it is no URL with a
// host) and the tenant, every character other than an ASCII letter or digit turned into "-", in
// lower case.
std::string storage_key(std::string_view server, const std::optional<std::string>& tenant);

// Whether the text can be a storage key: not empty, only lower-case ASCII letters, digits and
// "-". A key names files in the instance folder, so one read from a hand-edited settings file is
// checked before it does.
bool is_storage_key(std::string_view key);

// home / "Library/Group Containers" / kGroupContainer; none without a home folder.
std::optional<std::filesystem::path> mac_group_container();

// Accepts a relative path whose components are ordinary names ("." components and doubled
// separators are passed over); refuses one that is absolute, holds "..", or holds a NUL.
Result<Ok> check_relative_path(std::string_view path);

// A name that may stand as one path component (a server's name, an id that names a file): not
// empty, ".", ".." and without "/" or NUL. Others would climb or split a path.
bool safe_server_name(std::string_view name);

// A label made safe for a volume name: control characters and the characters that quote, expand
// or separate in scripts and paths ('"' '$' '/' ':' '[' '\\' ']' '{' '}') become blanks, runs of
// white space one blank, at most 40 characters, trimmed; none when nothing is left.
std::optional<std::string> clean_label(std::string_view label);

}  // namespace sk::instance
