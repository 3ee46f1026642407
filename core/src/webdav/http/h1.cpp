// HTTP/1.1 over Beast: one request at a time, its body read from the socket as the handler pulls
// it, the answer written straight from the handler's pieces.

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/ascii.h"
#include "base/base64.h"
#include "webdav/http/detail/net.h"
#include "webdav/http/detail/standing.h"

namespace sk::webdav::http::detail {

namespace {

namespace bhttp = beast::http;
using boost::system::error_code;

// The largest piece of a request body handed to the handler at once.
constexpr std::size_t kBodyPiece = 256 * 1024;
// An unread request body up to this size is read and dropped to keep the connection; a longer
// one costs less to end with the connection.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// How long a closing connection goes on swallowing a body the client is still sending, so that
// its answer is not lost to a reset.
constexpr auto kLingerLimit = std::chrono::seconds(2);
constexpr std::uint64_t kLingerBytes = 4 * 1024 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
constexpr std::string_view kBodyGone = "тело запроса уже недоступно";

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// As many bytes a send as the socket takes: Asio's own condition ends each send at 64 KiB, and
// each end is one more completion handed back through the io queue.
std::size_t whole_piece(const error_code& ec, std::size_t) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// What the body of the current request reads through.
struct H1Conn {
  H1Conn(beast::tcp_stream& s, beast::flat_buffer& b, const Limits& l)
      : stream(s), buffer(b), limits(l) {}

  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  const Limits& limits;
  std::optional<Parser> parser;
  std::uint64_t serial = 0;  // of the current request; an older body reads nothing
  bool open = true;          // false once the connection's task has let go of the stream
  bool expect_continue = false;
  bool started = false;  // the body has been asked for
  bool broken = false;   // a body read failed: the connection cannot carry another request
  std::optional<std::uint64_t> remaining;  // of a body with a Content-Length
  // Once set, one deadline for all that is left of the body, in place of a wait for each piece.
  std::optional<std::chrono::steady_clock::time_point> until;

  bool body_done() const { return broken || parser->is_done() || (remaining && *remaining == 0); }
};

bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

// The deadline of the body's next read.
void arm(H1Conn& c) {
  if (c.until)
    c.stream.expires_at(*c.until);
  else
    c.stream.expires_after(c.limits.io);
}

Task<Result<std::string>> read_piece(H1Conn& c, std::size_t limit) {
  if (c.broken) co_return unexpected(Error::io(std::make_error_code(std::errc::connection_reset)));
  if (c.body_done()) co_return std::string();
  if (!c.started) {
    c.started = true;
    if (c.expect_continue) {
      arm(c);
      auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(kContinue), use_tuple);
      if (ec) {
        c.broken = true;
        co_return unexpected(Error::io(ec));
      }
    }
  }
  if (c.remaining) {
    // A body of known length bypasses the parser: what the header read left over, then the
    // socket straight into the piece.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, *c.remaining));
    std::string piece;
    if (c.buffer.size() > 0) {
      const auto data = c.buffer.cdata();
      const std::size_t take = std::min(want, data.size());
      piece.assign(static_cast<const char*>(data.data()), take);
      c.buffer.consume(take);
    } else {
      piece.resize(want);
      arm(c);
      auto [ec, n] = co_await asio::async_read(c.stream, asio::buffer(piece), use_tuple);
      if (ec) {
        c.broken = true;
        co_return unexpected(Error::io(ec));
      }
      piece.resize(n);
    }
    *c.remaining -= piece.size();
    co_return piece;
  }
  // Chunked: the parser takes the framing off.
  std::string piece(limit, '\0');
  for (;;) {
    auto& body = c.parser->get().body();
    body.data = piece.data();
    body.size = piece.size();
    arm(c);
    auto [ec, n] = co_await bhttp::async_read(c.stream, c.buffer, *c.parser, use_tuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      c.broken = true;
      co_return unexpected(Error::io(ec));
    }
    const std::size_t got = piece.size() - c.parser->get().body().size;
    if (got > 0 || c.parser->is_done()) {
      piece.resize(got);
      co_return piece;
    }
  }
}

class H1Body final : public BodyStream {
 public:
  H1Body(std::shared_ptr<H1Conn> conn, std::uint64_t serial)
      : conn_(std::move(conn)), serial_(serial) {}

  Task<Result<std::string>> next() override {
    if (!conn_->open || conn_->serial != serial_) {
      co_return unexpected(Error::network(std::string(kBodyGone)));
    }
    auto piece = read_piece(*conn_, kBodyPiece);
    co_return co_await std::move(piece);
  }

