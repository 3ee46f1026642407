#include "download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "base/crypto.h"
#include "base/file_stream.h"
#include "base/files.h"
#include "base/utf8.h"
#include "client/api_client.h"

namespace sk::download {

namespace {

using boost::asio::any_io_executor;

// The write buffer in front of the part file, and the pieces the digests read it in.
constexpr std::size_t kPiece = 0x100000;

// What an earlier attempt left: the size of a regular part file, else 0.
Task<std::uint64_t> resume_offset(const std::filesystem::path& part, any_io_executor pool) {
  std::function<std::uint64_t()> job = [&]() -> std::uint64_t {
    struct stat st {};
    if (::stat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
  };
  co_return co_await run_blocking(std::move(pool), std::move(job));
}

Task<void> remove_quietly(const std::filesystem::path& part, any_io_executor pool) {
  std::function<void()> job = [&] {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
  };
  co_await run_blocking(std::move(pool), std::move(job));
}

// Writes one piece at the end of the file, then starts its write-back, so that the sync before the
// rename finds little left to do (only a hint: a failure shows again at that sync).
Result<Ok> write_piece(int fd, std::string_view piece) {
  auto written = files::write_all(fd, piece);
  if (!written) return written;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  const auto size = static_cast<off_t>(piece.size());
  if (end >= size) ::sync_file_range(fd, end - size, size, SYNC_FILE_RANGE_WRITE);
  return Ok{};
}

// The part file behind a buffer of one piece; writes go to the blocking pool a piece at a time.
class PartWriter {
 public:
  PartWriter(files::Fd fd, any_io_executor pool) : fd_(std::move(fd)), pool_(std::move(pool)) {
    buffer_.reserve(2 * kPiece);
  }

  static Task<Result<std::unique_ptr<PartWriter>>> open(const std::filesystem::path& part,
                                                        bool append, any_io_executor pool) {
    const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    std::function<Result<files::Fd>()> job = [&] { return files::open(part, flags, 0644); };
    auto fd = co_await run_blocking(pool, std::move(job));
    if (!fd) co_return unexpected(std::move(fd.error()));
    co_return std::make_unique<PartWriter>(std::move(*fd), std::move(pool));
  }

  Task<Result<Ok>> write(std::string_view chunk) {
    buffer_.append(chunk);
    if (buffer_.size() < kPiece) co_return Ok{};
    co_return co_await flush();
  }

  // The buffer into the file; the file is closed, not synced (that comes before the rename).
  Task<Result<Ok>> finish() {
    auto flushed = co_await flush();
    if (!flushed) co_return flushed;
    std::function<Result<Ok>()> job = [this] { return fd_.close(); };
    co_return co_await run_blocking(pool_, std::move(job));
  }

 private:
  Task<Result<Ok>> flush() {
    if (buffer_.empty()) co_return Ok{};
    std::function<Result<Ok>()> job = [this] { return write_piece(fd_.get(), buffer_); };
    auto written = co_await run_blocking(pool_, std::move(job));
    buffer_.clear();
    co_return written;
  }

  files::Fd fd_;
  any_io_executor pool_;
  std::string buffer_;
};

Task<Result<std::uint32_t>> file_crc32(const std::filesystem::path& path, any_io_executor pool) {
  std::function<Result<std::uint32_t>()> job = [&]() -> Result<std::uint32_t> {
    std::uint32_t crc = 0;
    auto read =
        files::read_pieces(path, kPiece, [&](std::string_view p) { crc = crypto::crc32(p, crc); });
    if (!read) return unexpected(std::move(read.error()));
    return crc;
  };
  co_return co_await run_blocking(std::move(pool), std::move(job));
}

bool same_ascii_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Whether a 206 answer continues the file where the part ends: "bytes <offset>-...".
bool continues_at(const std::optional<std::string>& content_range, std::uint64_t offset) {
  if (!content_range) return false;
  std::string_view text = *content_range;
  if (!text.starts_with("bytes ")) return false;
  text.remove_prefix(6);
  std::uint64_t first = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), first);
  return ec == std::errc() && end != text.data() + text.size() && *end == '-' && first == offset;
}

}  // namespace

std::string_view verified_text(Verified verified) {
  switch (verified) {
    case Verified::Sha256:
      return "Sha256";
    case Verified::Crc32:
      return "Crc32";
    case Verified::NotVerified:
      return "NotVerified";
  }
  return "NotVerified";
}

std::filesystem::path part_path(const std::filesystem::path& target) {
  std::string text = target.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path trimmed(text);
  const std::string name = trimmed.filename().native();
  const bool normal = !name.empty() && name != "." && name != "..";
  return trimmed.parent_path() / fmt::format("{}.part", normal ? utf8::lossy(name) : "");
}

