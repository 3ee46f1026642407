// The two listeners of the control protocol ("control.sock" and the extension socket in the shared
// container) and the loop that serves one connection of either.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/accept.h"
#include "base/files.h"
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

// The open connections of a channel. When the service stops, each is shut down where it stands:
// its pending or next read meets the end and its writes fail, so it ends. One watcher for them all
// spares every connection a race of its own against the stop, most of a short one's cost.
class OpenConnections {
 public:
  // The connection's socket, until `remove`; false once the channel has been shut down.
  bool add(int socket) {
    std::lock_guard lock(mu_);
    if (shut_) return false;
    open_.insert(socket);
    return true;
  }
  // Before the socket is closed, so that no other descriptor under its number is shut down.
  void remove(int socket) {
    std::lock_guard lock(mu_);
    open_.erase(socket);
  }
  void shut_down_all() {
    std::lock_guard lock(mu_);
    shut_ = true;
    for (const int socket : open_) ::shutdown(socket, SHUT_RDWR);
  }

 private:
  std::mutex mu_;
  bool shut_ = false;
  std::unordered_set<int> open_;
};

// Registers a connection for its lifetime.
class OpenConnection {
 public:
  OpenConnection(std::shared_ptr<OpenConnections> all, int socket)
      : all_(std::move(all)), socket_(socket), added_(all_->add(socket)) {}
  ~OpenConnection() {
    if (added_) all_->remove(socket_);
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  // False when the channel was already shut down.
  bool added() const { return added_; }

 private:
  std::shared_ptr<OpenConnections> all_;
  int socket_;
  bool added_;
};

// Shuts the channel's connections down once the service stops.
Task<void> shut_down_on_stop(std::shared_ptr<Service> service, std::uint64_t seen,
                             std::shared_ptr<OpenConnections> connections) {
  auto waiting = service->stopping().wait(seen);
  co_await std::move(waiting);
  connections->shut_down_all();
}

// Whether the peer runs as the user of this process; another user's connection gets no reply.
bool peer_is_owner(stream_protocol::socket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    log_warn(log::ipc, fmt::format("соединение без сведений о собеседнике закрыто: {}",
                                   std::error_code(errno, std::generic_category()).message()));
    return false;
  }
  // The process's user does not change: asked once.
  static const uid_t owner = ::geteuid();
  if (peer.uid == owner) return true;
  log_warn(log::ipc, fmt::format("соединение пользователя {} закрыто", peer.uid));
  return false;
}

// The reply as sent. Texts from files or the server may hold bytes that are no UTF-8; a line
// with them cannot be sent as it stands.
// A reply, and the result text it was written from when the command wrote its own.
struct Replied {
  models::Response reply;
  std::optional<std::string> written;
};

// Takes over the written result.
std::string reply_text(Replied& replied) {
  try {
    std::string line = replied.written ? models::reply_line_of_written(std::move(*replied.written))
                                       : models::reply_line(replied.reply);
    if (utf8::valid(line)) return line;
  } catch (const std::exception&) {
  }
  return std::string(kUnsendableReply);
}

// Where the sockets are served.
asio::any_io_executor control_of(const Service& service) {
  return service.env.control.value_or(service.env.executors.io);
}

// Awaits a task spawned on another thread. The waiter's cancellation slot is not handed on: the
// task would fill and clear it from its own thread while the waiter's side uses it (seen as a
// crash in the slot's memory when a pair was removed right after a cycle).
auto on_another_thread() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

// Runs the task on the sockets' executor and waits for it.
template <class T>
Task<T> on_control(const Service& service, Task<T> task) {
  auto running = asio::co_spawn(control_of(service), std::move(task), on_another_thread());
  if constexpr (std::is_void_v<T>)
    co_await std::move(running);
  else
    co_return co_await std::move(running);
}

