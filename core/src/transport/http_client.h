#pragma once

// The HTTP client under the transport: libcurl's multi interface driven by the io executor. A
// client is a cheap shared handle; copies share one connection pool, and a handle stays usable
// for as long as it is held.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transport/transport.h"

namespace sk::transport {

// Everything a client is built from, already checked.
struct ClientOptions {
  std::string user_agent;
  Proxy proxy;  // a manual address is the checked, normalised one
  std::chrono::milliseconds connect_timeout{10'000};
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::seconds stall_limit{120};  // long polls aside
  std::string ca_blob;                    // PEM: the system roots, then the organisation's CAs
};

class CurlMulti;

class HttpClient {
 public:
  HttpClient() = default;
  // Fails when libcurl refuses an option: "прокси: {}" for the proxy, else the converted error.
  static Result<HttpClient> build(ClientOptions options, boost::asio::any_io_executor io);

  // Sends one request; the answer comes once its headers are in, its body streams after.
  Task<Result<HttpResponse>> send(HttpRequest request) const;

 private:
  explicit HttpClient(std::shared_ptr<CurlMulti> multi) : multi_(std::move(multi)) {}
  std::shared_ptr<CurlMulti> multi_;
};

// An HTTP-layer failure with its text alone, converted.
Error transport_failure(std::string text);

// Header names compare without regard to case.
bool same_header_name(std::string_view a, std::string_view b);

// A header value goes on the wire only without bytes below 0x20 (tab aside) and 0x7F; libcurl
// would send them as they are.
bool header_value_ok(std::string_view value);

}  // namespace sk::transport
