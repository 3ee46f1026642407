#include "webdav/http/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "base/crypto.h"
#include "base/log.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/runtime.h"

namespace sk::webdav::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using client::test::ChildProcess;
using client::test::Runtime;
using sk::test::eventually;
using namespace std::chrono_literals;

// Byte i of every test body: a run of the pattern shows a lost, doubled or shifted piece.
char pattern_at(std::uint64_t i) {
  return static_cast<char>((i * 131 + i / 4093) & 0xff);
}

std::string pattern(std::uint64_t from, std::uint64_t n) {
  std::string out(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) out[i] = pattern_at(from + i);
  return out;
}

// What the handler saw, for the tests to check.
struct Tracker {
  std::atomic<int> live_streams{0};  // response bodies not yet destroyed
  std::atomic<int> hanging{0};       // /hang handlers still running
  std::atomic<int> hang_ended{0};    // /hang handlers that ended
  std::atomic<int> gathered{0};      // /gather handlers that arrived
  Notifier arrivals;
  std::mutex mu;
  std::vector<std::string> expects;        // the Expect header of each /sum request, "" when none
  std::atomic<int> broken_bodies{0};       // /sum bodies that ended in an error piece
  std::atomic<std::uint64_t> produced{0};  // response body bytes handed to the server
};

// Pattern bytes in pieces; it fails after `fail_at` bytes, or never ends when `endless`.
class PatternStream final : public BodyStream {
 public:
  PatternStream(std::shared_ptr<Tracker> t, std::uint64_t size,
                std::optional<std::uint64_t> fail_at, bool endless)
      : t_(std::move(t)), size_(size), fail_at_(fail_at), endless_(endless) {
    ++t_->live_streams;
  }
  ~PatternStream() override { --t_->live_streams; }

  Task<Result<std::string>> next() override {
    if (fail_at_ && pos_ >= *fail_at_) co_return unexpected(Error::message("read failed"));
    std::uint64_t n = endless_ ? kPiece : std::min<std::uint64_t>(kPiece, size_ - pos_);
    if (fail_at_) n = std::min(n, *fail_at_ - pos_);
    std::string piece = pattern(pos_, n);
    pos_ += n;
    t_->produced += n;
    co_return piece;
  }

 private:
  static constexpr std::uint64_t kPiece = 100'000;  // not a power of two: pieces straddle frames
  std::shared_ptr<Tracker> t_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::optional<std::uint64_t> fail_at_;
  bool endless_;
};

std::uint64_t number_after(std::string_view path, std::string_view prefix) {
  std::uint64_t n = 0;
  const auto tail = path.substr(prefix.size());
  std::from_chars(tail.data(), tail.data() + tail.size(), n);
  return n;
}

Response text(std::uint16_t status, std::string body) {
  Response res;
  res.status = status;
  res.headers.emplace_back("Content-Type", "text/plain");
  res.body = std::move(body);
  return res;
}

Task<Response> handle(std::shared_ptr<Tracker> t, Request req) {
  const std::string_view path = req.path();
  if (path.starts_with("/blob/") || path.starts_with("/chunked/") || path.starts_with("/broken/") ||
      path == "/endless") {
    const bool blob = path.starts_with("/blob/");
    const bool broken = path.starts_with("/broken/");
    const std::uint64_t size = path == "/endless" ? 0
                               : blob             ? number_after(path, "/blob/")
                               : broken           ? number_after(path, "/broken/")
                                                  : number_after(path, "/chunked/");
    Response res;
    res.headers.emplace_back("Content-Type", "application/octet-stream");
    const std::optional<std::uint64_t> fail_at =
        broken ? std::optional<std::uint64_t>(size / 2) : std::nullopt;
    res.stream = std::make_unique<PatternStream>(t, size, fail_at, path == "/endless");
    if (blob || broken) res.content_length = size;
    co_return res;
  }
  if (path == "/sum") {
    {
      std::lock_guard lock(t->mu);
      t->expects.emplace_back(req.header("Expect").value_or(""));
    }
    crypto::Sha256 sha;
    std::uint64_t size = 0;
    for (;;) {
      auto next = req.body->next();
      auto piece = co_await std::move(next);
      if (!piece) {
        ++t->broken_bodies;
        co_return text(400, "broken body");
      }
      if (piece->empty()) break;
      size += piece->size();
      sha.update(*piece);
    }
    co_return text(200, std::to_string(size) + " " + sha.finish_hex());
  }
  if (path == "/ignore") co_return text(200, "ignored");
  // As the drive's authentication answers: a right password, and none or a wrong one.
  if (path == "/pass") {
    Response res = text(200, "in");
    res.access = Response::Access::passed;
    co_return res;
  }
  if (path == "/refuse") {
    Response res = text(401, "");
    res.access = Response::Access::refused;
    co_return res;
  }
  if (path == "/small") co_return text(200, "hello");
  if (path == "/inject") {
    Response res = text(200, "hello");
    res.headers.emplace_back("X-Name", "a\r\nX-Injected: 1");
    res.headers.emplace_back("X-Kept", "b");
    co_return res;
  }
  if (path == "/hang") {
    ++t->hanging;
    Notifier never;
    co_await never.wait(never.epoch());
    --t->hanging;
    ++t->hang_ended;
    co_return text(200, "woken");
  }
  if (path.starts_with("/gather/")) {
    // Answers once `want` requests are in their handlers at the same time; streams served one by
    // one would never all arrive, and curl gives up on the first.
    const int want = static_cast<int>(number_after(path, "/gather/"));
    ++t->gathered;
    t->arrivals.notify();
    for (;;) {
      const auto seen = t->arrivals.epoch();
      if (t->gathered.load() >= want) break;
      if (!co_await t->arrivals.wait(seen)) break;  // the server stops
    }
    co_return text(200, std::to_string(t->gathered.load()));
  }
  co_return text(404, "no such test route");
}

