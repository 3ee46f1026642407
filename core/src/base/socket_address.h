#pragma once

// The address of a Unix socket at a path of any length. A socket address holds 108 bytes of path;
// a longer path (a deep home folder) is reached through a descriptor of its folder, as
// "/proc/self/fd/<n>/<name>", with the folder held open while the address lives. The socket's file
// is where the path says either way. The core, the interface, the desktop host and the extension
// all bind and connect through it, so it holds nothing but the standard library and the system's
// headers.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace sk {

class SocketAddress {
 public:
  explicit SocketAddress(std::string_view path) {
    address_.sun_family = AF_UNIX;
    if (path.empty() || path.find('\0') != std::string_view::npos) {
      error_ = EINVAL;
      return;
    }
    if (path.size() < sizeof address_.sun_path) {
      std::memcpy(address_.sun_path, path.data(), path.size());
      return;
    }
    const auto slash = path.rfind('/');
    const std::string folder =
        slash == std::string_view::npos ? "." : std::string(path.substr(0, slash == 0 ? 1 : slash));
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
      error_ = EINVAL;
      return;
    }
    folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) {
      error_ = errno;
      return;
    }
    const std::string through = "/proc/self/fd/" + std::to_string(folder_);
    const std::string shorter = through + "/" + std::string(name);
    // Without /proc, or with a name too long on its own, there is no way to the path.
    if (shorter.size() >= sizeof address_.sun_path || ::access(through.c_str(), F_OK) != 0) {
      error_ = ENAMETOOLONG;
      return;
    }
    std::memcpy(address_.sun_path, shorter.data(), shorter.size());
  }

  SocketAddress(SocketAddress&& other) noexcept
      : address_(other.address_), folder_(std::exchange(other.folder_, -1)), error_(other.error_) {}
  SocketAddress& operator=(SocketAddress&& other) noexcept {
    std::swap(address_, other.address_);
    std::swap(folder_, other.folder_);
    std::swap(error_, other.error_);
    return *this;
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;
  ~SocketAddress() {
    if (folder_ >= 0) ::close(folder_);
  }

  // Whether the address could be made; when not, `error()` says why as an errno value: EINVAL for
  // an empty path or one with a NUL, ENAMETOOLONG for a name that does not fit even through its
  // folder, or why the folder could not be opened (ENOENT when it does not exist).
  explicit operator bool() const { return error_ == 0; }
  int error() const { return error_; }

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return sizeof address_; }
  // The path the address holds: the one given, or the way to it through its folder.
  const char* path() const { return address_.sun_path; }

 private:
  sockaddr_un address_{};
  int folder_ = -1;
  int error_ = 0;
};

}  // namespace sk