 private:
  std::shared_ptr<H1Conn> conn_;
  std::uint64_t serial_;
};

// Reads and drops what is left of the body; false when it fails or runs past the limit.
Task<bool> drain(H1Conn& c, std::uint64_t limit) {
  std::uint64_t seen = 0;
  while (!c.body_done()) {
    auto next = read_piece(c, 64 * 1024);
    auto piece = co_await std::move(next);
    if (!piece) co_return false;
    seen += piece->size();
    if (seen > limit) co_return false;
  }
  co_return !c.broken;
}

// Ends the sending side, then swallows what the client still sends for a moment, so that a
// reset does not overtake the answer.
Task<void> linger_close(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerLimit);
  std::string sink(64 * 1024, '\0');
  std::uint64_t seen = 0;
  while (seen < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    seen += n;
  }
  stream.socket().close(ignored);
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (ascii::eq_ignore_case(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

Request to_request(const bhttp::request<bhttp::buffer_body>& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& field : msg) {
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return req;
}

bool bodiless_status(unsigned status) {
  return status < 200 || status == 204 || status == 304;
}

// Content-Length and Transfer-Encoding are the server's to set; Connection is honoured as a
// wish to close.
bool framing_header(std::string_view name) {
  return ascii::eq_ignore_case(name, "Content-Length") ||
         ascii::eq_ignore_case(name, "Transfer-Encoding") ||
         ascii::eq_ignore_case(name, "Connection");
}

template <class Message>
void fill_header(Message& msg, const Response& res, bool& keep_alive) {
  msg.result(res.status);
  for (const auto& [name, value] : res.headers) {
    if (ascii::eq_ignore_case(name, "Connection") && has_token(value, "close")) keep_alive = false;
    if (framing_header(name) || !header_safe(name, value)) continue;
    msg.insert(name, value);
  }
}

// Writes the answer; false when the connection must close afterwards.
Task<bool> write_response(beast::tcp_stream& stream, const Limits& limits, Response res,
                          unsigned version, bool head, bool keep_alive) {
  const bool bodiless = bodiless_status(res.status);
  if (!res.stream && !head && !bodiless) {
    bhttp::response<bhttp::string_body> msg{bhttp::status::ok, version};
    fill_header(msg, res, keep_alive);
    msg.content_length(res.body.size());
    msg.keep_alive(keep_alive);
    msg.body() = std::move(res.body);
    stream.expires_after(limits.io);
    auto [ec, n] = co_await bhttp::async_write(stream, msg, use_tuple);
    co_return !ec && keep_alive;
  }

  bhttp::response<bhttp::empty_body> msg{bhttp::status::ok, version};
  fill_header(msg, res, keep_alive);
  std::optional<std::uint64_t> length = res.content_length;
  if (!length && !res.stream) length = res.body.size();
  bool chunked = false;
  if (!bodiless) {
    if (length) {
      msg.content_length(*length);
    } else if (!head) {
      if (version >= 11) {
        chunked = true;
        msg.chunked(true);
      } else {
        keep_alive = false;  // the end of the connection ends the body
      }
    }
  }
  msg.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::empty_body> sr{msg};
  stream.expires_after(limits.io);
  auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
  if (ec) co_return false;
  if (head || bodiless || !res.stream) co_return keep_alive;

  std::uint64_t sent = 0;
  for (;;) {
    auto next = res.stream->next();
    auto piece = co_await std::move(next);
    // A failed read cannot be told after the header: the client sees a short body.
    if (!piece) co_return false;
    if (piece->empty()) break;
    if (length && piece->size() > *length - sent) co_return false;
    stream.expires_after(limits.io);
    if (chunked) {
      const std::string size = fmt::format("{:x}\r\n", piece->size());
      const std::array<asio::const_buffer, 3> parts{asio::buffer(size), asio::buffer(*piece),
                                                    asio::buffer("\r\n", 2)};
      auto [wec, wn] = co_await asio::async_write(stream, parts, whole_piece, use_tuple);
      if (wec) co_return false;
    } else {
      auto [wec, wn] =
          co_await asio::async_write(stream, asio::buffer(*piece), whole_piece, use_tuple);
      if (wec) co_return false;
    }
    sent += piece->size();
  }
  if (length && sent != *length) co_return false;
  if (chunked) {
    stream.expires_after(limits.io);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), use_tuple);
    if (wec) co_return false;
  }
  co_return keep_alive;
}

Task<void> refuse(beast::tcp_stream& stream, const Limits& limits, bhttp::status status) {
  bhttp::response<bhttp::empty_body> msg{status, 11};
  msg.content_length(0);
  msg.keep_alive(false);
  stream.expires_after(limits.io);
  co_await bhttp::async_write(stream, msg, use_tuple);
  co_await linger_close(stream);
}

std::optional<std::string> h2_settings(const Request& req) {
  const auto upgrade = req.header("Upgrade");
  const auto settings = req.header("HTTP2-Settings");
  if (!upgrade || !settings || !has_token(*upgrade, "h2c")) return std::nullopt;
  std::string_view text = *settings;
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return base64::decode(text, base64::Alphabet::url, base64::Padding::none);
}

struct Release {
  std::shared_ptr<H1Conn>& conn;
  ~Release() { conn->open = false; }
};

}  // namespace

