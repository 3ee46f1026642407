#pragma once

// Offline copies of favourite files, kept in the instance's "favorites" folder: one folder per
// storage holding "manifest.json" and one subfolder per favourite file.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "models/favorites.h"

namespace sk::client {
class ApiClient;
}
namespace sk::models {
struct Node;
}

namespace sk::favorites {

// The storage's folder under `root`: the key with "/", ":" and "\" written as "_".
std::filesystem::path dir_for(const std::filesystem::path& root, std::string_view storage_key);

// A name usable as one file name: the characters no file name may hold and control characters
// become "_", white space at both ends goes, and "file" stands in for an empty, "." or "..".
std::string file_name_safe(std::string_view text);

// Blocking. The manifest's entries in stored order; a missing, unreadable or damaged manifest
// reads as none.
std::vector<Entry> load(const std::filesystem::path& folder);
// Blocking. Replaces the manifest whole.
Result<Ok> save(const std::filesystem::path& folder, const std::vector<Entry>& entries);
// Blocking. The entries whose kept copy is a regular file, with its full path, in manifest order.
std::vector<ListedEntry> list(const std::filesystem::path& folder);

// Brings the folder and its manifest in line with the favourites: fetches what is new or changed,
// keeps what is unchanged, removes what left the list. A failed download is reported in the
// summary and keeps the earlier copy; a folder that cannot be made, or a manifest that cannot be
// saved, fails the pass.
Task<Result<FavoritesSummary>> sync(std::shared_ptr<client::ApiClient> client,
                                    std::filesystem::path folder, std::vector<models::Node> nodes);

// Removes the folder with everything in it; a missing folder is no error.
Result<Ok> clear(const std::filesystem::path& folder);

}  // namespace sk::favorites
