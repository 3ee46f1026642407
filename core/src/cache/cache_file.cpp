#include "cache/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"

namespace sk::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWrongFormat = "файл кеша не того формата";
constexpr std::string_view kCutShort = "файл кеша короче своего содержимого: кеш повреждён";

fs::path part_path(const fs::path& final_path) {
  fs::path p = final_path;
  p += ".part";
  return p;
}

Error cancelled() {
  return Error::io(std::make_error_code(std::errc::operation_canceled));
}

// Opens the file and reads its header; leaves `fd` closed when the file has gone.
Result<Ok> open_file(const CacheEntry& entry, files::Fd& fd, std::string& prefix) {
  // Not files::open: a missing file is a miss here, told apart by its errno.
  files::Fd opened(::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!opened) {
    if (errno == ENOENT) return Ok{};
    return unexpected(files::errno_error(errno));
  }
  // A file cut short is as damaged as one that does not decrypt, and is told at once.
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return unexpected(files::errno_error(errno));
  const std::uint64_t chunks = (entry.size + kChunkSize - 1) / kChunkSize;
  if (static_cast<std::uint64_t>(st.st_size) <
      kHeaderSize + entry.size + chunks * crypto::AesGcm::tag_size)
    return unexpected(Error::checksum(std::string(kCutShort)));
  std::array<char, kHeaderSize> header{};
  if (auto got = files::read_exact_at(opened.get(), header, 0); !got) return got;
  const std::string_view head(header.data(), header.size());
  if (head.substr(0, kFileTag.size()) != kFileTag)
    return unexpected(Error::checksum(std::string(kWrongFormat)));
  prefix = head.substr(kFileTag.size());
  fd = std::move(opened);
  return Ok{};
}

// The chunks of [offset, end) into `out`, where byte `offset` goes. Chunks wholly inside
// the range decrypt straight there; the edges go through a scratch buffer.
// handed on when every chunk authenticated.
Result<Ok> read_chunks(const ContentCache& cache, const CacheEntry& entry, int fd,
                       std::string_view prefix, std::uint64_t offset, std::uint64_t end,
                       char* out) {
  if (offset >= end) return Ok{};
  // Kept by each pool thread: a read allocates nothing once the thread has read a chunk.
  thread_local std::string sealed;
  thread_local std::string plain;
  for (std::uint64_t i = offset / kChunkSize; i <= (end - 1) / kChunkSize; ++i) {
    const std::uint64_t start = i * kChunkSize;
    const std::uint64_t p = std::min(entry.size - start, kChunkSize);
    sealed.resize(p + crypto::AesGcm::tag_size);
    if (auto got = files::read_exact_at(fd, sealed, kHeaderSize + i * kSealedChunkSize); !got)
      return got;
    const std::uint64_t from = offset > start ? offset - start : 0;
    const std::uint64_t to = std::min(end - start, p);
    const auto index = static_cast<std::uint32_t>(i);
    char* dest = out + (start + from - offset);
    if (from == 0 && to == p) {
      auto opened = cache.decrypt_chunk_into(prefix, index, entry.version_id, sealed, {dest, p});
      if (!opened) return opened;
    } else {
      plain.resize(p);
      auto opened = cache.decrypt_chunk_into(prefix, index, entry.version_id, sealed, plain);
      if (!opened) return opened;
      std::copy(plain.begin() + static_cast<std::ptrdiff_t>(from),
                plain.begin() + static_cast<std::ptrdiff_t>(to), dest);
    }
  }
  return Ok{};
}

}  // namespace

// --- CacheWriter

// What the writer shares with its chunks in flight.
struct CacheWriter::File {
  std::shared_ptr<ContentCache> cache;
  files::Fd fd;
  std::string id;
  std::string node_id;
  std::string version_id;
  std::string etag;
  std::string prefix;
  std::uint64_t generation = 0;  // the cache's when the writer began
};

// One chunk: plaintext while it fills, then sealed in place with its tag appended.
struct CacheWriter::Slot {
  std::string bytes;
  std::optional<BlockingJob> pending;
  std::optional<Error> failure;
};

CacheWriter::CacheWriter(std::shared_ptr<ContentCache> cache, boost::asio::any_io_executor blocking)
    : blocking_(std::move(blocking)), file_(std::make_shared<File>()) {
  file_->cache = std::move(cache);
  for (auto& slot : slots_) {
    slot = std::make_shared<Slot>();
    slot->bytes.reserve(kSealedChunkSize);
  }
}

CacheWriter::~CacheWriter() = default;

const std::string& CacheWriter::id() const {
  return file_->id;
}

