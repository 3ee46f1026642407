// Requests and answers over real TLS to the fake server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <vector>

#include "fixture.h"

namespace sk::transport::test {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

std::string crc32_hex(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  char text[9];
  std::snprintf(text, sizeof text, "%08x", ~crc);
  return text;
}

// Hands out the bytes in small pieces, as a file being read would.
class PieceSource : public BodySource {
 public:
  explicit PieceSource(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    ++reads;
    const std::size_t n = std::min({buffer.size(), bytes_.size() - at_, std::size_t{7000}});
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }
  std::atomic<int> reads{0};

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

Task<Ok> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Ok{};
}

class Exchange : public TransportTest {
 protected:
  std::string root() const { return server_->root_of(server_->personal_storage("alice")); }
};

TEST_F(Exchange, GetAndPostWithBytes) {
  auto transport = make(config());
  auto me = fetch(transport, get("me"));
  ASSERT_TRUE(me) << me.error().display();
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(nlohmann::json::parse(me->body).at("login"), "alice");

  HttpRequest post = get("nodes");
  post.method = "POST";
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = nlohmann::json{{"parent_id", root()}, {"name", "Отчёты"}}.dump();
  auto created = fetch(transport, post);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->status, 201) << created->body;
  EXPECT_EQ(nlohmann::json::parse(created->body).at("name"), "Отчёты");

  const auto logged = server_->requests("POST nodes");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].header("Content-Type"), "application/json");
  EXPECT_EQ(logged[0].header("User-Agent"), "Skerry");
  EXPECT_EQ(logged[0].header("Expect"), std::nullopt);
  EXPECT_EQ(logged[0].header("Accept-Encoding"), std::nullopt);
}

