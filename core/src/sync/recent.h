#pragma once

// Files opened on this device lately, one small journal per storage in the instance's "recent"
// folder, merged into the server's list of recent files so that a file shows at once and stays
// when the server's list lags.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace sk::recent {

// One opened file: the node as the interface passed it (without its local paths) and when it
// was recorded, in Unix seconds.
struct Entry {
  nlohmann::json node;
  std::int64_t opened_at = 0;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Entries are kept for 30 days, at most 100 of them.
inline constexpr std::int64_t kMaxAgeSeconds = 2'592'000;
inline constexpr std::size_t kMaxEntries = 100;

// The journal of one storage. Holds only the file's path: each call reads the file and, when it
// changes anything, replaces it whole. Blocking: callers run it on the pool for blocking work.
class RecentJournal {
 public:
  // The file "recent/<key>.json" of the instance folder, every character of the key other than an
  // ASCII letter, digit or "-" written as "_". Touches nothing on disk.
  RecentJournal(const std::filesystem::path& instance_root, std::string_view storage_key);

  const std::filesystem::path& path() const { return path_; }

  // The entries as stored; a missing, unreadable or damaged file reads as none.
  std::vector<Entry> load() const;
  // Puts the file first with the time `now`, replacing an earlier entry of the same node. Nodes
  // that are not files with an id are passed over.
  Result<Ok> record(const nlohmann::json& node, std::int64_t now) const;
  // Drops the node's entries; the file is not written when there were none.
  Result<Ok> forget(std::string_view id) const;
  // The journal's nodes (the server's item where the server lists the same id) newest first, then
  // the server's other items in their order, each id once. The file is not changed.
  std::vector<nlohmann::json> merge(const std::vector<nlohmann::json>& server,
                                    std::int64_t now) const;
  // Removes the file; a file that is not there is an error too.
  Result<Ok> clear() const;

 private:
  Result<Ok> save(const std::vector<Entry>& entries) const;

  std::filesystem::path path_;
};

}  // namespace sk::recent
