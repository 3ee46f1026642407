#pragma once

// The drive as a volume: mounted through the system's WebDAV mounter (driven by expect, which
// answers its prompts), found in the system's mount table, and taken away again. Where those
// tools are absent and GVfs is there (the Linux desktops), GVfs mounts it instead (gvfs.h).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"

namespace sk::webdav {

// The system tools, by path; tests put recording stand-ins in their place.
struct MountTools {
  std::string expect = "/usr/bin/expect";
  std::string mount = "/sbin/mount";
  std::string diskutil = "/usr/sbin/diskutil";
  std::string umount = "/sbin/umount";
  // GVfs: gio, and the entry of its WebDAV backend that gvfsd reads.
  std::string gio = "/usr/bin/gio";
  std::string gvfs_dav = "/usr/share/gvfs/mounts/dav.mount";
  // The folder gvfsd-fuse shows the mounts in; empty: the session's, as GVfs picks it.
  std::string gvfs_fuse;
  // How long a mount may take before the caller stops waiting for it.
  std::chrono::milliseconds mount_deadline{60'000};
};

// Where the URL is mounted now, by the mount table; none when it is not, or when the table cannot
// be read. Blocks the calling thread while the table is read.
std::optional<std::string> mount_point(std::string_view url, const MountTools& tools = {});

// What mounts the drive here: the system's mounter, GVfs, or nothing (a mount can only fail).
enum class Mounter { none, system, gvfs };
Mounter mounter(const MountTools& tools = {});

// Whether a WebDAV volume is mounted at the point. Blocks like mount_point.
bool webdav_mounted_at(const std::filesystem::path& point, const MountTools& tools = {});

// Makes sure the point exists and is an empty folder: a missing one is made with its parents.
Result<Ok> prepare_point(const std::filesystem::path& point);

// What the tools' answers mean, apart from running them.
namespace mount_table {
// The mount point of the URL in the text of a mount table, if it is there.
std::optional<std::string> find_url(std::string_view table, std::string_view url);
// Whether the table shows a WebDAV volume at the point.
bool has_webdav_at(std::string_view table, std::string_view point);
}  // namespace mount_table

namespace mount {

// Mounts the server at the URL (unless the mount table shows it mounted already) and gives the
// mount point as the mount table shows it. The credentials and the values that go into the
// mounter's script are checked before any tool runs; the password reaches the mounter through
// expect's standard input only.
Task<Result<std::string>> mount(std::string url, std::string user, std::string password,
                                std::filesystem::path point, std::string label,
                                MountTools tools = {});

// Unmounts the volume at the point (diskutil, then umount) and removes the emptied folder.
Task<Result<Ok>> unmount(std::string point, MountTools tools = {});

}  // namespace mount

}  // namespace sk::webdav
