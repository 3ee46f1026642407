#pragma once

// One HTTP exchange as the WebDAV side sees it, apart from the wire: the HTTP/1.1 and HTTP/2
// servers turn their streams into a Request and write the Response back. Bodies stream both
// ways, so a large upload or download never sits whole in memory.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/error.h"

namespace sk::webdav::http {

using Header = std::pair<std::string, std::string>;

// Pieces of a body in order. An empty piece is the end; an error is a broken connection (the
// request) or a failed read (the response).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual Task<Result<std::string>> next() = 0;
};

struct Request {
  std::string method;  // as sent: GET, PROPFIND, or any extension method
  std::string target;  // path and query exactly as received, escapes left as they are
  std::vector<Header> headers;
  std::unique_ptr<BodyStream> body;  // never null; an empty body ends at once
  std::optional<std::uint64_t>
      content_length;  // none for a chunked or HTTP/2 body of unknown length

  // The first field of that name (case-insensitive), none when absent.
  std::optional<std::string_view> header(std::string_view name) const;
  // The target up to its "?".
  std::string_view path() const;
};

struct Response {
  // How the request fared at the server's authentication. A connection that no request has
  // passed gets less time and fewer refusals (http::Limits).
  enum class Access : std::uint8_t { none, passed, refused };

  std::uint16_t status = 200;
  std::vector<Header> headers;  // in order; a name may repeat
  std::string body;             // a small body, sent whole
  // A large body, pulled piece by piece; `body` is then empty.
  std::unique_ptr<BodyStream> stream;
  // The Content-Length to announce: the size of `stream`, or of the body a HEAD would have sent.
  // None: the length of `body`.
  std::optional<std::uint64_t> content_length;
  Access access = Access::none;
};

using Handler = std::function<Task<Response>(Request)>;

// A request body that has ended already.
std::unique_ptr<BodyStream> empty_body();

}  // namespace sk::webdav::http