TEST_F(Exchange, ErrorStatusesAndRedirectsComeBackAsAnswers) {
  server_->set_download_redirect(fake::DownloadRedirect::same_origin);
  const std::string file = server_->put_file(root(), "a.txt", "content");
  server_->script("GET me", {fake::Step::error(503, "maintenance", "Работы")});
  auto transport = make(config());

  auto moved = fetch(transport, get("files/" + file + "/content"));
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->status, 302);
  const auto location = std::find_if(moved->headers.begin(), moved->headers.end(),
                                     [](const Header& h) { return h.name == "Location"; });
  ASSERT_NE(location, moved->headers.end());
  EXPECT_TRUE(location->value.starts_with(server_->url() + "/blobs/")) << location->value;
  EXPECT_TRUE(server_->requests("GET /blobs/*").empty());  // not followed

  auto refused = fetch(transport, get("me"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(nlohmann::json::parse(refused->body)["error"]["code"], "maintenance");
}

TEST_F(Exchange, LargeAnswerStreamsInBoundedPiecesWhileTheReaderLags) {
  const std::string content = pattern(24 << 20);
  const std::string file = server_->put_file(root(), "big.bin", content);
  auto transport = make(config());

  std::size_t largest = 0, pieces = 0;
  const auto body = runtime_.run([&]() -> Task<Result<std::string>> {
    auto answer = co_await transport->execute(get("files/" + file + "/content"));
    if (!answer) co_return unexpected(answer.error());
    EXPECT_EQ(answer->header("content-length"), std::to_string(content.size()));
    std::string all;
    for (;;) {
      // A slow reader: the client must hold the transfer back instead of gathering the body.
      if (pieces % 8 == 3) co_await sleep_for(std::chrono::milliseconds(150));
      auto piece = co_await answer->body->next();
      if (!piece) co_return piece;
      if (piece->empty()) co_return all;
      largest = std::max(largest, piece->size());
      ++pieces;
      all += *piece;
    }
  }());
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_TRUE(*body == content);
  EXPECT_LE(largest, body_buffer_limit);
  EXPECT_GE(pieces, content.size() / body_buffer_limit);
}

// A reader that gathers gets pieces of at least what it asked for (but the last), never more than
// the held-body limit, and a request beyond a quarter of the limit is cut to that quarter; the
// bytes are whole and in order whether the reader keeps up or lags.
TEST_F(Exchange, GatheringReaderGetsFewLargePieces) {
  const std::string content = pattern((8 << 20) + 12345);
  const std::string file = server_->put_file(root(), "big.bin", content);
  auto transport = make(config());
  struct Case {
    std::size_t gather;
    bool lagging;
  };
  for (const Case c : {Case{64 << 10, false}, Case{64 << 10, true}, Case{8 << 20, false}}) {
    const std::size_t least = std::min(c.gather, body_buffer_limit / 4);
    std::vector<std::size_t> sizes;
    const auto body = runtime_.run([&]() -> Task<Result<std::string>> {
      auto answer = co_await transport->execute(get("files/" + file + "/content"));
      if (!answer) co_return unexpected(answer.error());
      answer->body->gather(c.gather);
      std::string all;
      for (;;) {
        if (c.lagging && sizes.size() % 4 == 1) co_await sleep_for(std::chrono::milliseconds(50));
        auto piece = co_await answer->body->next();
        if (!piece) co_return piece;
        if (piece->empty()) co_return all;
        sizes.push_back(piece->size());
        all += *piece;
      }
    }());
    ASSERT_TRUE(body) << body.error().display();
    EXPECT_TRUE(*body == content) << c.gather;
    ASSERT_GE(sizes.size(), 3u);
    // The first piece came with the head, before the reader asked for more.
    for (std::size_t i = 1; i + 1 < sizes.size(); ++i) {
      EXPECT_GE(sizes[i], least) << c.gather << " piece " << i;
      EXPECT_LE(sizes[i], body_buffer_limit) << c.gather << " piece " << i;
    }
  }
}

TEST_F(Exchange, StreamedRequestBodyWithAndWithoutLength) {
  const std::string content = pattern(3 * 1024 * 1024 + 7);
  server_->set_upload_params(4 << 20, 1);
  for (const bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "Content-Length" : "chunked");
    auto transport = make(config());
    HttpRequest start = get("uploads");
    start.method = "POST";
    start.headers.push_back({"Content-Type", "application/json"});
    start.body = nlohmann::json{{"size", content.size()},
                                {"client_upload_key", with_length ? "k1" : "k2"},
                                {"parent_id", root()},
                                {"name", with_length ? "one.bin" : "two.bin"}}
                     .dump();
    auto started = fetch(transport, start);
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_EQ(started->status, 201) << started->body;
    const std::string id = nlohmann::json::parse(started->body).at("upload_id");

    HttpRequest block = get("uploads/" + id + "/blocks/0");
    block.method = "PUT";
    block.headers.push_back({"Content-Type", "application/octet-stream"});
    block.headers.push_back({"x-sk-crc32", crc32_hex(content)});
    auto source = std::make_shared<PieceSource>(content);
    block.body = source;
    if (with_length) block.body_length = content.size();
    auto sent = fetch(transport, block);
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(sent->status, 200) << sent->body;
    EXPECT_GT(source->reads.load(), 100);
    const auto logged = server_->requests("PUT uploads/*/blocks/*");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().body_size, content.size());
    EXPECT_EQ(logged.back().header("Transfer-Encoding").has_value(), !with_length);
  }
}

TEST_F(Exchange, ControlBytesInHeaderValuesNeverReachTheWire) {
  auto transport = make(config());
  for (const std::string& value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"),
                                   std::string("a\0b", 3), std::string("a\x7f")}) {
    HttpRequest request = get("me");
    request.headers.push_back({"x-sk-device", value});
    auto answer = fetch(transport, request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), ErrorKind::network);
    EXPECT_NE(answer.error().text().find("x-sk-device"), std::string::npos)
        << answer.error().text();
  }
  EXPECT_TRUE(server_->requests().empty());
  HttpRequest tabbed = get("me");
  tabbed.headers.push_back({"x-sk-device", "a\tb"});
  EXPECT_TRUE(fetch(transport, tabbed));

  TransportConfig bad_agent = config();
  bad_agent.user_agent = "Skerry/1.0\r\nX-Injected: 1";
  auto refused = make_tls_transport(bad_agent, runtime_.executors());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::network);
  TransportConfig agent = config();
  agent.user_agent = "Skerry/0.1.95 (linux x86_64)";
  EXPECT_TRUE(fetch(make(agent), get("me")));
  EXPECT_EQ(server_->requests("GET me").back().header("User-Agent"), *agent.user_agent);
}

