/*
 * Creates clients for one server, builds the addresses of their requests and works out how long a
 * token still lives. create tidies and checks the given address and builds the transport first, so
 * a failure there yields no client. The transport, the limits and the lock file can be replaced
 * later while requests run: parts_mu_ guards them, with setters taking it exclusively and getters
 * handing out copies under a shared lock.
 */
#include "client/api_client.h"

#include <fmt/format.h>

#include <limits>

#include "base/json_record.h"
#include "policy/version.h"
#include "transport/white_space.h"

namespace sk::client {

namespace {

// Both outer slashes count: url drops the last one before it adds segments, and
// client_api_segments cuts off the whole prefix so that the rest starts with a segment.
constexpr std::string_view kApiRoot = "/api/client/v1/";

// "Skerry/{version} ({platform}; {os} {arch})".
std::string user_agent(platform::Platform p) {
  return fmt::format("Skerry/{} ({}; {})", transport::trim_white_space(version::kText),
                     json::word_of(p), platform::os_version());
}

void fill_user_agent(transport::TransportConfig& config, platform::Platform p) {
  if (!config.user_agent) config.user_agent = user_agent(p);
}

}  // namespace

// Negative once the token has expired. A token obtained at second 1000 for 3600 seconds has 10
// seconds left at second 4590. The sum is done in 128 bits, since seconds times a billion outgrow
// 64 bits at about 9.2 billion seconds, and the result is clamped instead of wrapping.
std::chrono::nanoseconds remaining_life(const models::StoredTokens& tokens, Timestamp now) {
  constexpr __int128 kBillion = 1'000'000'000;
  const __int128 expiry =
      (static_cast<__int128>(tokens.obtained_at.seconds) + tokens.set.expires_in) * kBillion +
      tokens.obtained_at.nanos;
  const __int128 left = expiry - (static_cast<__int128>(now.seconds) * kBillion + now.nanos);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  return std::chrono::nanoseconds(left > kMax   ? kMax
                                  : left < kMin ? kMin
                                                : static_cast<std::int64_t>(left));
}

// Exactly 30 seconds left needs no refresh yet; an expired token, with its negative rest, does.
bool needs_refresh(std::chrono::nanoseconds remaining) {
  return remaining < std::chrono::seconds(30);
}

Result<std::shared_ptr<ApiClient>> ApiClient::create(
    std::string_view server, platform::Platform platform,
    std::shared_ptr<secrets::SecretStore> secrets, std::string account,
    transport::TransportConfig config, transport::Executors executors, UtcClock clock) {
  std::string_view text = transport::trim_white_space(server);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const std::string address = text.find("://") == std::string_view::npos
                                  ? "https://" + std::string(text)
                                  : std::string(text);
  auto parsed = parse_url(address);
  if (!parsed) return unexpected(Error::invalid_address(std::move(parsed.error())));
  if (auto checked = transport::check_server_url(parsed->scheme, parsed->host); !checked)
    return unexpected(std::move(checked.error()));
  if (parsed->host.empty()) return unexpected(Error::invalid_address("нет имени сервера"));
  fill_user_agent(config, platform);
  auto transport = transport::make_tls_transport(std::move(config), executors);
  if (!transport) return unexpected(std::move(transport.error()));
  if (!clock) clock = utc_now;
  return std::make_shared<ApiClient>(Private{}, std::move(*parsed), platform, std::move(secrets),
                                     std::move(account), std::move(executors), std::move(clock),
                                     std::move(*transport));
}

// Members are initialised in the order the class declares them, so server_ must be declared before
// base_url_ and base_origin_, which are built from it.
ApiClient::ApiClient(Private, Url server, platform::Platform platform,
                     std::shared_ptr<secrets::SecretStore> secrets, std::string account,
                     transport::Executors executors, UtcClock clock,
                     std::shared_ptr<transport::Transport> transport)
    : server_(std::move(server)),
      base_url_(server_.with_path(kApiRoot)),
      base_origin_(server_.with_path("")),
      platform_(platform),
      secrets_(std::move(secrets)),
      account_(std::move(account)),
      executors_(std::move(executors)),
      clock_(std::move(clock)),
      transport_(std::move(transport)),
      limits_(std::make_shared<ratelimit::RateLimits>()) {}

Result<std::string> ApiClient::url(std::initializer_list<Segment> segments) const {
  return url(std::span<const Segment>(segments.begin(), segments.size()));
}

Result<std::string> ApiClient::url(std::span<const Segment> segments) const {
  std::string out = base_url_;
  out.pop_back();  // "/api/client/v1/" becomes "/api/client/v1"
  for (const Segment& s : segments) {
    if (s.text == "." || s.text == "..") {
      // A word of the endpoint is dropped; an id must not vanish, or the request would reach
      // the parent resource (deleting item "." would empty the whole trash).
      if (s.is_id)
        return unexpected(
            Error::message(fmt::format("недопустимый идентификатор в адресе запроса: {}", s.text)));
      continue;
    }
    out += '/';
    out += encode_segment(s.text);
  }
  return out;
}

std::string ApiClient::with_query(std::string url, std::initializer_list<QueryPair> pairs) {
  return append_query(std::move(url), std::span<const QueryPair>(pairs.begin(), pairs.size()));
}

// Splits the path as written, without decoding: "/api/client/v1/a/7?x=1" gives "a" and "7". Query
// and fragment are cut off first, so a slash in them makes no segment. A trailing or doubled slash
// gives an empty segment, and the bare root gives a single empty one.
Result<std::vector<std::string>> ApiClient::client_api_segments(std::string_view path) {
  std::string_view part = path.substr(0, path.find_first_of("?#"));
  if (!part.starts_with(kApiRoot))
    return unexpected(Error::contract(fmt::format("путь места вне клиентского API: {}", path)));
  part.remove_prefix(kApiRoot.size());
  std::vector<std::string> segments;
  for (;;) {
    const std::size_t slash = part.find('/');
    segments.emplace_back(part.substr(0, slash));
    if (segments.back() == "." || segments.back() == "..")
      return unexpected(Error::contract(fmt::format("путь места не разобран: {}", path)));
    if (slash == std::string_view::npos) break;
    part.remove_prefix(slash + 1);
  }
  return segments;
}

// The new transport is built before the lock is taken, so a failure leaves the old one in place
// and readers wait only for the swap.
Result<Ok> ApiClient::reconfigure(transport::TransportConfig config) {
  fill_user_agent(config, platform_);
  auto transport = transport::make_tls_transport(std::move(config), executors_);
  if (!transport) return unexpected(std::move(transport.error()));
  std::unique_lock lock(parts_mu_);
  transport_.swap(*transport);
  lock.unlock();
  // The old transport goes with its last holder (requests in flight hold it), outside the lock.
  return Ok{};
}

std::shared_ptr<transport::Transport> ApiClient::tr() const {
  std::shared_lock lock(parts_mu_);
  return transport_;
}

void ApiClient::set_limits(std::shared_ptr<ratelimit::RateLimits> limits) {
  std::unique_lock lock(parts_mu_);
  // The parameter now holds the old limits. It is destroyed after the local lock, so their release
  // happens outside it.
  limits_.swap(limits);
}

std::shared_ptr<ratelimit::RateLimits> ApiClient::limits() const {
  std::shared_lock lock(parts_mu_);
  return limits_;
}

void ApiClient::set_lock_file(std::filesystem::path path) {
  std::unique_lock lock(parts_mu_);
  lock_file_ = std::move(path);
}

// Returns a copy, since set_lock_file may change the member as soon as the lock is released.
std::optional<std::filesystem::path> ApiClient::lock_file() const {
  std::shared_lock lock(parts_mu_);
  return lock_file_;
}

}  // namespace sk::client
