#include "cli/detail/service_agent.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/detail/client.h"
#include "service/ipc.h"

namespace sk::cli::detail {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kStoppedAndRemoved = "Служба остановлена и убрана из автозапуска\n";
constexpr std::string_view kRemoved = "Служба убрана из автозапуска\n";
constexpr std::string_view kStopped = "Служба остановлена\n";
constexpr std::string_view kNeither = "Служба не была ни установлена, ни запущена\n";

std::unique_ptr<launch::LaunchAgent> agent_of(const LaunchSetup& launch) {
  launch::Host host;
  host.home = instance::home_dir();
  host.uid = ::getuid();
  host.tools = launch.tools;
  return launch.backend(std::move(host));
}

Task<Result<int>> print(std::string text) {
  std::cout << text << std::flush;
  co_return 0;
}

Task<Result<int>> install(launch::LaunchAgent& agent, instance::InstanceDirs dirs) {
  // The agent's log files go into the instance's "logs" folder, which must be there first.
  std::function<Result<fs::path>()> preparing = [dirs]() -> Result<fs::path> {
    if (auto made = dirs.ensure(); !made) return unexpected(std::move(made.error()));
    return own_executable();
  };
  auto preparation = run_blocking(blocking_pool(), std::move(preparing));
  auto executable = co_await std::move(preparation);
  if (!executable) co_return unexpected(std::move(executable.error()));
  launch::AgentJob job{dirs.name, std::move(*executable), dirs.root / "logs"};
  auto installing = agent.install(std::move(job));
  auto installed = co_await std::move(installing);
  if (!installed) co_return unexpected(std::move(installed.error()));
  auto printing = print(fmt::format("Служба установлена и запущена: {}\n", installed->string()));
  co_return co_await std::move(printing);
}

Task<Result<int>> status(launch::LaunchAgent& agent, instance::InstanceDirs dirs) {
  auto asking = agent.is_loaded(dirs.name);
  const bool loaded = co_await std::move(asking);
  auto pinging = service::ipc::ping(service::ipc::control_socket(dirs.root));
  const bool answering = co_await std::move(pinging);
  auto printing = print(fmt::format("Автозапуск: {}; служба: {}\n", loaded ? "включён" : "выключен",
                                    answering ? "отвечает" : "не отвечает"));
  co_return co_await std::move(printing);
}

// The process that holds the instance's service lock, as the kernel's table of locks names it
// ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", the device in hex); none
// when no process holds it. Blocking.
std::optional<pid_t> lock_holder(const fs::path& lock) {
  struct stat st {};
  if (::stat(lock.c_str(), &st) != 0) return std::nullopt;
  const std::string file =
      fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind >> mode >> access >> pid >> where;
    // "->" marks a process that waits for the lock, not one that holds it.
    if (kind != "FLOCK" || where != file) continue;
    pid_t holder = 0;
    if (std::from_chars(pid.data(), pid.data() + pid.size(), holder).ec == std::errc() &&
        holder > 0)
      return holder;
  }
  return std::nullopt;
}

Task<std::optional<pid_t>> holder_now(fs::path lock) {
  std::function<std::optional<pid_t>()> looking = [lock] { return lock_holder(lock); };
  auto asking = run_blocking(blocking_pool(), std::move(looking));
  co_return co_await std::move(asking);
}

// Whether the lock is free within about ten seconds.
Task<bool> lock_freed(fs::path lock) {
  for (int round = 0; round < 100; ++round) {
    auto asking = holder_now(lock);
    if (!co_await std::move(asking)) co_return true;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return false;
}

// Ends the instance's service however it was started (the service manager's, or one the interface
// started itself): its control socket's "quit", then the termination signal to the process that
// holds its lock when it cannot be asked or does not go. Whether one was running.
Task<Result<bool>> stop_running(instance::InstanceDirs dirs) {
  const fs::path lock = dirs.root / "service.lock";
  auto asking = holder_now(lock);
  if (!co_await std::move(asking)) co_return false;
  auto connecting = service::ipc::connect(service::ipc::control_socket(dirs.root));
  auto connection = co_await std::move(connecting);
  bool asked = false;
  if (connection) {
    const auto quit = service::ipc::Request::make("quit");
    auto quitting = service::ipc::call(*connection, quit);
    asked = (co_await std::move(quitting)).has_value();
  }
  if (asked) {
    auto waiting = lock_freed(lock);
    if (co_await std::move(waiting)) co_return true;
  }
  auto again = holder_now(lock);
  if (const auto pid = co_await std::move(again)) ::kill(*pid, SIGTERM);
  auto ending = lock_freed(lock);
  if (co_await std::move(ending)) co_return true;
  co_return unexpected(
      Error::message(fmt::format("служба инстанса {} не остановилась", dirs.name)));
}

// Removes the agent and stops a service that still runs, and says which of the two it did.
Task<Result<int>> uninstall(launch::LaunchAgent& agent, instance::InstanceDirs dirs) {
  auto file = agent.file_path(dirs.name);
  if (!file) co_return unexpected(std::move(file.error()));
  std::error_code ec;
  const bool installed = fs::exists(fs::symlink_status(*file, ec));
  auto asking = holder_now(dirs.root / "service.lock");
  const bool ran = (co_await std::move(asking)).has_value();
  auto removing = agent.uninstall(dirs.name);
  if (auto removed = co_await std::move(removing); !removed)
    co_return unexpected(std::move(removed.error()));
  // The service manager's own service went with the agent; one started otherwise is still there.
  auto stopping = stop_running(dirs);
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return unexpected(std::move(stopped.error()));
  const bool ended = ran || *stopped;
  std::string_view text =
      installed ? (ended ? kStoppedAndRemoved : kRemoved) : (ended ? kStopped : kNeither);
  auto printing = print(std::string(text));
  co_return co_await std::move(printing);
}

Task<Result<int>> done(Task<Result<Ok>> operation, std::string text) {
  auto result = co_await std::move(operation);
  if (!result) co_return unexpected(std::move(result.error()));
  auto printing = print(std::move(text));
  co_return co_await std::move(printing);
}

}  // namespace

Result<fs::path> own_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected(Error::io(ec));
  return path;
}

Task<Result<int>> run_service(ServiceCmd command, instance::InstanceDirs dirs, LaunchSetup launch) {
  const auto agent = agent_of(launch);
  std::optional<Task<Result<int>>> task;
  if (std::holds_alternative<ServiceInstall>(command.command)) {
    task.emplace(install(*agent, dirs));
  } else if (std::holds_alternative<ServiceUninstall>(command.command)) {
    task.emplace(uninstall(*agent, dirs));
  } else if (std::holds_alternative<ServiceRestart>(command.command)) {
    task.emplace(done(agent->restart(dirs.name), "Служба перезапущена\n"));
  } else {
    task.emplace(status(*agent, dirs));
  }
  auto result = co_await std::move(*task);
  co_return result;
}

}  // namespace sk::cli::detail
