#include "webdav/http/serve.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/accept.h"
#include "base/async.h"
#include "base/log.h"
#include "base/tcp_peer.h"
#include "webdav/http/detail/net.h"
#include "webdav/http/detail/standing.h"
#include "webdav/http/detail/task_group.h"

namespace sk::webdav::http {

namespace {

using namespace detail;

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Gives the connection's place up however it ends, before its stream goes.
struct Ending {
  Standing& standing;
  ~Ending() { standing.ended(); }
};

// One connection: HTTP/2 when it opens with the client preface, HTTP/1.1 otherwise (which may
// upgrade to HTTP/2 on its first request).
Task<void> connection(tcp::socket socket, std::shared_ptr<const Handler> handler, Limits limits,
                      std::shared_ptr<Standing> standing) {
  // Cancellation is checked between steps, so that the steps can end their streams in order.
  co_await asio::this_coro::throw_if_cancelled(false);
  boost::system::error_code ignored;
  // Answers go out in several writes; Nagle would hold each later one for the peer's ACK.
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  // Made room for while it waits: its wait ends as if it had run out.
  standing->set_close([&stream] {
    boost::system::error_code ec;
    stream.socket().cancel(ec);
  });
  const Ending ending{*standing};
  beast::flat_buffer buffer;
  bool h2 = false;
  // One deadline for the whole first head, however slowly its bytes come.
  stream.expires_after(standing->limit(limits.head, limits));
  for (;;) {
    const auto data = buffer.cdata();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    const std::size_t n = std::min(seen.size(), kClientPreface.size());
    if (seen.substr(0, n) != kClientPreface.substr(0, n)) break;
    if (n == kClientPreface.size()) {
      h2 = true;
      break;
    }
    auto [ec, got] = co_await stream.async_read_some(buffer.prepare(16 * 1024), use_tuple);
    if (ec) co_return;
    buffer.commit(got);
  }
  std::optional<H2Upgrade> upgrade;
  if (!h2) upgrade = co_await serve_h1(stream, buffer, *handler, limits, *standing);
  if (h2 || upgrade) {
    const auto data = buffer.cdata();
    std::string received(static_cast<const char*>(data.data()), data.size());
    buffer.consume(buffer.size());
    stream.expires_never();
    co_await serve_h2(stream.socket(), std::move(received), *handler, std::move(upgrade), limits,
                      *standing);
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

Task<Result<Ok>> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Handler> handler,
                             Limits limits) {
  co_await asio::this_coro::throw_if_cancelled(false);
  TaskGroup connections;
  const auto newcomers = std::make_shared<Newcomers>(limits.unproven);
  Result<Ok> out = Ok{};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool failing = false;
  for (;;) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) break;
    if (connections.size() >= limits.connections) {
      // Further clients wait in the listen queue, holding no descriptor of ours.
      log_warn(log::webdav_server,
               fmt::format("HTTP connections at the limit limit={}", limits.connections));
      auto room = connections.wait_below(limits.connections);
      if (!co_await std::move(room)) break;
      continue;
    }
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_tuple);
    if (cancelled(state)) break;
    if (ec && accept_failure_passes(ec)) {
      if (!failing)
        log_warn(log::webdav_server, "HTTP accept failed, retrying error=" + ec.message());
      failing = true;
      auto pausing = accept_pause(pause);
      if (!co_await std::move(pausing)) break;
      continue;
    }
    if (ec) {
      out = unexpected(Error::io(ec));
      break;
    }
    failing = false;
    auto ex = socket.get_executor();
    // The owner's own clients never give up their place to make room.
    const auto peer = tcp_peer_uid(socket.native_handle());
    auto standing = std::make_shared<Standing>(newcomers, ex, peer && *peer == ::geteuid());
    newcomers->arrive(standing);
    connections.spawn(ex, connection(std::move(socket), handler, limits, std::move(standing)));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  connections.cancel_all();
  co_await connections.wait_all();
  co_return out;
}

}  // namespace

namespace detail {

Task<Response> run_handler(const Handler& handler, Request request) {
  try {
    auto task = handler(std::move(request));
    co_return co_await std::move(task);
  } catch (const std::exception& e) {
    log_warn(log::webdav_server, std::string("HTTP handler failed error=") + e.what());
  }
  Response failed;
  failed.status = 500;
  co_return failed;
}

bool header_safe(std::string_view name, std::string_view value) {
  const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (name.empty() || name.find(':') != std::string_view::npos) return false;
  return std::none_of(name.begin(), name.end(), bad) &&
         std::none_of(value.begin(), value.end(), bad);
}

}  // namespace detail

Task<Result<Ok>> serve(tcp::acceptor acceptor, Handler handler, Limits limits) {
  // A task of its own: it turns off throwing on cancellation, which must not leak to the caller.
  // It runs on a strand of its own, where the caller's cancellation reaches it too: a cancellation
  // signal is not thread-safe, and given from another thread in the middle of a step of the
  // loop it would meet the loop arming its next wait (a stop lost, or a crash).
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto loop = accept_loop(std::move(acceptor), std::move(shared), limits);
  auto child = on_own_strand(std::move(loop));
  co_return co_await std::move(child);
}

}  // namespace sk::webdav::http
