// HTTP/2 cleartext over nghttp2's server session. Everything that touches the session runs on the
// connection's strand: the reader, the writer and every stream's handler task.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "base/ascii.h"
#include "base/log.h"
#include "webdav/http/detail/net.h"
#include "webdav/http/detail/standing.h"
#include "webdav/http/detail/task_group.h"

namespace sk::webdav::http::detail {

namespace {

using boost::system::error_code;

constexpr std::uint32_t kMaxStreams = 128;
// What a client may send ahead of the handler's reading, per stream and per connection.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
// How much of a streamed answer is pulled ahead of the writer, per stream; the connection's bound
// over all its streams is Limits::read_ahead.
constexpr std::size_t kOutAhead = 1 << 20;
// Streams of one connection pulling a piece from their handlers at the same time: a piece's size
// is the handler's, so each pull may add one piece on top of the connection's bound.
constexpr int kPulls = 2;
constexpr std::size_t kReadSize = 64 * 1024;

constexpr std::string_view kStreamGone = "поток HTTP/2 закрыт";

struct H2Conn;

struct H2Stream {
  std::int32_t id = 0;
  H2Conn* conn = nullptr;  // valid while `gone` is false
  Request request;         // filled from the headers until the handler starts
  std::size_t header_bytes = 0;
  std::chrono::steady_clock::time_point head_began = std::chrono::steady_clock::now();
  bool started = false;
  std::uint64_t task = 0;

  // The request body: received, not yet handed to the handler.
  std::string in;
  bool in_ended = false;
  bool reading = true;  // the handler may still pull the body
  Notifier in_ready;

  // The answer: pieces pulled from the handler, not yet framed.
  std::deque<std::unique_ptr<std::string>> pieces;
  std::size_t front_offset = 0;
  std::size_t ahead = 0;
  bool out_ended = false;
  bool answered = false;  // the last frame of the answer went out
  Notifier out_room;

  bool gone = false;  // closed, reset, or its connection ended
};

struct H2Conn {
  H2Conn(tcp::socket& s, const Handler& h, const Limits& l, Standing& st)
      : socket(s), handler(h), limits(l), standing(st) {}

  tcp::socket& socket;
  const Handler& handler;
  const Limits& limits;
  Standing& standing;
  nghttp2_session* session = nullptr;
  TaskGroup tasks;
  Notifier kick;         // something to send, or the reader ended
  bool closing = false;  // the socket failed or the connection is being stopped
  // Answer bytes pulled and not yet framed, over all streams, and the pulls under way; streams
  // that wait for either to fall wait on `out_room`.
  std::size_t out_ahead = 0;
  int pulling = 0;
  Notifier out_room;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams;
  // For the watch: since when no stream has been open, since when an answer has waited without a
  // byte of it going out, and since when the write under way has been going.
  using Clock = std::chrono::steady_clock;
  Clock::time_point quiet_since = Clock::now();
  Clock::time_point data_sent = Clock::now();
  std::optional<Clock::time_point> writing_since;
  // The upgraded request waits for the client's preface: whatever the server sends right after
  // the 101 must fit the client's buffer for it.
  std::shared_ptr<H2Stream> upgraded;

  // Output gathered by one nghttp2_session_send: frame bytes copied here, DATA payloads
  // referenced in place in their pieces, which stay alive in `retired` until written.
  std::vector<asio::const_buffer> out;
  std::deque<std::string> owned;
  bool last_owned = false;
  std::vector<std::unique_ptr<std::string>> retired;

  H2Stream* find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  void append_owned(const std::uint8_t* data, std::size_t length) {
    if (last_owned) {
      owned.back().append(reinterpret_cast<const char*>(data), length);
      out.back() = asio::buffer(owned.back());
    } else {
      owned.emplace_back(reinterpret_cast<const char*>(data), length);
      out.push_back(asio::buffer(owned.back()));
      last_owned = true;
    }
  }
};

H2Conn& conn_of(void* user_data) {
  return *static_cast<H2Conn*>(user_data);
}

// The handler is done with the body: what came and what still comes is dropped, and the flow
// control window it held is given back.
void drop_input(H2Conn& c, H2Stream& s) {
  s.reading = false;
  if (!s.in.empty() && !s.gone && !c.closing) {
    nghttp2_session_consume(c.session, s.id, s.in.size());
    c.kick.notify();
  }
  s.in.clear();
}

class H2Body final : public BodyStream {
 public:
  explicit H2Body(std::shared_ptr<H2Stream> stream) : s_(std::move(stream)) {}

