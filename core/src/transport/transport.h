#pragma once

// The one road by which the server client sends HTTP requests. A transport owns the HTTP client
// and what is decided when it is built: trust (system roots plus the organisation's CAs), proxy,
// connection limit, redirects (never followed) and the user agent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/body_source.h"
#include "base/error.h"

namespace sk::transport {

template <class T>
using Task = boost::asio::awaitable<T>;

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in logs or debug output
};

// The most of an answer's body that read_all holds when its request sets no bound of its own.
inline constexpr std::size_t kAnswerLimit = 8u << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  // Nothing, bytes (can be sent again), shared bytes (sent again without a copy: upload blocks), or
  // a stream (cannot).
  std::variant<std::monostate, std::string, std::shared_ptr<BodySource>,
               std::shared_ptr<const std::string>>
      body;
  std::optional<std::uint64_t> body_length;  // Content-Length of a stream
  // Limit for the whole exchange, until the answer body has been read; in place of the
  // transport's own limit. None: the transport's.
  std::optional<std::chrono::milliseconds> timeout;
  // The server may rightly stay silent until something happens: the exchange has its own limit
  // only, and the transport's stall limit does not cut it.
  bool long_poll = false;
  // The most of the answer's body that read_all may hold: a bound fitting the answer's kind.
  std::size_t answer_limit = kAnswerLimit;
};

// The most of an answer's body that the client holds while its reader lags; beyond it the transfer
// waits for the reader.
inline constexpr std::size_t body_buffer_limit = 512 * 1024;

// The answer's body, read as it arrives. Reading slowly holds the transfer back; dropping the
// reader before the end abandons the transfer.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next piece of the body (at most body_buffer_limit bytes); an empty piece at the end.
  virtual Task<Result<std::string>> next() = 0;
  // Later pieces hold at least `bytes` (at most a quarter of body_buffer_limit), all but the last
  // and those cut short by the limit: a reader that hands the body on in large writes wakes once
  // per such piece, not once per read from the network. Until then, a piece is whatever has come.
  virtual void gather(std::size_t bytes) = 0;
};

struct HttpResponse {
  int status = 0;
  std::vector<Header> headers;
  std::unique_ptr<BodyReader> body;
  // The most of the body read_all holds: its request's answer_limit.
  std::size_t read_limit = kAnswerLimit;

  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The whole body. Past read_limit it fails with answer_too_long: nothing of it is kept and the
  // rest of the transfer is abandoned with the reader.
  Task<Result<std::string>> read_all();
};

// "ответ больше предела {} Б", a contract error: the server sent more than an answer of its kind
// may hold.
Error answer_too_long(std::size_t limit);

struct ProxyNone {};
struct ProxySystem {};  // the proxy environment variables
struct ProxyManual {
  std::string url;
  std::optional<std::pair<std::string, std::string>> credentials;  // user, password
};
using Proxy = std::variant<ProxyNone, ProxySystem, ProxyManual>;

struct TransportConfig {
  std::vector<std::string> ca_pem;        // organisation CAs, trusted beside the system roots
  std::optional<std::string> user_agent;  // "Skerry" when absent
  Proxy proxy = ProxySystem{};
  std::optional<std::chrono::milliseconds> connect_timeout;  // 10 s when absent
  std::optional<std::chrono::milliseconds> timeout;          // whole request; none when absent
  // A transfer that moves no byte for this long fails as a network error, where a half-open
  // connection would hold it for its whole limit. curl judges the speed over the last few seconds,
  // so the failure comes that much later after the last byte. 120 s when absent; at least 1 s.
  std::optional<std::chrono::seconds> stall_limit;
  // Where the system roots are read from at every build; OpenSSL's default file when absent.
  std::optional<std::filesystem::path> system_roots;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request. Every HTTP status is an answer here; the answer is handed over once its
  // headers have arrived.
  virtual Task<Result<HttpResponse>> execute(HttpRequest request) = 0;
};

// Where a transport runs: network work on `io`, client rebuilds on `blocking`. Requests still
// waiting when the io context is destroyed are dropped with it; the transport itself and its
// answers go before the context does, as any I/O object.
struct Executors {
  boost::asio::any_io_executor io;
  boost::asio::any_io_executor blocking;
};

// The monotonic clock that spaces trust reloads; steady_clock::now when empty.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Builds the HTTP client once on the caller's thread; fails with the converted error.
Result<std::shared_ptr<Transport>> make_tls_transport(TransportConfig config, Executors executors,
                                                      Clock clock = {});

// May this server address be used (https; http only to this machine)? The host as the URL writes
// it, an IPv6 address in brackets.
Result<Ok> check_server_url(std::string_view scheme, std::string_view host);
// Whether an address holds a user name or a password before its host. Looked for in the text
// itself, not in what a parser made of it, so that one which does not parse is caught too.
bool has_credentials(std::string_view address);
// A proxy address must not hold a user name or password: those go in their own fields, the
// password to the secret store.
Result<Ok> refuse_proxy_credentials(std::string_view text);
// Is a manual proxy address usable? Gives the normalised address "scheme://host:port".
Result<std::string> check_proxy_url(std::string_view text);

}  // namespace sk::transport