Task<Result<std::unique_ptr<CacheWriter>>> CacheWriter::create(
    std::shared_ptr<ContentCache> cache, boost::asio::any_io_executor blocking, std::string node_id,
    std::string version_id, std::string etag) {
  if (cache->is_locked()) co_return unexpected(Error::message(std::string(kLockedText)));
  // Noted before the first chunk is sealed: a key change from here on makes the file stale.
  const std::uint64_t generation = cache->generation();
  std::unique_ptr<CacheWriter> w(new CacheWriter(std::move(cache), blocking));
  File& file = *w->file_;
  file.generation = generation;
  file.id = crypto::uuid_v4();
  file.node_id = std::move(node_id);
  file.version_id = std::move(version_id);
  file.etag = std::move(etag);
  file.prefix = crypto::random_bytes(8);

  std::optional<Error> failure;
  std::function<void()> job = [&file, &failure] {
    auto fd =
        files::open(part_path(file.cache->path_of(file.id)), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) {
      failure = std::move(fd.error());
      return;
    }
    file.fd = std::move(*fd);
    std::string header(kFileTag);
    header += file.prefix;
    if (auto r = files::write_all_at(file.fd.get(), header, 0); !r) failure = std::move(r.error());
  };
  auto creating = run_blocking(blocking, std::move(job));
  co_await std::move(creating);
  if (failure) co_return unexpected(std::move(*failure));
  co_return std::move(w);
}

Task<Result<Ok>> CacheWriter::settle(Slot& slot) {
  if (slot.pending) {
    auto waiting = slot.pending->wait();
    const bool done = co_await std::move(waiting);
    if (!done) co_return unexpected(cancelled());
    slot.pending.reset();
    slot.bytes.clear();
    if (slot.failure) {
      failed_ = std::move(slot.failure);
      slot.failure.reset();
    }
  }
  if (failed_) co_return unexpected(*failed_);
  co_return Ok{};
}

Task<Result<Ok>> CacheWriter::write(std::string_view piece) {
  while (!piece.empty()) {
    Slot& slot = *slots_[current_];
    auto settling = settle(slot);
    auto ready = co_await std::move(settling);
    if (!ready) co_return ready;
    const std::size_t n = std::min<std::size_t>(piece.size(), kChunkSize - slot.bytes.size());
    slot.bytes.append(piece.substr(0, n));
    piece.remove_prefix(n);
    if (slot.bytes.size() == kChunkSize) write_chunk();
  }
  co_return Ok{};
}

void CacheWriter::write_chunk() {
  auto slot = slots_[current_];
  if (slot->bytes.empty()) return;
  const std::uint32_t index = next_index_++;
  total_ += slot->bytes.size();
  current_ = (current_ + 1) % static_cast<int>(slots_.size());
  std::function<void()> job = [file = file_, slot, index] {
    // Chunks have fixed places, so two can be sealed and written at once in any order.
    const std::size_t n = slot->bytes.size();
    slot->bytes.resize(n + crypto::AesGcm::tag_size);
    const std::string_view plain(slot->bytes.data(), n);
    auto sealed =
        file->cache->encrypt_chunk_into(file->prefix, index, file->version_id, plain, slot->bytes);
    if (!sealed) {
      slot->failure = std::move(sealed.error());
      return;
    }
    if (auto r = files::write_all_at(file->fd.get(), slot->bytes,
                                     kHeaderSize + index * kSealedChunkSize);
        !r)
      slot->failure = std::move(r.error());
  };
  slot->pending.emplace(blocking_, std::move(job));
}

Task<Result<CacheEntry>> CacheWriter::finish() {
  auto settling = settle(*slots_[current_]);
  auto ready = co_await std::move(settling);
  if (!ready) co_return unexpected(std::move(ready.error()));
  write_chunk();
  for (auto& slot : slots_) {
    auto settling_one = settle(*slot);
    auto settled = co_await std::move(settling_one);
    if (!settled) co_return unexpected(std::move(settled.error()));
  }
  const fs::path final_path = file_->cache->path_of(file_->id);
  std::optional<Error> failure;
  std::function<void()> job = [file = file_, &failure, &final_path] {
    // Closed first; placing syncs the file through a descriptor of its own.
    auto placed = file->fd.close();
    if (placed) placed = files::place(part_path(final_path), final_path);
    if (!placed) failure = std::move(placed.error());
  };
  auto placing = run_blocking(blocking_, std::move(job));
  co_await std::move(placing);
  if (failure) {
    failed_ = *failure;
    co_return unexpected(std::move(*failure));
  }

  const File& f = *file_;
  const NewEntry entry{f.id, f.node_id, f.version_id, f.etag, total_, false};
  auto registering = f.cache->register_entry(entry, f.generation);
  auto registered = co_await std::move(registering);
  if (!registered) {
    // Unregistered, the file would only take room until the next clear.
    std::function<void()> drop = [final_path] {
      std::error_code ec;
      fs::remove(final_path, ec);
    };
    auto dropping = run_blocking(blocking_, std::move(drop));
    co_await std::move(dropping);
    co_return unexpected(std::move(registered.error()));
  }
  registered_ = true;
  // The new entry stays even when it alone is over the limit: it is about to be read.
  auto evicting = f.cache->evict(f.id);
  auto evicted = co_await std::move(evicting);
  if (!evicted)
    log_warn(log::cache, fmt::format("кеш: вытеснение не удалось: {}", evicted.error().human()));
  co_return CacheEntry{f.id, f.node_id, f.version_id, f.etag, final_path, total_, false};
}

