#pragma once

// The command line of sk-core: the parsed form of one command line, the parser with its help and
// error texts, and the dispatcher that runs the chosen subcommand.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/async.h"
#include "base/error.h"
#include "base/expected.h"
#include "instance/instance.h"
#include "platform/launch_agent.h"

namespace sk::cli {

struct Serve {
  bool no_mount = false;
  bool background = false;  // accepted; nothing to hide on this platform
};
struct Status {
  bool json = false;
};
struct AddStorage {
  std::string server;
  std::optional<std::string> tenant;
};
struct Login {
  std::optional<std::string> storage;
  bool device_code = false;
  std::optional<std::string> user;
  std::optional<std::string> tenant;
};
struct Logout {
  std::optional<std::string> storage;
};
struct Mount {};
struct Unmount {};

struct PairAdd {
  std::filesystem::path local;
  std::string remote_root_id;
  std::string direction = "both";
  std::optional<std::string> storage;
};
struct PairList {};
struct PairRemove {
  std::string id;
};
struct PairPause {
  std::string id;
};
struct PairResume {
  std::string id;
};
struct PairSync {
  std::string id;
  bool wait = false;
};
struct Pair {
  std::variant<PairAdd, PairList, PairRemove, PairPause, PairResume, PairSync> command;
};

struct Remote {
  std::optional<std::string> storage;
  std::optional<std::string> folder;
};
struct Ls {
  std::optional<std::string> storage;
  std::optional<std::string> path;
};
struct Get {
  std::optional<std::string> storage;
  std::string remote;
  std::optional<std::filesystem::path> local;
};
struct Put {
  std::optional<std::string> storage;
  std::filesystem::path local;
  std::string folder;
};

struct McpOn {};
struct McpOff {};
struct McpStatus {};
struct McpClients {
  bool json = false;
};
struct McpInstall {
  std::optional<std::string> client;
};
struct Mcp {
  // None: run the agent server.
  std::optional<std::variant<McpOn, McpOff, McpStatus, McpClients, McpInstall>> command;
};

struct Doctor {
  std::optional<std::string> server;
  std::optional<std::string> tenant;
  bool send = false;
  bool json = false;
};

struct ServiceInstall {};
struct ServiceUninstall {};
struct ServiceRestart {};
struct ServiceStatus {};
struct ServiceCmd {
  std::variant<ServiceInstall, ServiceUninstall, ServiceRestart, ServiceStatus> command;
};

struct Version {};
struct Uninstall {
  bool yes = false;  // accepted; this platform refuses the subcommand
};

using Command = std::variant<Serve, Status, AddStorage, Login, Logout, Mount, Unmount, Pair, Remote,
                             Ls, Get, Put, Mcp, Doctor, ServiceCmd, Version, Uninstall>;

struct Cli {
  std::string instance = "default";
  Command command;
};

// A command line that ends the process in the parser: help, the version, or an error.
struct ParseExit {
  std::string text;        // written as it stands (it ends with a line feed)
  bool to_stderr = false;  // help and version go to standard output
  int status = 0;          // 0 for help and version, 2 otherwise
};

// Reads the process's arguments (the first one is the executable's path). Pure: prints nothing.
Expected<Cli, ParseExit> parse(std::span<const std::string> args);

// The launch agent that "service" drives: the system's backend and tools unless a test host puts
// another backend or recording stand-ins of the tools here.
struct LaunchSetup {
  std::function<std::unique_ptr<launch::LaunchAgent>(launch::Host)> backend = launch::system_agent;
  launch::Tools tools;
};

// Runs the chosen subcommand: its exit code, or the error the entry prints as "Ошибка: {}".
Task<Result<int>> run(Cli cli, instance::InstanceDirs dirs, LaunchSetup launch = {});

// The process entry: reads the command line, names the instance, starts the log, runs the
// subcommand on the process's runtime and ends the process with its exit status.
[[noreturn]] void entry(int argc, char** argv, LaunchSetup launch = {});

}  // namespace sk::cli