// The commands the interface asks for every few seconds, answered where the request was read; a
// long one there would hold up every other connection, so the rest go to the io thread.
bool answered_in_place(const Service& service, std::string_view cmd) {
  return !service.env.control || cmd == "ping" || cmd == "status";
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
Task<Replied> run_request(std::shared_ptr<Service> service, ipc::Request request, bool extension) {
  const std::string cmd = request.cmd;
  const auto started = std::chrono::steady_clock::now();
  Result<Ok> allowed = Ok{};
  if (extension) {
    // The check resolves paths: file-system work, off the io thread.
    std::function<Result<std::shared_ptr<const files::Fd>>()> check = [service, request] {
      auto checked = service->check_extension_request(request);
      if (checked && service->env.extension_checked) service->env.extension_checked();
      return checked;
    };
    auto checking = run_blocking(service->env.executors.blocking, std::move(check));
    auto checked = co_await std::move(checking);
    if (checked)
      request.file = std::move(*checked);
    else
      allowed = unexpected(std::move(checked.error()));
  }
  Replied replied;
  models::Response& reply = replied.reply;
  if (!allowed) {
    reply = ipc::from_error(allowed.error());
  } else {
    auto handling = answered_in_place(*service, cmd)
                        ? service->answer(std::move(request))
                        : asio::co_spawn(service->env.executors.io,
                                         service->answer(std::move(request)), on_another_thread());
    auto handled = co_await std::move(handling);
    if (!handled) {
      reply = ipc::from_error(handled.error());
    } else if (auto* written = std::get_if<Service::Written>(&*handled)) {
      reply.ok = true;
      replied.written = std::move(written->text);
    } else {
      reply = models::Response::success(std::get<nlohmann::json>(std::move(*handled)));
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  log_command(cmd, static_cast<std::uint64_t>(ms), reply);
  co_return replied;
}

// Request lines in, reply lines out, one at a time, until the peer goes or sends no text, or the
// service stops.
Task<void> handle_lines(std::shared_ptr<Service> service, stream_protocol::socket socket,
                        bool extension, std::shared_ptr<OpenConnections> connections) {
  const OpenConnection open(std::move(connections), socket.native_handle());
  if (!open.added() || !peer_is_owner(socket)) co_return;
  ipc::detail::LineBuffer buffer;
  for (;;) {
    auto reading = ipc::detail::read_line(socket, buffer, kMaxRequestLine);
    auto read = co_await std::move(reading);
    if (read.status != ipc::detail::LineRead::Status::line) co_return;
    if (transport::trim_white_space(read.line).empty()) continue;

    Replied replied;
    auto request = ipc::Request::from_json(read.line);
    if (!request) {
      replied.reply = models::Response::failure(
          fmt::format("запрос не разобрался: {}", request.error().text()));
    } else {
      auto running = run_request(service, std::move(*request), extension);
      replied = co_await std::move(running);
    }
    const std::string line = reply_text(replied);
    auto writing = ipc::detail::write_all(socket, line);
    const std::error_code failed = co_await std::move(writing);
    if (failed) co_return;
  }
}

// One connection's task: its loop, where an exception ends this connection only.
Task<void> connection_task(std::shared_ptr<Service> service, stream_protocol::socket socket,
                           bool extension, std::uint64_t seen,
                           std::shared_ptr<OpenConnections> connections) {
  try {
    auto lines = handle_lines(service, std::move(socket), extension, std::move(connections));
    co_await std::move(lines);
  } catch (...) {
    // A command cut short by the service's stop is no fault.
    if (service->stopping().epoch() != seen) co_return;
    log_fault(fmt::format("{}:{}", __FILE__, __LINE__), std::current_exception());
  }
}

// Accepts until the listener fails; each connection becomes a task of its own.
Task<std::error_code> accept_connections(std::shared_ptr<Service> service,
                                         stream_protocol::acceptor& acceptor, bool extension,
                                         std::shared_ptr<OpenConnections> connections) {
  const auto token = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool failing = false;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(token);
    if (ec && accept_failure_passes(ec)) {
      if (!failing)
        log_warn(log::ipc, fmt::format("соединение не принято, повтор: {}", ec.message()));
      failing = true;
      auto pausing = accept_pause(pause);
      if (!co_await std::move(pausing))
        co_return std::make_error_code(std::errc::operation_canceled);
      continue;
    }
    if (ec) co_return ec;
    failing = false;
    service->spawn(connection_task(service, std::move(socket), extension,
                                   service->stopping().epoch(), connections),
                   control_of(*service));
  }
}

// Hands a listening descriptor to its acceptor; closed when that fails. The acceptor is made
// before the socket is bound: the first I/O object of an event loop sets up descriptors of its
// own, which a listener that already takes connections may no longer get.
Result<Ok> adopt(stream_protocol::acceptor& acceptor, int listener) {
  boost::system::error_code ec;
  acceptor.assign(stream_protocol(), listener, ec);
  if (!ec) return Ok{};
  ::close(listener);
  return unexpected(Error::io(ec));
}

// The listening socket at `path`, set up on the blocking pool, handed to `acceptor`.
Task<Result<Ok>> bind_listener(const std::shared_ptr<Service>& service,
                               stream_protocol::acceptor& acceptor, std::filesystem::path path) {
  std::function<Result<int>()> bind = [path] { return ipc::detail::bind_private_listener(path); };
  auto binding = run_blocking(service->env.executors.blocking, std::move(bind));
  auto bound = co_await std::move(binding);
  if (!bound) co_return unexpected(std::move(bound.error()));
  co_return adopt(acceptor, *bound);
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

Task<void> extension_attempt(std::shared_ptr<Service> service,
                             std::shared_ptr<OpenConnections> connections) {
  if (!service->dirs.group_container) co_return;
  const auto container = *service->dirs.group_container;
  const auto socket = container / (service->dirs.name + ".sock");
  std::function<ExtensionSetup()> set_up = [container, socket] {
    return set_up_extension_socket(container, socket);
  };
  // Made before the socket exists, as the control socket's.
  stream_protocol::acceptor acceptor(co_await asio::this_coro::executor);
  auto setting_up = run_blocking(service->env.executors.blocking, std::move(set_up));
  const ExtensionSetup setup = co_await std::move(setting_up);
  if (setup.failure) warn_extension(*setup.failure);
  if (!setup.listener) co_return;
  if (auto adopted = adopt(acceptor, *setup.listener); !adopted) {
    warn_extension(fmt::format("сокет {}: {}", socket.string(), adopted.error().text()));
    co_return;
  }
  auto accepting = accept_connections(service, acceptor, true, std::move(connections));
  const std::error_code ec = co_await std::move(accepting);
  acceptor.close();
  if (ec == std::errc::operation_canceled) co_return;  // the service stops
  warn_extension(fmt::format("сокет {}: {}", socket.string(), ec.message()));
}

Task<void> extension_attempts(std::shared_ptr<Service> service, std::chrono::milliseconds retry,
                              std::shared_ptr<OpenConnections> connections) {
  for (;;) {
    auto attempt = extension_attempt(service, connections);
    co_await std::move(attempt);
    if (service->env.extension_attempted) service->env.extension_attempted();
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

// The names below the staging folder that `path` walks through: everything after the first leading
// part of it that is the staging folder itself. None when no leading part is.
std::optional<std::vector<std::filesystem::path>> names_below(const std::filesystem::path& path,
                                                              const struct stat& staging) {
  std::filesystem::path leading;
  std::vector<std::filesystem::path> names;
  bool below = false;
  for (const auto& part : path) {
    if (below) {
      if (part != "." && !part.empty()) names.push_back(part);
      continue;
    }
    leading /= part;
    struct stat here {};
    below = ::stat(leading.c_str(), &here) == 0 && S_ISDIR(here.st_mode) &&
            here.st_dev == staging.st_dev && here.st_ino == staging.st_ino;
  }
  if (!below) return std::nullopt;
  return names;
}

// Walks the folders on the way from the staging folder's descriptor, following no link at any
// step: each must be a real folder. The descriptor of the one that holds the last name; none when
// the walk fails.
files::Fd folder_of_last(int staging, const std::vector<std::filesystem::path>& names) {
  files::Fd folder(::fcntl(staging, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; folder && i + 1 < names.size(); ++i)
    folder = files::Fd(
        ::openat(folder.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return folder;
}

// A regular file with no second name: a hard link would bring any file of the user inside.
bool single_file(const struct stat& held) {
  return S_ISREG(held.st_mode) && held.st_nlink == 1;
}

// Where a download may write: nothing there yet (the file is still to be made), or a single file.
// A name the file system cannot hold is its own error, not one of the place.
Result<Ok> free_or_single(int folder, const std::string& name) {
  const auto outside = [] { return Error::message(std::string(kExtensionOutsideStaging)); };
  struct stat held {};
  if (::fstatat(folder, name.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok{};
    if (errno == ENAMETOOLONG) return unexpected(files::errno_error(errno));
    return unexpected(outside());
  }
  if (!single_file(held)) return unexpected(outside());
  return Ok{};
}

// The file an upload reads, opened here without following a link and judged on this descriptor,
// so that nothing done to the name afterwards changes what is read. Anything but a regular file
// is turned down before it is opened (a pipe would hold the open; a device may act on one).
Result<std::shared_ptr<const files::Fd>> open_single(int folder, const std::string& name) {
  const auto outside = [] { return Error::message(std::string(kExtensionOutsideStaging)); };
  struct stat held {};
  if (::fstatat(folder, name.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0)
    return unexpected(files::errno_error(errno));
  if (!single_file(held)) return unexpected(outside());
  files::Fd file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return unexpected(errno == ELOOP ? outside() : files::errno_error(errno));
  if (::fstat(file.get(), &held) != 0) return unexpected(files::errno_error(errno));
  if (!single_file(held)) return unexpected(outside());
  return std::make_shared<const files::Fd>(std::move(file));
}

// The listener of "control.sock" until it fails or the service stops; `listening` is called
// once it takes connections.
Task<Result<Ok>> serve_control(std::shared_ptr<Service> service, std::uint64_t seen,
                               std::function<void()> listening) {
  stream_protocol::acceptor acceptor(co_await asio::this_coro::executor);
  const auto path = ipc::control_socket(service->dirs.root);
  auto binding = bind_listener(service, acceptor, path);
  auto bound = co_await std::move(binding);
  // The user reads it as the service's last word: it says which socket.
  if (!bound)
    co_return unexpected(
        Error::message(fmt::format("сокет {}: {}", path.string(), bound.error().display())));
  if (listening) listening();
  auto connections = std::make_shared<OpenConnections>();
  service->spawn(shut_down_on_stop(service, seen, connections), control_of(*service));
  auto accepting = accept_connections(service, acceptor, false, std::move(connections));
  auto stopped = service::detail::stopped(service->stopping(), seen);
  auto racing = service::detail::on_own_strand(std::move(accepting) || std::move(stopped));
  auto first = co_await std::move(racing);
  if (first.index() == 1) co_return Ok{};
  co_return unexpected(Error::io(std::get<0>(first)));
}

Task<void> serve_extension(std::shared_ptr<Service> service, std::chrono::milliseconds retry,
                           std::uint64_t seen) {
  auto connections = std::make_shared<OpenConnections>();
  service->spawn(shut_down_on_stop(service, seen, connections), control_of(*service));
  auto serving = extension_attempts(service, retry, std::move(connections));
  auto stopped = service::detail::stopped(service->stopping(), seen);
  auto racing = service::detail::on_own_strand(std::move(serving) || std::move(stopped));
  co_await std::move(racing);
}

}  // namespace

namespace ipc {

std::filesystem::path control_socket(const std::filesystem::path& instance_root) {
  return instance_root / "control.sock";
}

Task<Result<Ok>> serve(std::shared_ptr<Service> service, std::function<void()> listening) {
  const auto seen = service->stopping().epoch();
  auto serving = on_control(*service, serve_control(service, seen, std::move(listening)));
  co_return co_await std::move(serving);
}

Task<void> serve_extension_channel(std::shared_ptr<Service> service,
                                   std::chrono::milliseconds retry) {
  const auto seen = service->stopping().epoch();
  auto serving = on_control(*service, serve_extension(service, retry, seen));
  co_await std::move(serving);
}

}  // namespace ipc

Result<std::shared_ptr<const files::Fd>> Service::check_extension_request(
    const ipc::Request& request) const {
  if (std::find(kExtensionCommands.begin(), kExtensionCommands.end(), request.cmd) ==
      kExtensionCommands.end())
    return unexpected(Error::message(fmt::format("команда {} расширению недоступна", request.cmd)));
  const bool upload = request.cmd == "upload_file";
  if (!upload && request.cmd != "download_file") return std::shared_ptr<const files::Fd>();
  const std::string_view key = upload ? "path" : "dest";

  if (!dirs.group_container) return unexpected(Error::message("нет общего контейнера"));
  const auto given = request.str(key);
  if (!given) return unexpected(Error::message(fmt::format("нужен {}", key)));
  if (path_invalid(*given)) return unexpected(Error::message(std::string(kExtensionPathInvalid)));

  // The staging folder is opened once and the rest of the path walked from it by descriptor, so a
  // folder swapped for a link meanwhile leads nowhere.
  const auto outside = [] { return Error::message(std::string(kExtensionOutsideStaging)); };
  const auto staging_path = *dirs.group_container / "tmp";
  files::Fd staging(::open(staging_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat held {};
  if (!staging || ::fstat(staging.get(), &held) != 0) return unexpected(outside());
  const auto names = names_below(*given, held);
  if (!names || names->empty()) return unexpected(outside());
  files::Fd folder = folder_of_last(staging.get(), *names);
  if (!folder) return unexpected(outside());
  const std::string last = names->back().string();
  if (upload) return open_single(folder.get(), last);
  // A download writes through "<name>.part": it is held to the same rule. It writes in the folder
  // opened here, never in what the path leads to later.
  for (const auto& name : {last, last + ".part"})
    if (auto free = free_or_single(folder.get(), name); !free)
      return unexpected(std::move(free.error()));
  return std::make_shared<const files::Fd>(std::move(folder));
}

}  // namespace sk::service
