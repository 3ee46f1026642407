// The core's own client of the control protocol, against a stand-in service that answers with
// fixed bytes, and against nothing at all.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/socket_address.h"
#include "base/utf8.h"
#include "service/ipc.h"
#include "service/support/raw_peer.h"
#include "support/runtime.h"
#include "support/temp_dir.h"

namespace sk::service::test {
namespace {

// A listening socket at `path`, or -1.
int client_listen_at(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const SocketAddress address(path.native());
  if (!address || ::bind(fd, address.get(), address.size()) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes one connection, keeps its first request line and answers it with `reply`, then closes.
class ScriptedService {
 public:
  ScriptedService(const std::filesystem::path& path, std::string reply)
      : listener_(client_listen_at(path)) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 20'000) != 1) return;
      RawPeer peer = RawPeer::adopt(::accept(listener_, nullptr, nullptr));
      request_ = peer.line().value_or("");
      peer.send(reply);
    });
  }
  ~ScriptedService() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  bool listening() const { return listener_ >= 0; }
  // The request line as it came (without its line feed); after the exchange.
  std::string request() {
    thread_.join();
    return request_;
  }

 private:
  int listener_;
  std::string request_;
  std::thread thread_;
};

class IpcClientTest : public ::testing::Test {
 protected:
  std::filesystem::path socket() const { return dir_ / "s.sock"; }

  Result<nlohmann::json> call_with(const ipc::Request& request) {
    auto connection = runtime_.run(ipc::connect(socket()));
    if (!connection) return unexpected(std::move(connection.error()));
    return runtime_.run(ipc::call(*connection, request));
  }

  sk::test::TempDir dir_{"sk-ipc"};
  client::test::Runtime runtime_;
};

TEST_F(IpcClientTest, RepliesBecomeValuesOrErrors) {
  struct Case {
    std::string reply;
    std::optional<nlohmann::json> value;  // else the error below
    ErrorKind kind = ErrorKind::message;
    std::string text = {};  // Error::human
    std::string code = {};
    std::optional<std::uint64_t> retry_after_s = {};
  };
  const std::vector<Case> cases = {
      {"{\"ok\":true}\n", nlohmann::json(nullptr)},
      {"{\"ok\":true,\"result\":{\"a\":[1]},\"extra\":0}\r\n", nlohmann::json{{"a", {1}}}},
      {"{\"ok\":true,\"result\":7}", nlohmann::json(7)},  // closed without a line feed
      {"{\"ok\":false,\"error\":\"нет доверия\",\"code\":\"tls_untrusted\"}\n", std::nullopt,
       ErrorKind::server, "нет доверия", "tls_untrusted"},
      {"{\"ok\":false,\"error\":\"подождите\",\"code\":\"rate_limited\",\"retry_after_s\":30}\n",
       std::nullopt, ErrorKind::server, "подождите", "rate_limited", 30},
      {"{\"ok\":false,\"error\":\"нужен id\",\"retry_after_s\":5}\n", std::nullopt,
       ErrorKind::message, "нужен id"},
      {"{\"ok\":false}\n", std::nullopt, ErrorKind::message, "неизвестная ошибка службы"},
      {"{\"ok\":false,\"error\":null,\"code\":null}\n", std::nullopt, ErrorKind::message,
       "неизвестная ошибка службы"},
      {"<html>\n", std::nullopt, ErrorKind::contract,
       "ответ сервера не соответствует контракту: expected value at line 1 column 1"},
      {"{\"result\":1}\n", std::nullopt, ErrorKind::contract,
       "ответ сервера не соответствует контракту: missing field `ok` at line 1 column 12"},
      {"", std::nullopt, ErrorKind::message, "служба закрыла соединение"},
      {"\xFF\n", std::nullopt, ErrorKind::io, ""},
  };
  const auto request =
      ipc::Request::make("node_info").param_string("node_id", "n1").param_bool("deep", true);
  for (const auto& c : cases) {
    std::filesystem::remove(socket());
    ScriptedService service(socket(), c.reply);
    ASSERT_TRUE(service.listening());
    auto answer = call_with(request);
    EXPECT_EQ(service.request(), R"({"cmd":"node_info","deep":true,"node_id":"n1"})");
    if (c.value) {
      ASSERT_TRUE(answer) << c.reply << ": " << answer.error().human();
      EXPECT_EQ(*answer, *c.value) << c.reply;
      continue;
    }
    ASSERT_FALSE(answer) << c.reply;
    EXPECT_EQ(answer.error().kind(), c.kind) << c.reply;
    if (c.kind == ErrorKind::io) continue;
    EXPECT_EQ(answer.error().human(), c.text) << c.reply;
    if (c.kind == ErrorKind::server) {
      EXPECT_EQ(answer.error().detail().code, c.code);
      EXPECT_EQ(answer.error().detail().retry_after_s, c.retry_after_s);
    }
  }
}

// A listing of some hundred kilobytes, every name Cyrillic.
std::string long_listing() {
  std::string text = "[";
  for (int i = 0; i < 4000; ++i)
    text += (i == 0 ? "" : ",") + std::string(R"({"name":"Отчёт за квартал )") + std::to_string(i) +
            R"(","size":1})";
  return text + "]";
}

