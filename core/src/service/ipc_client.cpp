#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json_record.h"
#include "base/socket_address.h"
#include "base/utf8.h"
#include "service/detail/ipc_lines.h"
#include "service/ipc.h"

namespace sk::service::ipc {

namespace asio = boost::asio;
using detail::stream_protocol;

struct Connection::Impl {
  explicit Impl(stream_protocol::socket socket) : socket(std::move(socket)) {}
  stream_protocol::socket socket;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

namespace {

constexpr std::string_view kNotRunning = "служба Skerry не запущена";
constexpr std::string_view kClosed = "служба закрыла соединение";
constexpr std::string_view kCut = "ответ службы оборван";
constexpr std::string_view kUnknownFailure = "неизвестная ошибка службы";

Error reply_error(const std::optional<std::string>& error, const std::optional<std::string>& code,
                  std::optional<std::uint64_t> retry_after_s) {
  std::string text = error.value_or(std::string(kUnknownFailure));
  // With a code the caller sees what the service saw: the server's code, "network",
  // "tls_untrusted". A waiting time without a code means nothing and is dropped.
  if (!code) return Error::message(std::move(text));
  ErrorDetail detail;
  detail.code = *code;
  detail.message = std::move(text);
  detail.retry_after_s = retry_after_s;
  return Error::server(std::move(detail), 0);
}

// Writes the request and reads its reply line.
Task<Result<std::string>> exchange(Connection& connection, const Request& request) {
  auto& socket = connection.impl().socket;
  const std::string line = request.to_line();
  auto writing = detail::write_all(socket, line);
  const std::error_code wrote = co_await std::move(writing);
  if (wrote) co_return unexpected(Error::io(wrote));

  detail::LineBuffer buffer;
  auto reading = detail::read_line(socket, buffer);
  auto read = co_await std::move(reading);
  switch (read.status) {
    case detail::LineRead::Status::line:
      break;
    case detail::LineRead::Status::closed:
      co_return unexpected(Error::message(std::string(kClosed)));
    case detail::LineRead::Status::failed:
      co_return unexpected(Error::io(read.error));
    case detail::LineRead::Status::not_utf8:
    case detail::LineRead::Status::too_long:
      co_return unexpected(Error::io(std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  co_return std::move(read.line);
}

// The reply record's result, or its failure.
template <class Reply>
Result<Reply> reply_of(std::string_view line) {
  auto reply = json::from_json<Reply>(line);
  if (!reply) return unexpected(Error::contract(reply.error().text()));
  if (!reply->ok) return unexpected(reply_error(reply->error, reply->code, reply->retry_after_s));
  return std::move(*reply);
}

// Where the text's last character begins when it is not ASCII, else its end: a read may have cut
// that character.
std::size_t before_last_character(std::string_view text) {
  std::size_t at = text.size();
  while (at > 0 && (static_cast<unsigned char>(text[at - 1]) & 0xC0) == 0x80) --at;
  if (at > 0 && static_cast<unsigned char>(text[at - 1]) >= 0xC0) return at - 1;
  return at == 0 ? 0 : text.size();
}

}  // namespace

Task<Result<nlohmann::json>> call(Connection& connection, const Request& request) {
  auto exchanging = exchange(connection, request);
  const auto line = co_await std::move(exchanging);
  if (!line) co_return unexpected(std::move(line.error()));
  auto reply = reply_of<models::Response>(*line);
  if (!reply) co_return unexpected(std::move(reply.error()));
  co_return std::move(reply->result).value_or(nullptr);
}

Task<Result<Ok>> call_text(Connection& connection, const Request& request,
                           std::function<void(std::string_view)> piece) {
  auto& socket = connection.impl().socket;
  const std::string line = request.to_line();
  auto writing = detail::write_all(socket, line);
  const std::error_code wrote = co_await std::move(writing);
  if (wrote) co_return unexpected(Error::io(wrote));

  const auto not_utf8 = [] {
    return unexpected(Error::io(std::make_error_code(std::errc::illegal_byte_sequence)));
  };
  // The line's bytes not handed on yet; once `streaming`, those after the success's head.
  std::string held;
  bool streaming = false;
  std::array<char, detail::kReadChunk> chunk;
  for (;;) {
    auto reading = detail::read_some(socket, chunk);
    const detail::ReadSome read = co_await std::move(reading);
    if (read.error) co_return unexpected(Error::io(read.error));
    std::string_view got(chunk.data(), read.size);
    // What follows the line is no part of this reply.
    const std::size_t feed = got.find('\n');
    const bool ended = read.size == 0 || feed != std::string_view::npos;
    held.append(got.substr(0, feed));
    if (!streaming) {
      if (held.starts_with(models::kWrittenHead)) {
        // A success as the service writes it: its result is handed on unscanned, for the
        // caller's strict reader.
        streaming = true;
        held.erase(0, models::kWrittenHead.size());
      } else if (!ended) {
        continue;
      } else {
        if (read.size == 0 && held.empty())
          co_return unexpected(Error::message(std::string(kClosed)));
        if (feed != std::string_view::npos && held.ends_with('\r')) held.pop_back();
        if (!utf8::valid(held)) co_return not_utf8();
        auto reply = reply_of<models::WrittenResponse>(held);
        if (!reply) co_return unexpected(std::move(reply.error()));
        piece(reply->result ? *reply->result : std::string_view("null"));
        co_return Ok{};
      }
    }
    if (ended) {
      if (feed != std::string_view::npos && held.ends_with('\r')) held.pop_back();
      if (!held.ends_with('}')) co_return unexpected(Error::contract(std::string(kCut)));
      held.pop_back();
      if (!utf8::valid(held)) co_return not_utf8();
      piece(held);
      co_return Ok{};
    }
    // The closing brace and a carriage return may be the line's last bytes, and a sequence
    // cut by the read is handed on with the rest of it.
    std::size_t whole = held.size();
    while (whole > 0 && (held[whole - 1] == '}' || held[whole - 1] == '\r')) --whole;
    whole = before_last_character(std::string_view(held).substr(0, whole));
    const std::string_view ready = std::string_view(held).substr(0, whole);
    if (!utf8::valid(ready)) co_return not_utf8();
    piece(ready);
    held.erase(0, whole);
  }
}

Task<Result<Connection>> connect(std::filesystem::path socket) {
  // Held until connected: a long path is reached through its folder's descriptor.
  const SocketAddress address(socket.native());
  if (!address)
    co_return unexpected(not_running(std::error_code(address.error(), std::generic_category())));
  const auto executor = co_await asio::this_coro::executor;
  stream_protocol::socket connection(executor);
  const stream_protocol::endpoint endpoint(address.path());
  const auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await connection.async_connect(endpoint, token);
  if (ec) co_return unexpected(not_running(ec));
  co_return Connection(std::make_unique<Connection::Impl>(std::move(connection)));
}

Task<bool> ping(std::filesystem::path socket) {
  auto connecting = connect(std::move(socket));
  auto connection = co_await std::move(connecting);
  if (!connection) co_return false;
  const Request request = Request::make("ping");
  auto calling = call(*connection, request);
  const auto answer = co_await std::move(calling);
  co_return answer.has_value();
}

Error not_running(std::error_code code) {
  if (code == std::errc::no_such_file_or_directory || code == std::errc::connection_refused)
    return Error::message(std::string(kNotRunning));
  return Error::io(code);
}

}  // namespace sk::service::ipc
