// The two listeners of the control protocol ("control.sock" and the extension socket in the shared
// container) and the loop that serves one connection of either.

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <functional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/utf8.h"
#include "service/detail/ipc_lines.h"
#include "service/detail/race.h"
#include "service/ipc.h"
#include "service/service.h"
#include "transport/white_space.h"

namespace sk::service {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using ipc::detail::stream_protocol;

// Requests are small; a peer that sends this much without a line feed is cut off rather than
// buffered without end.
constexpr std::size_t kMaxRequestLine = 16u << 20;
constexpr std::string_view kUnsendableReply = "{\"ok\":false}\n";

constexpr std::array<std::string_view, 11> kExtensionCommands = {
    "ping",          "status",      "changes",     "node_info",   "list_remote",  "list_children",
    "create_folder", "rename_node", "delete_node", "upload_file", "download_file"};

constexpr std::string_view kExtensionPathInvalid = "путь файла расширения недопустим";
constexpr std::string_view kExtensionOutsideStaging =
    "файлы расширения — только во временной папке общего контейнера";

// Whether the peer runs as the user of this process; another user's connection gets no reply.
bool peer_is_owner(stream_protocol::socket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    log_warn(log::ipc, fmt::format("соединение без сведений о собеседнике закрыто: {}",
                                   std::error_code(errno, std::generic_category()).message()));
    return false;
  }
  if (peer.uid == ::geteuid()) return true;
  log_warn(log::ipc, fmt::format("соединение пользователя {} закрыто", peer.uid));
  return false;
}

// The reply as sent. Texts from files or the server may hold bytes that are no UTF-8; a line
// with them cannot be sent as it stands.
std::string reply_text(const models::Response& reply) {
  try {
    std::string line = models::reply_line(reply);
    if (utf8::valid(line)) return line;
  } catch (const std::exception&) {
  }
  return std::string(kUnsendableReply);
}

void log_command(const std::string& cmd, std::uint64_t ms, const models::Response& reply) {
  if (!reply.ok) {
    log_warn(log::ipc,
             fmt::format("команда {}: ошибка за {} мс: {}", cmd, ms, reply.error.value_or("")));
  } else if (cmd == "ping" || cmd == "status") {
    // Polled often: the line is not even formatted unless it is written.
    if (log::enabled(log::Level::debug, log::ipc))
      log_debug(log::ipc, fmt::format("команда {}: {} мс", cmd, ms));
  } else {
    log_info(log::ipc, fmt::format("команда {}: выполнена за {} мс", cmd, ms));
  }
}

