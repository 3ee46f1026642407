#pragma once

// The encrypted content cache of server file versions: the folder "cache" with its SQLite index
// "index.sqlite", one "{id}.skc" file per cached version, the size limit with least-recently-used
// eviction, and the data key's cipher without which the cache stays closed. One cache exists per
// service and is shared by reference counting. The index and the files it names are worked on one
// job at a time on a strand of the blocking pool, never on the caller's thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/sqlite.h"

namespace sk::cache {

// Plaintext bytes per chunk of a cache file.
inline constexpr std::uint64_t kChunkSize = 1u << 20;

inline constexpr std::string_view kLockedText = "кеш закрыт до связи с сервером";
inline constexpr std::string_view kStaleText = "файл кеша записан прежним ключом и отброшен";

// The current UTC time in whole Unix seconds.
using Clock = std::function<std::int64_t()>;
std::int64_t unix_now();

struct CacheEntry {
  std::string id;
  std::string node_id;
  std::string version_id;
  std::string etag;
  std::filesystem::path path;  // the folder joined with "{id}.skc"
  std::uint64_t size = 0;      // plaintext bytes
  bool transformed = false;
};

struct NewEntry {
  std::string id;
  std::string node_id;
  std::string version_id;
  std::string etag;
  std::uint64_t size = 0;
  bool transformed = false;
};

class ContentCache : public std::enable_shared_from_this<ContentCache> {
 public:
  // Opens (creating) "index.sqlite" in `dir` on the blocking pool and sets up its schema. `clock`
  // gives Unix seconds; the system clock when empty. `index` holds the tests' hooks.
  static Task<Result<std::shared_ptr<ContentCache>>> finish_open(
      std::filesystem::path dir, boost::asio::any_io_executor blocking,
      std::optional<crypto::AesGcm> cipher, bool grace, std::int64_t grace_until,
      std::uint64_t limit, Clock clock = {}, sqlite::Options index = {});

  ContentCache(const ContentCache&) = delete;
  ContentCache& operator=(const ContentCache&) = delete;
  ~ContentCache();

  // --- index
  // A miss when locked, unknown, or when the entry's file has gone (the row goes with it). A hit
  // marks the entry as used now.
  Task<std::optional<CacheEntry>> lookup(std::string node_id, std::string version_id);
  // Replaces any row of the same node and version; the replaced row's file stays for clear().
  // With `generation`, only while the cache is still in that generation (else kStaleText).
  Task<Result<Ok>> register_entry(NewEntry entry,
                                  std::optional<std::uint64_t> generation = std::nullopt);
  // Removes least recently used entries, other than `keep`, until the indexed total fits the
  // limit; gives how many went. A row or file that cannot be removed ends it with the error.
  Task<Result<std::uint64_t>> evict(std::optional<std::string> keep = std::nullopt);
  // Sum of the indexed sizes, or 0 when the index cannot be read.
  Task<std::uint64_t> usage();
  // Number of indexed entries, or 0 when the index cannot be read.
  Task<std::uint64_t> count();
  // Both in one visit to the index (each 0 when it cannot be read).
  struct Totals {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
  };
  Task<Totals> totals();
  // Empties the index, then removes every ".skc" and ".part" file; gives the files removed.
  // Starts a new generation.
  Task<Result<std::uint64_t>> clear();
  // Removes every version of the node; failures are ignored.
  Task<void> remove_node(std::string node_id);
  // Removes transformed entries registered `ttl` seconds ago or earlier; gives how many were
  // selected.
  Task<std::uint64_t> purge_transformed(std::uint64_t ttl);
  // Removes the entry's file and its row together: a file that cannot be removed keeps its row.
  Task<Result<Ok>> delete_entry(std::string id);

  // --- key
  std::int64_t now() const;
  bool is_locked() const;
  // Stores (or clears) the data key's cipher and the grace deadline; waits for chunk operations
  // and a registration in progress. A key other than the last one starts a new generation.
  void set_key(std::optional<crypto::AesGcm> cipher, bool grace, std::int64_t grace_until);
  bool grace() const { return grace_.load(); }
  std::int64_t grace_until() const { return grace_until_.load(); }
  // Changes with the data key and with every clear: a file sealed in an earlier generation is not
  // registered, since it would no longer decrypt (or was meant to be gone).
  std::uint64_t generation() const;

  // Ciphertext followed by its tag. Needs a cipher, but not an unexpired grace deadline.
  Result<std::string> encrypt_chunk(std::string_view prefix, std::uint32_t index,
                                    std::string_view version_id, std::string_view plaintext) const;
  // The same into `out`, which must hold plaintext.size() + 16 bytes.
  Result<Ok> encrypt_chunk_into(std::string_view prefix, std::uint32_t index,
                                std::string_view version_id, std::string_view plaintext,
                                std::span<char> out) const;
  Result<std::string> decrypt_chunk(std::string_view prefix, std::uint32_t index,
                                    std::string_view version_id, std::string_view sealed) const;
  // The same into `out`, which must hold sealed.size() - 16 bytes; on failure `out` is garbage.
  Result<Ok> decrypt_chunk_into(std::string_view prefix, std::uint32_t index,
                                std::string_view version_id, std::string_view sealed,
                                std::span<char> out) const;

  // --- settings
  std::uint64_t limit() const { return limit_.load(); }
  void set_limit(std::uint64_t bytes) { limit_.store(bytes); }
  const std::filesystem::path& dir() const { return dir_; }
  // The pool the cache's file work runs on (reads of cache files go there too).
  const boost::asio::any_io_executor& blocking() const { return blocking_; }
  std::filesystem::path path_of(std::string_view id) const;

 private:
  ContentCache(std::filesystem::path dir, boost::asio::any_io_executor blocking,
               std::unique_ptr<sqlite::Connection> db, Clock clock);

  // `job` on the index strand, the cache kept alive until it has run.
  template <class T>
  Task<T> on_index(std::function<T(ContentCache&)> job);

  // The index work itself; these run on the strand only.
  std::optional<CacheEntry> lookup_now(const std::string& node_id, const std::string& version_id);
  Result<Ok> register_now(const NewEntry& entry, std::optional<std::uint64_t> generation);
  Result<std::uint64_t> evict_now(const std::optional<std::string>& keep);
  sqlite::Outcome<std::uint64_t> usage_now();
  sqlite::Outcome<std::optional<std::string>> least_recently_used(
      const std::optional<std::string>& keep);
  // True when the row was there.
  Result<bool> delete_now(const std::string& id);
  Result<std::uint64_t> clear_now();
  std::vector<std::string> collect_ids(std::string_view sql, std::int64_t param);
  std::vector<std::string> collect_ids(std::string_view sql, std::string_view param);

  const std::filesystem::path dir_;
  const Clock clock_;
  const boost::asio::any_io_executor blocking_;
  const boost::asio::any_io_executor index_;  // a strand of the blocking pool
  std::unique_ptr<sqlite::Connection> db_;

  mutable std::shared_mutex cipher_mu_;
  std::optional<crypto::AesGcm> cipher_;
  std::optional<std::string> key_check_;  // of the last cipher, kept while the key is cleared
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> grace_{false};
  std::atomic<std::int64_t> grace_until_{0};
  std::atomic<std::uint64_t> limit_{0};
};

}  // namespace sk::cache