  Task<Result<std::string>> next() override {
    H2Stream& s = *s_;
    for (;;) {
      if (!s.in.empty()) {
        std::string piece = std::move(s.in);
        s.in.clear();
        if (!s.gone && !s.conn->closing) {
          // Only now may the client send more: the handler sets the pace.
          nghttp2_session_consume(s.conn->session, s.id, piece.size());
          s.conn->kick.notify();
        }
        co_return piece;
      }
      if (s.in_ended) co_return std::string();
      if (s.gone) co_return unexpected(Error::network(std::string(kStreamGone)));
      const auto seen = s.in_ready.epoch();
      const bool woken = co_await s.in_ready.wait(seen);
      if (!woken && s.in.empty() && !s.in_ended) {
        co_return unexpected(Error::network(std::string(kStreamGone)));
      }
    }
  }

 private:
  std::shared_ptr<H2Stream> s_;
};

// Connection-specific fields have no place in HTTP/2; the length is the server's to set.
bool dropped_header(std::string_view name) {
  for (std::string_view n : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                             "upgrade", "content-length"}) {
    if (ascii::eq_ignore_case(name, n)) return true;
  }
  return false;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = ascii::lower(ch);
  return out;
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

ssize_t read_data(nghttp2_session*, std::int32_t id, std::uint8_t*, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
  H2Stream* s = conn_of(user_data).find(id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (s->pieces.empty()) {
    if (s->out_ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::string& front = *s->pieces.front();
  const std::size_t n = std::min(length, front.size() - s->front_offset);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (s->out_ended && s->pieces.size() == 1 && s->front_offset + n == front.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
              std::size_t length, nghttp2_data_source*, void* user_data) {
  H2Conn& c = conn_of(user_data);
  H2Stream* s = c.find(frame->hd.stream_id);
  if (!s) return NGHTTP2_ERR_CALLBACK_FAILURE;
  c.append_owned(framehd, 9);
  if (length > 0) {
    auto& front = s->pieces.front();
    c.out.push_back(asio::buffer(front->data() + s->front_offset, length));
    c.last_owned = false;
    c.data_sent = H2Conn::Clock::now();
    s->front_offset += length;
    s->ahead -= length;
    const bool was_full = c.out_ahead >= c.limits.read_ahead;
    c.out_ahead -= length;
    if (was_full && c.out_ahead < c.limits.read_ahead) c.out_room.notify();
    if (s->front_offset == front->size()) {
      c.retired.push_back(std::move(front));
      s->pieces.pop_front();
      s->front_offset = 0;
    }
    s->out_room.notify();
  }
  return 0;
}

ssize_t send_bytes(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                   void* user_data) {
  conn_of(user_data).append_owned(data, length);
  return static_cast<ssize_t>(length);
}

Task<void> run_stream(H2Conn& c, std::shared_ptr<H2Stream> s);

void start_stream(H2Conn& c, const std::shared_ptr<H2Stream>& s) {
  if (s->started) return;
  s->started = true;
  s->task = c.tasks.spawn(c.socket.get_executor(), run_stream(c, s));
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Conn& c = conn_of(user_data);
  auto s = std::make_shared<H2Stream>();
  s->id = frame->hd.stream_id;
  s->conn = &c;
  c.streams.emplace(s->id, std::move(s));
  c.standing.set_waiting(false);
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* user_data) {
  H2Stream* s = conn_of(user_data).find(frame->hd.stream_id);
  if (!s || s->started) return 0;  // trailers carry nothing the handler uses
  // Counted as HTTP/2 counts its header list size; a list past the HTTP/1.1 limit resets the
  // stream.
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > kHeaderLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s->request.method = std::move(v);
  } else if (n == ":path") {
    s->request.target = std::move(v);
  } else if (n == ":authority") {
    if (!s->request.header("host")) s->request.headers.emplace_back("host", std::move(v));
  } else if (!n.starts_with(':')) {
    s->request.headers.emplace_back(std::string(n), std::move(v));
  }
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  H2Conn& c = conn_of(user_data);
  if (frame->hd.type == NGHTTP2_SETTINGS && c.upgraded) {
    auto s = std::move(c.upgraded);
    c.upgraded.reset();
    if (!s->gone) start_stream(c, s);
  }
  auto it = c.streams.find(frame->hd.stream_id);
  if (it == c.streams.end()) return 0;
  const auto& s = it->second;
  const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (end) s->in_ended = true;
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) start_stream(c, s);
  } else if (frame->hd.type == NGHTTP2_DATA && end) {
    s->in_ended = true;
  }
  if (end) s->in_ready.notify();
  return 0;
}

int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                  std::size_t length, void* user_data) {
  H2Stream* s = conn_of(user_data).find(id);
  if (!s || !s->reading) {
    // Nobody reads it: the window goes back at once.
    if (s) {
      nghttp2_session_consume(session, id, length);
    } else {
      nghttp2_session_consume_connection(session, length);
    }
    return 0;
  }
  s->in.append(reinterpret_cast<const char*>(data), length);
  s->in_ready.notify();
  return 0;
}

int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Conn& c = conn_of(user_data);
  H2Stream* s = c.find(frame->hd.stream_id);
  if (!s) return 0;
  s->answered = true;
  // Answered before the request ended: the client may stop sending (without an error).
  if (!s->in_ended) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
  H2Conn& c = conn_of(user_data);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  auto s = std::move(it->second);
  c.streams.erase(it);
  if (c.streams.empty()) {
    c.quiet_since = H2Conn::Clock::now();
    c.standing.set_waiting(true);
  }
  s->gone = true;
  // Pieces may be referenced by output not yet written.
  for (auto& piece : s->pieces) c.retired.push_back(std::move(piece));
  s->pieces.clear();
  c.out_ahead -= s->ahead;
  s->ahead = 0;
  c.out_room.notify();
  s->in.clear();
  s->in_ready.notify();
  s->out_room.notify();
  // A reset (or GOAWAY) before the answer went out ends the handler.
  if (s->started && !s->answered) c.tasks.cancel(s->task);
  return 0;
}

std::optional<std::uint64_t> parse_length(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// One of the connection's pulls, given back however the pull ends.
struct PullSlot {
  explicit PullSlot(H2Conn& conn) : c(conn) { ++c.pulling; }
  ~PullSlot() {
    --c.pulling;
    c.out_room.notify();
  }
  PullSlot(const PullSlot&) = delete;
  PullSlot& operator=(const PullSlot&) = delete;
  H2Conn& c;
};

Task<void> run_stream(H2Conn& c, std::shared_ptr<H2Stream> s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Started from inside a session callback: the handler runs once the callback has returned.
  const auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  if (s->gone || c.closing) co_return;  // reset before it began
  Request request = std::move(s->request);
  request.content_length = s->in_ended && s->in.empty()
                               ? std::optional<std::uint64_t>(0)
                               : parse_length(request.header("content-length"));
  request.body = std::make_unique<H2Body>(s);
  const bool head = request.method == "HEAD";
  Response res = co_await run_handler(c.handler, std::move(request));
  drop_input(c, *s);
  if (s->gone || c.closing) co_return;
  // After this answer the connection takes no new streams; those under way end as they would.
  if (!c.standing.answered(res.access)) {
    nghttp2_submit_goaway(c.session, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(c.session), NGHTTP2_NO_ERROR,
                          nullptr, 0);
  }

  const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
  std::optional<std::uint64_t> length = res.content_length;
  if (!length && !res.stream) length = res.body.size();

  std::vector<std::string> fields;  // name, value, name, value …
  fields.reserve(2 * res.headers.size() + 4);
  fields.emplace_back(":status");
  fields.emplace_back(std::to_string(res.status));
  for (const auto& [name, value] : res.headers) {
    if (dropped_header(name) || !header_safe(name, value)) continue;
    fields.push_back(lower(name));
    fields.push_back(value);
  }
  if (length && !bodiless) {
    fields.emplace_back("content-length");
    fields.push_back(std::to_string(*length));
  }
  std::vector<nghttp2_nv> nva;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    nva.push_back(make_nv(fields[i], fields[i + 1]));
  }

  const bool no_data = head || bodiless || (!res.stream && res.body.empty());
  if (no_data) {
    nghttp2_submit_response(c.session, s->id, nva.data(), nva.size(), nullptr);
    c.kick.notify();
    co_return;
  }
  if (!res.stream) {
    s->ahead = res.body.size();
    c.out_ahead += s->ahead;
    s->pieces.push_back(std::make_unique<std::string>(std::move(res.body)));
    s->out_ended = true;
  }
  nghttp2_data_provider provider{};
  provider.read_callback = read_data;
  nghttp2_submit_response(c.session, s->id, nva.data(), nva.size(), &provider);
  c.kick.notify();
  if (!res.stream) co_return;

  std::uint64_t total = 0;
  for (;;) {
    // Room for one more piece: below the stream's share and the connection's bound, and a pull
    // free.
    for (;;) {
      if (s->gone || c.closing) co_return;
      const auto seen_stream = s->out_room.epoch();
      const auto seen_conn = c.out_room.epoch();
      const bool stream_full = s->ahead >= kOutAhead;
      const bool conn_full = c.out_ahead >= c.limits.read_ahead || c.pulling >= kPulls;
      if (!stream_full && !conn_full) break;
      auto waiting = stream_full ? s->out_room.wait(seen_stream) : c.out_room.wait(seen_conn);
      const bool woken = co_await std::move(waiting);
      if (!woken) co_return;
    }
    Result<std::string> piece = std::string();
    {
      PullSlot slot(c);
      auto next = res.stream->next();
      piece = co_await std::move(next);
    }
    if (s->gone || c.closing) co_return;
    const bool too_long = piece && length && piece->size() > *length - total;
    const bool too_short = piece && piece->empty() && length && total != *length;
    if (!piece || too_long || too_short) {
      // The client must not take a cut body for a whole one.
      nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
      c.kick.notify();
      co_return;
    }
    if (piece->empty()) {
      s->out_ended = true;
    } else {
      total += piece->size();
      s->ahead += piece->size();
      c.out_ahead += piece->size();
      s->pieces.push_back(std::make_unique<std::string>(std::move(*piece)));
    }
    nghttp2_session_resume_data(c.session, s->id);
    c.kick.notify();
    if (s->out_ended) co_return;
  }
}

Task<void> read_loop(H2Conn& c) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto state = co_await asio::this_coro::cancellation_state;
  std::string buffer(kReadSize, '\0');
  while (!c.closing && state.cancelled() == asio::cancellation_type::none) {
    auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec || c.closing) break;
    const auto used = nghttp2_session_mem_recv(
        c.session, reinterpret_cast<const std::uint8_t*>(buffer.data()), n);
    c.kick.notify();
    // A protocol error: the session has queued its GOAWAY, which the writer sends before it ends.
    if (used < 0) co_return;
  }
  c.closing = true;
  c.kick.notify();
}

