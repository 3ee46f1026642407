#pragma once

// The drive's file system: every storage of one server account as a folder tree, resolved
// through short-lived caches of server answers, with virtual search and versions folders in each
// storage and the shadow store for junk files. SkFs is a cheap handle on the shared Inner.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "models/node.h"
#include "models/storage.h"
#include "models/version.h"
#include "webdav/dav/fs.h"
#include "webdav/shadow.h"

namespace sk::client {
class ApiClient;
}
namespace sk::cache {
class ContentCache;
}
namespace sk::policy {
class PolicyState;
}

namespace sk::webdav {

using MonoClock = std::chrono::steady_clock;

template <class T>
struct Cached {
  MonoClock::time_point fetched_at;
  T value;
};

// The drive's shared state. The plain locks are held only for one map operation, never across a
// wait; `fetch_locks` serialises downloads into the content cache per node.
struct Inner {
  std::filesystem::path tmp_dir;
  std::shared_ptr<client::ApiClient> api;
  std::shared_ptr<policy::PolicyState> policy;
  std::shared_ptr<cache::ContentCache> cache;  // may be none

  std::shared_mutex storages_mu;
  Cached<std::vector<models::Storage>> storages;
  std::mutex listings_mu;
  std::map<std::string, Cached<std::vector<models::Node>>> listings;
  std::mutex nodes_mu;
  std::map<std::string, Cached<models::Node>> nodes;
  std::mutex searches_mu;
  std::map<std::string, Cached<std::vector<models::Node>>> searches;

  ShadowFs shadow;

  // How long an empty new file waits in the shadow store for its content before it is uploaded.
  std::chrono::milliseconds empty_upload_delay{std::chrono::seconds(5)};
  // The pending delayed uploads of empty new files, by shadow key. A content upload of the same
  // path waits for the one under way, so that the empty file never lands after the content.
  std::mutex empty_uploads_mu;
  std::map<std::string, std::weak_ptr<AsyncMutex>> empty_uploads;

  AsyncMutex fetch_locks_mu;
  std::map<std::string, std::shared_ptr<AsyncMutex>> fetch_locks;
};

// The outcome of resolving a drive path.
namespace resolved {
struct Top {};
struct StorageRoot {
  models::Storage storage;
};
struct Item {
  models::Node node;
};
struct SearchFolder {};
struct SearchQuery {
  models::Storage storage;
  std::string query;
};
struct SearchHit {
  models::Node node;
};
struct VersionsFolder {};
struct VersionsView {
  models::Node node;
};
struct VersionEntry {
  models::Node node;
  models::Version version;
};
}  // namespace resolved

using Resolved =
    std::variant<resolved::Top, resolved::StorageRoot, resolved::Item, resolved::SearchFolder,
                 resolved::SearchQuery, resolved::SearchHit, resolved::VersionsFolder,
                 resolved::VersionsView, resolved::VersionEntry>;

using Segments = std::vector<std::string>;

// The two virtual folders of every storage folder, as its path's second segment.
inline constexpr std::string_view kSearchFolder = ".search";
inline constexpr std::string_view kVersionsFolder = ".versions";

class SkFs final : public dav::DavFileSystem {
 public:
  SkFs(std::shared_ptr<client::ApiClient> api, std::shared_ptr<cache::ContentCache> cache,
       std::shared_ptr<policy::PolicyState> policy, std::filesystem::path tmp_dir);

  const std::shared_ptr<Inner>& inner() const { return inner_; }

  // Forgets every cached server answer; the change feed calls it when changes arrive.
  void invalidate_all();
  // Drops the cached listing of one folder after a change in it.
  void invalidate_folder(const std::string& folder_id);

  Task<dav::FsResult<std::unique_ptr<dav::DavFile>>> open(std::string path,
                                                          dav::OpenOptions options) override;
  Task<dav::FsResult<std::vector<SkEntry>>> read_dir(std::string path) override;
  Task<dav::FsResult<SkMeta>> metadata(std::string path) override;
  Task<dav::FsResult<Ok>> create_dir(std::string path) override;
  Task<dav::FsResult<Ok>> remove(std::string path) override;
  Task<dav::FsResult<Ok>> rename(std::string from, std::string to) override;
  Task<dav::FsResult<Ok>> copy(std::string from, std::string to) override;
  Task<dav::FsResult<dav::Quota>> quota() override;

 private:
  std::shared_ptr<Inner> inner_;
};

// Free functions over the shared state; the drive's handles reach it through Inner.
void invalidate_all(Inner& fs);
void invalidate_folder(Inner& fs, const std::string& folder_id);

// The decoded request path as NFC segments; "." and ".." dropped, never climbing.
Segments path_segments(std::string_view path);

Task<Result<Resolved>> resolve_path(std::shared_ptr<Inner> fs, Segments segs);
Task<Result<models::Node>> walk_segments(std::shared_ptr<Inner> fs, models::Storage storage,
                                         std::span<const std::string> segs);
Task<Result<std::vector<models::Storage>>> cached_storages(std::shared_ptr<Inner> fs);
Task<Result<models::Node>> cached_lookup(std::shared_ptr<Inner> fs, std::string id);
Task<Result<std::vector<models::Node>>> cached_children(std::shared_ptr<Inner> fs,
                                                        std::string folder_id);
Task<Result<std::vector<models::Node>>> cached_search(std::shared_ptr<Inner> fs,
                                                      models::Storage storage, std::string query);

namespace fs {
// The one comparison of a server name with a path segment: byte-equal, NFC-equal, or equal after
// percent-decoding the segment. Case-sensitive.
bool same_name(std::string_view server_name, std::string_view segment);
// A storage's folder name: its title, with its id in parentheses when another shares the title.
std::string storage_title(const models::Storage& storage, std::span<const models::Storage> all);
// "v{number} {created} {file name}".
std::string version_name(const models::Version& version, const models::Node& node);
// Server-shaped 404 "not_found" naming the segment.
Error not_found(std::string_view name);
}  // namespace fs

}  // namespace sk::webdav
