/*
 * Streams an open file as a request body and computes SHA-256 of files away from the caller's
 * thread. FileStream reads a chunk, serves it across as many read calls as needed and refills once
 * it is used up. Both file_sha256 overloads pass a hashing job to run_blocking on the given
 * executor and await its result.
 */
#include "base/file_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/crypto.h"

namespace sk::files {

namespace {

constexpr std::size_t kReadSize = 1u << 20;

// One read of up to 1 MiB per chunk, handed to the HTTP layer in the pieces it asks for.
class FileStream final : public BodySource {
 public:
  explicit FileStream(Fd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    // True at the start as well, when both are zero. After an end or a failure the chunk is empty
    // again, so another call goes back to the file.
    if (taken_ == chunk_.size()) {
      // Restores the full size, which the resize after the previous read may have cut.
      chunk_.assign(kReadSize, '\0');
      taken_ = 0;
      ssize_t n = -1;
      do {
        n = ::read(fd_.get(), chunk_.data(), chunk_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        // Saved at once, before another call can overwrite errno.
        const int code = errno;
        chunk_.clear();
        return unexpected(errno_error(code));
      }
      chunk_.resize(static_cast<std::size_t>(n));
      if (n == 0) return std::size_t{0};
    }
    // A call never crosses a chunk: with 1 MiB loaded, 400 KiB buffers receive 400, 400 and 224
    // KiB.
    const std::size_t n = std::min(buffer.size(), chunk_.size() - taken_);
    std::copy_n(chunk_.data() + taken_, n, buffer.data());
    taken_ += n;
    return n;
  }

 private:
  Fd fd_;
  std::string chunk_;
  std::size_t taken_ = 0;
};

}  // namespace

Task<Result<std::string>> file_sha256(std::filesystem::path path,
                                      boost::asio::any_io_executor blocking) {
  // The job refers to path in this coroutine's frame, so it must not outlive the co_await below.
  std::function<Result<std::string>()> job = [&]() -> Result<std::string> {
    crypto::Sha256 sha;
    auto read = read_pieces(path, kReadSize, [&](std::string_view p) { sha.update(p); });
    if (!read) return unexpected(std::move(read.error()));
    return sha.finish_hex();
  };
  co_return co_await run_blocking(std::move(blocking), std::move(job));
}

Task<Result<std::string>> file_sha256(std::shared_ptr<const Fd> file, std::uint64_t length,
                                      boost::asio::any_io_executor blocking) {
  // The file parameter keeps the descriptor open while this frame lives.
  std::function<Result<std::string>()> job = [&]() -> Result<std::string> {
    crypto::Sha256 sha;
    auto read =
        read_pieces(file->get(), length, kReadSize, [&](std::string_view p) { sha.update(p); });
    if (!read) return unexpected(std::move(read.error()));
    return sha.finish_hex();
  };
  co_return co_await run_blocking(std::move(blocking), std::move(job));
}

std::shared_ptr<BodySource> file_body_stream(Fd fd) {
  return std::make_shared<FileStream>(std::move(fd));
}

}  // namespace sk::files
