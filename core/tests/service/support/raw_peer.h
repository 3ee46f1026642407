#pragma once

// A plain blocking Unix-socket peer for the control protocol's tests: bytes exactly as a test
// writes them, lines as they come back. Reads give up at the limit of a hung test, so that a
// missing reply fails the test instead of hanging it.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/socket_address.h"
#include "support/eventually.h"

namespace sk::service::test {

class RawPeer {
 public:
  // Connects to the socket; `connected()` tells whether that worked.
  explicit RawPeer(const std::filesystem::path& socket) : fd_(connect_to(socket)) {}
  // Takes a descriptor that is already connected.
  static RawPeer adopt(int fd) { return RawPeer(fd); }
  RawPeer(RawPeer&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
    other.fd_ = -1;
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }
  // Connects a peer made from open_socket().
  bool connect(const std::filesystem::path& socket) { return connect_socket(fd_, socket); }
  bool connect(const SocketAddress& address) {
    return ::connect(fd_, address.get(), address.size()) == 0;
  }

  // One write of all the bytes (as far as the system takes them at once, then the rest).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shut_write() { ::shutdown(fd_, SHUT_WR); }

  // The next line without its line feed; none at the end of the stream, on an error or at the
  // limit of a hung test.
  std::optional<std::string> line() {
    for (;;) {
      const auto feed = buffer_.find('\n');
      if (feed != std::string::npos) {
        std::string out = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        return out;
      }
      char chunk[4096];
      const ssize_t n = receive(chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Whether the other side ended the stream with no byte left unread (a close that left our
  // bytes unread shows as a reset).
  bool at_end() {
    if (!buffer_.empty()) return false;
    char byte;
    const ssize_t n = receive(&byte, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // A connected socket, or -1. Usable in a forked child (system calls only).
  static int connect_to(const std::filesystem::path& socket) {
    const int fd = open_socket();
    if (fd < 0) return -1;
    if (!connect_socket(fd, socket)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // A socket not connected yet, with the peer's receive limit; -1 when none can be made.
  static int open_socket() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{sk::test::kHangLimit.count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  }
  static bool connect_socket(int fd, const std::filesystem::path& socket) {
    const SocketAddress address(socket.native());
    return address && ::connect(fd, address.get(), address.size()) == 0;
  }

 private:
  explicit RawPeer(int fd) : fd_(fd) {}

  // A receive with a time limit is not restarted after a signal. The end of a child process that
  // the service started on one of its threads (which block every signal) comes to this thread,
  // and even ignored it breaks the receive off with EINTR.
  ssize_t receive(char* into, std::size_t size) {
    ssize_t n = -1;
    do {
      n = ::recv(fd_, into, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  int fd_;
  std::string buffer_;
};

}  // namespace sk::service::test
