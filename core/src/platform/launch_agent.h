#pragma once

// The service of an instance as a per-user agent of the system's service manager: started at
// login, started again whenever it exits, its outputs in the instance's log files. Two backends
// behind one face: launchd (a property list and /bin/launchctl) and a systemd user unit driven
// through `systemctl --user`. Every tool runs by argument vector through the one command runner.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"

namespace sk::launch {

inline constexpr std::string_view kLabelPrefix = "ru.orlenta.skerry.";

// What the agent runs: `executable serve --instance <instance>`.
struct AgentJob {
  // Already checked by the instance rules: it names the agent's file.
  std::string instance;
  std::filesystem::path executable;
  // The instance's "logs" folder, which holds service.out.log and service.err.log.
  std::filesystem::path logs;
};

// The service managers' tools, by path; tests put recording stand-ins in their place.
struct Tools {
  std::string launchctl = "/bin/launchctl";
  std::string systemctl = "/usr/bin/systemctl";
};

// Where the user's agents live and how the waits between tool calls pass.
struct Host {
  // None when the user's home folder is unknown: then no agent file can be named.
  std::optional<std::filesystem::path> home;
  unsigned uid = 0;
  Tools tools;
  // Waits that long; a timer on the caller's executor when empty.
  std::function<Task<void>(std::chrono::milliseconds)> pause;
};

// The label of the instance's agent: the prefix and the instance name.
std::string label(std::string_view instance);

class LaunchAgent {
 public:
  virtual ~LaunchAgent() = default;

  // The file that defines the instance's agent; "нет домашнего каталога" without a home folder.
  virtual Result<std::filesystem::path> file_path(std::string_view instance) const = 0;
  // Writes the agent's file (replacing an older one) and loads the agent afresh, so that a new
  // executable takes effect; the path of the file written. The logs folder must exist.
  virtual Task<Result<std::filesystem::path>> install(AgentJob job) = 0;
  // Whether the agent starts with the user's session; false when the tool cannot tell.
  virtual Task<bool> is_loaded(std::string instance) = 0;
  virtual Task<Result<Ok>> restart(std::string instance) = 0;
  // Stops the agent and removes its file; an agent never installed is no error.
  virtual Task<Result<Ok>> uninstall(std::string instance) = 0;
};

namespace launchd {

// The property list of the agent, byte for byte.
std::string plist(const AgentJob& job);

}  // namespace launchd

namespace systemd {

// The user unit of the agent; refused when a path holds control characters or is not UTF-8,
// which the unit file cannot carry, or when the program's path holds $, ", ' or \, with which
// systemd would not start it.
Result<std::string> unit(const AgentJob& job);

}  // namespace systemd

std::unique_ptr<LaunchAgent> launchd_agent(Host host);
std::unique_ptr<LaunchAgent> systemd_agent(Host host);
// The backend of this system: systemd on Linux.
std::unique_ptr<LaunchAgent> system_agent(Host host);

}  // namespace sk::launch
