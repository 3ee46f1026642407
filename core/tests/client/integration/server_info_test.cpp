// Server information: the unauthenticated request, its tenant query and the strict reading of
// the answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/api_request.h"
#include "integration/fixture.h"
#include "models/server_info.h"

namespace sk::client::test {
namespace {

using fake::Step;

constexpr std::string_view kContractError = "ответ сервера не соответствует контракту: ";

class ServerInfoTest : public ServerTest {
 protected:
  Result<models::ServerInfo> answer_with(std::string body) {
    server_->script("GET server-info", {Step::raw(200, std::move(body), "application/json")});
    return run(client_->server_info(std::nullopt));
  }
};

TEST_F(ServerInfoTest, AsksWithoutTokenAndWithTheTenantOnlyWhenGiven) {
  // Works before any sign-in.
  auto info = run(client_->server_info(std::nullopt));
  ASSERT_TRUE(info) << info.error().human();
  EXPECT_EQ(info->product, models::kServerProduct);
  ASSERT_TRUE(info->branding);
  EXPECT_EQ(info->branding->icon_url, server_->url() + "/static/icon.png");
  ASSERT_TRUE(info->tls);
  EXPECT_EQ(info->tls->tofu_allowed, false);

  sign_in();
  ASSERT_TRUE(run(client_->set_device_id("dev-1")));
  ASSERT_TRUE(run(client_->server_info("acme.example")));
  const auto logged = server_->requests("GET server-info");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].target, "/api/client/v1/server-info");
  EXPECT_EQ(logged[1].path, "/api/client/v1/server-info");
  EXPECT_EQ(logged[1].query, "tenant=acme.example");
  for (const auto& r : logged) {
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    EXPECT_EQ(r.header("x-sk-device"), std::nullopt);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ServerInfoTest, ReadableAnswers) {
  auto minimal = answer_with(R"({"product":"Skerry","server_version":"7.1"})");
  ASSERT_TRUE(minimal) << minimal.error().human();
  models::ServerInfo expected;
  expected.product = "Skerry";
  expected.server_version = "7.1";
  EXPECT_EQ(*minimal, expected);

  // Another product reads; refusing it is the caller's business. Unknown keys are skipped,
  // null optional parts are absent, mcp is kept as it came.
  auto other = answer_with(
      R"({"tls":null,"product":"Other","extra":{"a":[1,{"b":null}]},"server_version":"1",)"
      R"("mcp":{"url":"/mcp","tools":[1,2]},"api_versions":["v1"],"branding":null} )");
  ASSERT_TRUE(other) << other.error().human();
  EXPECT_EQ(other->product, "Other");
  EXPECT_EQ(other->tls, std::nullopt);
  EXPECT_EQ(other->branding, std::nullopt);
  EXPECT_EQ(other->api_versions, std::vector<std::string>{"v1"});
  EXPECT_EQ(other->mcp, nlohmann::json::parse(R"({"url":"/mcp","tools":[1,2]})"));
}

TEST_F(ServerInfoTest, UnreadableAnswersAreContractErrorsWithThePosition) {
  const char* bodies[] = {
      R"({"product":"Skerry","server_version":"1","api_versions":null})",
      R"({"product":"Skerry","server_version":"1","tenants":null})",
      R"({"product":"Skerry","server_version":"1","login":null})",
      R"({"product":"Skerry","product":"Skerry","server_version":"1"})",
      R"({"product":"Skerry"})",
      R"({"product":1,"server_version":"1"})",
      R"({"product":"Skerry","server_version":"1"} x)",
      "<html></html>",
  };
  for (const char* body : bodies) {
    auto info = answer_with(body);
    ASSERT_FALSE(info) << body;
    EXPECT_EQ(info.error().kind(), ErrorKind::contract) << body;
    EXPECT_TRUE(info.error().display().starts_with(kContractError)) << info.error().display();
    EXPECT_NE(info.error().display().find(" at line 1 column "), std::string::npos)
        << info.error().display();
  }
  auto missing = answer_with(R"({"product":"Skerry"})");
  EXPECT_NE(missing.error().text().find("server_version"), std::string::npos)
      << missing.error().text();
}

TEST_F(ServerInfoTest, ErrorStatusComesWithTheServersErrorBody) {
  server_->script("GET server-info", {Step::error(404, "tenant_unknown", "Нет такой организации")});
  auto info = run(client_->server_info("nowhere"));
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is_server_code("tenant_unknown"));
  EXPECT_EQ(info.error().status(), 404);
}

