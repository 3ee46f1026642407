// The drive's shared state and its caches of server answers. Locks are held for one map operation
// only; a miss fetches without any lock, and only a successful answer is stored.

#include "webdav/fs/sk_fs.h"

#include "client/api_client.h"

namespace sk::webdav {

namespace {

// Builds the shared Inner and answers storage, node and listing requests from timed caches. Each
// cached_ function follows one path: look under the lock, return a copy if the entry is young
// enough, otherwise ask the server and store the answer under a second lock. Concurrent misses may
// therefore each send a request, and the last to finish is the one kept. Invalidation drops
// entries or ages them, so the next call fetches.
constexpr auto kStoragesLife = std::chrono::seconds(60);
constexpr auto kNodeLife = std::chrono::seconds(60);
constexpr auto kListingLife = std::chrono::seconds(5);
// Far enough back to be stale for every cache.
constexpr auto kLongAgo = std::chrono::hours(1);

// The limit is exclusive: an entry exactly 60 seconds old with a 60-second life is stale. The
// steady clock keeps this right when the system time is changed.
template <class T>
bool fresh(const Cached<T>& entry, std::chrono::seconds life) {
  return MonoClock::now() - entry.fetched_at < life;
}

}  // namespace

SkFs::SkFs(std::shared_ptr<client::ApiClient> api, std::shared_ptr<cache::ContentCache> cache,
           std::shared_ptr<policy::PolicyState> policy, std::filesystem::path tmp_dir)
    : inner_(std::make_shared<Inner>()) {
  inner_->tmp_dir = std::move(tmp_dir);
  inner_->api = std::move(api);
  inner_->policy = std::move(policy);
  inner_->cache = std::move(cache);
  // A default time_point is the steady clock's epoch, which may be recent, so the age is set
  // explicitly.
  inner_->storages.fetched_at = MonoClock::now() - kLongAgo;
}

void SkFs::invalidate_all() {
  // Qualified because the member of the same name hides the free function.
  webdav::invalidate_all(*inner_);
}

void SkFs::invalidate_folder(const std::string& folder_id) {
  webdav::invalidate_folder(*inner_, folder_id);
}

// Each lock is released before the next is taken, so no order between them has to be kept.
void invalidate_all(Inner& fs) {
  {
    std::lock_guard lock(fs.listings_mu);
    fs.listings.clear();
  }
  {
    std::lock_guard lock(fs.searches_mu);
    fs.searches.clear();
  }
  {
    std::lock_guard lock(fs.nodes_mu);
    fs.nodes.clear();
  }
  std::unique_lock lock(fs.storages_mu);
  // Ageing the entry is enough: the old list stays in memory but fails the freshness check.
  fs.storages.fetched_at = MonoClock::now() - kLongAgo;
}

// Erasing an id that is not cached does nothing. Cached nodes and searches are left alone.
void invalidate_folder(Inner& fs, const std::string& folder_id) {
  std::lock_guard lock(fs.listings_mu);
  fs.listings.erase(folder_id);
}

Task<Result<std::vector<models::Storage>>> cached_storages(std::shared_ptr<Inner> fs) {
  {
    std::shared_lock lock(fs->storages_mu);
    // An empty list is always asked for again: a server that had none a moment ago may have some.
    if (!fs->storages.value.empty() && fresh(fs->storages, kStoragesLife))
      co_return fs->storages.value;
  }
  auto fetched = co_await fs->api->storages();
  // A failed fetch returns the error; an expired value is never served in its place.
  if (!fetched) co_return unexpected(std::move(fetched.error()));
  {
    std::unique_lock lock(fs->storages_mu);
    fs->storages = {MonoClock::now(), *fetched};
  }
  co_return std::move(*fetched);
}

Task<Result<models::Node>> cached_lookup(std::shared_ptr<Inner> fs, std::string id) {
  {
    std::lock_guard lock(fs->nodes_mu);
    const auto it = fs->nodes.find(id);
    if (it != fs->nodes.end() && fresh(it->second, kNodeLife)) co_return it->second.value;
  }
  // The request takes its own copy, since the id is needed again as the map key.
  std::string asked = id;
  auto fetched = co_await fs->api->node(std::move(asked));
  if (!fetched) co_return unexpected(std::move(fetched.error()));
  {
    std::lock_guard lock(fs->nodes_mu);
    fs->nodes.insert_or_assign(std::move(id), Cached<models::Node>{MonoClock::now(), *fetched});
  }
  co_return std::move(*fetched);
}

// Keyed by folder id, the same key invalidate_folder erases.
Task<Result<std::vector<models::Node>>> cached_children(std::shared_ptr<Inner> fs,
                                                        std::string folder_id) {
  {
    std::lock_guard lock(fs->listings_mu);
    const auto it = fs->listings.find(folder_id);
    if (it != fs->listings.end() && fresh(it->second, kListingLife)) co_return it->second.value;
  }
  std::string asked = folder_id;
  auto fetched = co_await fs->api->children(std::move(asked));
  if (!fetched) co_return unexpected(std::move(fetched.error()));
  {
    std::lock_guard lock(fs->listings_mu);
    fs->listings.insert_or_assign(std::move(folder_id),
                                  Cached<std::vector<models::Node>>{MonoClock::now(), *fetched});
  }
  co_return std::move(*fetched);
}

}  // namespace sk::webdav
