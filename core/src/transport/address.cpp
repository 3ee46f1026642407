// The two address checks: may a server address be used, and is a manual proxy address usable.

#include <fmt/format.h>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

#include "transport/transport.h"
#include "transport/white_space.h"

namespace sk::transport {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for a negative char, which
// a non-ASCII byte can be.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Plain HTTP is for this machine only.
bool loopback_host(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  const auto v4 = boost::urls::parse_ipv4_address(h);
  return v4 && v4->to_bytes()[0] == 127;
}

}  // namespace

Result<Ok> check_server_url(std::string_view scheme, std::string_view host) {
  const std::string s = lower(scheme);
  if (s == "https") return Ok{};
  if (s == "http") {
    if (loopback_host(host)) return Ok{};
    return unexpected(
        Error::invalid_address(fmt::format("без TLS допускается только 127.0.0.1, а не {}", host)));
  }
  return unexpected(Error::invalid_address(fmt::format("схема {} не поддерживается", scheme)));
}

bool has_credentials(std::string_view address) {
  address = trim_white_space(address);
  // Text without a scheme is searched from its start, so "user:pw@proxy:3128" is caught although
  // it is no full URL.
  if (const auto scheme_end = address.find("://"); scheme_end != std::string_view::npos)
    address.remove_prefix(scheme_end + 3);
  const auto authority = address.substr(0, address.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  // A bare "@proxy" has nothing before the sign and so carries no credentials.
  return at != std::string_view::npos && at > 0;
}

Result<Ok> refuse_proxy_credentials(std::string_view text) {
  // An address that does not parse must not carry a password into the settings either.
  if (has_credentials(text))
    return unexpected(
        Error::message("логин и пароль прокси вводятся отдельными полями, не в адресе"));
  return Ok{};
}

Result<std::string> check_proxy_url(std::string_view text) {
  if (auto refused = refuse_proxy_credentials(text); !refused)
    return unexpected(std::move(refused.error()));
  const auto parsed = boost::urls::parse_absolute_uri(trim_white_space(text));
  if (!parsed)
    return unexpected(
        Error::message(fmt::format("адрес прокси не разобрался: {}", parsed.error().message())));
  const auto& url = *parsed;
  // "proxy:3128" parses with "proxy" as its scheme, so it is the scheme check that turns it away.
  const std::string scheme = lower(url.scheme());
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
    return unexpected(
        Error::message("адрес прокси должен начинаться с http://, https:// или socks5://"));
  std::string port(url.port());
  // The socks schemes get no default port and must name one.
  if (port.empty()) port = scheme == "http" ? "80" : scheme == "https" ? "443" : "";
  if (url.encoded_host().empty() || port.empty())
    return unexpected(Error::message("в адресе прокси нет имени или порта"));
  return fmt::format("{}://{}:{}", scheme, std::string_view(url.encoded_host()), port);
}

}  // namespace sk::transport
