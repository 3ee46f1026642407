// The transport: builds the HTTP client from its configuration, and once in a while rebuilds it
// when a server certificate's issuer is unknown, because the system may have learnt new roots.

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "transport/http_client.h"

namespace sk::transport {

namespace asio = boost::asio;

namespace {

constexpr auto reload_pause = std::chrono::seconds(30);

// The system's roots as they are on disk now; none when the file cannot be read.
std::string read_system_roots(const std::optional<std::filesystem::path>& configured) {
  const std::filesystem::path path =
      configured ? *configured : std::filesystem::path(X509_get_default_cert_file());
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether an organisation entry holds at least one certificate and nothing unreadable.
bool readable_certificates(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return false;
  int count = 0;
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  // The loop ends with "no start line" at the end of the text; anything else is a broken entry.
  const unsigned long err = ERR_peek_last_error();
  const bool clean_end =
      ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return count > 0 && clean_end;
}

Result<HttpClient> build_client(const TransportConfig& config, const asio::any_io_executor& io) {
  ClientOptions o;
  o.connect_timeout = config.connect_timeout.value_or(std::chrono::seconds(10));
  o.user_agent = config.user_agent.value_or("Skerry");
  if (!header_value_ok(o.user_agent))
    return unexpected(
        transport_failure("значение заголовка User-Agent содержит управляющий символ"));
  o.timeout = config.timeout;
  o.stall_limit =
      std::max(config.stall_limit.value_or(std::chrono::seconds(120)), std::chrono::seconds(1));
  o.proxy = config.proxy;
  if (auto* manual = std::get_if<ProxyManual>(&o.proxy)) {
    auto checked = check_proxy_url(manual->url);
    if (!checked) return unexpected(checked.error());
    manual->url = std::move(*checked);
  }
  o.ca_blob = read_system_roots(config.system_roots);
  for (std::size_t i = 0; i < config.ca_pem.size(); ++i) {
    if (!readable_certificates(config.ca_pem[i]))
      return unexpected(
          transport_failure(fmt::format("сертификат организации №{} не читается", i + 1)));
    o.ca_blob += '\n';
    o.ca_blob += config.ca_pem[i];
  }
  return HttpClient::build(std::move(o), io);
}

bool unknown_issuer(const Error& error) {
  return error.kind() == ErrorKind::network &&
         (error.text().find("UnknownIssuer") != std::string::npos ||
          error.text().find("unknown issuer") != std::string::npos);
}

class TlsTransport final : public Transport, public std::enable_shared_from_this<TlsTransport> {
 public:
  using Factory = std::function<Result<HttpClient>()>;

  TlsTransport(std::shared_ptr<const Factory> factory, HttpClient client,
               asio::any_io_executor blocking, Clock clock)
      : factory_(std::move(factory)),
        blocking_(std::move(blocking)),
        clock_(std::move(clock)),
        current_(std::move(client)) {}

  Task<Result<HttpResponse>> execute(HttpRequest request) override;

 private:
  HttpClient current() const {
    std::shared_lock lock(current_mutex_);
    return current_;
  }
  // Claims the reload unless one started less than the pause ago.
  bool claim_reload() {
    std::lock_guard lock(reload_mutex_);
    const auto now = clock_();
    if (last_reload_ && now - *last_reload_ < reload_pause) return false;
    last_reload_ = now;
    return true;
  }
  Task<Result<HttpClient>> rebuild() const;

  const std::shared_ptr<const Factory> factory_;
  const asio::any_io_executor blocking_;
  const Clock clock_;
  mutable std::shared_mutex current_mutex_;
  HttpClient current_;
  std::mutex reload_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_reload_;
};

Task<Result<HttpClient>> run_factory(std::shared_ptr<const TlsTransport::Factory> factory) {
  co_return (*factory)();
}

Task<Result<HttpClient>> TlsTransport::rebuild() const {
  // Reading the trust roots blocks, so the factory runs on the blocking pool. A plain coroutine
  // and no structured binding here: as a capturing lambda, GCC 12 freed the factory handle twice.
  auto outcome = co_await asio::co_spawn(blocking_, run_factory(factory_),
                                         asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(outcome)) co_return unexpected(transport_failure("сбой при сборке HTTP-клиента"));
  co_return std::move(std::get<1>(outcome));
}

Task<Result<HttpResponse>> TlsTransport::execute(HttpRequest request) {
  const auto self = shared_from_this();  // a holder may drop the transport while this runs
  std::optional<HttpRequest> copy;
  if (!std::holds_alternative<std::shared_ptr<BodySource>>(request.body)) copy = request;

  auto answer = co_await current().send(std::move(request));
  if (answer || !unknown_issuer(answer.error()) || !claim_reload()) co_return answer;

  log_warn(log::transport,
           "сертификат сервера не прошёл проверку: перечитываю корневые сертификаты системы");
  auto fresh = co_await rebuild();
  if (!fresh) co_return answer;
  {
    std::unique_lock lock(current_mutex_);
    current_ = *fresh;
  }
  if (!copy) co_return answer;
  co_return co_await fresh->send(std::move(*copy));
}

}  // namespace

Result<std::shared_ptr<Transport>> make_tls_transport(TransportConfig config, Executors executors,
                                                      Clock clock) {
  auto factory = std::make_shared<const TlsTransport::Factory>(
      [config = std::move(config), io = executors.io] { return build_client(config, io); });
  auto client = (*factory)();
  if (!client) return unexpected(client.error());
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::shared_ptr<Transport>(std::make_shared<TlsTransport>(
      std::move(factory), std::move(*client), std::move(executors.blocking), std::move(clock)));
}

}  // namespace sk::transport
