/*
 * Opens a drive file for reading and serves its bytes through one of three handles, all driven by
 * the same seek and read calls. An open is refused first if the node forbids downloads, then goes
 * to ranged reads if the cache may not be used, and otherwise looks in the cache before
 * downloading. Downloads into the cache take turns per node, and a body is registered only after
 * its lengths and digest have been checked. Each handle keeps its own position and buffer, so the
 * calls on one handle depend on their order, while the cache and the table of locks are shared
 * between opens.
 */
#include "webdav/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/log.h"
#include "cache/cache_file.h"
#include "client/api_client.h"
#include "policy/state.h"
#include "transfer/download.h"
#include "webdav/fs/errors.h"
#include "webdav/fs/sk_fs.h"
#include "webdav/meta.h"
#include "webdav/reader_impl.h"

namespace sk::webdav {

// Named, so that its helpers stay apart from those of files compiled alongside.
namespace reader_parts {
namespace {

constexpr std::string_view kForbiddenCode = "download_forbidden";
// Content the server transformed (never cached) is held whole in memory, up to this.
constexpr std::size_t kTransformedLimit = 256u << 20;
constexpr std::string_view kForbiddenByLabel = "Скачивание файла «{}» запрещено меткой «{}»";
constexpr std::string_view kForbiddenByServer = "Скачивание файла «{}» запрещено сервером";
constexpr std::string_view kUnreadableEntry = "кеш файла не читается ({}), скачиваем заново";
constexpr std::string_view kDamagedEntry = "кеш файла повреждён ({}), убран из кеша";
constexpr std::string_view kWrongSize = "файл «{}»: получено {} байт, а его размер {}";
constexpr std::string_view kWrongDigest = "{} файла «{}» не совпала";
constexpr std::string_view kBadCrcHeader = "x-sk-crc32 не число: {}";

// Labels without a title are left out; if none remains, the server is named as the one that
// forbids. Several titles are joined so that each keeps its own quotes: A and B come out as «A»,
// «B».
Error download_forbidden(const models::Node& node) {
  std::vector<std::string_view> titles;
  for (const auto& label : node.labels)
    if (label.title && !label.title->empty()) titles.push_back(*label.title);
  ErrorDetail detail;
  detail.code = kForbiddenCode;
  detail.message = titles.empty() ? fmt::format(fmt::runtime(kForbiddenByServer), node.name)
                                  : fmt::format(fmt::runtime(kForbiddenByLabel), node.name,
                                                fmt::join(titles, "», «"));
  return Error::server(std::move(detail), 403);
}

// The answer for an open whose wait for a lock ended without the lock being taken.
Error cancelled_error() {
  return Error::io(std::make_error_code(std::errc::operation_canceled));
}

// The position `offset` away from `base`, at least 0 and saturated at the top.
std::uint64_t moved(std::uint64_t base, std::int64_t offset) {
  // The room left above base is compared rather than the sum, which could wrap around. From base
  // 10, an offset of -3 gives 7 and an offset of -20 gives 0.
  if (offset >= 0) {
    const auto d = static_cast<std::uint64_t>(offset);
    return d > std::numeric_limits<std::uint64_t>::max() - base
               ? std::numeric_limits<std::uint64_t>::max()
               : base + d;
  }
  // Negated as unsigned: -INT64_MIN does not fit the signed type.
  const std::uint64_t back = 0 - static_cast<std::uint64_t>(offset);
  return back >= base ? 0 : base - back;
}

// A start offset has no base to count back from, so a negative one becomes 0.
std::uint64_t from_start(std::int64_t offset) {
  return offset < 0 ? 0 : static_cast<std::uint64_t>(offset);
}

// A file of unknown size may be cached, and one of exactly kCacheFileLimit bytes still is. The
// cache pointer is tested first because is_locked is called through it. An explicit version id
// rules the cache out, since the download that fills it asks for the current content.
bool cache_allowed(const models::Node& node, const std::optional<std::string>& version_id,
                   const Inner& fs) {
  return fs.cache && (!node.size || *node.size <= kCacheFileLimit) &&
         (!fs.policy || fs.policy->offline_allowed()) && node.can.offline &&
         !fs.cache->is_locked() && !version_id;
}

// The node's download lock, made on first use; the map is held only for the look-up.
Task<std::shared_ptr<AsyncMutex>> download_lock(Inner& fs, const std::string& node_id) {
  // The returned pointer is copied while the map is still held, so the caller owns the mutex
  // whatever later happens to the map. Null means the map's own lock was not obtained.
  auto taking = fs.fetch_locks_mu.lock();
  auto held = co_await std::move(taking);
  if (!held) co_return nullptr;
  auto& lock = fs.fetch_locks[node_id];
  if (!lock) lock = std::make_shared<AsyncMutex>();
  co_return lock;
}

// What a body streamed into the cache must match before it is registered: the announced length,
// the node's size, and the SHA-256 (the answer's, else the listing's) or else the answer's
// CRC-32. Digests are taken as the pieces pass, in order.
class BodyCheck {
 public:
  // Picks one digest to check: a CRC-32 counts only when neither the answer nor the node has a
  // SHA-256. A CRC header that does not parse is an error here rather than a check silently
  // skipped.
  static Result<BodyCheck> of(const client::ContentResponse& answer, const models::Node& node) {
    BodyCheck check;
    check.name_ = node.name;
    check.announced_ = answer.content_length;
    check.size_ = node.size;
    if (answer.sha256)
      check.sha256_ = answer.sha256;
    else if (node.sha256)
      check.sha256_ = node.sha256;
    if (check.sha256_) {
      check.sha_.emplace();
    } else if (answer.crc32) {
      check.crc32_ = download::parse_crc32(*answer.crc32);
      if (!check.crc32_)
        return unexpected(Error::contract(fmt::format(fmt::runtime(kBadCrcHeader), *answer.crc32)));
    }
    return check;
  }

