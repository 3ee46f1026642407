#pragma once

// The line framing and the socket set-up that both ends of the control protocol share. Included
// by the protocol's own sources (and its fuzz target) only.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/local/stream_protocol.hpp>

#include "base/async.h"
#include "base/error.h"

namespace sk::service::ipc::detail {

using boost::asio::local::stream_protocol;

// Bytes of a stream cut into lines: a line feed ends a line, and a carriage return just before it
// is dropped with it.
class LineBuffer {
 public:
  void append(std::string_view bytes) { data_.append(bytes); }
  // The next whole line, none until its line feed has arrived.
  std::optional<std::string> next_line();
  // At the end of the stream: what is left, as a last line, when it is not empty.
  std::optional<std::string> last_line();
  // Whether the stream has ended (last_line was taken): nothing more is read then.
  bool ended() const { return ended_; }
  // Bytes held that belong to no whole line yet.
  std::size_t pending() const { return data_.size() - start_; }

 private:
  std::string data_;
  std::size_t start_ = 0;    // where the unread part begins
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool ended_ = false;
};

struct LineRead {
  enum class Status {
    line,      // `line` holds it (valid UTF-8)
    closed,    // the stream ended with nothing left
    failed,    // `error` says why
    not_utf8,  // the line is not UTF-8 text
    too_long,  // more than the limit without a line feed
  } status = Status::closed;
  std::string line;
  std::error_code error;
};

// A long reply comes in few reads.
inline constexpr std::size_t kReadChunk = 65536;

struct ReadSome {
  std::size_t size = 0;  // bytes read; none at the stream's end
  std::error_code error;
};

// Reads what has arrived into `into`, waiting only when nothing has.
Task<ReadSome> read_some(stream_protocol::socket& socket, std::span<char> into);

// Reads the next line from the socket into `buffer` (which keeps what follows it). What has
// arrived is read at once, and only an empty socket is waited for.
Task<LineRead> read_line(stream_protocol::socket& socket, LineBuffer& buffer,
                         std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes all the bytes: at once as far as the socket takes them, the rest once it takes more.
Task<std::error_code> write_all(stream_protocol::socket& socket, std::string_view bytes);

// Removes what is at `path` and binds a listening socket there whose file has mode 0600 from the
// moment it appears; a path of any length (`SocketAddress`). Blocking: runs on the blocking pool.
// Gives the listening descriptor.
Result<int> bind_private_listener(const std::filesystem::path& path);

}  // namespace sk::service::ipc::detail
