#pragma once

// The subcommands that drive the running service over its control socket, and the texts they
// print. Included by the command line's sources and their tests only.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/async.h"
#include "base/error.h"
#include "cli/cli.h"
#include "instance/instance.h"
#include "service/ipc.h"

namespace sk::cli::detail {

// Where a client subcommand meets the person: the process's streams and terminal, or a test's.
struct Console {
  std::ostream& out;
  std::ostream& err;
  // One line of secret input (a password, a confirmation code).
  std::function<Result<std::string>()> read_password;
  // The program that opens an address in the browser.
  std::string opener;
  std::chrono::milliseconds poll_interval{1000};  // between sign-in status polls
};

// Standard output and error, standard input as the terminal, the desktop's opener.
Console process_console();

// The pool for blocking work of the command line and the service it runs (files, the keyring,
// SQLite); it lives until the process ends.
boost::asio::any_io_executor blocking_pool();

// Runs a client subcommand; none when the command is not one of them.
Task<std::optional<Result<int>>> run_client(Command command, instance::InstanceDirs dirs,
                                            Console& console,
                                            boost::asio::any_io_executor blocking);

// One request on a control connection of its own to the instance's service.
Task<Result<nlohmann::json>> request_once(const instance::InstanceDirs& dirs,
                                          service::ipc::Request request);

// One line from standard input without its line end; "Пароль: " and echo off on a terminal.
Result<std::string> read_password();

// What status prints without --json, from the result of "status".
std::string status_text(const nlohmann::json& status);
// What pair list prints, from the result of "status".
std::string pair_list_text(const nlohmann::json& status);
// What remote prints, from the result of "list_remote".
std::string remote_text(const nlohmann::json& result);

}  // namespace sk::cli::detail
