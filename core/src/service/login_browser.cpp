// Browser sign-in: the loopback listener that takes the browser's redirect, and the app-scheme
// sign-in whose callback the interface hands over.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/tcp_peer.h"
#include "base/utf8.h"
#include "client/api_client.h"
#include "client/auth.h"
#include "client/url.h"
#include "models/profile.h"
#include "service/detail/race.h"
#include "service/detail/sign_in.h"
#include "service/service.h"
#include "transport/white_space.h"

namespace sk::service {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using asio::ip::tcp;

constexpr std::string_view kAppRedirect = "skerry://auth";
constexpr std::string_view kAppScheme = "skerry";

constexpr std::string_view kNotTheCallback =
    "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kSignedInMessage = "Вход выполнен. Можно вернуться в приложение Skerry.";
constexpr std::string_view kFailedMessage =
    "Вход не выполнен. Вернитесь в приложение и попробуйте ещё раз.";
constexpr std::string_view kOtherUserMessage =
    "Ответ не принят: этот вход начат другим пользователем компьютера.";

constexpr std::size_t kFirstCapacity = 2048;
constexpr std::size_t kReadSize = 1024;
constexpr std::size_t kRequestLimit = 16'384;
// A browser sends its request at once; a connection silent for longer is no browser's.
constexpr std::chrono::seconds kRequestTime{5};

// Where the browser is sent: the caller's address, or the server's authorize endpoint; with the
// provider asked for.
Result<std::string> sign_in_base(const StorageRuntime& runtime,
                                 const std::optional<std::string>& url,
                                 const std::optional<std::string>& provider) {
  std::string base;
  if (url) {
    auto parsed = client::parse_url(*url);
    if (!parsed)
      return unexpected(Error::signin_incomplete(
          fmt::format("адрес шага входа не разобрался: {}", parsed.error())));
    // The page gets this sign-in's challenge and state, and its answer is trusted: it must be the
    // storage's own server.
    const bool own_server = transport::check_server_url(parsed->scheme, parsed->host) &&
                            parsed->host == runtime.client->server().host;
    if (!own_server)
      return unexpected(Error::signin_incomplete(
          fmt::format("адрес шага входа не на сервере хранилища: {}", *url)));
    base = parsed->text();
  } else {
    auto made = runtime.client->url({"auth", "authorize"});
    if (!made) return unexpected(std::move(made.error()));
    base = std::move(*made);
  }
  if (provider) base = client::ApiClient::with_query(std::move(base), {{"provider", *provider}});
  return base;
}

// The values of a callback's query that the sign-in reads; a repeated name keeps its last value.
struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

CallbackQuery read_callback_query(const client::Url& url) {
  CallbackQuery out;
  for (auto& [name, value] : client::form_decode(url.query.value_or(""))) {
    if (name == "code")
      out.code = std::move(value);
    else if (name == "state")
      out.state = std::move(value);
    else if (name == "error")
      out.error = std::move(value);
  }
  return out;
}

// The code exchange, the sign-in completion and the signed-in user's name.
Task<Result<std::string>> complete_browser_sign_in(std::shared_ptr<Service> service,
                                                   std::shared_ptr<StorageRuntime> runtime,
                                                   auth::BrowserLogin login, std::string code,
                                                   std::string state, std::string method) {
  auto exchanging = login.finish(*runtime->client, std::move(code), std::move(state));
  auto exchanged = co_await std::move(exchanging);
  if (!exchanged) co_return unexpected(std::move(exchanged.error()));
  auto completing = detail::complete_sign_in(*service, std::move(runtime), std::move(method));
  auto me = co_await std::move(completing);
  if (!me) co_return unexpected(std::move(me.error()));
  co_return me->shown_name();
}

Result<tcp::acceptor> loopback_acceptor(const asio::any_io_executor& io) {
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  tcp::acceptor acceptor(io);
  if (acceptor.open(at.protocol(), ec); ec) return unexpected(Error::io(ec));
  if (acceptor.bind(at, ec); ec) return unexpected(Error::io(ec));
  if (acceptor.listen(tcp::socket::max_listen_connections, ec); ec)
    return unexpected(Error::io(ec));
  return acceptor;
}

std::string page_answer(std::string_view status, std::string_view message) {
  const std::string page = fmt::format(
      "<!doctype html><html lang=\"ru\"><meta charset=\"utf-8\"><title>Skerry</title>"
      "<body style=\"font-family:system-ui;margin:3em\"><p>{}</p></body></html>",
      message);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, page.size(), page);
}

