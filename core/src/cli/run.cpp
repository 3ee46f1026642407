/*
 * Turns one parsed command into an exit code. run offers the command to run_client first and picks
 * a branch here only when that gives nothing back. The longest branch is serve, which takes the
 * instance's lock, pings the control socket, starts the service, writes the process id and then
 * serves the socket until that ends. The control sockets get a thread of their own, apart from the
 * executor that serve runs on.
 */
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/files.h"
#include "base/log.h"
#include "cli/cli.h"
#include "cli/detail/agent_access.h"
#include "cli/detail/client.h"
#include "cli/detail/service_agent.h"
#include "cli/mcp.h"
#include "platform/secrets.h"
#include "policy/version.h"
#include "service/ipc.h"
#include "service/service.h"

namespace sk::cli {

namespace {

constexpr std::string_view kContractVersion = "1.0";

Result<Ok> write_pid(const std::filesystem::path& root) {
  return files::replace_whole(root / "service.pid.part", root / "service.pid",
                              std::to_string(::getpid()), 0644);
}

// The control sockets' thread. Never destroyed: the process ends through an immediate exit.
boost::asio::any_io_executor control_thread() {
  // A static local is initialised once even when several threads arrive together, so there is one
  // loop and one thread.
  static auto* loop = [] {
    auto* io = new boost::asio::io_context(1);
    std::thread([io] {
      // Without the guard run() would return as soon as it had no work, possibly before the first
      // socket was opened, and the thread would end.
      const auto keep = boost::asio::make_work_guard(*io);
      io->run();
    }).detach();
    return io;
  }();
  return loop->get_executor();
}

Task<Result<int>> serve(Serve command, instance::InstanceDirs dirs) {
  const auto already_running = [&] {
    std::cerr << fmt::format("Служба инстанса {} уже запущена\n", dirs.name) << std::flush;
    return 1;
  };
  // The lock decides, not the answer to a ping: a service busy or stopped for a while answers
  // late or never, and two starting at once both find the socket silent.
  std::function<Result<bool>()> locking = [dirs]() -> Result<bool> {
    // The lock file lies in the instance's folder, so the folders come first. The lambda owns a
    // copy of dirs because it runs on a pool thread.
    auto made = dirs.ensure();
    if (!made) return unexpected(std::move(made.error()));
    return dirs.hold_service_lock();
  };
  auto taking = run_blocking(detail::blocking_pool(), std::move(locking));
  auto locked = co_await std::move(taking);
  if (!locked) co_return unexpected(std::move(locked.error()));
  // A lock held elsewhere is an ordinary outcome: a message and exit code 1, not an error.
  if (!*locked) co_return already_running();
  const auto socket = service::ipc::control_socket(dirs.root);
  auto pinging = service::ipc::ping(socket);
  const bool answering = co_await std::move(pinging);
  // This process has the lock by now, so an answer comes from a service that runs without holding
  // it; a second one beside it is refused too.
  if (answering) co_return already_running();

  service::Environment env;
  auto io = co_await boost::asio::this_coro::executor;
  env.executors = {io, detail::blocking_pool()};
  env.control = control_thread();
  auto secrets = secrets::KeychainSecretStore::for_instance(dirs.name, env.executors.blocking);
  auto starting = service::Service::start_with(dirs, std::move(secrets), !command.no_mount, env);
  auto started = co_await std::move(starting);
  if (!started) co_return unexpected(std::move(started.error()));
  std::shared_ptr<service::Service> service = std::move(*started);

  // Written only after start_with has succeeded, so a failed start does not put this process's id
  // in the file.
  std::function<Result<Ok>()> writing = [root = dirs.root] { return write_pid(root); };
  auto pid_writing = run_blocking(env.executors.blocking, std::move(writing));
  auto written = co_await std::move(pid_writing);
  if (!written) co_return unexpected(std::move(written.error()));

  log_info(log::core,
           fmt::format("Служба Skerry {} запущена, инстанс {}", version::kText, dirs.name));

  auto watching = service::shutdown_on_sigint(service);
  if (!watching) co_return unexpected(std::move(watching.error()));
  service->spawn(service::ipc::serve_extension_channel(service));

  // The secret store, the storages and the pairs come up once the socket listens: their work
  // holds up no "ping".
  auto serving = service::ipc::serve(service, [service] { service->finish_start(); });
  auto served = co_await std::move(serving);
  if (!served) co_return unexpected(std::move(served.error()));
  co_return 0;
}

// text is taken by value because run awaits the task after the expression that built the text has
// ended. The stream may be a reference, as std::cout and std::cerr last for the whole program.
Task<Result<int>> printed(std::ostream& stream, std::string text, int code) {
  stream << text << std::flush;
  co_return code;
}

// Until the agent closes its end; nothing but protocol lines goes to standard output.
Task<Result<int>> agent_server(std::filesystem::path socket) {
  auto serving = mcp::serve(std::move(socket));
  auto served = co_await std::move(serving);
  if (!served) co_return unexpected(std::move(served.error()));
  co_return 0;
}

}  // namespace

Task<Result<int>> run(Cli cli, instance::InstanceDirs dirs, LaunchSetup launch) {
  auto console = detail::process_console();
  auto client = detail::run_client(cli.command, dirs, console, detail::blocking_pool());
  auto ran = co_await std::move(client);
  if (ran) co_return std::move(*ran);

  // The branches only build the task, and it is awaited once at the end. cli, dirs and console sit
  // in this coroutine's frame, so they are still there at that point.
  std::optional<Task<Result<int>>> task;
  if (auto* serving = std::get_if<Serve>(&cli.command)) {
    task.emplace(serve(*serving, dirs));
  } else if (std::holds_alternative<Version>(cli.command)) {
    task.emplace(printed(
        std::cout, fmt::format("Skerry {} (контракт {})\n", version::kText, kContractVersion), 0));
  } else if (std::holds_alternative<Uninstall>(cli.command)) {
    task.emplace(printed(std::cerr,
                         "Удаление этой командой есть только на Windows: на других системах "
                         "программа удаляется средствами системы\n",
                         2));
  } else if (auto* service = std::get_if<ServiceCmd>(&cli.command)) {
    task.emplace(detail::run_service(*service, dirs, std::move(launch)));
  } else if (auto* doctor = std::get_if<Doctor>(&cli.command)) {
    task.emplace(detail::run_doctor(*doctor, dirs, console, detail::blocking_pool()));
  } else {
    // std::get throws std::bad_variant_access for another command, so a new command that
    // run_client does not take needs its own branch above this one.
    const auto& mcp = std::get<Mcp>(cli.command);
    if (mcp.command) {
      task.emplace(std::visit(
          [&](auto subcommand) { return detail::run_mcp_command(subcommand, dirs, console); },
          *mcp.command));
    } else {
      task.emplace(agent_server(service::ipc::control_socket(dirs.root)));
    }
  }
  auto result = co_await std::move(*task);
  co_return result;
}

}  // namespace sk::cli
