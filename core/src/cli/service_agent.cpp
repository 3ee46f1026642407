#include "cli/detail/service_agent.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "cli/detail/client.h"
#include "service/ipc.h"

namespace sk::cli::detail {

namespace {

namespace fs = std::filesystem;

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
    task.emplace(done(agent->uninstall(dirs.name), "Служба остановлена и убрана из автозапуска\n"));
  } else if (std::holds_alternative<ServiceRestart>(command.command)) {
    task.emplace(done(agent->restart(dirs.name), "Служба перезапущена\n"));
  } else {
    task.emplace(status(*agent, dirs));
  }
  auto result = co_await std::move(*task);
  co_return result;
}

}  // namespace sk::cli::detail