std::string callback_answer(bool signed_in) {
  return signed_in ? page_answer("200 OK", kSignedInMessage)
                   : page_answer("400 Bad Request", kFailedMessage);
}

// Whether the connection comes from a program of the service's own user. The sign-in address,
// with its state, is in the command line of the browser that opened it, which every local user
// can read: another user could bring a code of their own account for it.
bool from_own_user(tcp::socket& socket) {
  const auto owner = tcp_peer_uid(socket.native_handle());
  if (!owner)
    log_warn(log::service, fmt::format("вход через браузер: не узнать, чьё это соединение: {}",
                                       owner.error().human()));
  return owner && *owner == ::geteuid();
}

// Writes the answer and closes; the browser may have gone, which changes nothing.
Task<void> answer_and_close(tcp::socket& socket, std::string_view answer) {
  auto token = asio::as_tuple(asio::use_awaitable);
  const auto bytes = asio::buffer(answer.data(), answer.size());
  co_await asio::async_write(socket, bytes, token);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// The method and target of a request's first line.
std::pair<std::string_view, std::string_view> request_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  constexpr std::string_view kBlank = " \t\r\v\f";
  std::array<std::string_view, 2> words;
  for (auto& word : words) {
    const std::size_t start = text.find_first_not_of(kBlank);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::size_t end = std::min(text.find_first_of(kBlank), text.size());
    word = text.substr(0, end);
    text.remove_prefix(end);
  }
  return {words[0], words[1]};
}

// A connection's request head, as far as it came before the peer stopped sending or passed the
// size limit.
Task<Result<std::string>> read_head(tcp::socket& socket) {
  auto token = asio::as_tuple(asio::use_awaitable);
  std::string received;
  received.reserve(kFirstCapacity);
  std::array<char, kReadSize> chunk;
  const auto into = asio::buffer(chunk);
  while (received.find("\r\n\r\n") == std::string::npos && received.size() <= kRequestLimit) {
    auto [read_ec, n] = co_await socket.async_read_some(into, token);
    if (read_ec == asio::error::eof) break;
    if (read_ec) co_return unexpected(Error::io(read_ec));
    received.append(chunk.data(), n);
  }
  co_return received;
}

// Whether the target carries the state of this sign-in. Any local program can reach the listener;
// only the browser coming back from this sign-in knows its state.
bool of_this_sign_in(std::string_view target, const std::string& state) {
  const auto url = client::parse_url("http://127.0.0.1" + std::string(target));
  if (!url) return false;
  const auto query = read_callback_query(*url);
  return query.state == state;
}

// Accepts connections until one of the service's own user brings this sign-in's callback,
// answering every other user with a refusal and every other request "not found"; gives its target
// with `socket` still open. A connection that does not send its request in time is dropped, so no
// one can hold the listener.
Task<Result<std::string>> next_callback(tcp::acceptor& acceptor, tcp::socket& socket,
                                        std::string state) {
  auto token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    socket = tcp::socket(acceptor.get_executor());
    auto [accept_ec] = co_await acceptor.async_accept(socket, token);
    if (accept_ec) co_return unexpected(Error::io(accept_ec));
    const bool own = from_own_user(socket);

    auto reading = read_head(socket);
    auto sleeping = detail::sleep_for(kRequestTime);
    auto racing = detail::on_own_strand(std::move(reading) || std::move(sleeping));
    auto head = co_await std::move(racing);
    if (head.index() == 1 || !std::get<0>(head)) continue;  // the next accept drops this one

    if (!own) {
      static const std::string refusal = page_answer("403 Forbidden", kOtherUserMessage);
      auto refusing = answer_and_close(socket, refusal);
      co_await std::move(refusing);
      continue;
    }
    const std::string text = utf8::lossy(*std::get<0>(head));
    const auto [method, target] = request_line(text);
    if (method == "GET" && target.starts_with("/cb") && of_this_sign_in(target, state))
      co_return std::string(target);
    auto answering = answer_and_close(socket, kNotTheCallback);
    co_await std::move(answering);
  }
}