  // Fails as soon as the body runs past the expected length, before the extra reaches the disk.
  Result<Ok> update(std::string_view piece) {
    // The piece is counted before it is compared: with 100 bytes announced and 90 received, a
    // piece of 20 makes 110 and is refused. Since the count then differs from an expected length,
    // lengths() is sure to return an error.
    received_ += piece.size();
    if ((announced_ && received_ > *announced_) || (size_ && received_ > *size_)) return lengths();
    // crc_ is fed back in as the start value, so the pieces add up to the checksum of the whole
    // body and must come in order, each once.
    if (sha_)
      sha_->update(piece);
    else if (crc32_)
      crc_ = crypto::crc32(piece, crc_);
    return Ok{};
  }

  Result<Ok> verify() {
    // Lengths go first, so that a body cut short is reported as such and not as a digest mismatch.
    if (auto whole = lengths(); !whole) return whole;
    // The hex digits may come in either case, so the comparison ignores it.
    if (sha_ && !ascii::eq_ignore_case(sha_->finish_hex(), *sha256_))
      return unexpected(Error::checksum(fmt::format(fmt::runtime(kWrongDigest), "SHA-256", name_)));
    if (crc32_ && crc_ != *crc32_)
      return unexpected(Error::checksum(fmt::format(fmt::runtime(kWrongDigest), "CRC32", name_)));
    return Ok{};
  }

 private:
  Result<Ok> lengths() const {
    // The announced length is judged before the node's size because the two failures differ in
    // kind. 80 bytes of an announced 100 is a network error; a body that matches its announced 80
    // while the node lists 100 is a checksum error.
    if (announced_ && received_ != *announced_)
      return unexpected(
          Error::network(fmt::format(fmt::runtime(download::kCutShort), received_, *announced_)));
    if (size_ && received_ != *size_)
      return unexpected(
          Error::checksum(fmt::format(fmt::runtime(kWrongSize), name_, received_, *size_)));
    return Ok{};
  }

