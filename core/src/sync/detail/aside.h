#pragma once

// A local delete that cannot take a save. The entry first moves to a private name in its own
// folder; only when what moved is the file the scan saw (device, inode, size, time) does it go.
// Anything else (a save renamed over it since, an edit, another kind of entry) goes back to its
// name, or, when that name was taken meanwhile, to a conflict copy's. Every step works relative to
// an open folder and follows no link.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace sk::sync::detail {

// The private names start so; a built-in mask keeps them out of both sides.
inline constexpr std::string_view kAsidePrefix = ".skerry-deleting-";

bool is_aside_name(std::string_view name);

// The private name of `name` in its folder. A name too long to carry whole keeps its first bytes
// and a digest of the whole, as a download's part does.
std::string aside_name(std::string_view name);

// What the scan saw of a file: the only thing a delete may take.
struct Seen {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// The name of a conflict copy of `name`, the `counter`th try (1 first).
using CopyName = std::function<std::string(std::string_view name, unsigned counter)>;

struct Removal {
  enum Outcome {
    removed,  // it was what the scan saw, and it is gone
    gone,     // nothing was there
    kept,     // something else was there, and it is back at its name or in `copy`
  } outcome = removed;
  std::string copy;  // the conflict copy's name, when the entry's own name was taken meanwhile
};

// Deletes the regular file `name` of the open folder `dir_fd` when it is `seen`. Blocking.
Result<Removal> remove_seen(int dir_fd, std::string_view name, const Seen& seen,
                            const CopyName& copy_name);

// Moves the entry `from` of the open folder to `to`, or to the first free conflict copy's name of
// `to` when `to` is taken: the name it got. Blocking.
Result<std::string> put_back(int dir_fd, std::string_view from, std::string_view to,
                             const CopyName& copy_name);

// The folder `rel` below the open folder `root_fd`, each component opened relative to the one
// above it through no link (made first when `make` says so); "" is the root itself. Blocking.
Result<files::Fd> open_folder(int root_fd, std::string_view rel, bool make = false);

}  // namespace sk::sync::detail