// A server on 127.0.0.1 that answers its one request with `status` and a JSON list that never
// ends, until its peer stops reading or `cap` bytes are out, counting what it managed to send.
class EndlessAnswer {
 public:
  EndlessAnswer(std::string status, std::size_t cap) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, status = std::move(status), cap] { serve(status, cap); });
  }
  ~EndlessAnswer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Once the answer has ended: the body's bytes the peer took, and the most the kernel held for
  // it in this server's send buffer.
  std::size_t sent() {
    thread_.join();
    return sent_;
  }
  std::size_t send_buffer() const { return send_buffer_; }
  bool cut_off() const { return cut_off_; }

 private:
  void serve(const std::string& status, std::size_t cap) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 60'000) != 1) return ADD_FAILURE() << "no client came";
    const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return ADD_FAILURE() << "accept failed";
    int small = 64 << 10;
    ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    socklen_t size = sizeof small;
    ::getsockopt(peer, SOL_SOCKET, SO_SNDBUF, &small, &size);
    send_buffer_ = static_cast<std::size_t>(small);
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto got = ::recv(peer, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string start =
        "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[";
    ::send(peer, start.data(), start.size(), MSG_NOSIGNAL);
    std::string chunk;
    for (int i = 0; i < 4096; ++i) chunk += "1,";
    while (sent_ < cap) {
      const auto out = ::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (out <= 0) {
        cut_off_ = true;
        break;
      }
      sent_ += static_cast<std::size_t>(out);
    }
    ::close(peer);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::size_t sent_ = 0;
  std::size_t send_buffer_ = 0;
  bool cut_off_ = false;
};

// The most the kernel may hold for a reader of this machine's TCP: the third value of tcp_rmem.
std::size_t receive_buffer_max() {
  std::ifstream file("/proc/sys/net/ipv4/tcp_rmem");
  std::size_t low = 0, initial = 0, most = 0;
  file >> low >> initial >> most;
  return most;
}

// A hostile server that never ends its answer costs the client no more than the answer's bound:
// the request fails with the bound in its text as soon as the bound is passed, and the client stops
// reading, so that what the server gets out is the bound and the buffers on the way, no more.
TEST_F(ServerInfoTest, AnAnswerThatNeverEndsFailsAtItsBound) {
  constexpr std::size_t kCap = 256u << 20;
  const std::size_t most = receive_buffer_max();
  ASSERT_GT(most, 0u);
  struct Case {
    std::string status;
    std::size_t bound;
  };
  for (const auto& [status, bound] :
       {Case{"200 OK", kRecordLimit}, Case{"404 Not Found", kErrorBodyLimit}}) {
    SCOPED_TRACE(status);
    EndlessAnswer server(status, kCap);
    transport::TransportConfig config;
    config.proxy = transport::ProxyNone{};
    auto made = ApiClient::create(server.url(), platform::Platform::linux,
                                  secrets::MemorySecretStore::create(), "tokens:hostile",
                                  std::move(config), runtime_.executors());
    ASSERT_TRUE(made) << made.error().human();
    auto info = run((*made)->server_info(std::nullopt));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), ErrorKind::contract);
    EXPECT_EQ(info.error().human(),
              std::string(kContractError) + "ответ больше предела " + std::to_string(bound) + " Б");
    const std::size_t sent = server.sent();
    EXPECT_TRUE(server.cut_off()) << sent;
    // The client's own buffer, the kernel's on either side and a margin for curl's: far below
    // the cap, which a client reading on would have taken whole.
    EXPECT_LE(sent,
              bound + transport::body_buffer_limit + most + server.send_buffer() + (1u << 20));
  }
}

}  // namespace
}  // namespace sk::client::test
