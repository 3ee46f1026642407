#pragma once

// The agent server: MCP (JSON-RPC 2.0, one message per line) on standard input and output, whose
// nine tools are carried out by the running service of the instance over its control socket. It
// keeps nothing and never talks to the company server itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/error.h"
#include "service/ipc.h"

namespace sk::mcp {

// Reads lines from `in` and answers on `out` until the end of the input; fails with the I/O error
// of a failed read or write, or of a line that is not UTF-8.
Task<Result<Ok>> serve(std::filesystem::path socket, int in = 0, int out = 1);

// One input line (without its line end): the reply line with its line feed, or none (an empty
// line, a notification, a value that is no object). A line that is not UTF-8 is the I/O error
// that ends the server.
Task<Result<std::optional<std::string>>> handle_line(const std::filesystem::path& socket,
                                                     std::string_view line);

// The nine tool descriptions, always in the same order.
nlohmann::json tools();

// Runs one tool on a connection of its own, behind the service's gate for agent access: the
// tool's text, or why it failed.
Task<Result<std::string>> call_tool(std::filesystem::path socket, std::string name,
                                    nlohmann::json arguments);

// The argument when it is a non-empty text; "не указан параметр {}" otherwise.
Result<std::string> arg(const nlohmann::json& arguments, std::string_view name);
// The text when it is an absolute path; "{}: нужен абсолютный путь" otherwise.
Result<std::filesystem::path> local_path(const std::string& text);
// "nodes_bulk" for one item ("move" with a target folder, or "trash"); succeeds only when the
// service reports exactly one item done.
Task<Result<Ok>> bulk(service::ipc::Connection& connection, std::string op,
                      const nlohmann::json& item, std::optional<std::string> parent_id);

}  // namespace sk::mcp