// Ends the connection: with a GOAWAY when it has carried no stream for the idle time or a
// header block has not ended by the head deadline; at once when a write, or an answer held back
// by a flow-control window the client keeps closed, has made no progress for the I/O time.
Task<void> watch(H2Conn& c) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto ex = co_await asio::this_coro::executor;
  const auto tick =
      std::max(std::chrono::milliseconds(10),
               std::min({c.limits.head, c.limits.idle, c.limits.unproven_idle, c.limits.io}) / 4);
  while (!c.closing) {
    asio::steady_timer timer(ex, tick);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec || c.closing) co_return;
    const auto now = H2Conn::Clock::now();
    bool held = false;
    bool head_late = false;
    for (const auto& [id, s] : c.streams) {
      held = held || !s->pieces.empty();
      head_late = head_late ||
                  (!s->started && now - s->head_began > c.standing.limit(c.limits.head, c.limits));
    }
    if (!held) c.data_sent = now;
    const bool stuck = (c.writing_since && now - *c.writing_since > c.limits.io) ||
                       now - c.data_sent > c.limits.io;
    if (stuck) {
      error_code ignored;
      c.closing = true;
      c.socket.cancel(ignored);
      c.kick.notify();
      co_return;
    }
    const bool idle =
        c.streams.empty() && now - c.quiet_since > c.standing.limit(c.limits.idle, c.limits);
    if (idle || head_late) {
      nghttp2_session_terminate_session(c.session,
                                        head_late ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_NO_ERROR);
      c.kick.notify();
      co_return;
    }
  }
}

