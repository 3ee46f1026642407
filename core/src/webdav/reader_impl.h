#pragma once

// The read handles fetch_into_cache answers. All three are read-only: writes are refused and
// flush has nothing to do.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "base/time.h"
#include "cache/cache_file.h"
#include "cache/content_cache.h"
#include "models/node.h"
#include "webdav/dav/fs.h"

namespace sk::client {
class ApiClient;
}

namespace sk::webdav {

// A version in the encrypted content cache, decrypted chunk by chunk as it is read.
class CachedReader final : public dav::DavFile {
 public:
  CachedReader(std::shared_ptr<cache::ContentCache> cache, boost::asio::any_io_executor blocking,
               cache::CacheEntry entry);

  Task<dav::FsResult<SkMeta>> metadata() override;
  Task<dav::FsResult<Ok>> write_bytes(std::string bytes) override;
  Task<dav::FsResult<std::string>> read_bytes(std::size_t count) override;
  Task<dav::FsResult<std::uint64_t>> seek(dav::SeekFrom from, std::int64_t offset) override;
  Task<dav::FsResult<Ok>> flush() override;

  const cache::CacheEntry& entry() const { return entry_; }
  std::uint64_t pos() const { return pos_; }

 private:
  std::shared_ptr<cache::ContentCache> cache_;
  cache::CacheEntry entry_;
  // Opened once; a reader that streams has its next piece read while it sends the last.
  cache::CacheFileReader reader_;
  std::uint64_t pos_ = 0;
  // The decrypted rest of the chunk the last read ended in: reads smaller than a chunk decrypt
  // each chunk once, not once per read.
  std::uint64_t tail_start_ = 0;
  std::string tail_;
};

// Transformed content, held whole; it never enters the cache.
class MemReader final : public dav::DavFile {
 public:
  MemReader(std::shared_ptr<const std::string> data, Timestamp modified);

  Task<dav::FsResult<SkMeta>> metadata() override;
  Task<dav::FsResult<Ok>> write_bytes(std::string bytes) override;
  Task<dav::FsResult<std::string>> read_bytes(std::size_t count) override;
  Task<dav::FsResult<std::uint64_t>> seek(dav::SeekFrom from, std::int64_t offset) override;
  Task<dav::FsResult<Ok>> flush() override;

  const std::string& data() const { return *data_; }
  std::uint64_t pos() const { return pos_; }
  Timestamp modified() const { return modified_; }

 private:
  std::shared_ptr<const std::string> data_;
  std::uint64_t pos_ = 0;
  Timestamp modified_;
};

// Content left on the server, fetched in windows of at least kRangeWindow bytes; one window is
// held at a time.
class RangeReader final : public dav::DavFile {
 public:
  RangeReader(std::shared_ptr<client::ApiClient> client, models::Node node,
              std::optional<std::string> version_id);

  Task<dav::FsResult<SkMeta>> metadata() override;
  Task<dav::FsResult<Ok>> write_bytes(std::string bytes) override;
  Task<dav::FsResult<std::string>> read_bytes(std::size_t count) override;
  Task<dav::FsResult<std::uint64_t>> seek(dav::SeekFrom from, std::int64_t offset) override;
  Task<dav::FsResult<Ok>> flush() override;

  const models::Node& node() const { return node_; }
  const std::optional<std::string>& version_id() const { return version_id_; }
  std::uint64_t pos() const { return pos_; }
  const std::string& buf() const { return buf_; }
  std::uint64_t buf_start() const { return buf_start_; }

 private:
  std::uint64_t total() const { return node_.size.value_or(0); }

  std::shared_ptr<client::ApiClient> client_;
  models::Node node_;
  std::optional<std::string> version_id_;
  std::uint64_t pos_ = 0;
  std::string buf_;
  std::uint64_t buf_start_ = 0;
};

}  // namespace sk::webdav
