#pragma once

// The names a folder pair never syncs: built-in masks for system junk followed by the user's own,
// each a glob matched against single file and folder names (case-sensitive, whole name).

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sk::sync {

// The file in a pair's folder that holds the pair's identity: the folder's own, never synced.
inline constexpr std::string_view kPairMarker = ".skerry-pair";

inline constexpr std::array<std::string_view, 15> kBuiltinMasks = {
    ".DS_Store",       "._*",         "~$*",       "*.tmp",           "*.part",   "*.crdownload",
    "Thumbs.db",       "desktop.ini", ".~lock.*",  ".Spotlight-V100", ".Trashes", ".fseventsd",
    ".TemporaryItems", ".localized",  kPairMarker,
};

// The client's own private names, kept out like the built-in masks but not shown among them: a
// local delete's entry moved aside (sync/detail/aside.h).
inline constexpr std::array<std::string_view, 1> kOwnMasks = {".skerry-deleting-*"};

// Why a mask does not compile, or none when it does.
std::optional<std::string> mask_error(std::string_view mask);

// Compiled once per rule change; immutable and cheap to copy.
class IgnoreSet {
 public:
  // The built-in masks and the client's own, then `user_masks` in order. A mask that does not
  // compile is left out with a warning; the others still apply.
  explicit IgnoreSet(const std::vector<std::string>& user_masks = {});

  // Whether any ordinary component of the relative path ("." and ".." are not) matches a mask.
  bool matches(std::string_view rel_path) const;

  struct Matcher;

 private:
  std::shared_ptr<const Matcher> set_;
};

}  // namespace sk::sync
