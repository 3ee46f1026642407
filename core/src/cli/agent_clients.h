#pragma once

// The AI agent applications this computer may have, and the server entry the core writes into
// their MCP configuration files so that they start `sk-core --instance <name> mcp`. Blocking:
// every operation reads or writes files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace sk::mcp {

struct AgentClient {
  std::string id;  // what `mcp install --client` takes
  std::string title;
  // None for the applications that are set up by hand.
  std::optional<std::filesystem::path> config_path;
  std::string servers_key;  // the top-level member that lists MCP servers
  std::string hint;         // how to set it up by hand; empty when the file is known
  bool typed = false;       // the entry carries "type": "stdio"

  // Whether the application seems installed: the folder of its file is there (for Claude Code,
  // the file itself). Never fails.
  bool detected() const;
  // Whether its file names this executable as the "skerry" server. Never fails.
  bool connected(const std::filesystem::path& executable) const;
  // Merges the entry into the file and gives the file's path. A file that is there but cannot be
  // read or parsed is left as it is; the previous content is kept beside it with ".bak" added.
  Result<std::filesystem::path> install(const std::filesystem::path& executable,
                                        std::string_view instance) const;
};

// The known applications, in the order they are listed, with paths under the user's home folder
// ($HOME, else the user database; relative paths when neither tells).
std::vector<AgentClient> agent_clients();

// The whole configuration text with the "skerry" entry put under `servers_key`: members of every
// object in byte order, two spaces per level, no final line feed. No text, or only white space,
// starts from an empty object.
Result<std::string> merge_client_config(const std::optional<std::string>& current,
                                        const std::filesystem::path& executable,
                                        std::string_view instance, std::string_view servers_key,
                                        bool typed);

}  // namespace sk::mcp

namespace sk::ipc_json {

// One object per client in table order: id, title, hint, auto (its file is known), detected,
// connected.
nlohmann::json agent_clients(const std::vector<mcp::AgentClient>& clients,
                             const std::filesystem::path& executable);

}  // namespace sk::ipc_json