// The outcome of the browser's callback: the user's name, or the failure to report.
Task<Result<std::string>> callback_outcome(std::shared_ptr<Service> service,
                                           std::shared_ptr<StorageRuntime> runtime,
                                           const auth::BrowserLogin& login,
                                           const std::string& method, const client::Url& url) {
  CallbackQuery query = read_callback_query(url);
  if (query.error)
    co_return unexpected(Error::message(fmt::format("Сервер отказал во входе: {}", *query.error)));
  if (!query.code || !query.state)
    co_return unexpected(Error::signin_incomplete("в ответе браузера нет кода"));
  auto completing =
      complete_browser_sign_in(std::move(service), std::move(runtime), login,
                               std::move(*query.code), std::move(*query.state), method);
  co_return co_await std::move(completing);
}

// The loopback listener of one browser sign-in. The browser's page is answered only once the
// sign-in has come to its end, so that it never shows a success that did not happen; the exchange
// is bounded by the client's own request limits.
Task<void> browser_callback_server(std::shared_ptr<Service> service,
                                   std::shared_ptr<StorageRuntime> runtime, tcp::acceptor acceptor,
                                   auth::BrowserLogin login, std::string method,
                                   std::shared_ptr<LoginFlowState> flow,
                                   std::uint64_t stopping_seen) {
  tcp::socket socket(acceptor.get_executor());
  auto waiting = next_callback(acceptor, socket, login.state);
  auto limiting = detail::sleep_unless_stopped(service->stopping(), stopping_seen,
                                               service->env.timings.browser_callback);
  auto racing = detail::on_own_strand(std::move(waiting) || std::move(limiting));
  auto arrival = co_await std::move(racing);
  // One callback only: later connections are refused rather than queued behind the exchange.
  boost::system::error_code ignored;
  acceptor.close(ignored);

  Result<std::string> outcome = std::string();
  bool answer = false;
  if (arrival.index() == 1) {
    // The service is stopping: nobody is left to ask about this sign-in.
    if (!std::get<1>(arrival)) co_return;
    outcome = unexpected(Error::signin_incomplete("браузер не вернулся в приложение вовремя"));
  } else if (auto& target = std::get<0>(arrival); !target) {
    outcome = unexpected(std::move(target.error()));
  } else if (auto url = client::parse_url("http://127.0.0.1" + *target); !url) {
    outcome = unexpected(
        Error::signin_incomplete(fmt::format("неразборчивый ответ браузера: {}", url.error())));
  } else {
    answer = true;
    auto deciding = callback_outcome(service, runtime, login, method, *url);
    outcome = co_await std::move(deciding);
  }
  auto settling = detail::settle_flow(*flow, outcome);
  co_await std::move(settling);
  if (!outcome)
    log_warn(log::service, fmt::format("вход через браузер: {}", outcome.error().human()));
  if (answer) {
    const std::string text = callback_answer(outcome.has_value());
    auto answering = answer_and_close(socket, text);
    co_await std::move(answering);
  }
}

}  // namespace

std::string login_method_name(const std::optional<std::string>& provider,
                              std::string_view fallback) {
  if (!provider) return std::string(fallback);
  if (*provider == "kerberos") return "kerberos";
  return fmt::format("sso:{}", *provider);
}

std::optional<std::string> oauth_refusal(std::string_view url) {
  const auto parsed = client::parse_url(url);
  if (!parsed) return std::nullopt;
  std::optional<std::string> error;
  std::optional<std::string> description;
  for (auto& [name, value] : client::form_decode(parsed->query.value_or(""))) {
    if (name == "error")
      error = std::move(value);
    else if (name == "error_description")
      description = std::move(value);
  }
  if (description && !transport::trim_white_space(*description).empty()) return description;
  if (error) return fmt::format("Сервер отказал во входе ({})", *error);
  return std::nullopt;
}

