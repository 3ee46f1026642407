#pragma once

// The cache file "{id}.skc": the tag "SKC1", an 8-byte nonce prefix, then the content in 1 MiB
// chunks, each sealed with AES-256-GCM (nonce = prefix + big-endian chunk index, associated data =
// the version id). The size lives in the index, not in the file. File work runs on the blocking
// pool.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "cache/content_cache.h"
#include "error.h"

namespace sk::cache {

inline constexpr std::string_view kFileTag = "SKC1";
inline constexpr std::uint64_t kHeaderSize = 12;
// Stored bytes of one full chunk: plaintext and tag.
inline constexpr std::uint64_t kSealedChunkSize = kChunkSize + crypto::AesGcm::tag_size;

// Writes one version into a new cache file beside its final place ("{id}.skc.part") and, when
// the body has ended, moves it into place and registers it. A failed write leaves the ".part" file
// for ContentCache::clear.
class CacheWriter {
 public:
  // Fails with the Message kind when the cache is locked.
  static Task<Result<std::unique_ptr<CacheWriter>>> create(std::shared_ptr<ContentCache> cache,
                                                           boost::asio::any_io_executor blocking,
                                                           std::string node_id,
                                                           std::string version_id,
                                                           std::string etag);

  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;
  ~CacheWriter();

  // The next piece of the body; its bytes must stay valid until the call has finished.
  Task<Result<Ok>> write(std::string_view piece);
  // Seals what is left, syncs, renames into place, registers the entry and evicts.
  Task<Result<CacheEntry>> finish();

  const std::string& id() const { return id_; }

 private:
  CacheWriter(std::shared_ptr<ContentCache> cache, boost::asio::any_io_executor blocking);
  // Seals the buffered plaintext as the next chunk and appends it (on the blocking pool).
  Task<Result<Ok>> write_chunk();

  std::shared_ptr<ContentCache> cache_;
  boost::asio::any_io_executor blocking_;
  int fd_ = -1;
  std::string id_;
  std::string node_id_;
  std::string version_id_;
  std::string etag_;
  std::string prefix_;
  std::uint32_t next_index_ = 0;
  std::string buffer_;  // up to one chunk of plaintext
  std::string sealed_;  // one chunk of ciphertext, reused
  std::uint64_t total_ = 0;
};

// The plaintext of [offset, offset + length) cut at the entry's size; only the chunks that overlap
// are read and authenticated.
Task<Result<std::string>> read_cached_range(std::shared_ptr<const ContentCache> cache,
                                            boost::asio::any_io_executor blocking, CacheEntry entry,
                                            std::uint64_t offset, std::uint64_t length);

}  // namespace sk::cache