// Runs curl (no shell) and gives its exit status and the lines it printed (-w).
struct CurlRun {
  int exit = -1;
  std::vector<std::string> lines;
};

CurlRun curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/curl", "--silent", "--show-error", "--max-time",
                             std::to_string(sk::test::kHangLimit.count())});
  ChildProcess child(std::move(args));
  CurlRun run;
  for (std::string line = child.line(); !line.empty(); line = child.line()) {
    run.lines.push_back(line);
  }
  run.exit = child.wait();
  return run;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A plain TCP client for what curl cannot say: exact bytes out, the raw answer back, with a
// limit on every wait so that a fault fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Reads until `marker` is in what was received; returns everything up to and with it.
  std::string read_until(std::string_view marker) {
    while (pending_.find(marker) == std::string::npos) {
      if (!read_more()) return "";
    }
    const auto end = pending_.find(marker) + marker.size();
    std::string out = pending_.substr(0, end);
    pending_.erase(0, end);
    return out;
  }

  // One answer: its head and, by its Content-Length, its body.
  std::pair<std::string, std::string> response() {
    std::string head = read_until("\r\n\r\n");
    std::uint64_t length = 0;
    const auto at = head.find("Content-Length: ");
    if (at != std::string::npos) {
      const char* p = head.data() + at + 16;
      std::from_chars(p, head.data() + head.size(), length);
    }
    while (pending_.size() < length) {
      if (!read_more()) break;
    }
    std::string body = pending_.substr(0, length);
    pending_.erase(0, std::min<std::size_t>(length, pending_.size()));
    return {head, body};
  }

  // True when the server closes the connection (in time, with nothing more sent).
  bool closed() {
    while (true) {
      const auto before = pending_.size();
      if (!read_more()) return eof_;
      if (pending_.size() == before) return false;
    }
  }

 private:
  bool read_more() {
    std::string buf(64 * 1024, '\0');
    bool done = false;
    boost::system::error_code err;
    std::size_t got = 0;
    socket_.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      err = ec;
      got = n;
      done = true;
    });
    io_.restart();
    io_.run_for(sk::test::kHangLimit);
    if (!done) {
      socket_.cancel();
      io_.restart();
      io_.run();
      return false;
    }
    if (err) {
      eof_ = err == asio::error::eof || err == asio::error::connection_reset;
      return false;
    }
    pending_.append(buf.data(), got);
    return true;
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string pending_;
  bool eof_ = false;
};

// A bare HTTP/2 client on nghttp2's client session, for what curl cannot do: reset one stream and
// go on using the connection.
class H2Client {
 public:
  // `window`: the initial flow-control window of each stream the client opens.
  explicit H2Client(std::uint16_t port, std::uint32_t window = 65535) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
               std::size_t len, void* self) {
          static_cast<H2Client*>(self)->bodies[id].append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
               std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
               void* self) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            static_cast<H2Client*>(self)->statuses[frame->hd.stream_id] =
                std::string(reinterpret_cast<const char*>(value), valuelen);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, std::int32_t id, std::uint32_t error, void* self) {
          static_cast<H2Client*>(self)->closed[id] = error;
          return 0;
        });
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    flush();
  }
  ~H2Client() { nghttp2_session_del(session_); }

  std::int32_t get(const std::string& path) { return request("GET", path, nullptr); }

  // A PUT whose body never comes: its stream stays open on this side.
  std::int32_t put_open(const std::string& path) {
    nghttp2_data_provider never{};
    never.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                             std::uint32_t*, nghttp2_data_source*,
                             void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    return request("PUT", path, &never);
  }

  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flush();
  }

  // Reads and answers frames until `done` holds; false when it never does.
  bool pump_until(const std::function<bool()>& done) {
    return eventually([&] {
      if (done()) return true;
      pump();
      return done();
    });
  }

  std::map<std::int32_t, std::string> bodies;
  std::map<std::int32_t, std::string> statuses;
  std::map<std::int32_t, std::uint32_t> closed;
  bool ended = false;  // the server closed the connection

 private:
  // What the server has sent within 50 ms, read and answered.
  void pump() {
    std::string buf(64 * 1024, '\0');
    bool got = false;
    std::size_t n = 0;
    socket_.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t k) {
      got = !ec;
      n = k;
      if (ec == asio::error::eof || ec == asio::error::connection_reset) ended = true;
    });
    io_.restart();
    io_.run_for(50ms);
    if (!io_.stopped()) {
      socket_.cancel();
      io_.restart();
      io_.run();
    }
    if (got) {
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf.data()), n);
      flush();
    }
  }

  std::int32_t request(const std::string& method, const std::string& path,
                       const nghttp2_data_provider* body) {
    const std::string fields[] = {":method",    method, ":scheme", "http",
                                  ":authority", "x",    ":path",   path};
    std::vector<nghttp2_nv> nva;
    for (std::size_t i = 0; i < std::size(fields); i += 2) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(fields[i].data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(fields[i + 1].data())),
                     fields[i].size(), fields[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
    }
    const auto id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body, nullptr);
    flush();
    return id;
  }

  void flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(n)));
    }
  }

  asio::io_context io_;
  tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
};

