#pragma once

// The drive as the Linux desktop's file managers show it: mounted by GVfs, the desktop's own
// WebDAV client, through gio. GVfs keeps its mounts in the user's session (gvfsd on the session
// bus), shows each in the file managers' sidebar and, where gvfsd-fuse runs, as a folder under
// its FUSE root. The drive's password reaches gio on its standard input only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "webdav/mount.h"

namespace sk::webdav::gvfs {

// Whether GVfs can mount the drive here: gio, GVfs's WebDAV backend and a session bus to reach
// gvfsd on.
bool available(const MountTools& tools);

// The folder gvfsd-fuse shows the mounts in.
std::filesystem::path fuse_root(const MountTools& tools);

// The drive's address ("http://127.0.0.1:<port>/<volume>/") as GVfs names it, with the user:
// "dav://<user>@127.0.0.1:<port>/<volume>/"; none for another scheme.
std::optional<std::string> location(std::string_view url, std::string_view user);

// What gio's answers and the FUSE root's names mean, apart from running anything.
namespace listing {
// The location under which the text of "gio mount -l" lists a mount of the address (the user
// part aside), if it does.
std::optional<std::string> lists(std::string_view text, std::string_view url);
// The name under the FUSE root that stands for the address, among the names given; GVfs names
// each mount by its fields ("dav:host=…,port=…,ssl=false,user=…,prefix=%2F…").
std::optional<std::string> fuse_name(const std::vector<std::string>& names, std::string_view url);
}  // namespace listing

// Where the address is mounted: its folder under the FUSE root when gvfsd-fuse shows it, else its
// GVfs location; none when GVfs does not list it. Blocks while gio runs.
std::optional<std::string> mount_point(std::string_view url, const MountTools& tools);

// Whether the point is a link this drive made to a mount under the FUSE root that is still there.
bool mounted_at(const std::filesystem::path& point, const MountTools& tools);

// Mounts the address (unless GVfs lists it already) and gives where it is mounted. Where
// gvfsd-fuse shows it, `link` (the settings' mount point) is made a link to its folder, unless
// something of the user's is there.
Task<Result<std::string>> mount(std::string url, std::string user, std::string password,
                                std::filesystem::path link, MountTools tools);

// Unmounts the drive at the point: its FUSE folder, its location or a link to its FUSE folder
// (which then goes too).
Task<Result<Ok>> unmount(std::string point, MountTools tools);

}  // namespace sk::webdav::gvfs
