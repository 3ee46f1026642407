#pragma once

// The network face of the server. Its interface stays free of Asio and Beast;
// only its own sources include them.

#include <cstdint>
#include <memory>
#include <string>

namespace sk::fake {

class Backend;

struct ServerConfig {
  bool tls = true;
  std::uint16_t port = 0;
  unsigned threads = 4;
  std::string cert_chain_pem;  // server certificate, then the CA
  std::string key_pem;
};

class HttpServer {
 public:
  // Binds 127.0.0.1 and starts serving; throws std::runtime_error when it cannot.
  static std::unique_ptr<HttpServer> start(const ServerConfig& config, Backend& backend);
  virtual ~HttpServer() = default;
  virtual std::uint16_t port() const = 0;
  virtual void wake_long_polls() = 0;  // the change feed moved
  virtual void release_gated() = 0;    // gated answers held now go on
  virtual std::uint64_t accepted() const = 0;  // connections accepted since the start
  virtual void stop() = 0;             // idempotent; returns when every thread has ended
};

}  // namespace sk::fake
