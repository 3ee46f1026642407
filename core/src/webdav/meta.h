#pragma once

// What the drive tells the WebDAV layer about one path (SkMeta) and one listed entry (SkEntry).

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"

namespace sk::models {
struct Node;
struct Version;
}  // namespace sk::models

namespace sk::webdav {

struct SkMeta {
  std::uint64_t len = 0;
  Timestamp modified;  // the epoch when unknown
  bool is_dir = false;
  std::optional<std::string> etag;  // as stored, without quotes or the weak marker

  // A server item: size or 0, modified_at or the epoch, the etag trimmed of quotes and "W/".
  static SkMeta from_node(const models::Node& node);
  // A version in the versions view: its size, creation time and version id.
  static SkMeta from_version(const models::Version& version);
  // Top level, storage folders, the virtual folders, shadow folders.
  static SkMeta virtual_folder();
  // ".metadata_never_index" and ".ql_disablethumbnails".
  static SkMeta marker_file();

  // The tag answered to clients: the stored one, else "{len:x}-{millis:x}" of the modification
  // time (0 before the epoch).
  std::string entity_tag() const;

  friend bool operator==(const SkMeta&, const SkMeta&) = default;
};

// "SkMeta { len: .., modified: .., is_dir: .., etag: .. }".
std::string debug_text(const SkMeta& meta);

struct SkEntry {
  std::string name;
  SkMeta meta;

  friend bool operator==(const SkEntry&, const SkEntry&) = default;
};

}  // namespace sk::webdav
