// The listener: one io_context on a few threads, one strand per connection,
// and a stop that ends every connection and joins every thread.

#include "http_server.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backend.h"
#include "net.h"

namespace sk::fake {

std::uint64_t Waiters::add(std::shared_ptr<asio::steady_timer> timer) {
  std::lock_guard lock(mutex_);
  timers_.emplace(++next_, std::move(timer));
  return next_;
}

void Waiters::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

void Waiters::wake_all() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, timer] : timers_) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

std::uint64_t Connections::add(asio::any_io_executor executor, std::function<void()> closer) {
  std::lock_guard lock(mutex_);
  live_.emplace(++next_, Entry{std::move(executor), std::move(closer)});
  return next_;
}

void Connections::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  live_.erase(id);
  if (live_.empty()) empty_.notify_all();
}

void Connections::close_all() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : live_) {
    asio::post(entry.executor, [this, id = id] {
      std::function<void()> closer;
      {
        std::lock_guard inner(mutex_);
        const auto it = live_.find(id);
        if (it == live_.end()) return;
        closer = it->second.closer;
      }
      closer();  // on the connection's strand, so the connection cannot be going away
    });
  }
}

bool Connections::wait_empty(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return empty_.wait_for(lock, limit, [this] { return live_.empty(); });
}

namespace {

class Listener final : public HttpServer {
 public:
  Listener(const ServerConfig& config, Backend& backend)
      : pool_(2), acceptor_(asio::make_strand(ioc_)), net_(backend, pool_) {
    if (config.tls) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3);
      tls_->use_certificate_chain(asio::buffer(config.cert_chain_pem));
      tls_->use_private_key(asio::buffer(config.key_pem), asio::ssl::context::pem);
      net_.tls = &*tls_;
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), config.port);
    beast::error_code ec;
    // Close-on-exec: a program the test starts (the core) must not inherit the listener, or the
    // port stays taken after stop and a server started again there cannot have it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      ec.assign(errno, beast::system_category());
    else
      acceptor_.assign(endpoint.protocol(), fd, ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(config.port) + ": " +
                               ec.message());
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
    const unsigned threads = config.threads == 0 ? 4 : config.threads;
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  ~Listener() override { stop(); }

  std::uint16_t port() const override { return port_; }

  void wake_long_polls() override { net_.long_polls.wake_all(); }

  void release_gated() override {
    ++net_.gate_releases;
    net_.gates.wake_all();
  }

  std::uint64_t accepted() const override { return accepted_.load(); }

  void stop() override {
    if (net_.stopping.exchange(true)) return;
    asio::post(acceptor_.get_executor(), [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    net_.long_polls.wake_all();
    net_.stop_waits.wake_all();
    net_.gates.wake_all();
    net_.connections.close_all();
    // Connections end on their own once closed; a stuck one is dropped with the context.
    net_.connections.wait_empty(std::chrono::seconds(5));
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
  }

 private:
  asio::awaitable<void> accept_loop() {
    while (!net_.stopping) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), use_tuple);
      if (net_.stopping || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: back off instead of spinning.
        asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      ++accepted_;
      // Answers go out in several writes; Nagle would hold each later one for the peer's ACK.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve_connection(net_, std::move(socket)), asio::detached);
    }
  }

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      ioc_.get_executor()};
  asio::thread_pool pool_;
  std::optional<asio::ssl::context> tls_;
  tcp::acceptor acceptor_;
  NetContext net_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> accepted_{0};
  std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<HttpServer> HttpServer::start(const ServerConfig& config, Backend& backend) {
  return std::make_unique<Listener>(config, backend);
}

}  // namespace sk::fake
