/*
 * Starts the drive's WebDAV server and gives back a handle that can stop it. start_on settles the
 * password and the URL prefix first, then binds the loopback port and spawns the serve loop on a
 * strand of its own. The loop's completion handler and the ServeHandle share one State: stop()
 * posts a cancellation to the strand and waits, and the completion handler sets finished and then
 * notifies whoever waits. Each request passes through dav_entry, which is given the password, the
 * prefix and the WebDAV handler.
 */
#include "webdav/server.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <system_error>
#include <utility>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/log.h"
#include "platform/secrets.h"
#include "webdav/auth.h"
#include "webdav/dav/handler.h"
#include "webdav/http/serve.h"

namespace sk::webdav {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kListenIp = "127.0.0.1";
constexpr std::size_t kPasswordBytes = 24;  // 32 characters of URL-safe base64
// A stored password shorter than this is replaced. The limit must not exceed what kPasswordBytes
// yields: 24 bytes give 24 / 3 * 4 = 32 characters, while 23 would give 31 and every start would
// make a new password.
constexpr std::size_t kPasswordMinSize = 32;
constexpr std::string_view kVolumeNameError = "имя тома пустое или содержит /";
constexpr std::string_view kStartedLine = "WebDAV-сервер запущен url={}";
constexpr std::string_view kStoppedLine = "WebDAV-сервер остановлен: {}";

// "/" and the volume name without its outer slashes; none when nothing or a nested path remains.
std::optional<std::string> volume_prefix(std::string_view volume) {
  while (!volume.empty() && volume.front() == '/') volume.remove_prefix(1);
  while (!volume.empty() && volume.back() == '/') volume.remove_suffix(1);
  // "//Team/" has become "Team" here and yields "/Team"; "/" has become empty and "a/b" keeps its
  // inner slash, so both yield none.
  if (volume.empty() || volume.find('/') != std::string_view::npos) return std::nullopt;
  return "/" + std::string(volume);
}

Task<Result<std::string>> fetch_or_create_password(secrets::SecretStore& secrets) {
  const std::string account(WebdavServer::kPasswordAccount);
  auto reading = secrets.get(account);
  auto stored = co_await std::move(reading);
  // A failed read ends the start. Going on would overwrite a password that exists but could not be
  // read just now.
  if (!stored) co_return unexpected(std::move(stored.error()));
  if (*stored && (*stored)->size() >= kPasswordMinSize) co_return std::move(**stored);

  std::string password = base64::encode(crypto::random_bytes(kPasswordBytes), base64::Alphabet::url,
                                        base64::Padding::none);
  // Saved before it is handed out: an unsaved password would be gone at the next start, so a
  // failed write fails this one.
  auto writing = secrets.set(account, password);
  auto written = co_await std::move(writing);
  if (!written) co_return unexpected(std::move(written.error()));
  co_return password;
}

// Each step reports through ec, so a port in use comes back as an Error, not an exception. On the
// early returns the acceptor closes its socket as it goes out of scope.
Result<tcp::acceptor> listen_on(const asio::any_io_executor& io, std::uint16_t port) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address_v4(kListenIp, ec);
  if (ec) return unexpected(Error::io(ec));
  const tcp::endpoint at(ip, port);
  tcp::acceptor acceptor(io);
  if (acceptor.open(at.protocol(), ec); ec) return unexpected(Error::io(ec));
  // A restart on the same fixed port must not wait for the last run's closing connections.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec)
    return unexpected(Error::io(ec));
  if (acceptor.bind(at, ec); ec) return unexpected(Error::io(ec));
  if (acceptor.listen(tcp::socket::max_listen_connections, ec); ec)
    return unexpected(Error::io(ec));
  return acceptor;
}

}  // namespace

// Shared by the handle, the completion handler of serve and a posted cancellation, so it lives
// until the last of them is gone.
struct ServeHandle::State {
  explicit State(asio::any_io_executor io) : io(std::move(io)) {}

  asio::any_io_executor io;          // the strand that serve runs on
  asio::cancellation_signal cancel;  // emitted on `io` only
  // Set by the first stop(); it also tells the completion handler that an aborted operation was
  // asked for.
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};
  Notifier done;
};

ServeHandle::ServeHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
// Dropping the handle does not stop the server: the completion handler keeps its own reference to
// State, and serve runs on.
ServeHandle::~ServeHandle() = default;
ServeHandle::ServeHandle(ServeHandle&&) noexcept = default;
ServeHandle& ServeHandle::operator=(ServeHandle&&) noexcept = default;