// One request through the check of the extension side (when it is that side) and the dispatcher,
// timed and logged.
Task<models::Response> run_request(std::shared_ptr<Service> service, ipc::Request request,
                                   bool extension) {
  const std::string cmd = request.cmd;
  const auto started = std::chrono::steady_clock::now();
  Result<Ok> allowed = Ok{};
  if (extension) {
    // The check resolves paths: file-system work, off the io threads.
    std::function<Result<Ok>()> check = [service, request] {
      return service->check_extension_request(request);
    };
    auto checking = run_blocking(service->env.executors.blocking, std::move(check));
    allowed = co_await std::move(checking);
  }
  models::Response reply;
  if (!allowed) {
    reply = ipc::from_error(allowed.error());
  } else {
    auto handling = service->handle(std::move(request));
    auto handled = co_await std::move(handling);
    reply =
        handled ? models::Response::success(std::move(*handled)) : ipc::from_error(handled.error());
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  log_command(cmd, static_cast<std::uint64_t>(ms), reply);
  co_return reply;
}

// Request lines in, reply lines out, one at a time, until the peer goes or sends no text.
Task<void> handle_lines(std::shared_ptr<Service> service, stream_protocol::socket socket,
                        bool extension) {
  if (!peer_is_owner(socket)) co_return;
  const auto token = asio::as_tuple(asio::use_awaitable);
  ipc::detail::LineBuffer buffer;
  for (;;) {
    auto reading = ipc::detail::read_line(socket, buffer, kMaxRequestLine);
    auto read = co_await std::move(reading);
    if (read.status != ipc::detail::LineRead::Status::line) co_return;
    if (transport::trim_white_space(read.line).empty()) continue;

    models::Response reply;
    auto request = ipc::Request::from_json(read.line);
    if (!request) {
      reply = models::Response::failure(
          fmt::format("запрос не разобрался: {}", request.error().text()));
    } else {
      auto running = run_request(service, std::move(*request), extension);
      reply = co_await std::move(running);
    }
    const std::string line = reply_text(reply);
    const auto bytes = asio::buffer(line);
    auto [ec, written] = co_await asio::async_write(socket, bytes, token);
    if (ec) co_return;
  }
}

// The connection's loop; an exception inside ends this connection only. The race below must not
// see it: a race waits for one branch that succeeds, so a failed branch would go unnoticed.
Task<void> guarded_lines(std::shared_ptr<Service> service, stream_protocol::socket socket,
                         bool extension, std::uint64_t seen) {
  try {
    auto lines = handle_lines(service, std::move(socket), extension);
    co_await std::move(lines);
  } catch (...) {
    // A command cut short by the service's stop is no fault.
    if (service->stopping().epoch() != seen) co_return;
    log_fault(fmt::format("{}:{}", __FILE__, __LINE__), std::current_exception());
  }
}

// One connection's task: it ends with the service.
Task<void> connection_task(std::shared_ptr<Service> service, stream_protocol::socket socket,
                           bool extension, std::uint64_t seen) {
  auto lines = guarded_lines(service, std::move(socket), extension, seen);
  auto stopped = detail::stopped(service->stopping(), seen);
  auto racing = service::detail::on_own_strand(std::move(lines) || std::move(stopped));
  co_await std::move(racing);
}

// Accepts until the listener fails; each connection becomes a task of its own.
Task<std::error_code> accept_connections(std::shared_ptr<Service> service,
                                         stream_protocol::acceptor& acceptor, bool extension) {
  const auto token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(token);
    if (ec) co_return ec;
    service->spawn(
        connection_task(service, std::move(socket), extension, service->stopping().epoch()));
  }
}

// The listening socket at `path`, set up on the blocking pool.
Task<Result<int>> bind_listener(const std::shared_ptr<Service>& service,
                                std::filesystem::path path) {
  std::function<Result<int>()> bind = [path] { return ipc::detail::bind_private_listener(path); };
  auto binding = run_blocking(service->env.executors.blocking, std::move(bind));
  co_return co_await std::move(binding);
}

// --- extension channel

// Creates the staging folder (its container must exist) with mode 0700: the extension runs as
// the same user, so no one else needs it.
std::error_code make_staging(const std::filesystem::path& staging) {
  if (::mkdir(staging.c_str(), S_IRWXU) == 0) return {};
  if (errno != EEXIST) return {errno, std::generic_category()};
  struct stat st {};
  if (::stat(staging.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::file_exists);
  // Left wider by an earlier version: narrowed.
  if (::chmod(staging.c_str(), S_IRWXU) != 0) return {errno, std::generic_category()};
  return {};
}

struct ExtensionSetup {
  std::optional<int> listener;
  std::optional<std::string> failure;  // for the warning; neither: no container yet
};

ExtensionSetup set_up_extension_socket(const std::filesystem::path& container,
                                       const std::filesystem::path& socket) {
  std::error_code ec;
  // The system makes the container for the app group; until it exists there is nothing to do.
  if (!std::filesystem::is_directory(container, ec)) return {};
  const auto staging = container / "tmp";
  if (auto made = make_staging(staging))
    return {std::nullopt, fmt::format("папка {}: {}", staging.string(), made.message())};
  auto bound = ipc::detail::bind_private_listener(socket);
  if (!bound)
    return {std::nullopt, fmt::format("сокет {}: {}", socket.string(), bound.error().text())};
  return {*bound, std::nullopt};
}

void warn_extension(std::string_view what) {
  log_warn(log::ipc, fmt::format("канал расширения File Provider: {}; повтор через 10 с", what));
}

Task<void> extension_attempt(std::shared_ptr<Service> service) {
  if (!service->dirs.group_container) co_return;
  const auto container = *service->dirs.group_container;
  const auto socket = container / (service->dirs.name + ".sock");
  std::function<ExtensionSetup()> set_up = [container, socket] {
    return set_up_extension_socket(container, socket);
  };
  auto setting_up = run_blocking(service->env.executors.blocking, std::move(set_up));
  const ExtensionSetup setup = co_await std::move(setting_up);
  if (setup.failure) warn_extension(*setup.failure);
  if (!setup.listener) co_return;
  stream_protocol::acceptor acceptor(service->env.executors.io, stream_protocol(), *setup.listener);
  auto accepting = accept_connections(service, acceptor, true);
  const std::error_code ec = co_await std::move(accepting);
  acceptor.close();
  if (ec == std::errc::operation_canceled) co_return;  // the service stops
  warn_extension(fmt::format("сокет {}: {}", socket.string(), ec.message()));
}

Task<void> extension_attempts(std::shared_ptr<Service> service, std::chrono::milliseconds retry) {
  for (;;) {
    auto attempt = extension_attempt(service);
    co_await std::move(attempt);
    auto pause = detail::sleep_for(retry);
    co_await std::move(pause);
  }
}

// --- the extension's restriction

bool path_invalid(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return true;
  for (const auto& part : std::filesystem::path(path))
    if (part == "..") return true;
  return false;
}

// Where the file really is: the whole path resolved when something is there (a link is
// followed), else its folder resolved and its own name. None when neither resolves.
std::optional<std::filesystem::path> real_file_path(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (status.type() != std::filesystem::file_type::not_found) {
    if (ec) return std::nullopt;
    auto real = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return real;
  }
  const auto name = path.filename();
  if (name.empty() || name == ".") return std::nullopt;
  auto folder = std::filesystem::canonical(path.parent_path(), ec);
  if (ec) return std::nullopt;
  return folder / name;
}

// Whether `path` lies below `folder`, compared name by name ("tmp2" is not below "tmp").
bool strictly_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return p != path.end();
}

}  // namespace

