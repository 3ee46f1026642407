#pragma once

// The records of the offline favourites: one entry of a storage's manifest, the summary of one
// pass, and the answers of "offline_favorites_list" and "offline_favorites_sync".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/json_record.h"
#include "models/answer.h"

namespace sk::favorites {

// One manifest item. The optional fields may be missing when read and are written as null.
struct Entry {
  std::string id;
  std::string name;  // the node's own name, not its file-name-safe form
  std::string etag;  // the node's etag when the copy was made
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified_at;  // kept as the text it was written as
  std::optional<std::string> mime;
  std::string file;  // the copy's path relative to the storage's favourites folder

  friend bool operator==(const Entry&, const Entry&) = default;
};

// An entry with the absolute path of its kept copy.
using ListedEntry = std::pair<Entry, std::filesystem::path>;

struct FavoritesSummary {
  std::uint64_t files = 0;          // entries of the manifest written at the end
  std::uint64_t bytes = 0;          // size on disk of the copies fetched or found unchanged
  std::uint64_t downloaded = 0;     // copies fetched by the pass
  std::uint64_t removed = 0;        // copies deleted because they left the list
  std::uint64_t folders = 0;        // listed folders, which are never kept offline
  std::uint64_t denied = 0;         // favourites that may not be kept offline
  std::vector<std::string> errors;  // one text per failed download, in order

  friend bool operator==(const FavoritesSummary&, const FavoritesSummary&) = default;
};

}  // namespace sk::favorites

namespace sk::json {

template <>
struct RecordTraits<favorites::Entry> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

namespace sk::ipc_json {

// One object per entry, in list order, with the eight keys "etag", "id", "mime", "modified_at",
// "name", "path", "sha256" and "size". Fails only for a path that is not UTF-8.
Expected<Answer, std::string> dir_entries(const std::vector<favorites::ListedEntry>& entries);
// The six counters and "errors"; the command adds "on".
Answer sync_summary(const favorites::FavoritesSummary& s);

}  // namespace sk::ipc_json