// The result as the compact text it came in: the service's own success line handed over as it
// stands, any other form through the reply record, failures as errors.
TEST_F(IpcClientTest, ResultTextIsTheResultAsItCame) {
  struct Case {
    std::string reply;
    std::optional<std::string> text;  // else an error of this kind
    ErrorKind kind = ErrorKind::message;
  };
  const std::vector<Case> cases = {
      {models::reply_line_of_written(R"([{"name":"Отчёт \"1\"","size":1}])"),
       R"([{"name":"Отчёт \"1\"","size":1}])"},
      {"{\"ok\":true,\"result\":[]}\r\n", "[]"},
      {"{\"ok\":true,\"result\":[1]}", "[1]"},  // closed without a line feed
      {"{\"ok\":true}\n", "null"},
      {"{\"result\":{\"a\":[1]},\"ok\":true}\n", R"({"a":[1]})"},
      {"{\"ok\":false,\"error\":\"нужен folder_id\"}\n", std::nullopt, ErrorKind::message},
      {"{\"ok\":true,\"result\":[1]\n", std::nullopt, ErrorKind::contract},
      {"{\"ok\":\"yes\",\"result\":[1]}\n", std::nullopt, ErrorKind::contract},
      // Longer than a read: pieces cut inside characters come together again.
      {models::reply_line_of_written(long_listing()), long_listing()},
      {std::string(models::kWrittenHead) + long_listing() + "\xff}\n", std::nullopt, ErrorKind::io},
      {std::string(models::kWrittenHead) + long_listing(), std::nullopt, ErrorKind::contract},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(socket());
    ScriptedService service(socket(), c.reply);
    ASSERT_TRUE(service.listening());
    auto connection = runtime_.run(ipc::connect(socket()));
    ASSERT_TRUE(connection) << connection.error().human();
    std::string joined;
    auto text = runtime_.run(ipc::call_text(*connection, ipc::Request::make("list_children"),
                                            [&](std::string_view piece) { joined += piece; }));
    service.request();
    if (c.text) {
      ASSERT_TRUE(text) << c.reply << ": " << text.error().human();
      EXPECT_EQ(joined, *c.text) << c.reply;
      continue;
    }
    ASSERT_FALSE(text) << c.reply;
    EXPECT_EQ(text.error().kind(), c.kind) << c.reply << ": " << text.error().human();
  }
}

// A long result is handed on as it arrives, each piece whole UTF-8 text.
TEST_F(IpcClientTest, ResultPiecesAreWholeTextInOrder) {
  const std::string listing = long_listing();
  ScriptedService service(socket(), models::reply_line_of_written(listing));
  ASSERT_TRUE(service.listening());
  auto connection = runtime_.run(ipc::connect(socket()));
  ASSERT_TRUE(connection) << connection.error().human();
  std::vector<std::string> pieces;
  auto called =
      runtime_.run(ipc::call_text(*connection, ipc::Request::make("list_children"),
                                  [&](std::string_view piece) { pieces.emplace_back(piece); }));
  service.request();
  ASSERT_TRUE(called) << called.error().human();
  EXPECT_GT(pieces.size(), 1u);
  std::string joined;
  for (const auto& piece : pieces) {
    EXPECT_TRUE(utf8::valid(piece));
    joined += piece;
  }
  EXPECT_EQ(joined, listing);
}

TEST_F(IpcClientTest, NoServiceIsNotRunningAndBadPathsFailBeforeConnecting) {
  // No file at all; then a file left by a service that is gone.
  auto missing = runtime_.run(ipc::connect(socket()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "служба Skerry не запущена");
  ::close(client_listen_at(socket()));
  ASSERT_TRUE(std::filesystem::exists(socket()));
  auto stale = runtime_.run(ipc::connect(socket()));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "служба Skerry не запущена");
  EXPECT_FALSE(runtime_.run(ipc::ping(socket())));

  // A path longer than a socket address holds is tried like any other; one with a NUL is no
  // path: the invalid-input error, not "not running".
  auto deep = runtime_.run(ipc::connect(dir_ / std::string(120, 'x') / "s.sock"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "служба Skerry не запущена");
  auto refused = runtime_.run(ipc::connect(std::string("/tmp/a\0b", 8)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            Error::io(std::make_error_code(std::errc::invalid_argument)).display());
}

// Homes run deep on domain-joined machines: the socket is reached however long its path.
TEST_F(IpcClientTest, ASocketDeeperThanAnAddressHoldsAnswers) {
  const auto socket = sk::test::deep_folder(dir_.path(), 150) / "s.sock";
  ASSERT_GT(socket.native().size(), sizeof(sockaddr_un::sun_path));
  ScriptedService service(socket, "{\"ok\":true,\"result\":\"pong\"}\n");
  ASSERT_TRUE(service.listening());
  auto connection = runtime_.run(ipc::connect(socket));
  ASSERT_TRUE(connection) << connection.error().human();
  auto answer = runtime_.run(ipc::call(*connection, ipc::Request::make("ping")));
  ASSERT_TRUE(answer) << answer.error().human();
  EXPECT_EQ(*answer, "pong");
  EXPECT_EQ(service.request(), R"({"cmd":"ping"})");
}

}  // namespace
}  // namespace sk::service::test