TEST_F(Exchange, WholeRequestLimitCutsAStalledAnswer) {
  server_->script("GET me", {fake::Step::stalled()});
  auto transport = make(config());
  HttpRequest request = get("me");
  request.timeout = std::chrono::milliseconds(300);
  auto answer = fetch(transport, request);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text().starts_with("превышено время ожидания ("))
      << answer.error().text();
  // The connection was given up, and the next request is served.
  EXPECT_TRUE(fetch(transport, get("me")));
}

TEST_F(Exchange, ABodyThatStopsMidwayFailsAfterTheStallLimit) {
  const std::string content = pattern(1 << 20);
  const std::string file = server_->put_file(root(), "big.bin", content);
  server_->script("GET files/*/content", {fake::Step::stalled_after(100'000)});
  TransportConfig quick = config();
  quick.stall_limit = std::chrono::seconds(2);
  auto transport = make(quick);
  HttpRequest request = get("files/" + file + "/content");
  request.timeout = std::chrono::seconds(60);  // the content's own limit, far beyond the stall's

  struct Outcome {
    int status = 0;
    std::size_t received = 0;
    std::optional<Error> failure;
  };
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = runtime_.run([&]() -> Task<Outcome> {
    Outcome out;
    auto answer = co_await transport->execute(request);
    if (!answer) {
      out.failure = answer.error();
      co_return out;
    }
    out.status = answer->status;
    for (;;) {
      auto piece = co_await answer->body->next();
      if (!piece) {
        out.failure = piece.error();
        co_return out;
      }
      if (piece->empty()) co_return out;
      out.received += piece->size();
    }
  }());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.received, 100'000u);
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->kind(), ErrorKind::network);
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(Exchange, StallLimitSparesAWaitingReaderAndALongPoll) {
  TransportConfig quick = config();
  quick.stall_limit = std::chrono::seconds(1);
  auto transport = make(quick);

  // A reader that keeps the transfer waiting far longer than the stall limit (a slow disk, the
  // download rate limit): a paused transfer is no stall. curl judges the speed over the last few
  // seconds, so a stall after data would show only some six seconds later: the lag is longer.
  const std::string content = pattern(4 << 20);
  const std::string file = server_->put_file(root(), "big.bin", content);
  const auto body = runtime_.run([&]() -> Task<Result<std::string>> {
    auto answer = co_await transport->execute(get("files/" + file + "/content"));
    if (!answer) co_return unexpected(answer.error());
    std::string all;
    for (;;) {
      auto piece = co_await answer->body->next();
      if (!piece) co_return piece;
      if (piece->empty()) co_return all;
      if (all.empty()) co_await sleep_for(std::chrono::seconds(9));
      all += *piece;
    }
  }());
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_TRUE(*body == content);

  // A long poll stays silent for longer than the stall limit and is answered; the same silence
  // on an ordinary request is a stall.
  auto first = fetch(transport, get("changes"));
  ASSERT_TRUE(first) << first.error().display();
  const std::string cursor = nlohmann::json::parse(first->body).at("cursor");
  for (const bool long_poll : {true, false}) {
    SCOPED_TRACE(long_poll ? "long poll" : "ordinary request");
    HttpRequest poll = get("changes?cursor=" + cursor + "&wait=3");
    poll.timeout = std::chrono::seconds(33);
    poll.long_poll = long_poll;
    auto answer = fetch(transport, poll);
    ASSERT_EQ(answer.has_value(), long_poll);
    if (long_poll) {
      EXPECT_EQ(answer->status, 200);
      EXPECT_TRUE(nlohmann::json::parse(answer->body).at("changes").empty());
    } else {
      EXPECT_EQ(answer.error().kind(), ErrorKind::network);
    }
  }
}

TEST_F(Exchange, ConnectionLimitCoversTheHandshakeAndNothingCutsASlowAnswer) {
  // Takes connections into its backlog and never says a word: the TLS handshake cannot finish.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);

  TransportConfig quick = config();
  quick.connect_timeout = std::chrono::milliseconds(300);
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  auto answer = fetch(make(quick), request);
  ::close(silent);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text().starts_with("превышено время ожидания ("))
      << answer.error().text();

  server_->script("GET me", {fake::Step::delayed(std::chrono::milliseconds(1500))});
  auto slow = fetch(make(config()), get("me"));
  ASSERT_TRUE(slow) << slow.error().display();
  EXPECT_EQ(slow->status, 200);
}

TEST_F(Exchange, CancelledWaitAndDroppedAnswerAbandonTheirTransfers) {
  const std::string content = pattern(8 << 20);
  const std::string file = server_->put_file(root(), "big.bin", content);
  server_->script("GET me", {fake::Step::stalled()});
  auto transport = make(config());

  // A request raced against a timer: the timer wins, the request is cancelled.
  const bool timer_won = runtime_.run([&]() -> Task<bool> {
    auto raced =
        co_await (transport->execute(get("me")) || sleep_for(std::chrono::milliseconds(200)));
    co_return raced.index() == 1;
  }());
  EXPECT_TRUE(timer_won);

  // An answer dropped after its first piece.
  const auto first = runtime_.run([&]() -> Task<std::size_t> {
    auto answer = co_await transport->execute(get("files/" + file + "/content"));
    if (!answer) co_return 0;
    auto piece = co_await answer->body->next();
    co_return piece ? piece->size() : 0;
  }());
  EXPECT_GT(first, 0u);

  auto after = fetch(transport, get("me"));
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->status, 200);
}

TEST_F(Exchange, ABurstLeavesItsConnectionsToTheNext) {
  // As many requests at once as an interface sends when a dialog opens, each held at the server
  // until all have come: every one needs a connection of its own.
  constexpr std::size_t burst = 7;
  auto transport = make(config());
  const auto held_burst = [&] {
    server_->script("GET me", std::vector<fake::Step>(burst, fake::Step::gated_answer()));
    std::vector<std::future<Result<Fetched>>> answers;
    for (std::size_t i = 0; i < burst; ++i)
      answers.push_back(asio::co_spawn(
          runtime_.io,
          [&]() -> Task<Result<Fetched>> {
            auto answer = co_await transport->execute(get("me"));
            if (!answer) co_return unexpected(answer.error());
            auto body = co_await answer->read_all();
            if (!body) co_return unexpected(body.error());
            co_return Fetched{answer->status, {}, std::move(*body)};
          },
          asio::use_future));
    EXPECT_TRUE(eventually([&] { return server_->waiting_requests() == burst; }));
    server_->release_gated();
    std::size_t served = 0;
    for (auto& a : answers) {
      auto answer = a.get();
      served += answer && answer->status == 200 ? 1 : 0;
    }
    return served;
  };

  EXPECT_EQ(held_burst(), burst);
  EXPECT_EQ(server_->connections_accepted(), burst);
  EXPECT_EQ(held_burst(), burst);
  EXPECT_EQ(server_->connections_accepted(), burst);
}

TEST_F(Exchange, RuntimeEndsWithARequestInFlight) {
  server_->script("GET me", {fake::Step::stalled()});
  auto io = std::make_unique<asio::io_context>();
  auto made = make_tls_transport(config(), {io->get_executor(), runtime_.pool.get_executor()});
  ASSERT_TRUE(made);
  bool finished = false;
  asio::co_spawn(
      *io,
      [transport = *made, request = get("me"), &finished]() -> Task<void> {
        co_await transport->execute(request);
        finished = true;
      },
      asio::detached);
  made->reset();
  EXPECT_TRUE(eventually([&] {
    io->run_for(std::chrono::milliseconds(20));
    return server_->waiting_requests() == 1;
  }));
  // The suspended request, its transfer and its client go with the context.
  io.reset();
  EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace sk::transport::test
