#pragma once

// What the server's connection code shares: the heavy Asio, Beast and nghttp2-facing
// declarations stay here, out of serve.h.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/async.h"
#include "webdav/dav/http.h"
#include "webdav/http/serve.h"

namespace sk::webdav::http::detail {

class Standing;

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The most a request's header may take.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

// The upgraded request of an HTTP/1.1 "Upgrade: h2c": it becomes stream 1.
struct H2Upgrade {
  Request request;
  std::string settings;  // the decoded HTTP2-Settings payload
};

// Serves HTTP/1.1 on the stream; `buffer` holds what was read already. Returns the upgrade when
// the client switched to HTTP/2 (the 101 has been sent), none when the connection is done.
Task<std::optional<H2Upgrade>> serve_h1(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                        const Handler& handler, const Limits& limits,
                                        Standing& standing);

// Serves HTTP/2 on the socket; `received` holds bytes read already (the client preface or the
// start of it). With an upgrade, its request is answered as stream 1.
Task<void> serve_h2(tcp::socket& socket, std::string received, const Handler& handler,
                    std::optional<H2Upgrade> upgrade, const Limits& limits, Standing& standing);

// Runs the handler; an exception that escapes it becomes a 500, so that the connection can go on.
Task<Response> run_handler(const Handler& handler, Request request);

// Whether a header can go on the wire as it is: no CR, LF or NUL that could split it.
bool header_safe(std::string_view name, std::string_view value);

// The bytes of the HTTP/2 client connection preface.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace sk::webdav::http::detail
