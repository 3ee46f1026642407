#pragma once

// The drive's local WebDAV server: on 127.0.0.1 only, behind the drive's authentication, serving
// one file system under the volume's prefix.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "base/error.h"

namespace sk::secrets {
class SecretStore;
}
namespace sk::webdav::dav {
class DavFileSystem;
}

namespace sk::webdav {

// Where the server listens.
struct ListenAddress {
  std::string ip;  // "127.0.0.1"
  std::uint16_t port = 0;
};

// The running serve task.
class ServeHandle {
 public:
  struct State;
  explicit ServeHandle(std::shared_ptr<State> state);
  ~ServeHandle();
  ServeHandle(ServeHandle&&) noexcept;
  ServeHandle& operator=(ServeHandle&&) noexcept;

  // Cancels the serve task and returns once it and every connection it served have ended.
  // Returns at once when the task has ended already; may be called more than once.
  Task<void> stop();
  bool finished() const;

 private:
  std::shared_ptr<State> state_;
};

struct WebdavServer {
  static constexpr std::string_view kPasswordAccount = "webdav-password";

  std::string url;  // "http://127.0.0.1:<port>/<volume>/"
  std::string user;
  std::string password;  // a secret: never logged
  ListenAddress addr;
  ServeHandle task;

  // Fetches or creates the password, binds 127.0.0.1:<port> (0: any free port) and starts serving
  // on `io`. A failure leaves nothing running. `unauthenticated_idle`: how long a connection that
  // has not authenticated may wait for a request (none: the server's few seconds); tests change it.
  static Task<Result<WebdavServer>> start_on(
      std::shared_ptr<secrets::SecretStore> secrets, std::shared_ptr<dav::DavFileSystem> fs,
      std::string volume, std::uint16_t port, boost::asio::any_io_executor io,
      std::optional<std::chrono::milliseconds> unauthenticated_idle = std::nullopt);
};

}  // namespace sk::webdav