Task<Result<nlohmann::json>> Service::login_browser(std::optional<std::string> key,
                                                    std::optional<std::string> provider,
                                                    std::optional<std::string> url) {
  auto targeting = detail::sign_in_target(*this, std::move(key));
  auto target = co_await std::move(targeting);
  if (!target) co_return unexpected(std::move(target.error()));
  const auto rt = target->runtime;
  // A refused address opens no listener.
  auto base = sign_in_base(*rt, url, provider);
  if (!base) co_return unexpected(std::move(base.error()));

  auto acceptor = loopback_acceptor(env.executors.io);
  if (!acceptor) co_return unexpected(std::move(acceptor.error()));
  boost::system::error_code ec;
  const std::uint16_t port = acceptor->local_endpoint(ec).port();
  if (ec) co_return unexpected(Error::io(ec));

  auth::BrowserLogin login =
      auth::BrowserLogin::start_at(std::move(*base), fmt::format("http://127.0.0.1:{}/cb", port),
                                   rt->config.tenant, std::move(target->device_name));

  auto beginning = detail::begin_flow(*this, rt->config.key);
  auto flow = co_await std::move(beginning);
  if (!flow) co_return unexpected(std::move(flow.error()));
  nlohmann::json reply = {{"url", login.url}, {"storage_key", rt->config.key}};
  // Read before the task is handed over: a shutdown that begins meanwhile still ends its wait.
  const std::uint64_t stopping_seen = stopping().epoch();
  spawn(browser_callback_server(shared_from_this(), rt, std::move(*acceptor), std::move(login),
                                login_method_name(provider, "browser"), std::move(*flow),
                                stopping_seen));
  co_return reply;
}

Task<Result<nlohmann::json>> Service::login_app(std::optional<std::string> key,
                                                std::optional<std::string> url,
                                                std::optional<std::string> provider) {
  auto targeting = detail::sign_in_target(*this, std::move(key));
  auto target = co_await std::move(targeting);
  if (!target) co_return unexpected(std::move(target.error()));
  const auto rt = target->runtime;
  auto base = sign_in_base(*rt, url, provider);
  if (!base) co_return unexpected(std::move(base.error()));

  auth::BrowserLogin login =
      auth::BrowserLogin::start_at(std::move(*base), std::string(kAppRedirect), rt->config.tenant,
                                   std::move(target->device_name));

  nlohmann::json reply = {{"url", login.url},
                          {"storage_key", rt->config.key},
                          {"callback_scheme", std::string(kAppScheme)}};
  {
    auto guard = co_await pending_app_login_lock.lock();
    if (!guard) co_return unexpected(detail::cancelled());
    pending_app_login =
        PendingAppLogin{rt->config.key, std::move(login), login_method_name(provider, "browser")};
  }
  co_return reply;
}

Task<Result<nlohmann::json>> Service::login_app_finish(std::string callback_url) {
  // Every attempt uses the started sign-in up, whatever comes of it.
  std::optional<PendingAppLogin> started;
  {
    auto guard = co_await pending_app_login_lock.lock();
    if (!guard) co_return unexpected(detail::cancelled());
    started = std::exchange(pending_app_login, std::nullopt);
  }
  if (!started) co_return unexpected(Error::signin_incomplete("вход не был начат"));

  const auto url = client::parse_url(callback_url);
  if (!url)
    co_return unexpected(
        Error::signin_incomplete(fmt::format("ответ листа входа не разобрался: {}", url.error())));
  if (auto refusal = oauth_refusal(callback_url))
    co_return unexpected(Error::message(std::move(*refusal)));
  CallbackQuery query = read_callback_query(*url);
  if (!query.code || !query.state)
    co_return unexpected(Error::signin_incomplete("в ответе листа входа нет code и state"));

  auto finding = runtime(started->storage_key);
  auto found = co_await std::move(finding);
  if (!found) co_return unexpected(std::move(found.error()));
  auto completing = complete_browser_sign_in(
      shared_from_this(), *found, std::move(started->browser_login), std::move(*query.code),
      std::move(*query.state), std::move(started->method));
  auto user = co_await std::move(completing);
  if (!user) co_return unexpected(std::move(user.error()));
  co_return nlohmann::json{{"user", std::move(*user)}, {"storage_key", started->storage_key}};
}

}  // namespace sk::service
