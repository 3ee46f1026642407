#pragma once

// The cache file "{id}.skc": the tag "SKC1", an 8-byte nonce prefix, then the content in 1 MiB
// chunks, each sealed with AES-256-GCM (nonce = prefix + big-endian chunk index, associated data =
// the version id). The size lives in the index, not in the file. File work runs on the blocking
// pool.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "base/error.h"
#include "cache/content_cache.h"

namespace sk::cache {

inline constexpr std::string_view kFileTag = "SKC1";
inline constexpr std::uint64_t kHeaderSize = 12;
// Stored bytes of one full chunk: plaintext and tag.
inline constexpr std::uint64_t kSealedChunkSize = kChunkSize + crypto::AesGcm::tag_size;

// Writes one version into a new cache file beside its final place ("{id}.skc.part") and, when
// the body has ended, moves it into place and registers it. A failed write leaves the ".part" file
// for ContentCache::clear unless the caller abandons it; a finished file that is not registered is
// removed.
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
  // Seals what is left, syncs, renames into place, registers the entry and evicts others. When the
  // data key has changed (or the cache was cleared) since create, the file is dropped and the
  // result is kStaleText. A failed eviction is only logged: the entry itself is in place.
  Task<Result<CacheEntry>> finish();
  // Removes the file of a write that must not be registered: its body broke or proved wrong, or a
  // write or finish failed. Chunks still in flight land in the removed file. Nothing once finish
  // has registered the entry.
  Task<void> abandon();

  const std::string& id() const;

 private:
  struct File;
  struct Slot;

  CacheWriter(std::shared_ptr<ContentCache> cache, boost::asio::any_io_executor blocking);
  // Seals the current slot as the next chunk and writes it at its place, on the blocking pool,
  // without waiting: the next slot fills meanwhile. Three slots let the body be copied while two
  // chunks are sealed and written.
  void write_chunk();
  // Waits for the slot's chunk in flight, if any; its failure ends the write.
  Task<Result<Ok>> settle(Slot& slot);

  boost::asio::any_io_executor blocking_;
  std::shared_ptr<File> file_;
  std::array<std::shared_ptr<Slot>, 3> slots_;
  int current_ = 0;
  std::uint32_t next_index_ = 0;
  std::uint64_t total_ = 0;
  std::optional<Error> failed_;
  bool registered_ = false;
};

// Range reads of one cache file, for a reader that comes back for piece after piece: the file is
// opened and checked once, on the first read, and each read runs on the blocking pool (its two
// halves side by side when it spans chunks), which also makes its buffer. A read is started, then
// taken: a reader that streams starts the next piece before it uses the last.
class CacheFileReader {
 public:
  CacheFileReader(std::shared_ptr<const ContentCache> cache, boost::asio::any_io_executor blocking,
                  CacheEntry entry);
  CacheFileReader(const CacheFileReader&) = delete;
  CacheFileReader& operator=(const CacheFileReader&) = delete;
  ~CacheFileReader();

  // Starts reading [offset, offset + length) cut at the entry's size, in place of a read started
  // before and not taken.
  void start(std::uint64_t offset, std::uint64_t length);
  // The range of the read started and not yet taken; none when there is none.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> started() const;
  // The started read's plaintext. None (a miss) when the file had gone before the first read; a
  // damaged file (shorter than its content, or a chunk that does not authenticate) fails with the
  // checksum kind.
  Task<Result<std::optional<std::string>>> take();

  const CacheEntry& entry() const;

 private:
  struct File;
  struct Read;

  boost::asio::any_io_executor blocking_;
  std::shared_ptr<File> file_;
  std::shared_ptr<Read> read_;
};

// The plaintext of [offset, offset + length) cut at the entry's size; only the chunks that overlap
// are read and authenticated. None (a miss) when the file has gone before the read starts; the
// file is opened once, so its removal during the read changes nothing. A damaged file fails with
// the checksum kind.
Task<Result<std::optional<std::string>>> read_cached_range(
    std::shared_ptr<const ContentCache> cache, boost::asio::any_io_executor blocking,
    CacheEntry entry, std::uint64_t offset, std::uint64_t length);

}  // namespace sk::cache