bool ServeHandle::finished() const {
  // A moved-from handle has no state and counts as finished.
  return !state_ || state_->finished.load();
}

Task<void> ServeHandle::stop() {
  if (!state_) co_return;
  // A copy of our own, so that the handle may be moved or destroyed while we wait.
  const std::shared_ptr<State> state = state_;
  // Read before finished is checked: a notify that lands between the check and the wait has then
  // already moved the epoch, and the wait does not miss it.
  const std::uint64_t seen = state->done.epoch();
  if (state->finished.load()) co_return;
  // The first caller alone emits; later ones just wait. The emit is posted because a cancellation
  // signal is not thread-safe and serve uses its slot on the strand.
  if (!state->stopping.exchange(true)) {
    asio::post(state->io, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
  }
  while (!state->finished.load()) {
    auto waiting = state->done.wait(seen);
    if (!co_await std::move(waiting)) co_return;  // our own wait was cancelled
  }
}

Task<Result<WebdavServer>> WebdavServer::start_on(
    std::shared_ptr<secrets::SecretStore> secrets, std::shared_ptr<dav::DavFileSystem> fs,
    std::string volume, std::uint16_t port, asio::any_io_executor io,
    std::optional<std::chrono::milliseconds> unauthenticated_idle) {
  auto fetching = fetch_or_create_password(*secrets);
  auto password = co_await std::move(fetching);
  if (!password) co_return unexpected(std::move(password.error()));

  auto prefix = volume_prefix(volume);
  if (!prefix) co_return unexpected(Error::message(std::string(kVolumeNameError)));

  // One WebDAV handler per start, reached through the entry only.
  auto dav = std::make_shared<const dav::DavHandler>(std::move(fs), *prefix);
  http::Handler to_dav = [dav](http::Request request) { return dav->handle(std::move(request)); };
  // Password and prefix are copied, as both are needed again for the result below.
  auto state = std::make_shared<DavServerState>(*password, *prefix, std::move(to_dav));
  http::Handler router = [state](http::Request request) {
    return dav_entry(state, std::move(request));
  };

  auto acceptor = listen_on(io, port);
  if (!acceptor) co_return unexpected(std::move(acceptor.error()));
  boost::system::error_code ec;
  // With port 0 the system picks the port, so the URL and addr are built from the bound endpoint,
  // not from the argument.
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) {
    acceptor->close(ec);
    co_return unexpected(Error::io(ec));
  }

  // On a strand, so that a stop right after the start cannot meet serve arming its first wait.
  auto serving = std::make_shared<ServeHandle::State>(asio::make_strand(io));
  http::Limits limits;
  if (unauthenticated_idle) limits.unproven_idle = *unauthenticated_idle;
  asio::co_spawn(
      serving->io, http::serve(std::move(*acceptor), std::move(router), limits),
      asio::bind_cancellation_slot(
          serving->cancel.slot(), [serving](std::exception_ptr thrown, Result<Ok> result) {
            if (thrown) {
              // A cancellation that surfaced as an exception is the stop we asked for.
              try {
                std::rethrow_exception(thrown);
              } catch (const boost::system::system_error& e) {
                // Silent only when both hold: a stop was asked for and the error is the abort. An
                // abort nobody asked for is still logged.
                if (!(serving->stopping && e.code() == asio::error::operation_aborted))
                  log_error(log::webdav_server, fmt::format(kStoppedLine, e.what()));
              } catch (const std::exception& e) {
                log_error(log::webdav_server, fmt::format(kStoppedLine, e.what()));
              }
            } else if (!result) {
              log_error(log::webdav_server, fmt::format(kStoppedLine, result.error().display()));
            }
            // finished goes first: a stop() woken by the notify checks it to decide whether to
            // return or wait again.
            serving->finished.store(true);
            serving->done.notify();
          }));

  WebdavServer server{
      .url = fmt::format("http://{}:{}{}/", kListenIp, local.port(), *prefix),
      .user = std::string(kDavUser),
      .password = std::move(*password),
      .addr = ListenAddress{local.address().to_string(), local.port()},
      .task = ServeHandle(std::move(serving)),
  };
  log_info(log::webdav_server, fmt::format(kStartedLine, server.url));
  co_return server;
}

}  // namespace sk::webdav
