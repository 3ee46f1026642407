#include "transport/transport.h"

#include <gtest/gtest.h>

namespace sk::transport {
namespace {

TEST(CheckServerUrl, AcceptsTlsAndPlainHttpToThisMachineOnly) {
  struct Case {
    std::string_view scheme, host;
    std::optional<std::string_view> error;  // the invalid-address text, none when accepted
  };
  const Case cases[] = {
      {"https", "files.example.com", std::nullopt},
      {"https", "10.0.0.5", std::nullopt},
      {"http", "127.0.0.1", std::nullopt},
      {"http", "127.1.2.3", std::nullopt},
      {"http", "localhost", std::nullopt},
      {"http", "[::1]", std::nullopt},
      {"http", "10.0.0.5", "без TLS допускается только 127.0.0.1, а не 10.0.0.5"},
      {"http", "127.0.0.1.example.com",
       "без TLS допускается только 127.0.0.1, а не 127.0.0.1.example.com"},
      {"http", "127.evil", "без TLS допускается только 127.0.0.1, а не 127.evil"},
      {"http", "128.0.0.1", "без TLS допускается только 127.0.0.1, а не 128.0.0.1"},
      {"http", "", "без TLS допускается только 127.0.0.1, а не "},
      {"ftp", "127.0.0.1", "схема ftp не поддерживается"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + "://" + std::string(c.host));
    const auto checked = check_server_url(c.scheme, c.host);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), ErrorKind::invalid_address);
    EXPECT_EQ(checked.error().text(), *c.error);
    EXPECT_EQ(checked.error().display(), "адрес сервера недопустим: " + std::string(*c.error));
  }
}

TEST(CheckProxyUrl, NormalisesOrExplains) {
  constexpr std::string_view no_host_or_port = "в адресе прокси нет имени или порта";
  constexpr std::string_view wrong_scheme =
      "адрес прокси должен начинаться с http://, https:// или socks5://";
  constexpr std::string_view credentials =
      "логин и пароль прокси вводятся отдельными полями, не в адресе";
  struct Case {
    std::string_view text;
    std::string_view expected;  // the normalised address, or the error's whole text
    bool ok;
  };
  const Case cases[] = {
      {"http://proxy.corp:3128", "http://proxy.corp:3128", true},
      {"  http://proxy.corp \t\n", "http://proxy.corp:80", true},
      {"\u00A0\u3000https://proxy.corp\u2028", "https://proxy.corp:443", true},
      {"HTTP://proxy.corp:8080/", "http://proxy.corp:8080", true},
      {"socks5://10.1.1.1:1080", "socks5://10.1.1.1:1080", true},
      {"socks5h://gate:1080", "socks5h://gate:1080", true},
      {"http://[::1]:3128", "http://[::1]:3128", true},
      {"http://@proxy.corp:3128", "http://proxy.corp:3128", true},
      {"socks5://10.1.1.1", no_host_or_port, false},
      {"socks5h://gate", no_host_or_port, false},
      {"http://:3128", no_host_or_port, false},
      {"ftp://proxy.corp:21", wrong_scheme, false},
      {"socks4://proxy.corp:1080", wrong_scheme, false},
      {"proxy.corp:3128", wrong_scheme, false},  // reads as the scheme "proxy.corp"
      {"http://user:secret@proxy.corp:3128", credentials, false},
      {"http://user@proxy.corp:3128", credentials, false},
      {"http://:secret@proxy.corp:3128", credentials, false},
      // Found before parsing: an address that does not parse still never carries a password on.
      {"http://us er:se cret@proxy.corp:3128", credentials, false},
      {"user:secret@proxy.corp:3128", credentials, false},
      {"http://proxy.corp:3128/path@x", "http://proxy.corp:3128", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto checked = check_proxy_url(c.text);
    if (c.ok) {
      ASSERT_TRUE(checked) << checked.error().display();
      EXPECT_EQ(*checked, c.expected);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind(), ErrorKind::message);
      EXPECT_EQ(checked.error().display(), c.expected);
    }
  }
}

TEST(CheckProxyUrl, UnparsableAddressCarriesTheParsersWords) {
  for (const std::string_view text : {"", "http://bad host:1", "http://[::1:3128"}) {
    SCOPED_TRACE(text);
    const auto checked = check_proxy_url(text);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().display().starts_with("адрес прокси не разобрался: "))
        << checked.error().display();
  }
}

}  // namespace
}  // namespace sk::transport