Task<void> CacheWriter::abandon() {
  if (registered_) co_return;
  // Chunk jobs write through the descriptor, so the names can go at once; a finish that failed
  // after placing the file leaves it under its final name, unregistered.
  std::function<void()> job = [final_path = file_->cache->path_of(file_->id)] {
    std::error_code ec;
    fs::remove(part_path(final_path), ec);
    fs::remove(final_path, ec);
  };
  auto removing = run_blocking(blocking_, std::move(job));
  co_await std::move(removing);
}

// --- reading

// What a reader shares with its reads in flight. The first read opens the file; the descriptor
// and prefix do not change after that.
struct CacheFileReader::File {
  std::shared_ptr<const ContentCache> cache;
  CacheEntry entry;
  std::mutex opening;
  bool tried = false;
  std::optional<Error> failure;
  files::Fd fd;  // closed when the file had gone
  std::string prefix;

  Result<Ok> open_once() {
    std::lock_guard lock(opening);
    if (!tried) {
      tried = true;
      if (auto opened = open_file(entry, fd, prefix); !opened) failure = std::move(opened.error());
    }
    if (failure) return unexpected(*failure);
    return Ok{};
  }
};

// One read: [offset, end) of the plaintext.
struct CacheFileReader::Read {
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  std::string out;
  bool missing = false;
  std::optional<Error> failures[2];
  std::optional<BlockingJob> job;
  // The upper half of a range of more than one chunk, started by the job once `out` has its size.
  std::optional<BlockingJob> upper;
};

CacheFileReader::CacheFileReader(std::shared_ptr<const ContentCache> cache,
                                 boost::asio::any_io_executor blocking, CacheEntry entry)
    : blocking_(std::move(blocking)), file_(std::make_shared<File>()) {
  file_->cache = std::move(cache);
  file_->entry = std::move(entry);
}

CacheFileReader::~CacheFileReader() = default;

const CacheEntry& CacheFileReader::entry() const {
  return file_->entry;
}

void CacheFileReader::start(std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t size = file_->entry.size;
  auto read = std::make_shared<Read>();
  read->offset = std::min(offset, size);
  read->end = length > size - read->offset ? size : read->offset + length;
  // The job owns what it touches: a read that is dropped, or whose taker leaves, runs to its end
  // on its own.
  std::function<void()> job = [file = file_, read, blocking = blocking_] {
    Read& r = *read;
    if (auto opened = file->open_once(); !opened) {
      r.failures[0] = std::move(opened.error());
      return;
    }
    if (!file->fd) {
      r.missing = true;
      return;
    }
    // Filled by the chunks' own reads and decryption, whatever it held before.
    r.out.resize(r.end - r.offset);
    // A range of more than one chunk reads its upper half on a second pool thread.
    const std::uint64_t first = r.offset / kChunkSize;
    const std::uint64_t last = r.end > r.offset ? (r.end - 1) / kChunkSize : first;
    std::uint64_t mid = r.end;
    if (last > first) {
      mid = (first + (last - first + 1) / 2) * kChunkSize;
      std::function<void()> upper = [file, read, mid] {
        Read& u = *read;
        if (auto got = read_chunks(*file->cache, file->entry, file->fd.get(), file->prefix, mid,
                                   u.end, u.out.data() + (mid - u.offset));
            !got)
          u.failures[1] = std::move(got.error());
      };
      r.upper.emplace(blocking, std::move(upper));
    }
    if (auto got = read_chunks(*file->cache, file->entry, file->fd.get(), file->prefix, r.offset,
                               mid, r.out.data());
        !got)
      r.failures[0] = std::move(got.error());
  };
  read->job.emplace(blocking_, std::move(job));
  read_ = std::move(read);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> CacheFileReader::started() const {
  if (!read_) return std::nullopt;
  return std::make_pair(read_->offset, read_->end);
}

Task<Result<std::optional<std::string>>> CacheFileReader::take() {
  std::shared_ptr<Read> read = std::move(read_);
  read_.reset();
  if (!read) co_return std::string();
  auto waiting = read->job->wait();
  const bool done = co_await std::move(waiting);
  if (!done) co_return unexpected(cancelled());
  // Made by the job before it ended, if at all.
  if (read->upper) {
    auto waiting_upper = read->upper->wait();
    const bool upper_done = co_await std::move(waiting_upper);
    if (!upper_done) co_return unexpected(cancelled());
  }
  for (auto& failure : read->failures)
    if (failure) co_return unexpected(std::move(*failure));
  if (read->missing) co_return std::nullopt;
  co_return std::move(read->out);
}

Task<Result<std::optional<std::string>>> read_cached_range(
    std::shared_ptr<const ContentCache> cache, boost::asio::any_io_executor blocking,
    CacheEntry entry, std::uint64_t offset, std::uint64_t length) {
  if (length == 0 || offset >= entry.size) co_return std::string();
  CacheFileReader reader(std::move(cache), std::move(blocking), std::move(entry));
  reader.start(offset, length);
  auto taking = reader.take();
  co_return co_await std::move(taking);
}

}  // namespace sk::cache
