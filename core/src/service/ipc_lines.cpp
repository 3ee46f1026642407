#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/socket_address.h"
#include "base/utf8.h"
#include "service/detail/ipc_lines.h"

namespace sk::service::ipc::detail {

namespace {

LineRead checked_line(std::string line) {
  if (!utf8::valid(line)) return {LineRead::Status::not_utf8, {}, {}};
  return {LineRead::Status::line, std::move(line), {}};
}

Error errno_error() {
  return Error::io(std::error_code(errno, std::generic_category()));
}

}  // namespace

std::optional<std::string> LineBuffer::next_line() {
  const std::size_t feed = data_.find('\n', start_ + scanned_);
  if (feed == std::string::npos) {
    // Nothing whole yet: drop what was handed out, so the buffer holds only the pending part.
    data_.erase(0, start_);
    start_ = 0;
    scanned_ = data_.size();
    return std::nullopt;
  }
  std::size_t end = feed;
  if (end > start_ && data_[end - 1] == '\r') --end;
  scanned_ = 0;
  if (start_ == 0 && feed + 1 == data_.size()) {
    // The line is all there is (a long reply, nearly always): taken over, not copied.
    std::string line = std::move(data_);
    line.resize(end);
    data_.clear();
    return line;
  }
  std::string line = data_.substr(start_, end - start_);
  start_ = feed + 1;
  return line;
}

std::optional<std::string> LineBuffer::last_line() {
  std::string rest = data_.substr(start_);
  data_.clear();
  start_ = 0;
  scanned_ = 0;
  ended_ = true;
  if (rest.empty()) return std::nullopt;
  return rest;
}

// An asynchronous read or write that completes at once is handed back through the queue of the
// thread it runs on, the rest of the request with it: a hop on every request, and a wake-up of
// another thread where several serve that queue. And a quick peer has often written its next line
// by the time we look. So both go straight to the socket, without blocking (MSG_DONTWAIT, which
// spares switching the socket's own mode, one call more on every connection), and only a socket
// that is not ready is waited for.
Task<ReadSome> read_some(stream_protocol::socket& socket, std::span<char> into) {
  namespace asio = boost::asio;
  const auto token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (n >= 0) co_return ReadSome{static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return ReadSome{0, {errno, std::generic_category()}};
    auto [waited] = co_await socket.async_wait(stream_protocol::socket::wait_read, token);
    if (waited) co_return ReadSome{0, waited};
  }
}

Task<LineRead> read_line(stream_protocol::socket& socket, LineBuffer& buffer, std::size_t limit) {
  std::array<char, kReadChunk> chunk;
  for (;;) {
    if (auto line = buffer.next_line()) co_return checked_line(std::move(*line));
    if (buffer.ended()) co_return LineRead{LineRead::Status::closed, {}, {}};
    if (buffer.pending() > limit) co_return LineRead{LineRead::Status::too_long, {}, {}};
    auto reading = read_some(socket, chunk);
    const ReadSome read = co_await std::move(reading);
    if (read.error) co_return LineRead{LineRead::Status::failed, {}, read.error};
    if (read.size == 0) {
      if (auto last = buffer.last_line()) co_return checked_line(std::move(*last));
      co_return LineRead{LineRead::Status::closed, {}, {}};
    }
    buffer.append(std::string_view(chunk.data(), read.size));
  }
}

Task<std::error_code> write_all(stream_protocol::socket& socket, std::string_view bytes) {
  namespace asio = boost::asio;
  const auto token = asio::as_tuple(asio::use_awaitable);
  while (!bytes.empty()) {
    const ssize_t n =
        ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto [waited] = co_await socket.async_wait(stream_protocol::socket::wait_write, token);
      if (waited) co_return waited;
    } else if (errno != EINTR) {
      co_return std::error_code(errno, std::generic_category());
    }
  }
  co_return std::error_code();
}

Result<int> bind_private_listener(const std::filesystem::path& path) {
  const SocketAddress address(path.native());
  if (!address)
    return unexpected(Error::io(std::error_code(address.error(), std::generic_category())));
  std::error_code ignored;
  std::filesystem::remove(path, ignored);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(errno_error());
  auto fail = [fd] {
    Error error = errno_error();
    ::close(fd);
    return unexpected(std::move(error));
  };
  // Linux gives the socket's file the mode of the socket itself (less the umask), so set before
  // the bind it never appears wider. The umask is not touched: it is the whole process's, and
  // other threads create files and folders meanwhile.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail();
  if (::bind(fd, address.get(), address.size()) != 0) return fail();
  if (::listen(fd, SOMAXCONN) != 0) return fail();
  return fd;
}

}  // namespace sk::service::ipc::detail