std::optional<std::uint32_t> parse_crc32(std::string_view header) {
  while (header.starts_with("0x")) header.remove_prefix(2);
  if (header.starts_with('+')) header.remove_prefix(1);
  if (header.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), value, 16);
  if (ec != std::errc() || end != header.data() + header.size()) return std::nullopt;
  return value;
}

Task<Result<Downloaded>> fetch_to_file(client::ApiClient& client, std::string node_id,
                                       std::optional<std::string> version_id,
                                       std::filesystem::path target) {
  const any_io_executor pool = client.executors().blocking;
  const std::filesystem::path part = part_path(target);
  std::uint64_t offset = co_await resume_offset(part, pool);

  client::DownloadOptions options;
  options.version_id = std::move(version_id);
  std::optional<client::ContentResponse> answer;
  for (;;) {
    options.range.reset();
    if (offset > 0) options.range = client::ByteSpan{offset, std::nullopt};
    auto request = client.download_content(node_id, options);
    auto got = co_await std::move(request);
    // The part already holds the whole file, or more than the server has: start afresh. The
    // status decides, whether or not the answer carried an error record.
    if (!got && offset > 0 && got.error().status() == 416) {
      co_await remove_quietly(part, pool);
      offset = 0;
      continue;
    }
    if (!got) co_return unexpected(std::move(got.error()));
    if (got->status != 200 && got->status != 206)
      co_return unexpected(
          Error::contract(fmt::format("неожиданный статус содержимого: {}", got->status)));
    // A range that does not start where the part ends, or transformed content, cannot continue
    // the part: appending would leave a file with a gap or a mix of two contents.
    if (got->status == 206 && offset > 0 &&
        (got->transformed || !continues_at(got->content_range, offset))) {
      co_await remove_quietly(part, pool);
      offset = 0;
      continue;
    }
    answer.emplace(std::move(*got));
    break;
  }

  const bool append = answer->status == 206 && offset > 0;
  // A server that ignored the range sent the whole file: the part starts over, and so do the
  // counts of the result.
  if (!append) offset = 0;
  auto opened = co_await PartWriter::open(part, append, pool);
  if (!opened) co_return unexpected(std::move(opened.error()));
  auto& writer = **opened;

  const auto limits = client.limits();
  const std::optional<std::uint64_t> expected_length = answer->content_length;
  Downloaded done;
  done.path = target;
  done.etag = answer->etag;
  done.transformed = answer->transformed;
  const std::optional<std::string> sha256 = answer->sha256;
  const std::optional<std::string> crc32 = answer->crc32;
  auto stream = std::move(*answer).bytes_stream();
  answer.reset();

  std::uint64_t received = 0;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) {
      // What did arrive is kept, so that the next call resumes after it.
      co_await writer.finish();
      co_return unexpected(std::move(chunk.error()));
    }
    if (chunk->empty()) break;
    auto written = co_await writer.write(*chunk);
    if (!written) co_return unexpected(std::move(written.error()));
    received += chunk->size();
    co_await limits->down.wait(chunk->size());
  }
  auto finished = co_await writer.finish();
  if (!finished) co_return unexpected(std::move(finished.error()));

  if (expected_length && received != *expected_length) {
    co_await remove_quietly(part, pool);
    co_return unexpected(Error::network(
        fmt::format("получено {} байт из {}: соединение прервалось", received, *expected_length)));
  }

  if (sha256) {
    auto digest = co_await files::file_sha256(part, pool);
    if (!digest) co_return unexpected(std::move(digest.error()));
    if (!same_ascii_text(*digest, *sha256)) {
      co_await remove_quietly(part, pool);
      co_return unexpected(Error::checksum(fmt::format("SHA-256 файла {}", target.string())));
    }
    done.verified = Verified::Sha256;
  } else if (crc32) {
    const auto wanted = parse_crc32(*crc32);
    if (!wanted) co_return unexpected(Error::contract(fmt::format("CRC32 не hex: {}", *crc32)));
    auto crc = co_await file_crc32(part, pool);
    if (!crc) co_return unexpected(std::move(crc.error()));
    if (*crc != *wanted) {
      co_await remove_quietly(part, pool);
      co_return unexpected(Error::checksum(fmt::format("CRC32 файла {}", target.string())));
    }
    done.verified = Verified::Crc32;
  }

  std::function<Result<Ok>()> place = [&] { return files::place(part, target); };
  auto placed = co_await run_blocking(pool, std::move(place));
  if (!placed) co_return unexpected(std::move(placed.error()));
  done.bytes = offset + received;
  done.resumed_from = offset;
  co_return done;
}

}  // namespace sk::download