  std::string name_;
  std::optional<std::uint64_t> announced_;
  std::optional<std::uint64_t> size_;
  std::optional<std::string> sha256_;
  std::optional<crypto::Sha256> sha_;
  std::optional<std::uint32_t> crc32_;
  std::uint32_t crc_ = 0;
  std::uint64_t received_ = 0;
};

std::unique_ptr<dav::DavFile> cached_reader(const Inner& fs, cache::CacheEntry entry) {
  return std::make_unique<CachedReader>(fs.cache, fs.api->executors().blocking, std::move(entry));
}

// The whole current content into a new cache file, registered once the body has ended and
// proved whole and right; anything else removes the file.
Task<Result<cache::CacheEntry>> stream_into_cache(const Inner& fs, const models::Node& node,
                                                  const std::string& version_key,
                                                  client::ContentResponse answer) {
  // Done before the cache file is created, so a bad CRC header leaves nothing to remove.
  auto checking = BodyCheck::of(answer, node);
  if (!checking) co_return unexpected(std::move(checking.error()));
  BodyCheck& check = *checking;
  auto creating = cache::CacheWriter::create(fs.cache, fs.api->executors().blocking, node.id,
                                             version_key, node.etag);
  auto created = co_await std::move(creating);
  if (!created) co_return unexpected(std::move(created.error()));
  cache::CacheWriter& writer = **created;

  auto stream = std::move(answer).bytes_stream();
  // Holds the first error. The loop does not return directly, so that every failure after the file
  // was created passes through abandon() below.
  std::optional<Error> failure;
  for (;;) {
    auto reading = stream.next();
    auto piece = co_await std::move(reading);
    if (!piece) {
      failure = std::move(piece.error());
      break;
    }
    // An empty piece marks the end of the body, not an error.
    if (piece->empty()) break;
    if (auto checked = check.update(*piece); !checked) {
      failure = std::move(checked.error());
      break;
    }
    auto writing = writer.write(*piece);
    auto written = co_await std::move(writing);
    if (!written) {
      failure = std::move(written.error());
      break;
    }
  }
  // The digest can be judged only when all pieces have passed, and it has to be judged before
  // finish(), which makes the entry available to other readers.
  if (!failure) {
    if (auto verified = check.verify(); !verified) failure = std::move(verified.error());
  }
  if (!failure) {
    auto finishing = writer.finish();
    auto entry = co_await std::move(finishing);
    if (entry) co_return std::move(*entry);
    failure = std::move(entry.error());
  }
  // Reached only with failure set: the one successful path has returned above. A finish() that
  // failed is abandoned too.
  auto abandoning = writer.abandon();
  co_await std::move(abandoning);
  co_return unexpected(std::move(*failure));
}

}  // namespace
}  // namespace reader_parts

// Finds the entry, then reads its first byte through the cache's own read path. If that read
// fails, the node is removed and the caller gets none, the same answer as for a miss, so it goes
// on to download.
Task<std::optional<cache::CacheEntry>> usable_entry(std::shared_ptr<cache::ContentCache> cache,
                                                    std::string node_id, std::string version_key) {
  // node_id is passed as a copy because remove_node may need it below; version_key is not used
  // again.
  auto looking = cache->lookup(node_id, std::move(version_key));
  auto entry = co_await std::move(looking);
  if (!entry) co_return std::nullopt;
  // The same path as every later read: a file that does not decrypt fails here, not mid-answer.
  auto reading = cache::read_cached_range(cache, cache->blocking(), *entry, 0, 1);
  auto read = co_await std::move(reading);
  if (read) co_return entry;
  log_warn(log::webdav_fs,
           fmt::format(fmt::runtime(reader_parts::kUnreadableEntry), read.error().human()));
  auto removing = cache->remove_node(std::move(node_id));
  co_await std::move(removing);
  co_return std::nullopt;
}

// The path is: permission, cache eligibility, look-up, the node's lock, a second look-up,
// download. The parameters are taken by value, so they live in this coroutine's frame across every
// wait.
Task<Result<std::unique_ptr<dav::DavFile>>> fetch_into_cache(models::Node node,
                                                             std::optional<std::string> version_id,
                                                             std::shared_ptr<Inner> fs) {
  // Tested before the cache is consulted, so a copy cached earlier is not handed out once
  // downloading is forbidden.
  if (!node.can.download) co_return unexpected(reader_parts::download_forbidden(node));
  // No request is made here: the range handle fetches its first window when it is read.
  if (!reader_parts::cache_allowed(node, version_id, *fs))
    co_return std::make_unique<RangeReader>(fs->api, std::move(node), std::move(version_id));

  // The key under which content is stored and found. A changed version id, or a changed etag where
  // there is no id, misses the old entry and leads to a new download.
  const std::string version_key = node.version_id.value_or(node.etag);
  // Looked up without the lock first, so that opens of a file already cached do not queue behind
  // one another.
  auto looking = usable_entry(fs->cache, node.id, version_key);
  auto found = co_await std::move(looking);
  if (found) co_return reader_parts::cached_reader(*fs, std::move(*found));

  // The lock belongs to the node, not to the version, so downloads of two versions of one file
  // also follow one another.
  auto finding_lock = reader_parts::download_lock(*fs, node.id);
  auto lock = co_await std::move(finding_lock);
  if (!lock) co_return unexpected(reader_parts::cancelled_error());
  auto waiting = lock->lock();
  // Kept until this coroutine ends, which covers the registration of the entry. Released earlier,
  // it would let a waiting open miss the cache and download the same content again.
  auto held = co_await std::move(waiting);
  if (!held) co_return unexpected(reader_parts::cancelled_error());

  // Another request may have filled the cache while this one waited.
  auto looking_again = usable_entry(fs->cache, node.id, version_key);
  found = co_await std::move(looking_again);
  if (found) co_return reader_parts::cached_reader(*fs, std::move(*found));

  // Default options name neither a range nor a version: the whole current content is asked for,
  // and so a 206 is refused below as well.
  auto fetching = fs->api->download_content(node.id, client::DownloadOptions{});
  auto answer = co_await std::move(fetching);
  if (!answer) co_return unexpected(std::move(answer.error()));
  // Only a whole answer may stand for the file.
  if (answer->status != 200 || !answer->body)
    co_return unexpected(
        Error::contract(fmt::format(fmt::runtime(download::kUnexpectedStatus), answer->status)));

  // Transformed bytes need not match the node's size or digest, so they bypass BodyCheck and the
  // cache. Each open of such a file downloads it again, including those that waited for the lock.
  if (answer->transformed) {
    auto reading = std::move(*answer).read_all(reader_parts::kTransformedLimit);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return unexpected(std::move(bytes.error()));
    co_return std::make_unique<MemReader>(std::make_shared<const std::string>(std::move(*bytes)),
                                          SkMeta::from_node(node).modified);
  }

  // node and version_key are passed by reference; both stay alive in this frame until the wait
  // below is over.
  auto streaming = reader_parts::stream_into_cache(*fs, node, version_key, std::move(*answer));
  auto entry = co_await std::move(streaming);
  if (!entry) co_return unexpected(std::move(entry.error()));
  co_return reader_parts::cached_reader(*fs, std::move(*entry));
}

// --- CachedReader

CachedReader::CachedReader(std::shared_ptr<cache::ContentCache> cache,
                           boost::asio::any_io_executor blocking, cache::CacheEntry entry)
    : cache_(std::move(cache)), entry_(entry), reader_(cache_, std::move(blocking), entry) {}

// Length and etag come from the cache entry, so they describe the bytes this handle really serves,
// even if the node has changed since.
Task<dav::FsResult<SkMeta>> CachedReader::metadata() {
  SkMeta meta;
  meta.len = entry_.size;
  meta.etag = entry_.etag;
  co_return meta;
}

Task<dav::FsResult<Ok>> CachedReader::write_bytes(std::string) {
  co_return unexpected(dav::FsError::forbidden);
}

// Serves what it can from the tail, reads the rest up to a chunk boundary and keeps the surplus as
// the new tail. Suppose chunks of 100 bytes and a file of 250: a read of 30 at 0 fetches 0 to 100
// and keeps 30 to 100. A read of 90 then takes 70 from the tail, fetches 100 to 200, returns 20 of
// those and keeps 120 to 200.
Task<dav::FsResult<std::string>> CachedReader::read_bytes(std::size_t count) {
  const std::uint64_t size = entry_.size;
  // Also guards the subtraction below, since a seek may have left the position past the end.
  if (count == 0 || pos_ >= size) co_return std::string();
  // The remaining length is compared with count, because pos_ + count could overflow for a huge
  // count.
  const std::uint64_t end = count >= size - pos_ ? size : pos_ + count;
  // Up to the end of the chunk a read ends in, so that the next read finds the rest in the tail.
  const auto chunk_end = [size](std::uint64_t at) {
    // Rounds up to a multiple of the chunk size, capped at the file's end. With chunks of 100 and
    // a size of 250, 30 gives 100, 100 stays 100 and 220 gives 250.
    return std::min(size, (at + cache::kChunkSize - 1) / cache::kChunkSize * cache::kChunkSize);
  };

  std::string out;
  std::uint64_t at = pos_;
  // The tail is matched by position and not cleared by a seek, so a jump back into it is still
  // served from memory.
  if (at >= tail_start_ && at < tail_start_ + tail_.size()) {
    const std::uint64_t upto = std::min<std::uint64_t>(end, tail_start_ + tail_.size());
    out.assign(tail_, at - tail_start_, upto - at);
    at = upto;
  }
  if (at < end) {
    // The read started by the last one, when it covers this one; a seek elsewhere drops it.
    const auto ahead = reader_.started();
    // The pending read must begin exactly at `at`, because its bytes are placed from there; it may
    // run beyond the end, and the surplus goes to the tail.
    if (!ahead || ahead->first != at || ahead->second < end) reader_.start(at, chunk_end(end) - at);
    auto reading = reader_.take();
    auto read = co_await std::move(reading);
    // pos_ has not moved yet, so a failed read leaves the handle where it was, and bytes already
    // copied from the tail are not lost to a retry.
    if (!read) {
      // A damaged file would fail every later read too: the next open downloads it again.
      if (read.error().kind() == ErrorKind::checksum) {
        log_warn(log::webdav_fs,
                 fmt::format(fmt::runtime(reader_parts::kDamagedEntry), read.error().human()));
        auto dropping = cache_->delete_entry(entry_.id);
        co_await std::move(dropping);
      }
      co_return unexpected(fs::map_err(std::move(read.error())));
    }
    // A read that succeeds without holding any data is reported as a missing file.
    if (!*read)
      co_return unexpected(
          fs::map_err(Error::io(std::make_error_code(std::errc::no_such_file_or_directory))));
    std::string& got = **read;
    // Taken before got is cut down, since the read-ahead has to continue after all the bytes
    // fetched, not after those returned.
    const std::uint64_t got_end = at + got.size();
    const std::uint64_t wanted = end - at;
    tail_start_ = end;
    // Copied before the resize below, which discards these bytes from got.
    tail_.assign(got, wanted);
    got.resize(wanted);
    if (out.empty())
      out = std::move(got);
    else
      out += got;
    // A reader that takes whole chunks streams: its next piece is read while this one is sent.
    if (count >= cache::kChunkSize && got_end < size)
      reader_.start(got_end, chunk_end(got_end + count) - got_end);
  }
  pos_ = end;
  co_return out;
}

// Only moves the position. It may land past the end, where reads return nothing; a read already
// started is kept or replaced by the next read_bytes.
Task<dav::FsResult<std::uint64_t>> CachedReader::seek(dav::SeekFrom from, std::int64_t offset) {
  switch (from) {
    case dav::SeekFrom::start:
      pos_ = reader_parts::from_start(offset);
      break;
    case dav::SeekFrom::end:
      pos_ = reader_parts::moved(entry_.size, offset);
      break;
    case dav::SeekFrom::current:
      pos_ = reader_parts::moved(pos_, offset);
      break;
  }
  co_return pos_;
}

Task<dav::FsResult<Ok>> CachedReader::flush() {
  co_return Ok{};
}

// --- MemReader

MemReader::MemReader(std::shared_ptr<const std::string> data, Timestamp modified)
    : data_(std::move(data)), modified_(modified) {}

Task<dav::FsResult<SkMeta>> MemReader::metadata() {
  SkMeta meta;
  // The length of the transformed bytes, which may differ from the size the node lists.
  meta.len = data_->size();
  meta.modified = modified_;
  co_return meta;
}

Task<dav::FsResult<Ok>> MemReader::write_bytes(std::string) {
  co_return unexpected(dav::FsError::forbidden);
}

Task<dav::FsResult<std::string>> MemReader::read_bytes(std::size_t count) {
  const std::uint64_t size = data_->size();
  // A seek from the start can go past the end, and size - pos_ would then wrap around.
  if (pos_ >= size) co_return std::string();
  const std::uint64_t n = std::min<std::uint64_t>(count, size - pos_);
  std::string out(*data_, pos_, n);
  pos_ += n;
  co_return out;
}

// Seeks from the end or the current position stop at the size, while one from the start is kept as
// given. With 100 bytes, end plus 10 gives 100, but start plus 150 gives 150, where reads are
// empty.
Task<dav::FsResult<std::uint64_t>> MemReader::seek(dav::SeekFrom from, std::int64_t offset) {
  const std::uint64_t size = data_->size();
  switch (from) {
    case dav::SeekFrom::start:
      pos_ = reader_parts::from_start(offset);
      break;
    case dav::SeekFrom::end:
      pos_ = std::min(reader_parts::moved(size, offset), size);
      break;
    case dav::SeekFrom::current:
      pos_ = std::min(reader_parts::moved(pos_, offset), size);
      break;
  }
  co_return pos_;
}

Task<dav::FsResult<Ok>> MemReader::flush() {
  co_return Ok{};
}

// --- RangeReader

RangeReader::RangeReader(std::shared_ptr<client::ApiClient> client, models::Node node,
                         std::optional<std::string> version_id)
    : client_(std::move(client)), node_(std::move(node)), version_id_(std::move(version_id)) {}

Task<dav::FsResult<SkMeta>> RangeReader::metadata() {
  co_return SkMeta::from_node(node_);
}

Task<dav::FsResult<Ok>> RangeReader::write_bytes(std::string) {
  co_return unexpected(dav::FsError::forbidden);
}

// Refills the window only when the position lies outside it, then answers from that window alone.
// A read may therefore return fewer bytes than asked before the end of the file: with 10 bytes
// left in the window, a read of 100 gives 10, and the next read fetches more.
Task<dav::FsResult<std::string>> RangeReader::read_bytes(std::size_t count) {
  const std::uint64_t total = this->total();
  if (pos_ >= total || count == 0) co_return std::string();
  if (pos_ < buf_start_ || pos_ >= buf_start_ + buf_.size()) {
    // Small reads are widened to a full window: a count of 1000 asks for 4194304 bytes, or for
    // what is left of the file if that is less.
    const std::uint64_t want = std::max<std::uint64_t>(count, kRangeWindow);
    const std::uint64_t end = want >= total - pos_ ? total : pos_ + want;
    client::DownloadOptions options;
    // The span names its last byte, hence end - 1: a first window of 4194304 bytes is 0 to
    // 4194303.
    options.range = client::ByteSpan{pos_, end - 1};
    options.version_id = version_id_;
    auto fetching = client_->download_content(node_.id, std::move(options));
    auto answer = co_await std::move(fetching);
    if (!answer) co_return unexpected(fs::map_err(std::move(answer.error())));
    const bool partial = answer->status == 206;
    // A range holds what was asked; a server that ignored it sends the listed size.
    auto reading = std::move(*answer).read_all(partial ? end - pos_ : total);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return unexpected(fs::map_err(std::move(bytes.error())));
    buf_ = std::move(*bytes);
    // A server that ignored the range sent the whole content.
    buf_start_ = partial ? pos_ : 0;
  }
  // Checked again after the fetch: an answer that stops before the position has nothing for it,
  // and the subtraction must not wrap.
  if (pos_ < buf_start_ || pos_ - buf_start_ >= buf_.size()) co_return std::string();
  const std::uint64_t from = pos_ - buf_start_;
  const std::uint64_t n = std::min<std::uint64_t>(count, buf_.size() - from);
  pos_ += n;
  // A read that takes the whole window takes it over: nothing later reads it again.
  if (from == 0 && n == buf_.size()) {
    // A moved-from string has unspecified content, so it is cleared explicitly. An empty buffer
    // contains no position, which makes the next read fetch a new window.
    std::string out = std::move(buf_);
    buf_.clear();
    buf_start_ = 0;
    co_return out;
  }
  co_return std::string(buf_, from, n);
}

// The window is left alone, so a seek within it costs no request.
Task<dav::FsResult<std::uint64_t>> RangeReader::seek(dav::SeekFrom from, std::int64_t offset) {
  switch (from) {
    case dav::SeekFrom::start:
      pos_ = reader_parts::from_start(offset);
      break;
    case dav::SeekFrom::end:
      pos_ = reader_parts::moved(total(), offset);
      break;
    case dav::SeekFrom::current:
      pos_ = reader_parts::moved(pos_, offset);
      break;
  }
  co_return pos_;
}

Task<dav::FsResult<Ok>> RangeReader::flush() {
  co_return Ok{};
}

}  // namespace sk::webdav