std::string status_line(const std::string& head) {
  return head.substr(0, head.find("\r\n"));
}

class HttpServerTest : public ::testing::Test {
 protected:
  virtual Limits limits() const { return {}; }

  // Whether every response body has been destroyed: the server lets go of a stream after the
  // client has gone, not before.
  bool streams_let_go() {
    return eventually([&] { return tracker_->live_streams.load() == 0; });
  }

  void SetUp() override {
    char tmpl[] = "/tmp/sk-http-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tcp::acceptor acceptor(rt_.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    Handler handler = [t = tracker_](Request req) { return handle(t, std::move(req)); };
    auto task = serve(std::move(acceptor), std::move(handler), limits());
    done_ = asio::co_spawn(rt_.io, std::move(task),
                           asio::bind_cancellation_slot(stop_.slot(), asio::use_future));
  }

  void TearDown() override {
    if (running_) stop();
    std::filesystem::remove_all(dir_);
  }

  // Cancels the serve task and waits for it to return.
  Result<Ok> stop() {
    running_ = false;
    asio::post(rt_.io, [this] { stop_.emit(asio::cancellation_type::terminal); });
    return done_.get();
  }

  std::string url(std::string_view path) const { return base_ + std::string(path); }
  std::filesystem::path file(std::string_view name) const { return dir_ / name; }

  std::filesystem::path write_pattern(std::string_view name, std::uint64_t size) {
    const auto path = file(name);
    std::ofstream(path, std::ios::binary) << pattern(0, size);
    return path;
  }

  Runtime rt_;
  std::shared_ptr<Tracker> tracker_ = std::make_shared<Tracker>();
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::string base_;
  asio::cancellation_signal stop_;
  std::future<Result<Ok>> done_;
  bool running_ = true;
};

constexpr std::string_view kWrite = "%{http_code} %{size_download} %{http_version}\\n";

TEST_F(HttpServerTest, StreamedGetArrivesWholeWithAndWithoutALength) {
  // A length of its own, and chunked when the handler names none; over both protocols.
  struct Case {
    std::string path;
    std::vector<std::string> flags;
    std::string version;
  };
  const std::uint64_t size = 3'000'017;
  const std::vector<Case> cases = {
      {"/blob/3000017", {"--http1.1"}, "1.1"},
      {"/chunked/3000017", {"--http1.1"}, "1.1"},
      {"/blob/3000017", {"--http2-prior-knowledge"}, "2"},
      {"/chunked/3000017", {"--http2-prior-knowledge"}, "2"},
      {"/blob/3000017", {"--http2"}, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.flags[0]);
    const auto out = file("got");
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-o", out.string(), "-w", std::string(kWrite), url(c.path)});
    const auto run = curl(args);
    ASSERT_EQ(run.exit, 0);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], "200 3000017 " + c.version);
    EXPECT_TRUE(read_file(out) == pattern(0, size)) << "the bytes differ";
  }
}

TEST_F(HttpServerTest, HeadAnswersTheHandlersLengthWithoutABody) {
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flag);
    const auto run = curl({flag, "--head", "-w", "%{size_download}\\n", url("/blob/123456")});
    ASSERT_EQ(run.exit, 0);
    bool length_seen = false;
    for (const auto& line : run.lines) {
      if (line.starts_with("content-length: ") || line.starts_with("Content-Length: ")) {
        EXPECT_EQ(line.substr(16), "123456\r");
        length_seen = true;
      }
    }
    EXPECT_TRUE(length_seen);
    EXPECT_EQ(run.lines.back(), "0");
    EXPECT_TRUE(streams_let_go()) << "the unread body was not let go";
  }
}

