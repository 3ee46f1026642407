#pragma once

// The encrypted content cache of server file versions: the folder "cache" with its SQLite index
// "index.sqlite", one "{id}.skc" file per cached version, the size limit with least-recently-used
// eviction, and the data key's cipher without which the cache stays closed. One cache exists per
// service and is shared by reference counting.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "error.h"

namespace sk::sqlite {
class Connection;
}

namespace sk::cache {

// Plaintext bytes per chunk of a cache file.
inline constexpr std::uint64_t kChunkSize = 1u << 20;

inline constexpr std::string_view kLockedText = "кеш закрыт до связи с сервером";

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

class ContentCache {
 public:
  // Opens (creating) "index.sqlite" in `dir` and sets up its schema. `clock` gives Unix seconds;
  // the system clock when empty.
  static Result<std::shared_ptr<ContentCache>> finish_open(std::filesystem::path dir,
                                                           std::optional<crypto::AesGcm> cipher,
                                                           bool grace, std::int64_t grace_until,
                                                           std::uint64_t limit, Clock clock = {});

  ContentCache(const ContentCache&) = delete;
  ContentCache& operator=(const ContentCache&) = delete;
  ~ContentCache();

  // --- index
  // A miss when locked, unknown, or when the entry's file has gone (the row goes with it). A hit
  // marks the entry as used now.
  std::optional<CacheEntry> lookup(std::string_view node_id, std::string_view version_id);
  // Replaces any row of the same node and version; the replaced row's file stays for clear().
  Result<Ok> register_entry(const NewEntry& entry);
  // Removes least recently used entries until the indexed total fits the limit.
  std::uint64_t evict();
  // Sum of the indexed sizes, or 0 when the index cannot be read.
  std::uint64_t usage();
  // Number of indexed entries, or 0 when the index cannot be read.
  std::uint64_t count();
  // Empties the index, then removes every ".skc" and ".part" file; gives the files removed.
  Result<std::uint64_t> clear();
  void remove_node(std::string_view node_id);
  // Removes transformed entries registered `ttl` seconds ago or earlier; gives how many were
  // selected.
  std::uint64_t purge_transformed(std::uint64_t ttl);
  // Removes the entry's file, then its row; failures are ignored.
  void delete_entry(std::string_view id);

  // --- key
  std::int64_t now() const;
  bool is_locked() const;
  // Stores (or clears) the data key's cipher and the grace deadline; waits for chunk operations
  // in progress.
  void set_key(std::optional<crypto::AesGcm> cipher, bool grace, std::int64_t grace_until);
  bool grace() const { return grace_.load(); }
  std::int64_t grace_until() const { return grace_until_.load(); }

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
  std::filesystem::path path_of(std::string_view id) const;

 private:
  ContentCache(std::filesystem::path dir, std::unique_ptr<sqlite::Connection> db, Clock clock);
  std::optional<std::string> least_recently_used();
  std::vector<std::string> collect_ids(std::string_view sql, std::int64_t param);
  std::vector<std::string> collect_ids(std::string_view sql, std::string_view param);

  const std::filesystem::path dir_;
  const Clock clock_;

  std::mutex db_mu_;
  std::unique_ptr<sqlite::Connection> db_;

  mutable std::shared_mutex cipher_mu_;
  std::optional<crypto::AesGcm> cipher_;
  std::atomic<bool> grace_{false};
  std::atomic<std::int64_t> grace_until_{0};
  std::atomic<std::uint64_t> limit_{0};
};

}  // namespace sk::cache
