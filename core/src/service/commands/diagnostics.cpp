/*
 * Answers with the outcome of the service's self-check, either as the reply itself or written to a
 * text file together with facts about the program and the tail of its logs. Both commands start
 * from the same service.doctor run; the report goes on to gather the storages' server addresses
 * under the settings lock, then reads the logs and writes the file on the blocking executor.
 */
#include <fmt/format.h>

#include "base/json_record.h"
#include "base/platform.h"
#include "base/time.h"
#include "diagnostics/doctor.h"
#include "diagnostics/support.h"
#include "models/diagnostics.h"
#include "policy/version.h"
#include "service/commands.h"
#include "service/service.h"

namespace sk::service::commands {

Reply doctor(Service& service, const ipc::Request& request) {
  auto running = service.doctor(request.boolean("send").value_or(false));
  auto report = co_await std::move(running);
  if (!report) co_return unexpected(std::move(report.error()));
  co_return ipc_json::doctor(report->checks, report->overall());
}

Reply support_report(Service& service, const ipc::Request& request) {
  // Read before the self-check, so a request without a path ends at once. An empty text passes
  // this reader.
  auto path = required(request, "path", "нет path");
  if (!path) co_return unexpected(std::move(path.error()));

  auto running = service.doctor(false);
  auto report = co_await std::move(running);
  // A self-check that fails as a whole does not end the command: its error becomes a single failed
  // check named "doctor", and the report is still written.
  std::vector<models::CheckResult> checks;
  if (report)
    checks = std::move(report->checks);
  else
    checks.push_back({"doctor", models::CheckStatus::fail, report.error().human(), std::nullopt});

  std::string servers;
  {
    auto guard = co_await service.settings_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    for (const auto& storage : service.settings.storages) {
      if (!servers.empty()) servers += ", ";
      // Settings of an older version may hold an address with a password in it.
      servers += support::scrub(storage.server);
    }
  }
  const std::vector<std::pair<std::string, std::string>> pairs{
      {"Версия", std::string(version::kText)},
      {"Платформа", std::string(json::word_of(service.platform))},
      {"Система", platform::os_version()},
      {"Серверы", std::move(servers)},
      {"Время", time::format_z(Timestamp{utc_now().seconds, 0})},
  };

  struct Written {
    Result<Ok> done = Ok{};
    std::size_t lines = 0;
  };
  // The lambda owns copies of all it uses, and checks is copied rather than moved because its size
  // goes into the reply afterwards.
  auto writing = run_blocking<Written>(service.env.executors.blocking, [pairs, checks,
                                                                        logs = service.dirs.root /
                                                                               "logs",
                                                                        target = *path] {
    const auto lines = support::log_tail(logs, support::kLogLines);
    return Written{support::write_new(target, support::render(pairs, checks, lines)), lines.size()};
  });
  const Written written = co_await std::move(writing);
  if (!written.done) co_return unexpected(written.done.error());

  nlohmann::json reply = nlohmann::json::object();
  reply["checks"] = checks.size();
  reply["log_lines"] = written.lines;
  reply["path"] = *path;
  co_return reply;
}

}  // namespace sk::service::commands
