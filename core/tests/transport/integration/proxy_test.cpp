// Proxies: none, the environment's, and manual ones through tinyproxy (http CONNECT) and
// microsocks (socks5, socks5h), each started for the test on a free port.

#include <cstdlib>
#include <fstream>

#include "fixture.h"
#include "peers.h"

namespace sk::transport::test {
namespace {

// Sets the proxy environment variables for one test and puts the old values back.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : names) {
      if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
      if (std::string_view(name).find("no_proxy") != std::string_view::npos ||
          std::string_view(name).find("NO_PROXY") != std::string_view::npos)
        ::unsetenv(name);
      else
        ::setenv(name, proxy.c_str(), 1);
    }
  }
  // Every name is cleared first, so a variable that did not exist before the test ends up unset
  // again; saved_ holds just those that had a value.
  ~ProxyEnvironment() {
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                          "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

class Proxies : public TransportTest {
 protected:
  // tinyproxy on a free port; its log tells which tunnels it opened.
  std::uint16_t start_tinyproxy(std::optional<std::pair<std::string, std::string>> auth = {}) {
    const std::uint16_t port = free_port();
    tinyproxy_log_ = dir_ / "tinyproxy.log";
    const auto conf = dir_ / "tinyproxy.conf";
    std::ofstream out(conf);
    out << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
        << "LogLevel Info\nLogFile \"" << tinyproxy_log_.string() << "\"\n";
    if (auth) out << "BasicAuth " << auth->first << " " << auth->second << "\n";
    // Closing flushes the text to disk; the program started next reads this file at once.
    out.close();
    peers_.push_back(std::make_unique<Peer>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()}, dir_ / "tinyproxy.out"));
    // Waiting here keeps a test from connecting before the proxy listens. If the program ends
    // early, its own output explains the failure.
    EXPECT_TRUE(peers_.back()->wait_listening(port)) << read_file(dir_ / "tinyproxy.out");
    return port;
  }

  std::uint16_t start_microsocks(const std::string& user, const std::string& password) {
    const std::uint16_t port = free_port();
    peers_.push_back(std::make_unique<Peer>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u",
                                 user, "-P", password},
        dir_ / "microsocks.out"));
    EXPECT_TRUE(peers_.back()->wait_listening(port)) << read_file(dir_ / "microsocks.out");
    return port;
  }

  bool tunnelled() const {
    return read_file(tinyproxy_log_).find("CONNECT 127.0.0.1:" + std::to_string(server_->port())) !=
           std::string::npos;
  }

  TransportConfig via(std::string url,
                      std::optional<std::pair<std::string, std::string>> credentials = {}) const {
    TransportConfig c = config();
    c.proxy = ProxyManual{std::move(url), std::move(credentials)};
    return c;
  }

  // Members of this class are destroyed before those of the base, so the programs stop while dir_,
  // which holds their configuration and output, still exists.
  std::vector<std::unique_ptr<Peer>> peers_;
  std::filesystem::path tinyproxy_log_;
};

std::string loopback(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

TEST_F(Proxies, ManualHttpProxyTunnelsWithCredentialsGivenApart) {
  const auto port = start_tinyproxy(std::pair{"bob", "s3cret"});
  // The blanks around the address are part of the check: the transport must connect as if they
  // were not there.
  auto answer =
      fetch(make(via(" http://" + loopback(port) + " ", std::pair{"bob", "s3cret"})), get("me"));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(tunnelled()) << read_file(tinyproxy_log_);

  auto refused = fetch(make(via("http://" + loopback(port), std::pair{"bob", "wrong"})), get("me"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::network);
  // The message shown to the user must not repeat the proxy password.
  EXPECT_EQ(refused.error().display().find("wrong"), std::string::npos);
}

TEST_F(Proxies, ManualSocksProxiesWithAndWithoutRemoteNames) {
  const auto port = start_microsocks("bob", "s3cret");
  for (const std::string scheme : {"socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    auto transport = make(via(scheme + "://" + loopback(port), std::pair{"bob", "s3cret"}));
    HttpRequest request = get("me");
    // With socks5h the proxy resolves host names, so this request carries a name, localhost,
    // instead of the numeric address that get() uses.
    if (scheme == "socks5h")
      request.url = "https://localhost:" + std::to_string(server_->port()) + "/api/client/v1/me";
    auto answer = fetch(transport, request);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->status, 200);
  }
  auto refused =
      fetch(make(via("socks5://" + loopback(port), std::pair{"bob", "wrong"})), get("me"));
  EXPECT_FALSE(refused);

  // With the proxy gone the same transport cannot reach the server: it went through the proxy.
  auto transport = make(via("socks5://" + loopback(port), std::pair{"bob", "s3cret"}));
  ASSERT_TRUE(fetch(transport, get("me")));
  // Destroying the Peer sends SIGTERM and waits for the exit, so nothing listens on the port by
  // the time of the next fetch.
  peers_.clear();
  auto lost = fetch(make(via("socks5://" + loopback(port), std::pair{"bob", "s3cret"})), get("me"));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().text().starts_with("не удалось соединиться (")) << lost.error().text();
}

TEST_F(Proxies, NoneIgnoresTheEnvironment) {
  // free_port() closes its socket before returning, so a client that followed these variables
  // would be refused. The 200 below therefore shows that ProxyNone leaves them unread.
  const ProxyEnvironment dead("http://" + loopback(free_port()));
  auto answer = fetch(make(config()), get("me"));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->status, 200);
}

TEST_F(Proxies, SystemFollowsTheEnvironment) {
  TransportConfig system = config();
  system.proxy = ProxySystem{};
  {
    // The inner block restores the old variables before the second set is installed, so the two
    // never overlap. Building and fetching both happen while these values are in place.
    const ProxyEnvironment env("http://" + loopback(start_tinyproxy()));
    auto answer = fetch(make(system), get("me"));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_TRUE(tunnelled()) << read_file(tinyproxy_log_);
  }
  // The same configuration now fails because the variables name a port without a listener, which
  // shows that the proxy address comes from the environment and is not kept in the config.
  const ProxyEnvironment dead("http://" + loopback(free_port()));
  auto lost = fetch(make(system), get("me"));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().text().starts_with("не удалось соединиться (")) << lost.error().text();
}

TEST_F(Proxies, UnusableManualAddressFailsTheBuild) {
  // Calls make_tls_transport directly because make() expects success and would record the wanted
  // error as a test failure. No request is sent: the address alone must stop the build.
  auto checked = make_tls_transport(via("ftp://proxy.corp:21"), runtime_.executors());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(),
            "адрес прокси должен начинаться с http://, https:// или socks5://");
  // The address check passes it; curl does not take a port past 65535.
  auto refused = make_tls_transport(via("http://proxy.corp:99999999"), runtime_.executors());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::message);
  EXPECT_TRUE(refused.error().display().starts_with("прокси: ")) << refused.error().display();
}

}  // namespace
}  // namespace sk::transport::test
