// One connection: read a request (streaming its body into memory or a file),
// play the scripted fault, let the backend answer, hold long polls, and write
// the answer, streaming file contents from disk.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <string>

#include "backend.h"
#include "net.h"

namespace sk::fake {

namespace {

// The idle limit covers only the wait for the next request's header. The I/O limit is set again
// before each piece of a body, so it bounds one stalled read or write, not the whole transfer.
constexpr auto kIdleLimit = std::chrono::seconds(300);
constexpr auto kIoLimit = std::chrono::seconds(120);
constexpr std::size_t kChunk = 64 * 1024;

// Owns one descriptor, so each early co_return below closes its file. A failed open may be held
// too: a negative value is not closed. Copying is deleted because two owners would close the same
// number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Deadlines live on the TCP stream, which under TLS is a layer below the one being read or
// written.
template <class Stream>
beast::tcp_stream& lowest(Stream& stream) {
  return beast::get_lowest_layer(stream);
}

// Waits for the timer unless somebody cancels it; registered so that a wake
// (change feed) or stop can cut it short.
asio::awaitable<void> wait(Waiters& waiters, std::chrono::steady_clock::time_point until,
                           const std::function<bool()>& already = {}) {
  // The timer is registered before the condition is checked, so a change made before registration
  // is seen by the check and a later one finds the timer. The cancel is posted to this coroutine's
  // executor, a strand, so it cannot run between the check and the suspension and get lost.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, until);
  const auto id = waiters.add(timer);
  if (!already || !already()) co_await timer->async_wait(use_tuple);
  waiters.remove(id);
}

// Holds the connection without a word until the server stops.
asio::awaitable<void> hold(NetContext& net) {
  ++net.backend.waiting;
  co_await wait(net.stop_waits, std::chrono::steady_clock::time_point::max(),
                [&] { return net.stopping.load(); });
  --net.backend.waiting;
}

// Holds the answer until the next release (or stop). A release between the count's reading and
// the timer's wait is seen by the check; one after it cancels the timer. Counted once the count
// is read, so a release after a test sees it counted always lets it go.
asio::awaitable<void> hold_gated(NetContext& net) {
  const std::uint64_t seen = net.gate_releases.load();
  ++net.backend.waiting;
  ++net.backend.gated;
  // With no deadline, only a wake ends this. If seen is 2 and a release makes it 3 before the
  // timer is registered, the check finds 3 != 2 and skips the wait. This needs release_gated to
  // raise the count before it wakes.
  co_await wait(net.gates, std::chrono::steady_clock::time_point::max(),
                [&] { return net.gate_releases.load() != seen || net.stopping.load(); });
  --net.backend.gated;
  --net.backend.waiting;
}

// Either memory or file is filled, as the plan says; size counts the received bytes in both cases.
struct Body {
  std::string memory;
  std::filesystem::path file;
  std::uint64_t size = 0;
  bool too_large = false;
};

// False means the connection must end, after a failed read or file write. An oversized body
// returns true with too_large set, so that the caller can still answer 413.
template <class Stream>
asio::awaitable<bool> read_body(Stream& stream, beast::flat_buffer& buffer,
                                http::request_parser<http::buffer_body>& parser,
                                const BodyPlan& plan, NetContext& net, Body& body) {
  // A declared length over the limit is refused before any of the body is read. A chunked body
  // declares none and is caught in the loop. Bodies that go to a file are not held to the limit.
  if (!plan.to_file && parser.content_length() && *parser.content_length() > plan.limit) {
    body.too_large = true;
    co_return true;
  }
  std::optional<Fd> out;
  if (plan.to_file) {
    body.file = net.backend.scratch_file();
    out.emplace(::open(body.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out->get() < 0) co_return false;
  }
  std::array<char, kChunk> chunk;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    lowest(stream).expires_after(kIoLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    // need_buffer only says that the chunk is full and the parser wants room; the next pass
    // supplies it.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    // The parser leaves in size the room it did not use: 65536 offered and 65000 left means 536
    // bytes arrived.
    const std::size_t got = chunk.size() - parser.get().body().size;
    body.size += got;
    if (out) {
      // write may take fewer bytes than asked, so the rest is offered again.
      for (std::size_t done = 0; done < got;) {
        const auto w = ::write(out->get(), chunk.data() + done, got - done);
        if (w <= 0) co_return false;
        done += static_cast<std::size_t>(w);
      }
    } else if (body.memory.size() + got > plan.limit) {
      // The piece that would cross the limit is not stored: with a limit of 100 and 90 held, 20
      // more ends the read.
      body.too_large = true;
      co_return true;
    } else {
      body.memory.append(chunk.data(), got);
    }
  }
  co_return true;
}

// Writes the answer; false when the connection must close (error or cut).
template <class Stream>
asio::awaitable<bool> write_answer(Stream& stream, unsigned version, bool keep_alive,
                                   const Response& r, std::optional<std::uint64_t> cut_after,
                                   bool chunked) {
  http::response<http::buffer_body> res{static_cast<http::status>(r.status), version};
  for (const auto& [name, value] : r.headers) res.insert(name, value);
  res.keep_alive(keep_alive && !cut_after);
  const bool bodiless = r.status == 204 || r.status == 304 || r.status < 200;
  // The rendered text must stay in this frame until the last write, because the body pieces point
  // straight into it.
  const std::string rendered = r.render ? r.render() : std::string();
  const std::string& text = r.render ? rendered : r.body;
  const std::uint64_t total = bodiless ? 0 : (r.file ? r.length : text.size());
  if (!bodiless && chunked) {
    res.chunked(true);
    // A Content-Length the script set goes out beside the chunks, as a faulty proxy sends it.
    if (const auto claimed = find_header(r.headers, "Content-Length")) {
      res.set(http::field::content_length, *claimed);
    }
  } else if (!bodiless) {
    res.content_length(total);
  }
  res.body().data = nullptr;
  res.body().more = total > 0;
  http::response_serializer<http::buffer_body> sr{res};

  lowest(stream).expires_after(kIoLimit);
  auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
  if (ec) co_return false;

  std::optional<Fd> in;
  if (r.file && total > 0) {
    in.emplace(::open(r.file->path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in->get() < 0) co_return false;
  }
  // The header still announces the full total. With a total of 1000 and a cut after 300, the
  // client is promised 1000 bytes, gets 300, and the false returned below closes the connection.
  const std::uint64_t limit = cut_after ? std::min(*cut_after, total) : total;
  std::array<char, kChunk> chunk;
  std::uint64_t sent = 0;
  while (sent < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - sent));
    const char* data = nullptr;
    std::size_t got = want;
    if (in) {
      // The position is computed for each read, so a range works without seeking: offset 100 with
      // 65536 sent reads from 65636.
      const auto rd = ::pread(in->get(), chunk.data(), want, static_cast<off_t>(r.offset + sent));
      if (rd <= 0) co_return false;
      got = static_cast<std::size_t>(rd);
      data = chunk.data();
    } else {
      data = text.data() + sent;
    }
    res.body().data = const_cast<char*>(data);
    res.body().size = got;
    // Measured against total, not limit, so a cut chunked answer never gets its last chunk.
    res.body().more = sent + got < total;
    lowest(stream).expires_after(kIoLimit);
    auto [wec, wn] = co_await http::async_write(stream, sr, use_tuple);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return false;
    sent += got;
  }
  if (cut_after && sent < total) co_return false;
  // An empty answer skips the loop, so what the serializer still owes after the header, such as
  // the last chunk, goes out here.
  if (total == 0 && !sr.is_done()) {
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    auto [wec, wn] = co_await http::async_write(stream, sr, use_tuple);
    if (wec) co_return false;
  }
  co_return keep_alive;
}

// A 200 in chunks of filler, `bytes` of it, with no last chunk: to the client the body goes on.
// False when the client left.
template <class Stream>
asio::awaitable<bool> write_endless(Stream& stream, unsigned version, std::uint64_t bytes) {
  http::response<http::buffer_body> res{http::status::ok, version};
  res.set(http::field::content_type, "application/octet-stream");
  res.chunked(true);
  res.body().data = nullptr;
  res.body().more = true;
  http::response_serializer<http::buffer_body> sr{res};
  lowest(stream).expires_after(kIoLimit);
  auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
  if (ec) co_return false;
  std::array<char, kChunk> filler;
  filler.fill('A');
  // Whole pieces only, so the amount rounds up: 100000 bytes asked for sends two pieces, 131072.
  for (std::uint64_t sent = 0; sent < bytes; sent += filler.size()) {
    res.body().data = filler.data();
    res.body().size = filler.size();
    // Stays true even on the final piece; false would make the serializer end the body.
    res.body().more = true;
    lowest(stream).expires_after(kIoLimit);
    auto [wec, wn] = co_await http::async_write(stream, sr, use_tuple);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return false;
  }
  co_return true;
}

// A coroutine of its own, not a capturing lambda: its argument lives in the frame.
asio::awaitable<Response> run_work(std::function<Response()> work) {
  co_return work();
}

// Runs the answer's slow work on the pool, then lets a long poll wait for a
// change (or its deadline) and answers again.
asio::awaitable<Response> settle(NetContext& net, const Request& req, Response r) {
  while (true) {
    if (r.work) {
      auto work = std::move(r.work);
      auto [error, done] = co_await asio::co_spawn(net.pool, run_work(std::move(work)), use_tuple);
      r = error ? error_answer(500, "internal", "сбой фоновой работы") : std::move(done);
      // The result of the work is a full answer that may itself ask for more work or a wait, so it
      // goes round again.
      continue;
    }
    if (!r.wait_seq || net.stopping) co_return r;
    const auto until = r.wait_until;
    const auto seen = *r.wait_seq;
    ++net.backend.waiting;
    // The check catches a change that came after the answer was made but before the timer was
    // registered: seen 7, feed now at 8, no wait.
    co_await wait(net.long_polls, until, [&] { return net.backend.feed_seq() > seen; });
    --net.backend.waiting;
    // The script's step is not passed again; it applied to the first answer only.
    Response again = net.backend.answer(req, std::nullopt);
    if (again.wait_seq) {
      // The first deadline is kept, so repeated wakes cannot stretch the poll. Once it has passed,
      // clearing wait_seq lets the answer out as it is.
      again.wait_until = until;
      if (std::chrono::steady_clock::now() >= until || net.stopping) again.wait_seq.reset();
    }
    r = std::move(again);
  }
}

Request to_request(const http::request<http::buffer_body>& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& field : msg) {
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  parse_target(req);
  return req;
}

template <class Stream>
asio::awaitable<void> serve(NetContext& net, Stream& stream) {
  // Outlives each request's parser, since a read may already have taken in the start of the next
  // request.
  beast::flat_buffer buffer;
  while (!net.stopping) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    // Beast's own limit is lifted because read_body applies the one from the plan.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    lowest(stream).expires_after(kIdleLimit);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) co_return;

    Request req = to_request(parser.get());
    const unsigned version = parser.get().version();
    const bool keep_alive = parser.get().keep_alive();
    const BodyPlan plan = net.backend.body_plan(req);
    // Such a client may hold its body back until this interim answer, so it must go out before
    // read_body.
    if (iequals(req.header("Expect").value_or(""), "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, version};
      auto [cec, cn] = co_await http::async_write(stream, go_on, use_tuple);
      if (cec) co_return;
    }
    Body body;
    if (!co_await read_body(stream, buffer, parser, plan, net, body)) co_return;
    if (body.too_large) {
      const Response refused =
          error_answer(413, "payload_too_large", "Слишком большое тело запроса");
      // The rest of the refused body may still be unread on the connection, so it cannot serve
      // another request.
      co_await write_answer(stream, version, false, refused, std::nullopt, false);
      co_return;
    }
    req.body = std::move(body.memory);
    req.body_file = std::move(body.file);
    req.body_size = body.size;

    const auto dispatch = net.backend.begin(req);
    const auto& step = dispatch.step;
    if (step && step->delay.count() > 0) {
      co_await wait(net.stop_waits, std::chrono::steady_clock::now() + step->delay);
    }
    if (step && step->stall) co_await hold(net);
    if (step && step->gated) co_await hold_gated(net);
    if (net.stopping || (step && (step->drop || step->stall))) co_return;
    if (step && step->endless) {
      // Recorded before the body starts, since that write and the hold after it may last until the
      // server stops.
      net.backend.finish(dispatch.log_index, 200);
      if (co_await write_endless(stream, version, *step->endless)) co_await hold(net);
      co_return;
    }

    Response answer = co_await settle(net, req, net.backend.answer(req, step));
    // Only after settle, because background work and repeated answers may still need the request's
    // file.
    if (!req.body_file.empty()) {
      std::error_code ignored;
      std::filesystem::remove(req.body_file, ignored);  // the route copied what it keeps
    }
    net.backend.finish(dispatch.log_index, answer.status);
    const auto cut = step ? step->cut_after : std::nullopt;
    const bool chunked = step && step->chunked;
    const bool open = co_await write_answer(stream, version, keep_alive, answer, cut, chunked);
    // A cut implies a step, so the dereference is valid. Holding here leaves the client with a
    // silent open connection instead of a close.
    if (cut && step->hold_after_cut) co_await hold(net);
    if (!open) co_return;
  }
}

}  // namespace

asio::awaitable<void> serve_connection(NetContext& net, tcp::socket socket) {
  beast::tcp_stream tcp(std::move(socket));
  auto executor = tcp.get_executor();
  // The closer refers to a local of this frame, so it must be removed before the frame ends.
  // Closers and this coroutine share one strand and cannot overlap; closing the socket makes
  // pending reads and writes fail, which unwinds serve.
  const auto id = net.connections.add(executor, [&tcp] {
    beast::error_code ignored;
    tcp.socket().close(ignored);
  });
  if (net.tls) {
    // Wraps the stream by reference, so the deadlines and the closer act on the same socket with
    // or without TLS.
    beast::ssl_stream<beast::tcp_stream&> stream(tcp, *net.tls);
    tcp.expires_after(std::chrono::seconds(30));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (!ec) co_await serve(net, stream);
  } else {
    co_await serve(net, tcp);
  }
  beast::error_code ignored;
  tcp.socket().shutdown(tcp::socket::shutdown_both, ignored);
  tcp.socket().close(ignored);
  // Comes last: once the final entry is gone, wait_empty returns and stop goes on to end the
  // io_context.
  net.connections.remove(id);
}

}  // namespace sk::fake
