/*
 * Carries out the subcommands that talk to the instance's running service over its control socket,
 * and builds the text they print. run_client matches the command to a coroutine, which sends JSON
 * requests and writes to the Console it was given; the outcome goes back as an exit code or an
 * error. Commands that need one request use request_once, while those that need several (sign-in,
 * ls, get, put) open one connection and keep it to the end. Replies are read with the lenient
 * helpers, so a missing member prints as empty or zero. Blocking terminal input runs on a separate
 * executor, away from the coroutines.
 */
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"
#include "cli/detail/client.h"
#include "cli/detail/lenient.h"
#include "cli/remote_path.h"
#include "service/ipc.h"

namespace sk::cli::detail {

namespace {

using nlohmann::json;
namespace ipc = service::ipc;
namespace fs = std::filesystem;

// The desktop's way to open an address (the system's "open" elsewhere).
constexpr std::string_view kOpener = "/usr/bin/xdg-open";
// Together with the default poll interval of 1000 ms this gives 600 × 1 s = 10 minutes, the time
// named in the message login_in_background prints when it gives up. Change the count, the default
// or that text together.
constexpr int kLoginPolls = 600;

// Made absolute against the current folder; links are not followed and nothing need exist.
Result<fs::path> absolute_path(const fs::path& path) {
  // Refused here, so that the outcome does not depend on what fs::absolute makes of an empty path.
  if (path.empty()) return unexpected(Error::io(std::make_error_code(std::errc::invalid_argument)));
  std::error_code ec;
  auto out = fs::absolute(path, ec);
  if (ec) return unexpected(Error::io(ec));
  return out;
}

// A path on this platform is a string of arbitrary bytes, while requests and messages carry UTF-8
// text, so paths pass through here before they are sent or printed.
std::string path_text(const fs::path& path) {
  return utf8::lossy(path.native());
}

// With no storage named, the key is left out of the request altogether rather than sent empty. The
// request is taken and returned by value, so callers move it in and use the result.
ipc::Request with_storage(ipc::Request request, const std::optional<std::string>& storage) {
  if (!storage) return request;
  return std::move(request).param_string("storage_key", *storage);
}

// The request is a value parameter and so stays in this coroutine's frame until the reply is in.
// The connection is only borrowed: the caller must keep it alive until the task finishes.
Task<Result<json>> send(ipc::Connection& connection, ipc::Request request) {
  auto calling = ipc::call(connection, request);
  co_return co_await std::move(calling);
}

// The connection belongs to the caller, who may send several requests over it one after another.
Task<Result<ipc::Connection>> open(const instance::InstanceDirs& dirs) {
  auto connecting = ipc::connect(ipc::control_socket(dirs.root));
  co_return co_await std::move(connecting);
}

// Reading a terminal blocks its thread, so the read runs on the blocking executor and this
// coroutine waits without holding up others. The job gets its own copy of the reader function.
Task<Result<std::string>> secret_line(Console& console, boost::asio::any_io_executor blocking) {
  std::function<Result<std::string>()> reading = console.read_password;
  auto read = run_blocking(std::move(blocking), std::move(reading));
  co_return co_await std::move(read);
}

// The timer is a local of the coroutine, so it lives exactly as long as the wait; the calling
// thread stays free meanwhile.
Task<void> pause(std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, period);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// --- the subcommands

Task<Result<int>> status(Status command, const instance::InstanceDirs& dirs, Console& console) {
  auto asking = request_once(dirs, ipc::Request::make("status"));
  auto result = co_await std::move(asking);
  if (!result) co_return unexpected(std::move(result.error()));
  if (command.json)
    console.out << remote_path::pretty_json(*result) << '\n';
  else
    console.out << status_text(*result);
  co_return 0;
}

// A tenant is sent only when one was given. The two sign-in methods in the reply are printed in
// their JSON form, so a value of true appears as "true".
Task<Result<int>> add_storage(AddStorage command, const instance::InstanceDirs& dirs,
                              Console& console) {
  auto request = ipc::Request::make("add_storage").param_string("server", command.server);
  if (command.tenant) request = std::move(request).param_string("tenant", *command.tenant);
  auto asking = request_once(dirs, std::move(request));
  auto result = co_await std::move(asking);
  if (!result) co_return unexpected(std::move(result.error()));
  const auto& login = member(*result, "login");
  console.out << fmt::format("Хранилище добавлено: {}\n", shown(text(*result, "key")))
              << fmt::format("Вход: браузер {}, код устройства {}\n",
                             sk::json::dump(member(login, "browser")),
                             sk::json::dump(member(login, "device_code")));
  co_return 0;
}

// Needs command.user to hold a value, which login checks before choosing this path. The password
// is read before the connection is opened, so no connection sits idle while the person types; it
// also means that an unreachable service is reported only after the typing.
Task<Result<int>> login_with_password(Login command, const instance::InstanceDirs& dirs,
                                      Console& console, boost::asio::any_io_executor blocking) {
  auto reading = secret_line(console, blocking);
  auto password = co_await std::move(reading);
  if (!password) co_return unexpected(std::move(password.error()));
  auto opening = open(dirs);
  auto connection = co_await std::move(opening);
  if (!connection) co_return unexpected(std::move(connection.error()));
  auto request = ipc::Request::make("login_password")
                     .param_string("login", *command.user)
                     .param_string("password", std::move(*password));
  request = with_storage(std::move(request), command.storage);
  if (command.tenant) request = std::move(request).param_string("tenant", *command.tenant);
  auto asking = send(*connection, std::move(request));
  auto result = co_await std::move(asking);
  if (!result) co_return unexpected(std::move(result.error()));

  // The password alone was not enough: the service asks for a confirmation code. The challenge
  // from this reply goes back with the code, over the same connection, so that the service can
  // match the two halves of the sign-in.
  if (text(*result, "state") == "step") {
    console.err << fmt::format("Нужен код подтверждения ({})\n", shown(text(*result, "step")));
    // The prompt must be visible before the read blocks, and err may be a buffered stream.
    console.err.flush();
    auto asking = secret_line(console, blocking);
    auto code = co_await std::move(asking);
    if (!code) co_return unexpected(std::move(code.error()));
    auto mfa = ipc::Request::make("login_mfa")
                   .param_string("challenge", text(*result, "challenge"))
                   .param_string("code", std::move(*code));
    auto confirming = send(*connection, std::move(mfa));
    auto second = co_await std::move(confirming);
    if (!second) co_return unexpected(std::move(second.error()));
    // The second reply takes the place of the first, so the line below reads "user" from whichever
    // reply completed the sign-in.
    result = std::move(second);
  }
  console.out << fmt::format("Вход выполнен: {}\n", shown(trim_unicode(text(*result, "user"))));
  co_return 0;
}

// Device code or browser: the service finishes the sign-in; this polls until it has.
Task<Result<int>> login_in_background(Login command, const instance::InstanceDirs& dirs,
                                      Console& console) {
  // The request that starts the sign-in and the polls that follow share this one connection.
  auto opening = open(dirs);
  auto connection = co_await std::move(opening);
  if (!connection) co_return unexpected(std::move(connection.error()));
  auto request = with_storage(
      ipc::Request::make(command.device_code ? "login_device" : "login_browser"), command.storage);
  auto starting = send(*connection, std::move(request));
  auto started = co_await std::move(starting);
  if (!started) co_return unexpected(std::move(started.error()));

  if (command.device_code) {
    console.out << fmt::format("Откройте {} и введите код {}\n",
                               shown(text(*started, "verification_uri")),
                               shown(text(*started, "user_code")));
  } else {
    const auto url = text(*started, "url");
    console.out << "Открываю браузер для входа...\n";
    // Flushed so that the line is on screen while the opener is being waited for.
    console.out.flush();
    auto opening = process::run_command({console.opener, url});
    auto opened = co_await std::move(opening);
    // A browser that cannot be started does not end the sign-in: the address is printed to be
    // opened by hand, and polling goes on as usual.
    if (!opened || !opened->success())
      console.out << fmt::format("Откройте в браузере: {}\n", shown(url));
  }
  // Output may be buffered, and without this flush the address or code could stay unseen through
  // the whole wait below.
  console.out.flush();

  // Waits first and asks after, so the first poll comes one interval after the start. A state
  // other than "ok" or "error", an empty one included, means keep waiting.
  for (int poll = 0; poll < kLoginPolls; ++poll) {
    auto waiting = pause(console.poll_interval);
    co_await std::move(waiting);
    auto polling = send(*connection, ipc::Request::make("login_status"));
    auto state = co_await std::move(polling);
    // A poll that fails as a request ends the command with that error; it is not retried.
    if (!state) co_return unexpected(std::move(state.error()));
    const auto word = text(*state, "state");
    if (word == "ok") {
      console.out << fmt::format("Вход выполнен: {}\n", shown(text(*state, "user")));
      co_return 0;
    }
    if (word == "error") {
      console.out << fmt::format("Вход не удался: {}\n", shown(text(*state, "error")));
      // The reason is already printed, so this returns a plain exit code; an error result would
      // make the entry print a second message.
      co_return 1;
    }
  }
  console.out << "Вход не завершён за 10 минут\n";
  co_return 1;
}

// Wraps a ready code in a task, for login, which is an ordinary function and cannot co_return.
Task<Result<int>> exit_code(int code) {
  co_return code;
}

// Not a coroutine: it checks the options and returns the task of the chosen path, so the command
// moves straight into that task's frame. The conflicting pair of options gives 2, the same status
// the parser uses for a bad command line. dirs and console are passed on by reference and must
// outlive the returned task.
Task<Result<int>> login(Login command, const instance::InstanceDirs& dirs, Console& console,
                        boost::asio::any_io_executor blocking) {
  if (command.user && command.device_code) {
    console.err << "--user и --device-code вместе не используются\n";
    return exit_code(2);
  }
  if (command.user)
    return login_with_password(std::move(command), dirs, console, std::move(blocking));
  return login_in_background(std::move(command), dirs, console);
}

// One request whose success prints a fixed line.
Task<Result<int>> simple(const instance::InstanceDirs& dirs, Console& console, ipc::Request request,
                         std::string_view done) {
  // `done` is a view that is used after the wait, so it must refer to text that outlives the task;
  // the callers here pass string literals.
  auto asking = request_once(dirs, std::move(request));
  auto result = co_await std::move(asking);
  if (!result) co_return unexpected(std::move(result.error()));
  console.out << done;
  co_return 0;
}

// The request names no mount point, so the one printed is taken from the service's reply.
Task<Result<int>> mount(const instance::InstanceDirs& dirs, Console& console) {
  auto asking = request_once(dirs, ipc::Request::make("mount"));
  auto result = co_await std::move(asking);
  if (!result) co_return unexpected(std::move(result.error()));
  console.out << fmt::format("Диск смонтирован: {}\n", shown(text(*result, "mount_point")));
  co_return 0;
}

Task<Result<int>> pair_add(PairAdd command, const instance::InstanceDirs& dirs, Console& console) {
  // The service refuses a relative folder: it has a working folder of its own.
  auto local = absolute_path(command.local);
  if (!local) co_return unexpected(std::move(local.error()));
  auto request = ipc::Request::make("pair_add")
                     .param_string("local_path", path_text(*local))
                     .param_string("remote_root_id", command.remote_root_id)
                     .param_string("direction", command.direction);
  // On success the folder is printed as the reply gives it, not as it was typed.
  auto asking = request_once(dirs, with_storage(std::move(request), command.storage));
  auto result = co_await std::move(asking);
  if (!result) co_return unexpected(std::move(result.error()));
  console.out << fmt::format("Пара {} добавлена: {}\n", shown(text(*result, "id")),
                             shown(text(*result, "local_path")));
  co_return 0;
}

// The wait flag is passed on to the service. With it, the reply is printed as JSON; without it,
// the reply's content is ignored and a fixed line says that the sync has started.
Task<Result<int>> pair_sync(PairSync command, const instance::InstanceDirs& dirs,
                            Console& console) {
  auto request = ipc::Request::make("pair_sync")
                     .param_string("id", command.id)
                     .param_bool("wait", command.wait);
  auto asking = request_once(dirs, std::move(request));
  auto result = co_await std::move(asking);
  if (!result) co_return unexpected(std::move(result.error()));
  if (command.wait)
    console.out << remote_path::pretty_json(*result) << '\n';
  else
    console.out << "Синхронизация запущена\n";
  co_return 0;
}

// The pairs are part of the "status" result, so this sends the same request as status and prints
// only that portion.
Task<Result<int>> pair_list(const instance::InstanceDirs& dirs, Console& console) {
  auto asking = request_once(dirs, ipc::Request::make("status"));
  auto result = co_await std::move(asking);
  if (!result) co_return unexpected(std::move(result.error()));
  console.out << pair_list_text(*result);
  co_return 0;
}

// Picks the task for the nested command. Whatever the task needs is moved into it or already
// copied into its request, so `command` may end with this function while the task has yet to run.
Task<Result<int>> pair(Pair command, const instance::InstanceDirs& dirs, Console& console) {
  if (auto* add = std::get_if<PairAdd>(&command.command))
    return pair_add(std::move(*add), dirs, console);
  if (auto* sync = std::get_if<PairSync>(&command.command))
    return pair_sync(std::move(*sync), dirs, console);
  if (std::holds_alternative<PairList>(command.command)) return pair_list(dirs, console);
  if (auto* remove = std::get_if<PairRemove>(&command.command))
    return simple(dirs, console, ipc::Request::make("pair_remove").param_string("id", remove->id),
                  "Пара удалена, локальные файлы остались\n");
  if (auto* paused = std::get_if<PairPause>(&command.command))
    return simple(dirs, console, ipc::Request::make("pair_pause").param_string("id", paused->id),
                  "Пара на паузе\n");
  // The last alternative is taken without a test. A new one added to the variant needs its own
  // branch above, or std::get throws std::bad_variant_access here.
  const auto& resume = std::get<PairResume>(command.command);
  return simple(dirs, console, ipc::Request::make("pair_resume").param_string("id", resume.id),
                "Пара продолжает работу\n");
}

// Without a folder, folder_id is left out of the request.
Task<Result<int>> remote(Remote command, const instance::InstanceDirs& dirs, Console& console) {
  auto request = with_storage(ipc::Request::make("list_remote"), command.storage);
  if (command.folder) request = std::move(request).param_string("folder_id", *command.folder);
  auto asking = request_once(dirs, std::move(request));
  auto result = co_await std::move(asking);
  if (!result) co_return unexpected(std::move(result.error()));
  console.out << remote_text(*result);
  co_return 0;
}

// Three outcomes over one connection: no path lists the places, a path to a file prints that one
// entry, and a path to a folder prints its children.
Task<Result<int>> ls(Ls command, const instance::InstanceDirs& dirs, Console& console) {
  auto opening = open(dirs);
  auto connection = co_await std::move(opening);
  if (!connection) co_return unexpected(std::move(connection.error()));
  if (!command.path) {
    auto listing = remote_path::places(*connection, command.storage);
    auto places = co_await std::move(listing);
    if (!places) co_return unexpected(std::move(places.error()));
    for (const auto& place : *places) console.out << shown(text(place, "title")) << "/\n";
    co_return 0;
  }
  auto resolving = remote_path::resolve(*connection, command.storage, *command.path);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  // No folder id in the resolved path means that it names a file.
  if (!resolved->folder_id) {
    console.out << remote_path::entry_line(resolved->item, remote_path::Names::shown) << '\n';
    co_return 0;
  }
  // A long listing is printed as it is read, with no value built for it.
  auto listing = remote_path::children_lines(*connection, *resolved->folder_id, command.storage);
  auto lines = co_await std::move(listing);
  if (!lines) co_return unexpected(std::move(lines.error()));
  console.out << *lines;
  co_return 0;
}

Task<Result<int>> get(Get command, const instance::InstanceDirs& dirs, Console& console) {
  auto opening = open(dirs);
  auto connection = co_await std::move(opening);
  if (!connection) co_return unexpected(std::move(connection.error()));
  auto resolving = remote_path::resolve(*connection, command.storage, command.remote);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  // Here a folder id is the refusal case: a single file is what gets downloaded.
  if (resolved->folder_id)
    co_return unexpected(
        Error::message(fmt::format("{}: это папка, скачать можно только файл", command.remote)));

  // A server name that would climb or split the path is not used as a file name.
  auto name = text(resolved->item, "name");
  if (!instance::safe_server_name(name)) name = "файл";
  fs::path target = name;
  // An existing folder receives the file under its server name; anything else is taken as the full
  // target name. For a remote a.txt, the folder /tmp gives /tmp/a.txt, while /tmp/b.txt, not being
  // a folder, is used as it is. A failed check counts as "not a folder", since ec only keeps
  // is_directory from throwing.
  if (command.local) {
    std::error_code ec;
    target = fs::is_directory(*command.local, ec) ? *command.local / name : *command.local;
  }
  // The path travels to another process with a working folder of its own, so a relative one would
  // mean a different place there.
  auto absolute = absolute_path(target);
  if (!absolute) co_return unexpected(std::move(absolute.error()));

  auto request = ipc::Request::make("download_file")
                     .param_string("node_id", text(resolved->item, "id"))
                     .param_string("dest", path_text(*absolute));
  auto asking = send(*connection, with_storage(std::move(request), command.storage));
  auto result = co_await std::move(asking);
  if (!result) co_return unexpected(std::move(result.error()));
  console.out << fmt::format("Скачано: {} ({} Б)\n", shown(path_text(*absolute)),
                             count(*result, "bytes"));
  co_return 0;
}

Task<Result<int>> put(Put command, const instance::InstanceDirs& dirs, Console& console) {
  std::error_code ec;
  // Checked before connecting, so a mistyped name is reported even when the service is not
  // running. The check follows links, so a link to a regular file passes, while a folder or a
  // missing path does not.
  if (!fs::is_regular_file(command.local, ec))
    co_return unexpected(
        Error::message(fmt::format("{}: нет такого файла", path_text(command.local))));
  auto opening = open(dirs);
  auto connection = co_await std::move(opening);
  if (!connection) co_return unexpected(std::move(connection.error()));
  auto resolving = remote_path::resolve(*connection, command.storage, command.folder);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  if (!resolved->folder_id)
    co_return unexpected(Error::message(fmt::format("{}: это не папка", command.folder)));
  // The service never uploads through a link, so a link the user names is resolved here; the
  // file keeps the name the user typed.
  fs::path file = fs::canonical(command.local, ec);
  // Can still fail after the check above, for instance when the file was removed while the
  // connection was being made.
  if (ec) co_return unexpected(Error::io(ec));

  // For a link report.txt that points to /data/v2.bin, "path" is /data/v2.bin and "name" is
  // report.txt.
  auto request = ipc::Request::make("upload_file")
                     .param_string("path", path_text(file))
                     .param_string("parent_id", *resolved->folder_id)
                     .param_string("name", path_text(command.local.filename()));
  auto asking = send(*connection, with_storage(std::move(request), command.storage));
  auto result = co_await std::move(asking);
  if (!result) co_return unexpected(std::move(result.error()));
  console.out << fmt::format("Загружено: {} в {}\n", path_text(command.local), command.folder);
  co_return 0;
}

}  // namespace

// The connection is a local of this coroutine, so it stays open until the reply is in and is
// dropped on return. A failure to connect and a failure of the request both come back as the
// error.
Task<Result<json>> request_once(const instance::InstanceDirs& dirs, ipc::Request request) {
  auto opening = open(dirs);
  auto connection = co_await std::move(opening);
  if (!connection) co_return unexpected(std::move(connection.error()));
  auto sending = send(*connection, std::move(request));
  co_return co_await std::move(sending);
}

// The console holds references to the standard streams, which live as long as the process, and its
// own copy of the opener's path.
Console process_console() {
  return Console{std::cout, std::cerr, [] { return read_password(); }, std::string(kOpener)};
}

// The pool is created on the first call and shared by later ones. It has four threads, so a fifth
// blocking job waits until one of them is free.
boost::asio::any_io_executor blocking_pool() {
  // Never destroyed: the process ends through an immediate exit, with jobs possibly running.
  static auto* pool = new boost::asio::thread_pool(4);
  return pool->get_executor();
}

// Prompts and hides the typing only on a terminal; piped input is read silently. A trailing
// carriage return is stripped as well, so "abc\r\n" gives "abc". End of input with nothing read
// gives an empty string, not an error.
Result<std::string> read_password() {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  bool restore = false;
  if (terminal) {
    // The prompt goes to standard error, which keeps standard output free for the command's
    // result.
    std::cerr << "Пароль: " << std::flush;
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // Set only when echo was really switched off, so the saved settings are written back only
      // when they were changed. If the terminal refuses, the line is still read, with echo on.
      restore = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
  }
  std::string line;
  std::getline(std::cin, line);
  // Taken at once, because restoring the terminal and writing the line feed below may overwrite
  // errno.
  const int read_errno = errno;
  const bool failed = std::cin.bad();
  if (restore) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  // With echo off the person's Enter does not show either, so the cursor is moved to the next line
  // here.
  if (terminal) std::cerr << '\n' << std::flush;
  // bad() reports a real read error, not end of input. When errno holds nothing, EIO stands in,
  // since a zero code would mean success.
  if (failed)
    return unexpected(
        Error::io(std::error_code(read_errno ? read_errno : EIO, std::generic_category())));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // The text is sent to the service inside JSON, whose strings must be UTF-8.
  if (!utf8::valid(line))
    return unexpected(Error::io(std::make_error_code(std::errc::illegal_byte_sequence)));
  return line;
}

// Prints one line for the version and instance, then the storages, the disk and the pairs, and
// last the warnings and the sign-in state. Text from the reply goes through shown, so control
// characters in a name or path cannot act on the terminal.
std::string status_text(const json& status) {
  std::string out = fmt::format("Skerry {} , инстанс {}\n", shown(text(status, "version")),
                                shown(text(status, "instance")));
  for (const auto& storage : elements(status, "storages")) {
    const auto tenant = maybe_text(storage, "tenant");
    out += fmt::format("Хранилище {}: {}{} — {}\n", shown(text(storage, "key")),
                       shown(text(storage, "server")),
                       tenant ? fmt::format(" ({})", shown(*tenant)) : std::string(),
                       flag(storage, "logged_in") ? "вход выполнен" : "нет входа");
  }
  const auto& disk = member(status, "disk");
  const auto point = maybe_text(disk, "mount_point");
  out += fmt::format("Диск: {}{}\n", flag(disk, "mounted") ? "смонтирован" : "не смонтирован",
                     point ? fmt::format(" ({})", shown(*point)) : std::string());
  for (const auto& pair : elements(status, "pairs")) {
    // The counters, the pause reason and the skipped files sit in the pair's nested "status"
    // object, while its paths, direction and paused flag are on the pair itself.
    const auto& state = member(pair, "status");
    const auto reason = maybe_text(state, "paused_reason");
    out +=
        fmt::format("Пара {}: {} <-> {} [{}]{} файлов {}, циклов {}{}\n", shown(text(pair, "id")),
                    shown(text(pair, "local_path")), shown(text(pair, "remote_title")),
                    shown(text(pair, "direction")), flag(pair, "paused") ? " (пауза)" : "",
                    count(state, "files_tracked"), count(state, "cycles"),
                    reason ? fmt::format("\n  остановлена: {}", shown(*reason)) : std::string());
    // An element that is not a string still gets its line, with an empty name, so the number of
    // lines matches the number of elements.
    for (const auto& skipped : elements(state, "skipped"))
      out += fmt::format("  пропущено: {}\n",
                         shown(skipped.is_string() ? skipped.get<std::string>() : std::string()));
  }
  if (const auto too_old = maybe_text(status, "policy_app_too_old"))
    out += fmt::format("ВНИМАНИЕ: {}\n", shown(*too_old));
  const auto& login = member(status, "login");
  const auto state = text(login, "state");
  // Only a failed or a pending sign-in is mentioned; other states add no line.
  if (state == "error")
    out += fmt::format("Вход не удался: {}\n", shown(text(login, "error")));
  else if (state == "pending")
    out += "Вход: ждём подтверждения\n";
  return out;
}

// Padding comes after shown, so the widths of 8 and 40 count the escaped form that is printed. A
// longer value is not cut and pushes the rest of its line to the right. No pairs give empty text.
std::string pair_list_text(const json& status) {
  std::string out;
  for (const auto& pair : elements(status, "pairs"))
    out += fmt::format("{} {} {} [{}]\n", pad(shown(text(pair, "id")), 8),
                       pad(shown(text(pair, "local_path")), 40), shown(text(pair, "remote_title")),
                       shown(text(pair, "direction")));
  return out;
}

// A result that is not an array gives empty text. An entry is described by root_id and title where
// it has them, otherwise by id and name, so both kinds of entry share one layout.
std::string remote_text(const json& result) {
  std::string out;
  if (!result.is_array()) return out;
  for (const auto& item : result) {
    const auto id = maybe_text(item, "root_id");
    const auto title = maybe_text(item, "title");
    out += fmt::format("{} {}\n", pad(shown(id ? *id : text(item, "id")), 24),
                       shown(title ? *title : text(item, "name")));
  }
  return out;
}

// The tasks refer to `dirs`, which is a by-value parameter here and so stays alive in this frame
// until the chosen task has been awaited. The console is the caller's and must last just as long.
Task<std::optional<Result<int>>> run_client(Command command, instance::InstanceDirs dirs,
                                            Console& console,
                                            boost::asio::any_io_executor blocking) {
  std::optional<Task<Result<int>>> task;
  if (auto* c = std::get_if<Status>(&command))
    task.emplace(status(*c, dirs, console));
  else if (auto* c = std::get_if<AddStorage>(&command))
    task.emplace(add_storage(std::move(*c), dirs, console));
  else if (auto* c = std::get_if<Login>(&command))
    task.emplace(login(std::move(*c), dirs, console, std::move(blocking)));
  else if (auto* c = std::get_if<Logout>(&command))
    task.emplace(simple(dirs, console, with_storage(ipc::Request::make("logout"), c->storage),
                        "Выход выполнен\n"));
  else if (std::holds_alternative<Mount>(command))
    task.emplace(mount(dirs, console));
  else if (std::holds_alternative<Unmount>(command))
    task.emplace(simple(dirs, console, ipc::Request::make("unmount"), "Диск отмонтирован\n"));
  else if (auto* c = std::get_if<Pair>(&command))
    task.emplace(pair(std::move(*c), dirs, console));
  else if (auto* c = std::get_if<Remote>(&command))
    task.emplace(remote(std::move(*c), dirs, console));
  else if (auto* c = std::get_if<Ls>(&command))
    task.emplace(ls(std::move(*c), dirs, console));
  else if (auto* c = std::get_if<Get>(&command))
    task.emplace(get(std::move(*c), dirs, console));
  else if (auto* c = std::get_if<Put>(&command))
    task.emplace(put(std::move(*c), dirs, console));
  // Serve, Mcp, Doctor, ServiceCmd, Version and Uninstall end up here, and the empty result tells
  // the caller to handle them itself.
  if (!task) co_return std::nullopt;
  auto result = co_await std::move(*task);
  // Done for success and error alike: the process ends through an immediate exit, which would lose
  // text still in the buffer.
  console.out.flush();
  co_return result;
}

}  // namespace sk::cli::detail