Task<std::optional<H2Upgrade>> serve_h1(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                        const Handler& handler, const Limits& limits,
                                        Standing& standing) {
  auto conn = std::make_shared<H1Conn>(stream, buffer, limits);
  Release release{conn};
  for (;;) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    auto& parser = conn->parser.emplace();
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    ++conn->serial;
    conn->expect_continue = conn->started = conn->broken = false;
    conn->remaining.reset();

    standing.set_waiting(true);
    if (buffer.size() == 0) {
      // Waiting for the next request: the idle time, then the head's own deadline from its
      // first byte.
      stream.expires_after(standing.limit(limits.idle, limits));
      auto [wec, got] = co_await stream.async_read_some(buffer.prepare(16 * 1024), use_tuple);
      if (wec) co_return std::nullopt;
      buffer.commit(got);
    }
    // The first head's deadline runs from the connect.
    if (conn->serial > 1) stream.expires_after(standing.limit(limits.head, limits));
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    standing.set_waiting(false);
    if (ec == bhttp::error::header_limit) {
      co_await refuse(stream, limits, bhttp::status::request_header_fields_too_large);
      co_return std::nullopt;
    }
    if (ec && is_parse_error(ec) && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message) {
      co_await refuse(stream, limits, bhttp::status::bad_request);
      co_return std::nullopt;
    }
    if (ec) co_return std::nullopt;

    // A transfer coding other than a final "chunked" leaves the body's end unknown: reading on
    // would take the rest of the stream for another request.
    if (parser.get().count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
      co_await refuse(stream, limits, bhttp::status::bad_request);
      co_return std::nullopt;
    }
    const auto& msg = parser.get();
    const unsigned version = msg.version();
    const bool head = msg.method() == bhttp::verb::head;
    bool keep_alive = msg.keep_alive();
    Request req = to_request(msg);
    const auto declared = parser.content_length();
    if (!parser.is_done() && !parser.chunked() && declared) conn->remaining = *declared;
    if (parser.chunked()) {
      req.content_length = std::nullopt;
    } else {
      req.content_length = declared ? *declared : 0;
    }

    // HTTP/2 by upgrade, for a request without a body: one with a body must arrive whole
    // before the switch, and is served over HTTP/1.1 instead.
    if (version == 11 && parser.is_done() && req.header("Upgrade")) {
      if (auto settings = h2_settings(req)) {
        stream.expires_after(limits.io);
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kSwitching), use_tuple);
        if (wec) co_return std::nullopt;
        req.body = empty_body();
        co_return H2Upgrade{std::move(req), std::move(*settings)};
      }
    }

    const auto expect = req.header("Expect");
    conn->expect_continue =
        version >= 11 && expect && ascii::eq_ignore_case(*expect, "100-continue");
    req.body = std::make_unique<H1Body>(conn, conn->serial);

    Response res = co_await run_handler(handler, std::move(req));
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    if (!standing.answered(res.access)) keep_alive = false;

    // Whether what the handler left of the body can be read away afterwards.
    bool drain_after = false;
    if (!conn->body_done()) {
      if (conn->expect_continue && !conn->started) {
        keep_alive = false;  // the client may be holding the body back: do not wait for it
      } else if (conn->remaining && *conn->remaining > kDrainLimit) {
        keep_alive = false;
      } else {
        drain_after = true;
      }
    }
    if (conn->broken) keep_alive = false;
    const bool unread = !conn->body_done() && !(conn->expect_continue && !conn->started);
    const bool open =
        co_await write_response(stream, limits, std::move(res), version, head, keep_alive);
    if (!open) {
      if (unread) co_await linger_close(stream);
      co_return std::nullopt;
    }
    if (drain_after) {
      // A client without a password could send the rest slowly for ever: it gets its short
      // wait for all of it, and may make room meanwhile, as when it waits for a request.
      if (!standing.proven()) {
        conn->until = std::chrono::steady_clock::now() + standing.limit(limits.io, limits);
        standing.set_waiting(true);
      }
      const bool drained = co_await drain(*conn, kDrainLimit);
      conn->until.reset();
      if (!drained) co_return std::nullopt;
    }
  }
}

}  // namespace sk::webdav::http::detail
