#pragma once

// "doctor" and the mcp subcommands that switch and set up the agent access (the agent server
// itself, `mcp` without a subcommand, lives apart).

#include <iosfwd>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/async.h"
#include "base/error.h"
#include "cli/cli.h"
#include "cli/detail/client.h"
#include "instance/instance.h"

namespace sk::cli::detail {

// The self-check: through the running service, or straight to the server named by --server.
Task<Result<int>> run_doctor(Doctor command, instance::InstanceDirs dirs, Console& console,
                             boost::asio::any_io_executor blocking);

// mcp on|off|status|clients|install.
Task<Result<int>> run_mcp_command(McpOn, instance::InstanceDirs dirs, Console& console);
Task<Result<int>> run_mcp_command(McpOff, instance::InstanceDirs dirs, Console& console);
Task<Result<int>> run_mcp_command(McpStatus, instance::InstanceDirs dirs, Console& console);
Task<Result<int>> run_mcp_command(McpClients command, instance::InstanceDirs dirs,
                                  Console& console);
Task<Result<int>> run_mcp_command(McpInstall command, instance::InstanceDirs dirs,
                                  Console& console);

// One line per check of a "doctor" reply: label, id, message and " [fixed_by]".
void print_check(std::ostream& out, const nlohmann::json& checks);

}  // namespace sk::cli::detail
