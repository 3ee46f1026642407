#include "cache/cache_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <span>
#include <system_error>

namespace sk::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWrongFormat = "файл кеша не того формата";

Error errno_error() {
  return Error::io(std::error_code(errno, std::system_category()));
}

// A file that ends before the size the index gives.
Error short_file() {
  return Error::io(std::make_error_code(std::errc::io_error));
}

fs::path part_path(const fs::path& final_path) {
  fs::path p = final_path;
  p += ".part";
  return p;
}

Result<Ok> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

// Exactly out.size() bytes from `offset`; a file that ends first is an error.
Result<Ok> read_exact(int fd, std::uint64_t offset, std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_error());
    }
    if (n == 0) return unexpected(short_file());
    got += static_cast<std::size_t>(n);
  }
  return Ok{};
}

// The rename must outlive a power loss too.
Result<Ok> sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(errno_error());
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return unexpected(Error::io(std::error_code(saved, std::system_category())));
  return Ok{};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<std::string> read_range_now(const ContentCache& cache, const CacheEntry& entry,
                                   std::uint64_t offset, std::uint64_t end) {
  const Fd fd(::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(errno_error());
  std::array<char, kHeaderSize> header{};
  if (auto r = read_exact(fd.get(), 0, header); !r) return unexpected(std::move(r.error()));
  const std::string_view head(header.data(), header.size());
  if (head.substr(0, kFileTag.size()) != kFileTag)
    return unexpected(Error::checksum(std::string(kWrongFormat)));
  const std::string_view prefix = head.substr(kFileTag.size());

  std::string out;
  out.reserve(end - offset);
  std::string sealed;
  for (std::uint64_t i = offset / kChunkSize; i <= (end - 1) / kChunkSize; ++i) {
    const std::uint64_t start = i * kChunkSize;
    const std::uint64_t p = std::min(entry.size - start, kChunkSize);
    sealed.resize(p + crypto::AesGcm::tag_size);
    if (auto r = read_exact(fd.get(), kHeaderSize + i * kSealedChunkSize, sealed); !r)
      return unexpected(std::move(r.error()));
    auto plain =
        cache.decrypt_chunk(prefix, static_cast<std::uint32_t>(i), entry.version_id, sealed);
    if (!plain) return unexpected(std::move(plain.error()));
    const std::uint64_t from = offset > start ? offset - start : 0;
    const std::uint64_t to = std::min(end - start, p);
    out.append(*plain, from, to - from);
  }
  return out;
}

}  // namespace

// --- CacheWriter

CacheWriter::CacheWriter(std::shared_ptr<ContentCache> cache, boost::asio::any_io_executor blocking)
    : cache_(std::move(cache)), blocking_(std::move(blocking)) {}

CacheWriter::~CacheWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Task<Result<std::unique_ptr<CacheWriter>>> CacheWriter::create(
    std::shared_ptr<ContentCache> cache, boost::asio::any_io_executor blocking, std::string node_id,
    std::string version_id, std::string etag) {
  if (cache->is_locked()) co_return unexpected(Error::message(std::string(kLockedText)));
  std::unique_ptr<CacheWriter> w(new CacheWriter(std::move(cache), blocking));
  w->id_ = crypto::uuid_v4();
  w->node_id_ = std::move(node_id);
  w->version_id_ = std::move(version_id);
  w->etag_ = std::move(etag);
  w->prefix_ = crypto::random_bytes(8);
  w->buffer_.reserve(kChunkSize);

  std::optional<Error> failure;
  CacheWriter& self = *w;
  std::function<void()> job = [&self, &failure] {
    const fs::path part = part_path(self.cache_->path_of(self.id_));
    self.fd_ = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (self.fd_ < 0) {
      failure = errno_error();
      return;
    }
    std::string header(kFileTag);
    header += self.prefix_;
    if (auto r = write_all(self.fd_, header); !r) failure = std::move(r.error());
  };
  co_await run_blocking(blocking, std::move(job));
  if (failure) co_return unexpected(std::move(*failure));
  co_return std::move(w);
}

Task<Result<Ok>> CacheWriter::write(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t n = std::min<std::size_t>(piece.size(), kChunkSize - buffer_.size());
    buffer_.append(piece.substr(0, n));
    piece.remove_prefix(n);
    if (buffer_.size() == kChunkSize) {
      auto written = co_await write_chunk();
      if (!written) co_return written;
    }
  }
  co_return Ok{};
}

Task<Result<Ok>> CacheWriter::write_chunk() {
  if (buffer_.empty()) co_return Ok{};
  if (fd_ < 0)
    co_return unexpected(Error::io(std::make_error_code(std::errc::bad_file_descriptor)));
  std::optional<Error> failure;
  std::function<void()> job = [this, &failure] {
    sealed_.resize(buffer_.size() + crypto::AesGcm::tag_size);
    auto sealed = cache_->encrypt_chunk_into(prefix_, next_index_, version_id_, buffer_, sealed_);
    if (!sealed) {
      failure = std::move(sealed.error());
      return;
    }
    if (auto r = write_all(fd_, sealed_); !r) failure = std::move(r.error());
  };
  co_await run_blocking(blocking_, std::move(job));
  if (failure) co_return unexpected(std::move(*failure));
  total_ += buffer_.size();
  buffer_.clear();
  ++next_index_;
  co_return Ok{};
}

Task<Result<CacheEntry>> CacheWriter::finish() {
  if (auto last = co_await write_chunk(); !last) co_return unexpected(std::move(last.error()));
  if (fd_ < 0)
    co_return unexpected(Error::io(std::make_error_code(std::errc::bad_file_descriptor)));
  const fs::path final_path = cache_->path_of(id_);
  std::optional<Error> failure;
  std::function<void()> job = [this, &failure, &final_path] {
    const int rc = ::fsync(fd_);
    const int saved = errno;
    ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
      failure = Error::io(std::error_code(saved, std::system_category()));
      return;
    }
    if (::rename(part_path(final_path).c_str(), final_path.c_str()) != 0) {
      failure = errno_error();
      return;
    }
    if (auto r = sync_dir(cache_->dir()); !r) failure = std::move(r.error());
  };
  co_await run_blocking(blocking_, std::move(job));
  if (failure) co_return unexpected(std::move(*failure));

  NewEntry entry{id_, node_id_, version_id_, etag_, total_, false};
  if (auto r = cache_->register_entry(entry); !r) co_return unexpected(std::move(r.error()));
  cache_->evict();
  co_return CacheEntry{id_, node_id_, version_id_, etag_, final_path, total_, false};
}

// --- reading

Task<Result<std::string>> read_cached_range(std::shared_ptr<const ContentCache> cache,
                                            boost::asio::any_io_executor blocking, CacheEntry entry,
                                            std::uint64_t offset, std::uint64_t length) {
  if (length == 0 || offset >= entry.size) co_return std::string();
  const std::uint64_t end = length > entry.size - offset ? entry.size : offset + length;
  std::optional<Result<std::string>> out;
  std::function<void()> job = [&] { out = read_range_now(*cache, entry, offset, end); };
  co_await run_blocking(blocking, std::move(job));
  co_return std::move(*out);
}

}  // namespace sk::cache