TEST_F(HttpServerTest, UploadsReachTheHandlerByteForByte) {
  // curl -T sends "Expect: 100-continue" for a body this size over HTTP/1.1; HTTP/2 uploads
  // pass through flow control at the handler's pace; an upgrade with a body stays on 1.1.
  const std::uint64_t size = 3 * 1024 * 1024 + 5;
  const auto in = write_pattern("up", size);
  const std::string want = std::to_string(size) + " " + crypto::sha256_hex(pattern(0, size));
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge", "--http2"}) {
    SCOPED_TRACE(flag);
    const auto run = curl({flag, "-T", in.string(), url("/sum")});
    ASSERT_EQ(run.exit, 0);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], want);
  }
  std::lock_guard lock(tracker_->mu);
  ASSERT_FALSE(tracker_->expects.empty());
  EXPECT_EQ(tracker_->expects[0], "100-continue");
}

TEST_F(HttpServerTest, AnUploadCutShortReachesTheHandlerAsAnError) {
  {
    RawClient c(port_);
    c.send("PUT /sum HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789");
  }
  // Over HTTP/2 curl gives up half way through a slow upload.
  const auto in = write_pattern("up", 4 * 1024 * 1024);
  const auto run = curl({"--http2-prior-knowledge", "--limit-rate", "512K", "--max-time", "1", "-T",
                         in.string(), url("/sum")});
  EXPECT_NE(run.exit, 0);
  eventually([&] { return tracker_->broken_bodies.load() >= 2; });
  EXPECT_EQ(tracker_->broken_bodies.load(), 2);
}

TEST_F(HttpServerTest, ResponseHeadersThatWouldSplitAreDropped) {
  RawClient c(port_);
  c.send("GET /inject HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto [head, body] = c.response();
  EXPECT_EQ(head.find("X-Injected"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Kept: b\r\n"), std::string::npos) << head;
  EXPECT_EQ(body, "hello");
}

TEST_F(HttpServerTest, KeepAliveCarriesTheNextRequest) {
  const auto run = curl({"--http1.1", "-w", "%{num_connects}\\n", "-o", "/dev/null",
                         url("/blob/70000"), "-o", "/dev/null", url("/small")});
  ASSERT_EQ(run.exit, 0);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"1", "0"}));
}

TEST_F(HttpServerTest, ChunkedBodyInAnyLetterCaseThenTheNextRequest) {
  for (const char* coding : {"chunked", "Chunked", "CHUNKED"}) {
    SCOPED_TRACE(coding);
    RawClient c(port_);
    c.send("PUT /sum HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + std::string(coding) +
           "\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n");
    const auto [head, body] = c.response();
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    EXPECT_EQ(body, "11 " + crypto::sha256_hex("hello world"));
    c.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.response().second, "hello");
  }
}

TEST_F(HttpServerTest, ContinueIsSentWhenTheHandlerFirstReads) {
  RawClient c(port_);
  c.send("PUT /sum HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  const auto [head, body] = c.response();
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(body, "5 " + crypto::sha256_hex("hello"));
}

TEST_F(HttpServerTest, AnUnreadBodyIsDrainedWhenShortAndEndsTheConnectionOtherwise) {
  {
    // Short: read away, and the connection carries the next request.
    RawClient c(port_);
    c.send("PUT /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
           std::string(1000, 'x'));
    EXPECT_EQ(c.response().second, "ignored");
    c.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.response().second, "hello");
  }
  {
    // Held back behind "Expect": no 100, the answer, and the end of the connection.
    RawClient c(port_);
    c.send("PUT /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    const auto [head, body] = c.response();
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    EXPECT_NE(head.find("Connection: close"), std::string::npos);
    EXPECT_EQ(body, "ignored");
    EXPECT_TRUE(c.closed());
  }
  {
    // Too long to read away.
    RawClient c(port_);
    c.send("PUT /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" +
           std::string(1000, 'x'));
    const auto [head, body] = c.response();
    EXPECT_NE(head.find("Connection: close"), std::string::npos);
    EXPECT_EQ(body, "ignored");
    EXPECT_TRUE(c.closed());
  }
}

TEST_F(HttpServerTest, MalformedRequestsAre400AndClose) {
  for (const std::string& request : {
           std::string("garbage\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nno colon here\r\n\r\n"),
           std::string("PUT /sum HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"),
       }) {
    SCOPED_TRACE(request);
    RawClient c(port_);
    c.send(request);
    EXPECT_EQ(status_line(c.read_until("\r\n\r\n")), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(c.closed());
  }
}

TEST_F(HttpServerTest, AnOversizedHeaderIsRefusedAndTheServerGoesOn) {
  // Four fields of 20 KiB: none too large alone, too many together.
  std::vector<std::string> big;
  for (int i = 0; i < 4; ++i) {
    big.push_back("-H");
    big.push_back("X-Big-" + std::to_string(i) + ": " + std::string(20 * 1024, 'a'));
  }
  auto h1 = big;
  h1.insert(h1.end(), {"--http1.1", "-w", "%{http_code}\\n", "-o", "/dev/null", url("/small")});
  EXPECT_EQ(curl(h1).lines, std::vector<std::string>{"431"});
  auto h2 = big;
  h2.insert(h2.end(), {"--http2-prior-knowledge", "-o", "/dev/null", url("/small")});
  EXPECT_NE(curl(h2).exit, 0);
  const auto after = curl({"--http2-prior-knowledge", url("/small")});
  EXPECT_EQ(after.lines, std::vector<std::string>{"hello"});
}

TEST_F(HttpServerTest, ABodyThatFailsIsNeverTakenForAWholeOne) {
  // The length is announced up front; the handler's stream fails half way.
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flag);
    const auto run = curl({flag, "-o", "/dev/null", url("/broken/1000000")});
    EXPECT_NE(run.exit, 0);
  }
  const auto run = curl({"--http1.1", "-o", "/dev/null", url("/small")});
  EXPECT_EQ(run.exit, 0) << "the server goes on";
}