namespace ipc {

std::filesystem::path control_socket(const std::filesystem::path& instance_root) {
  return instance_root / "control.sock";
}

Task<Result<Ok>> serve(std::shared_ptr<Service> service) {
  const auto seen = service->stopping().epoch();
  auto binding = bind_listener(service, control_socket(service->dirs.root));
  auto bound = co_await std::move(binding);
  if (!bound) co_return unexpected(std::move(bound.error()));
  stream_protocol::acceptor acceptor(service->env.executors.io, stream_protocol(), *bound);
  auto accepting = accept_connections(service, acceptor, false);
  auto stopped = service::detail::stopped(service->stopping(), seen);
  auto racing = service::detail::on_own_strand(std::move(accepting) || std::move(stopped));
  auto first = co_await std::move(racing);
  if (first.index() == 1) co_return Ok{};
  co_return unexpected(Error::io(std::get<0>(first)));
}

Task<void> serve_extension_channel(std::shared_ptr<Service> service,
                                   std::chrono::milliseconds retry) {
  const auto seen = service->stopping().epoch();
  auto serving = extension_attempts(service, retry);
  auto stopped = service::detail::stopped(service->stopping(), seen);
  auto racing = service::detail::on_own_strand(std::move(serving) || std::move(stopped));
  co_await std::move(racing);
}

}  // namespace ipc

Result<Ok> Service::check_extension_request(const ipc::Request& request) const {
  if (std::find(kExtensionCommands.begin(), kExtensionCommands.end(), request.cmd) ==
      kExtensionCommands.end())
    return unexpected(Error::message(fmt::format("команда {} расширению недоступна", request.cmd)));
  std::string_view key;
  if (request.cmd == "upload_file")
    key = "path";
  else if (request.cmd == "download_file")
    key = "dest";
  else
    return Ok{};

  if (!dirs.group_container) return unexpected(Error::message("нет общего контейнера"));
  const auto given = request.str(key);
  if (!given) return unexpected(Error::message(fmt::format("нужен {}", key)));
  if (path_invalid(*given)) return unexpected(Error::message(std::string(kExtensionPathInvalid)));

  const auto joined = *dirs.group_container / "tmp";
  std::error_code ec;
  auto staging = std::filesystem::canonical(joined, ec);
  if (ec) staging = joined;
  const auto real = real_file_path(*given);
  if (!real || !strictly_below(*real, staging))
    return unexpected(Error::message(std::string(kExtensionOutsideStaging)));
  return Ok{};
}

}  // namespace sk::service
