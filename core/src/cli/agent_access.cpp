/*
 * Runs the diagnostics command and the commands that manage AI agents' access, turning outcomes
 * into console text and an exit code. Diagnostics go through the running service, or straight to a
 * server when the command names one. Switching access and asking its status are requests to the
 * service, while listing and installing clients skip it and work on the clients' own configuration
 * files. That file work runs on the blocking pool, and the console is written only after the
 * coroutine resumes. Failures that stop a command are returned to the caller unprinted.
 */
#include "cli/detail/agent_access.h"

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_record.h"
#include "base/platform.h"
#include "cli/agent_clients.h"
#include "cli/detail/lenient.h"
#include "cli/detail/service_agent.h"
#include "cli/remote_path.h"
#include "client/api_client.h"
#include "diagnostics/doctor.h"
#include "models/diagnostics.h"
#include "platform/secrets.h"
#include "service/ipc.h"

namespace sk::cli::detail {

namespace {

using nlohmann::json;
namespace ipc = service::ipc;
namespace fs = std::filesystem;

// Printed after an install because writing the configuration does not switch access on: that takes
// the separate "mcp_set" request.
constexpr std::string_view kRestartHint =
    "Перезапустите клиент. Доступ включается отдельно: sk-core mcp on\n";

// The label of a status word; another text as it stands, no text as nothing.
std::string label(const json& status) {
  // A missing or non-text status becomes an empty label, which the check lists still pad to their
  // column.
  if (!status.is_string()) return {};
  const auto word = status.get<std::string>();
  if (word == "ok") return "ОК";
  if (word == "warn") return "ВНИМАНИЕ";
  if (word == "fail") return "СБОЙ";
  if (word == "fixed") return "ИСПРАВЛЕНО";
  return word;
}

// Goes through the JSON overload so that both diagnostics routes share one table of labels: a
// status whose word is "warn" prints as "ВНИМАНИЕ" either way.
std::string label(models::CheckStatus status) {
  return label(json(std::string(sk::json::word_of(status))));
}

Task<Result<int>> doctor_by_service(Doctor command, instance::InstanceDirs dirs, Console& console) {
  auto pinging = ipc::ping(ipc::control_socket(dirs.root));
  const bool answering = co_await std::move(pinging);
  // Without this check the user would get a bare connection error instead of the advice to use
  // --server.
  if (!answering)
    co_return unexpected(
        Error::message("служба не запущена: укажите --server для прямой проверки"));
  auto asking = request_once(dirs, ipc::Request::make("doctor").param_bool("send", command.send));
  auto result = co_await std::move(asking);
  if (!result) co_return unexpected(std::move(result.error()));
  // Refers into the result, so the result must stay alive and unmoved until the exit code is
  // computed.
  const auto& overall = member(*result, "overall");
  if (command.json) {
    console.out << remote_path::pretty_json(*result) << '\n';
  } else {
    print_check(console.out, member(*result, "checks"));
    console.out << fmt::format("Итог: {}\n", label(overall));
  }
  // The type is tested first because get<std::string>() throws on a non-string. Only "fail" gives
  // 1; "warn", "fixed" or a missing verdict gives 0.
  co_return overall.is_string() && overall.get<std::string>() == "fail" ? 1 : 0;
}

// Straight to the server, signed in to nothing: nothing of the instance is read or written.
Task<Result<int>> doctor_direct(Doctor command, Console& console,
                                boost::asio::any_io_executor blocking) {
  transport::Executors executors{co_await boost::asio::this_coro::executor, std::move(blocking)};
  // No proxy and no organisation certificates: the check sees the network as it is.
  transport::TransportConfig network;
  network.proxy = transport::ProxyNone{};
  // The client needs a secret store, so it gets one in memory that starts empty and ends with the
  // run. The server is dereferenced unchecked: run_doctor comes here only when it is set.
  auto made = client::ApiClient::create(*command.server, platform::current(),
                                        secrets::MemorySecretStore::create(), "tokens:cli",
                                        std::move(network), executors);
  if (!made) co_return unexpected(std::move(made.error()));
  // The local inputs stay at their defaults, since no instance is opened on this route.
  auto running = doctor::run(std::move(*made), command.tenant, doctor::LocalCheckInputs{});
  const auto report = co_await std::move(running);
  const auto overall = report.overall();
  if (command.json) {
    console.out << models::diagnostics_text(report.to_diagnostics(platform::current())) << '\n';
  } else {
    for (const auto& check : report.checks)
      console.out << fmt::format("{} {} {}\n", pad(label(check.status), 10), pad(check.id, 16),
                                 shown(check.message.value_or(std::string())));
    console.out << fmt::format("Итог: {}\n", label(overall));
  }
  co_return overall == models::CheckStatus::fail ? 1 : 0;
}

// Shared by on, off and status: all three print the state the service answers with, not the one
// requested. With enabled true and allowed false the line reads "включён, запрещён организацией".
Task<Result<int>> access_switch(instance::InstanceDirs dirs, Console& console,
                                ipc::Request request) {
  auto asking = request_once(dirs, std::move(request));
  auto result = co_await std::move(asking);
  if (!result) co_return unexpected(std::move(result.error()));
  console.out << fmt::format("Доступ ИИ-агентов: {}{}\n",
                             flag(*result, "enabled") ? "включён" : "выключен",
                             flag(*result, "allowed") ? "" : ", запрещён организацией");
  co_return 0;
}

// The path found here is what gets written into client configurations and compared with them, so
// listing and installing both start from it.
Task<Result<fs::path>> executable() {
  std::function<Result<fs::path>()> finding = own_executable;
  auto found = run_blocking(blocking_pool(), std::move(finding));
  co_return co_await std::move(found);
}

// The order matters: a connected client normally counts as detected too, so testing detection
// first would hide the connection. Reads the client's file, so call it on the blocking pool.
std::string state(const mcp::AgentClient& client, const fs::path& executable) {
  if (!client.config_path) return "вручную";
  if (client.connected(executable)) return "подключён";
  if (client.detected()) return "найден";
  return "не найден";
}

}  // namespace

// Takes the service's raw JSON. A value that is not an array prints nothing, and the caller's
// total line still follows. A check with "fixed_by" set to "x" ends in " [x]".
void print_check(std::ostream& out, const json& checks) {
  if (!checks.is_array()) return;
  for (const auto& check : checks) {
    const auto fixed_by = maybe_text(check, "fixed_by");
    out << fmt::format("{} {} {}{}\n", pad(label(member(check, "status")), 10),
                       pad(shown(text(check, "id")), 16), shown(text(check, "message")),
                       fixed_by ? fmt::format(" [{}]", shown(*fixed_by)) : std::string());
  }
}

Task<Result<int>> run_doctor(Doctor command, instance::InstanceDirs dirs, Console& console,
                             boost::asio::any_io_executor blocking) {
  // Decided before the command is moved; neither branch needs what the other consumes.
  if (command.server) return doctor_direct(std::move(command), console, std::move(blocking));
  return doctor_by_service(std::move(command), std::move(dirs), console);
}

Task<Result<int>> run_mcp_command(McpOn, instance::InstanceDirs dirs, Console& console) {
  return access_switch(std::move(dirs), console,
                       ipc::Request::make("mcp_set").param_bool("enabled", true));
}

Task<Result<int>> run_mcp_command(McpOff, instance::InstanceDirs dirs, Console& console) {
  return access_switch(std::move(dirs), console,
                       ipc::Request::make("mcp_set").param_bool("enabled", false));
}

Task<Result<int>> run_mcp_command(McpStatus, instance::InstanceDirs dirs, Console& console) {
  return access_switch(std::move(dirs), console, ipc::Request::make("mcp_status"));
}

Task<Result<int>> run_mcp_command(McpClients command, instance::InstanceDirs dirs,
                                  Console& console) {
  auto finding = executable();
  auto path = co_await std::move(finding);
  if (!path) co_return unexpected(std::move(path.error()));
  // Carries both the merge result, for its error, and the finished text back from the pool.
  struct Listing {
    Result<std::string> entry;
    std::string out;
  };
  // Captures copies, as the work runs on another thread. Detection and connection checks touch the
  // disk, so the whole text is built here.
  std::function<Listing()> listing = [path = *path, instance = dirs.name, as_json = command.json] {
    // Merging into no existing text yields a document holding just the "skerry" entry under
    // "mcpServers", ready to be pasted by hand.
    auto entry = mcp::merge_client_config(std::nullopt, path, instance, "mcpServers", false);
    if (!entry) return Listing{std::move(entry), {}};
    const auto clients = mcp::agent_clients();
    std::string out;
    if (as_json) {
      auto answer = nlohmann::json::object();
      answer["clients"] = ipc_json::agent_clients(clients, path);
      // Parsed back so that the answer nests the entry as an object rather than as a quoted
      // string.
      auto read_back = sk::json::parse_any(*entry);
      answer["entry"] = read_back ? std::move(*read_back) : nlohmann::json();
      out = sk::json::dump(answer) + '\n';
    } else {
      for (const auto& client : clients)
        out += fmt::format("{} {} {}\n", pad(client.id, 14), pad(client.title, 32),
                           state(client, path));
      out += fmt::format("\nЗапись для ручного добавления:\n{}\n", *entry);
    }
    // The entry is moved only now, after the text above has been built from it.
    return Listing{std::move(entry), std::move(out)};
  };
  auto running = run_blocking(blocking_pool(), std::move(listing));
  auto listed = co_await std::move(running);
  if (!listed.entry) co_return unexpected(std::move(listed.entry.error()));
  console.out << listed.out;
  co_return 0;
}

Task<Result<int>> run_mcp_command(McpInstall command, instance::InstanceDirs dirs,
                                  Console& console) {
  auto finding = executable();
  auto path = co_await std::move(finding);
  if (!path) co_return unexpected(std::move(path.error()));
  // A named client is taken by id even when it is not detected; otherwise the detected ones are
  // taken. Clients set up by hand have no path and are never detected, so they get here only by
  // name, and their install then fails with the hint.
  std::function<std::vector<mcp::AgentClient>()> choosing = [client = command.client] {
    std::vector<mcp::AgentClient> chosen;
    for (auto& candidate : mcp::agent_clients())
      if (client ? candidate.id == *client : candidate.detected())
        chosen.push_back(std::move(candidate));
    return chosen;
  };
  auto selecting = run_blocking(blocking_pool(), std::move(choosing));
  const auto chosen = co_await std::move(selecting);
  // An empty choice is an error only for a named client; with no name it means nothing was
  // detected.
  if (command.client && chosen.empty()) {
    console.err << fmt::format("Нет клиента {}, список: sk-core mcp clients\n", *command.client);
    co_return 2;
  }
  bool failed = false;
  // One at a time, and a failure does not stop the rest: if the first of two fails, the second is
  // still written and the exit code is 1.
  for (const auto& client : chosen) {
    std::function<Result<fs::path>()> installing = [client, path = *path, instance = dirs.name] {
      return client.install(path, instance);
    };
    auto running = run_blocking(blocking_pool(), std::move(installing));
    auto written = co_await std::move(running);
    if (written) {
      console.out << fmt::format("{}: добавлено в {}\n", client.title, written->string());
    } else {
      // Flushed around the error so that lines keep their order when both streams share a
      // terminal.
      console.out.flush();
      console.err << fmt::format("{}: {}\n", client.title, written.error().human());
      console.err.flush();
      failed = true;
    }
  }
  console.out << kRestartHint;
  co_return failed ? 1 : 0;
}

}  // namespace sk::cli::detail