TEST_F(HttpServerTest, AClientThatLeavesEndsTheResponseBody) {
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flag);
    const auto run = curl({flag, "--max-time", "1", "-o", "/dev/null", url("/endless")});
    EXPECT_NE(run.exit, 0);
    EXPECT_TRUE(streams_let_go());
  }
}

TEST_F(HttpServerTest, Http2StreamsRunTheirHandlersConcurrently) {
  // By upgrade: curl 7.88 fails to reuse a prior-knowledge connection for a second stream.
  const int n = 24;
  std::vector<std::string> args = {"--http2",
                                   "--parallel",
                                   "--parallel-max",
                                   std::to_string(n),
                                   "--no-progress-meter",
                                   "-w",
                                   "%{http_code} %{num_connects} %{http_version}\\n"};
  for (int i = 0; i < n; ++i) {
    args.insert(args.end(), {"-o", file("gather" + std::to_string(i)).string(),
                             url("/gather/" + std::to_string(n))});
  }
  // Large bodies alongside, each checked.
  const int blobs = 6;
  for (int i = 0; i < blobs; ++i) {
    args.insert(args.end(), {"-o", file("blob" + std::to_string(i)).string(),
                             url("/blob/" + std::to_string(500'000 + i))});
  }
  const auto run = curl(args);
  ASSERT_EQ(run.exit, 0);
  ASSERT_EQ(run.lines.size(), static_cast<std::size_t>(n + blobs));
  int connects = 0;
  for (const auto& line : run.lines) {
    EXPECT_TRUE(line.starts_with("200 ") && line.ends_with(" 2")) << line;
    connects += std::stoi(line.substr(4));
  }
  EXPECT_EQ(connects, 1) << "one connection multiplexed";
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(read_file(file("gather" + std::to_string(i))), std::to_string(n));
  }
  for (int i = 0; i < blobs; ++i) {
    EXPECT_TRUE(read_file(file("blob" + std::to_string(i))) == pattern(0, 500'000 + i)) << i;
  }
}

TEST_F(HttpServerTest, AResetStreamEndsItsHandlerAndTheConnectionGoesOn) {
  H2Client c(port_);
  // A streamed answer: its body stream is let go.
  const auto endless = c.get("/endless");
  ASSERT_TRUE(c.pump_until([&] { return c.bodies[endless].size() > 1'000'000; }));
  EXPECT_EQ(tracker_->live_streams.load(), 1);
  c.reset(endless);
  EXPECT_TRUE(c.pump_until([&] { return tracker_->live_streams.load() == 0; }));
  // A handler still at work: it is cancelled and ends.
  const auto hang = c.get("/hang");
  ASSERT_TRUE(c.pump_until([&] { return tracker_->hanging.load() == 1; }));
  c.reset(hang);
  EXPECT_TRUE(c.pump_until([&] { return tracker_->hang_ended.load() == 1; }));
  EXPECT_EQ(tracker_->hanging.load(), 0);
  // The connection carries the next stream.
  const auto small = c.get("/small");
  ASSERT_TRUE(c.pump_until([&] { return c.closed.count(small) > 0; }));
  EXPECT_EQ(c.statuses[small], "200");
  EXPECT_EQ(c.bodies[small], "hello");
  EXPECT_EQ(c.closed[small], static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

TEST_F(HttpServerTest, CancellingServeClosesOpenConnectionsAndEndsTheirTasks) {
  RawClient busy(port_);
  busy.send("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient idle(port_);
  idle.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.response().second, "hello");
  eventually([&] { return tracker_->hanging.load() > 0; });
  ASSERT_EQ(tracker_->hanging.load(), 1);

  const auto result = stop();
  EXPECT_TRUE(result.has_value());
  // serve has returned: its handler task is over, and both connections are closed.
  EXPECT_EQ(tracker_->hanging.load(), 0);
  EXPECT_TRUE(busy.closed());
  EXPECT_TRUE(idle.closed());
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket probe(io);
  probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  EXPECT_TRUE(ec) << "still accepting";
}

constexpr std::string_view kClientPrefaceForTest = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Open sockets of this process: the server's listener and connections, and the test's own.
int open_sockets() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Seconds on the monotonic clock, by system call (usable in a forked child).
double monotonic_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class HttpServerLimitsTest : public HttpServerTest {
 protected:
  static constexpr std::size_t kCap = 8;
  static constexpr std::size_t kReadAhead = 1 << 20;
  Limits limits() const override {
    return {.connections = kCap, .head = 1s, .idle = 2s, .io = 2s, .read_ahead = kReadAhead};
  }
};

TEST_F(HttpServerLimitsTest, AnotherUsersHeldConnectionsAreCappedAndCutAtTheHeadDeadline) {
  // Connections that never finish a request head: silent, half an HTTP/1.1 head, and HTTP/2
  // whose header block never ends (its stream is open, so no idle check alone would end it).
  const std::string h2_open_headers = std::string(kClientPrefaceForTest) +
                                      std::string("\0\0\0\4\0\0\0\0\0", 9) +
                                      std::string("\0\0\3\1\1\0\0\0\1\x82\x86\x84", 12);
  const std::vector<std::string> kinds = {"", "GET /small HTTP/1.1\r\nHost: x\r\n",
                                          h2_open_headers};
  constexpr int kHeld = 24;
  const int sockets_before = open_sockets();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  ::testing::internal::CaptureStderr();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // System calls only from here on. The exit status is the number of connections the server
    // left open; 100 and above: the child could not set up.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(101);
    int fds[kHeld];
    for (int i = 0; i < kHeld; ++i) {
      fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(port_);
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fds[i] < 0 || ::connect(fds[i], reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
        ::_exit(102);
      const std::string& bytes = kinds[i % kinds.size()];
      if (!bytes.empty() && ::send(fds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
        ::_exit(103);
    }
    if (::write(ready[1], "x", 1) != 1) ::_exit(104);
    const double deadline = monotonic_seconds() + 30;
    int open = 0;
    for (int i = 0; i < kHeld; ++i) {
      for (;;) {
        const double left = std::max(deadline - monotonic_seconds(), 0.001);
        timeval wait{static_cast<time_t>(left),
                     static_cast<suseconds_t>((left - (time_t)left) * 1e6)};
        ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char sink[4096];
        const ssize_t n = ::recv(fds[i], sink, sizeof sink, 0);
        if (n > 0) continue;  // an HTTP/2 SETTINGS or GOAWAY, a 408: read on to the end
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
        break;
      }
    }
    ::_exit(open);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // The server takes no more than its cap while they are held.
  EXPECT_TRUE(eventually([&] { return open_sockets() - sockets_before >= int(kCap); }));
  EXPECT_LE(open_sockets() - sockets_before, int(kCap));
  // The owner still gets in, once the deadline has freed places.
  const auto run = curl({"--http1.1", url("/small")});
  EXPECT_EQ(run.lines, std::vector<std::string>{"hello"});
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "connections the server never closed";
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("HTTP connections at the limit limit=8"), std::string::npos) << log;
}

TEST_F(HttpServerLimitsTest, Http2ReadsAheadOneConnectionsBoundAndEndsItWhenTheWindowStaysShut) {
  // Many downloads at once on one connection whose client never opens a stream's window.
  H2Client c(port_, 0);
  for (int i = 0; i < 64; ++i) c.get("/endless");
  ASSERT_TRUE(c.pump_until([&] { return tracker_->produced.load() >= kReadAhead; }));
  EXPECT_TRUE(c.pump_until([&] { return c.ended; })) << "the connection was never ended";
  // What the handlers were asked for: the connection's bound and the pieces under way (two at
  // most, of 100,000 bytes here).
  EXPECT_LE(tracker_->produced.load(), kReadAhead + 2 * 100'000);
  EXPECT_TRUE(streams_let_go());
}

// Connections that no request has authenticated: a short wait for requests, two refusals, and few
// places among other users' connections. The times here are long, so that only the rule under
// test can close a connection.
class HttpServerNewcomerTest : public HttpServerTest {
 protected:
  static constexpr std::size_t kCap = 8;
  static constexpr std::size_t kPlaces = 3;
  Limits limits() const override {
    return {.connections = kCap,
            .head = 10min,
            .idle = 10min,
            .unproven_idle = unproven_idle(),
            .unproven = kPlaces};
  }
  virtual std::chrono::milliseconds unproven_idle() const { return 10min; }

  // An HTTP/1.1 exchange on the connection: the answer's status line and body.
  static std::pair<std::string, std::string> exchange(RawClient& c, std::string_view path) {
    c.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto [head, body] = c.response();
    return {status_line(head), body};
  }
  // The same over HTTP/2: the status and body of a new stream.
  static std::pair<std::string, std::string> exchange(H2Client& c, std::string_view path) {
    const auto id = c.get(std::string(path));
    if (!c.pump_until([&] { return c.closed.count(id) > 0 || c.ended; })) return {};
    return {c.statuses[id], c.bodies[id]};
  }
};

class HttpServerShortWaitTest : public HttpServerNewcomerTest {
 protected:
  std::chrono::milliseconds unproven_idle() const override { return 300ms; }
};

TEST_F(HttpServerNewcomerTest, AConnectionNoRequestPassedIsClosedAtItsSecondRefusal) {
  const std::pair<std::string, std::string> refused{"HTTP/1.1 401 Unauthorized", ""};
  {
    RawClient c(port_);
    EXPECT_EQ(exchange(c, "/refuse"), refused);
    c.send("GET /refuse HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto [head, body] = c.response();
    EXPECT_EQ(status_line(head), refused.first);
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
    EXPECT_TRUE(c.closed());
  }
  {
    H2Client c(port_);
    EXPECT_EQ(exchange(c, "/refuse").first, "401");
    EXPECT_EQ(exchange(c, "/refuse").first, "401");
    EXPECT_TRUE(c.pump_until([&] { return c.ended; })) << "the connection was never ended";
  }
  // Once a request has passed, refusals do not end the connection.
  {
    RawClient c(port_);
    EXPECT_EQ(exchange(c, "/pass").second, "in");
    EXPECT_EQ(exchange(c, "/refuse"), refused);
    EXPECT_EQ(exchange(c, "/refuse"), refused);
    EXPECT_EQ(exchange(c, "/small").second, "hello");
  }
  {
    H2Client c(port_);
    EXPECT_EQ(exchange(c, "/pass").second, "in");
    EXPECT_EQ(exchange(c, "/refuse").first, "401");
    EXPECT_EQ(exchange(c, "/refuse").first, "401");
    EXPECT_EQ(exchange(c, "/small"), (std::pair<std::string, std::string>{"200", "hello"}));
  }
}

TEST_F(HttpServerShortWaitTest, AConnectionNoRequestPassedWaitsOnlyShortly) {
  RawClient proven(port_);
  EXPECT_EQ(exchange(proven, "/pass").second, "in");
  H2Client proven2(port_);
  EXPECT_EQ(exchange(proven2, "/pass").second, "in");

  RawClient silent(port_);
  RawClient refused(port_);
  EXPECT_EQ(exchange(refused, "/refuse").first, "HTTP/1.1 401 Unauthorized");
  H2Client refused2(port_);
  EXPECT_EQ(exchange(refused2, "/refuse").first, "401");
  EXPECT_TRUE(silent.closed());
  EXPECT_TRUE(refused.closed());
  EXPECT_TRUE(refused2.pump_until([&] { return refused2.ended; }));
  // Idle as long, the authenticated connections go on.
  EXPECT_EQ(exchange(proven, "/small").second, "hello");
  EXPECT_EQ(exchange(proven2, "/small").second, "hello");
}

// A refused request whose body the client sends on slowly does not hold the connection for the
// long body wait: the rest of the body gets the short wait of a connection without a password.
TEST_F(HttpServerShortWaitTest, ARefusedRequestsSlowBodyWaitsOnlyShortly) {
  const std::string heads[] = {
      "PUT /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789",
      "PUT /refuse HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n0123456789",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    RawClient c(port_);
    c.send(head);
    EXPECT_EQ(status_line(c.response().first), "HTTP/1.1 401 Unauthorized");
    EXPECT_TRUE(c.closed()) << "the connection was kept for the rest of the body";
  }
  // Over HTTP/2 the refused stream's body keeps nothing open either.
  H2Client c(port_);
  const auto id = c.put_open("/refuse");
  EXPECT_TRUE(c.pump_until([&] { return c.statuses.count(id) > 0 || c.ended; }));
  EXPECT_EQ(c.statuses[id], "401");
  EXPECT_TRUE(c.pump_until([&] { return c.ended; }))
      << "the connection was kept for the rest of the body";
}

// Whether the bytes hold an answer: an HTTP/1.1 head, or an HTTP/2 HEADERS frame on stream 1.
bool holds_answer(const char* data, std::size_t n) {
  if (std::string_view(data, n).find("\r\n\r\n") != std::string_view::npos) return true;
  for (std::size_t at = 0; at + 9 <= n;) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[at + i]); };
    const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    if (byte(3) == 1 && byte(8) == 1) return true;
    at += 9 + length;
  }
  return false;
}

TEST_F(HttpServerNewcomerTest, OtherUsersConnectionsWithoutAPasswordTakeOnlyTheirPlaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "another local user needs root";
  // Another user holds more connections than the server takes, each refused once and then quiet:
  // half over HTTP/1.1, half over HTTP/2 (its preface, empty settings, and a GET of /refuse for
  // the authority "x").
  const std::string h1 = "GET /refuse HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string h2 = std::string(kClientPrefaceForTest) + std::string("\0\0\0\4\0\0\0\0\0", 9) +
                         std::string("\0\0\x0e\1\5\0\0\0\1\x82\x86\x01\1x\x04\x07/refuse", 23);
  constexpr int kHeld = 2 * kCap;
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // System calls only. It reports how many were answered, then, told the owner is done, exits
    // with how many the server still keeps open (100 and above: it could not set up).
    ::close(ready[0]);
    ::close(done[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(101);
    int fds[kHeld];
    unsigned char answered = 0;
    for (int i = 0; i < kHeld; ++i) {
      fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
      timeval wait{5, 0};
      ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(port_);
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fds[i] < 0 || ::connect(fds[i], reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
        ::_exit(102);
      const std::string& bytes = i % 2 == 0 ? h1 : h2;
      if (::send(fds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) ::_exit(103);
      char got[4096];
      std::size_t n = 0;
      while (n < sizeof got) {
        const ssize_t k = ::recv(fds[i], got + n, sizeof got - n, 0);
        if (k <= 0) break;
        n += static_cast<std::size_t>(k);
        if (holds_answer(got, n)) {
          ++answered;
          break;
        }
      }
    }
    if (::write(ready[1], &answered, 1) != 1) ::_exit(104);
    char byte;
    if (::read(done[0], &byte, 1) != 0) ::_exit(105);
    // The server closes what it does not keep: until no more than its places are left open, or
    // for 20 s.
    const double deadline = monotonic_seconds() + 20;
    int open = kHeld;
    while (open > int(kPlaces) && monotonic_seconds() < deadline) {
      open = 0;
      for (int i = 0; i < kHeld; ++i) {
        for (;;) {
          char sink[4096];
          const ssize_t n = ::recv(fds[i], sink, sizeof sink, MSG_DONTWAIT);
          if (n > 0) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
          break;
        }
      }
      const timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
    ::_exit(open);
  }
  ::close(ready[1]);
  ::close(done[0]);
  unsigned char answered = 0;
  ASSERT_EQ(::read(ready[0], &answered, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(answered, kHeld) << "connections the server never answered";
  // The owner gets in at once, however many the other user holds.
  RawClient owner(port_);
  EXPECT_EQ(exchange(owner, "/pass").second, "in");
  H2Client owner2(port_);
  EXPECT_EQ(exchange(owner2, "/pass").second, "in");
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), int(kPlaces)) << "the other user's connections kept open";
}

TEST(HttpServe, AnAcceptorThatFailsEndsServeWithItsError) {
  Runtime rt;
  tcp::acceptor acceptor(rt.io);
  acceptor.open(tcp::v4());  // never listening: accept fails at once
  Handler handler = [](Request) -> Task<Response> { co_return Response{}; };
  auto result = rt.run(serve(std::move(acceptor), std::move(handler)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::io);
}

// Whether a thread of this process sleeps in a write to `fd`: /proc/self/task/<id>/syscall holds
// the number of the system call a thread is in, then its arguments in hex.
bool a_thread_writes_to(int fd) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    std::string first;
    if (in >> number >> first && number == SYS_write &&
        std::strtol(first.c_str(), nullptr, 16) == fd)
      return true;
  }
  return false;
}

// The service runs its io context on several threads, and a stop comes from any of them. A stop
// given while the accept loop is in the middle of a step (held here in writing its line at the
// connection cap, after its look at the cancellation and before its next wait) is not lost: the
// loop takes its cancellation after the step, never in the middle of it from another thread.
TEST(HttpServe, AStopInTheMiddleOfAnAcceptStepIsNotLost) {
  // The log goes into a pipe that is full, so the loop's line at the cap holds it until the pipe
  // is read.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int from_log = ends[0];
  const int to_log = ends[1];
  {
    const std::string again = "/proc/self/fd/" + std::to_string(to_log);
    const int filler = ::open(again.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    while (::write(filler, "x", 1) > 0) {
    }
    ::close(filler);
  }
  ASSERT_EQ(::fcntl(from_log, F_SETFL, O_NONBLOCK), 0);
  log::Settings to_pipe;
  to_pipe.fd = to_log;
  log::init(to_pipe);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  Handler handler = [](Request) -> Task<Response> { co_return Response{}; };
  const Limits limits{.connections = 1, .head = 10min, .idle = 10min};
  asio::cancellation_signal stop;
  auto done = asio::co_spawn(io, serve(std::move(acceptor), std::move(handler), limits),
                             asio::bind_cancellation_slot(stop.slot(), asio::use_future));

  // The one connection the cap lets in, held open: the loop then waits for room.
  std::optional<RawClient> first(std::in_place, port);
  const bool held = eventually([&] { return a_thread_writes_to(to_log); });
  std::promise<void> given;
  asio::post(io, [&] {
    stop.emit(asio::cancellation_type::terminal);
    given.set_value();
  });
  given.get_future().wait();

  // The pipe read, the line goes out and the loop goes on.
  char drain[4096];
  while (::read(from_log, drain, sizeof drain) > 0) {
  }
  log::init(log::Settings{});
  const bool ended = done.wait_for(sk::test::kHangLimit) == std::future_status::ready;
  // A lost stop leaves serve waiting for room: it ends once the connection goes.
  first.reset();
  EXPECT_TRUE(done.get().has_value());
  work.reset();
  for (auto& thread : threads) thread.join();
  ::close(from_log);
  ::close(to_log);

  EXPECT_TRUE(held) << "the loop never wrote its line at the cap";
  EXPECT_TRUE(ended) << "the stop was lost";
}

}  // namespace
}  // namespace sk::webdav::http