Task<void> write_loop(H2Conn& c) {
  const auto state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    const auto seen = c.kick.epoch();
    if (state.cancelled() != asio::cancellation_type::none) c.closing = true;
    if (!c.closing && nghttp2_session_send(c.session) != 0) c.closing = true;
    if (!c.out.empty() && !c.closing) {
      // Everything gathered goes out in one write; what it references stays alive until then.
      auto batch = std::move(c.out);
      auto owned = std::move(c.owned);
      auto retired = std::move(c.retired);
      c.out.clear();
      c.owned.clear();
      c.retired.clear();
      c.last_owned = false;
      c.writing_since = H2Conn::Clock::now();
      auto [ec, n] = co_await asio::async_write(c.socket, batch, use_tuple);
      c.writing_since.reset();
      if (ec) c.closing = true;
      continue;
    }
    if (c.closing) co_return;
    if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) co_return;
    co_await c.kick.wait(seen);
  }
}

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* cb) const { nghttp2_session_callbacks_del(cb); }
};
struct OptionDeleter {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};

}  // namespace

Task<void> serve_h2(tcp::socket& socket, std::string received, const Handler& handler,
                    std::optional<H2Upgrade> upgrade, const Limits& limits, Standing& standing) {
  co_await asio::this_coro::throw_if_cancelled(false);
  H2Conn c(socket, handler, limits, standing);

  nghttp2_session_callbacks* raw_callbacks = nullptr;
  nghttp2_option* raw_option = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) co_return;
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
  if (nghttp2_option_new(&raw_option) != 0) co_return;
  std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
  nghttp2_session_callbacks_set_send_callback(raw_callbacks, send_bytes);
  nghttp2_session_callbacks_set_send_data_callback(raw_callbacks, send_data);
  nghttp2_session_callbacks_set_on_begin_headers_callback(raw_callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, on_stream_close);
  // The handler's pulling, not the arrival, gives the window back.
  nghttp2_option_set_no_auto_window_update(raw_option, 1);

  nghttp2_session* raw_session = nullptr;
  if (nghttp2_session_server_new2(&raw_session, raw_callbacks, &c, raw_option) != 0) co_return;
  std::unique_ptr<nghttp2_session, SessionDeleter> session(raw_session);
  c.session = raw_session;

  if (upgrade) {
    const bool head = upgrade->request.method == "HEAD";
    const auto& settings = upgrade->settings;
    if (nghttp2_session_upgrade2(raw_session,
                                 reinterpret_cast<const std::uint8_t*>(settings.data()),
                                 settings.size(), head ? 1 : 0, nullptr) != 0) {
      co_return;
    }
    auto s = std::make_shared<H2Stream>();
    s->id = 1;
    s->conn = &c;
    s->request = std::move(upgrade->request);
    s->in_ended = true;
    c.streams.emplace(1, s);
    standing.set_waiting(false);
    c.upgraded = std::move(s);
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderLimit)},
  };
  nghttp2_submit_settings(raw_session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(raw_session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

  // A protocol error here leaves a GOAWAY queued, which the writer sends before it ends.
  nghttp2_session_mem_recv(raw_session, reinterpret_cast<const std::uint8_t*>(received.data()),
                           received.size());
  auto ex = socket.get_executor();
  c.tasks.spawn(ex, read_loop(c));
  c.tasks.spawn(ex, watch(c));
  co_await write_loop(c);

  // Stop everything that still uses the session or the socket, and wait for it.
  c.closing = true;
  error_code ignored;
  socket.cancel(ignored);
  for (auto& [id, s] : c.streams) {
    s->gone = true;
    s->in_ready.notify();
    s->out_room.notify();
  }
  c.out_room.notify();
  c.tasks.cancel_all();
  co_await c.tasks.wait_all();
  c.streams.clear();
  c.session = nullptr;
}

}  // namespace sk::webdav::http::detail
