#include "cli/agent_clients.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "cli/detail/lenient.h"
#include "cli/remote_path.h"
#include "instance/instance.h"

namespace sk::mcp {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr unsigned kPrivateMode = 0600;
constexpr int kLinkLimit = 40;  // as the system's own limit on a chain of links

// A file the caller read: its bytes and its permission bits.
struct Existing {
  std::string text;
  unsigned mode = kPrivateMode;
};

Error unreadable(std::string_view why) {
  return Error::message(fmt::format("настройки клиента не читаются: {}", why));
}

std::string system_text(int code) {
  return std::generic_category().message(code);
}

// The configuration path with every link at its last component followed: the file is rewritten
// where it lives, so a link the user keeps (a dotfiles checkout) still leads to the new content,
// and the temporary file and the backup sit in the target's folder, where the rename stays on one
// file system. A relative link is read from the folder the link really lies in: its ".." climbs
// from there, which the text of a path through a linked folder does not tell.
Result<fs::path> final_target(fs::path path) {
  for (int hop = 0; hop < kLinkLimit; ++hop) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_symlink(status)) return path;
    auto next = fs::read_symlink(path, ec);
    if (ec) return unexpected(Error::io(ec));
    if (next.is_relative()) next = fs::canonical(path.parent_path(), ec) / next;
    if (ec) return unexpected(Error::io(ec));
    // Folders that exist resolved by the system, the rest (a link that leads nowhere yet) kept.
    path = fs::weakly_canonical(next, ec);
    if (ec) return unexpected(Error::io(ec));
  }
  return unexpected(files::errno_error(ELOOP));
}

// The file as UTF-8 text; none when it does not exist.
Result<std::optional<Existing>> read_existing(const fs::path& path) {
  // Not blocking: a pipe at the path must not hold the command.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Existing>();
    return unexpected(unreadable(system_text(errno)));
  }
  files::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(unreadable(system_text(errno)));
  if (S_ISDIR(st.st_mode)) return unexpected(unreadable(system_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) return unexpected(unreadable("не обычный файл"));
  Existing out;
  out.mode = st.st_mode & 0777;
  auto read = files::read_pieces(fd, static_cast<std::uint64_t>(st.st_size), 64 * 1024,
                                 [&](std::string_view piece) { out.text.append(piece); });
  if (!read) return unexpected(unreadable(read.error().text()));
  if (!utf8::valid(out.text)) return unexpected(unreadable("текст не в UTF-8"));
  return std::optional<Existing>(std::move(out));
}

// A new file at `path` with exactly `mode`, holding `bytes` on stable storage; whatever was at the
// path (an older backup, a part left by a crash, a link) is removed first, never written through.
Result<files::Fd> write_fresh(const fs::path& path, std::string_view bytes, unsigned mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(files::errno_error(errno));
  auto fd = files::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) return unexpected(std::move(fd.error()));
  // The process mask may have taken bits the old file had.
  if (::fchmod(fd->get(), mode) != 0) return unexpected(files::errno_error(errno));
  if (auto written = files::write_all(fd->get(), bytes); !written)
    return unexpected(std::move(written.error()));
  return std::move(*fd);
}

Result<Ok> write_backup(const fs::path& target, const Existing& old) {
  const auto backup = fs::path(target.native() + ".bak");
  const unsigned mode = (old.mode & 077) == 0 ? kPrivateMode : old.mode;
  auto fd = write_fresh(backup, old.text, mode);
  if (!fd) return unexpected(std::move(fd.error()));
  if (::fsync(fd->get()) != 0) return unexpected(files::errno_error(errno));
  return fd->close();
}

Result<Ok> write_config(const fs::path& target, std::string_view text, unsigned mode) {
  auto part = target;
  part.replace_extension("sk-tmp");
  auto fd = write_fresh(part, text, mode);
  if (!fd) {
    ::unlink(part.c_str());
    return unexpected(std::move(fd.error()));
  }
  if (auto placed = files::place(fd->get(), part, target); !placed) {
    ::unlink(part.c_str());
    return placed;
  }
  return fd->close();
}

}  // namespace

std::vector<AgentClient> agent_clients() {
  const fs::path home = instance::home_dir().value_or(fs::path());
  const fs::path support = home.empty() ? fs::path() : home / "Library/Application Support";
  const auto automatic = [](std::string id, std::string title, fs::path path,
                            std::string key = "mcpServers", bool typed = false) {
    return AgentClient{std::move(id), std::move(title), std::move(path), std::move(key), {}, typed};
  };
  const auto manual = [](std::string id, std::string title, std::string hint) {
    return AgentClient{std::move(id), std::move(title), std::nullopt,
                       "mcpServers",  std::move(hint),  false};
  };
  return {
      automatic("gigacode-cli", "GigaCode (CLI и Desktop)", home / ".gigacode/settings.json"),
      manual("gigacode-ide", "GigaCode (GigaIDE, JetBrains)",
             "Настройки, GigaCode, MCP, кнопка +, тип Local (STDIO): вставьте команду и "
             "аргументы"),
      manual("sourcecraft", "SourceCraft Code Assistant",
             "Меню чата Code Assistant, MCP-серверы, Edit Global MCP: добавьте запись в "
             "mcpServers"),
      automatic("claude-desktop", "Claude Desktop", support / "Claude/claude_desktop_config.json"),
      automatic("claude-code", "Claude Code", home / ".claude.json"),
      automatic("cursor", "Cursor", home / ".cursor/mcp.json"),
      automatic("vscode", "VS Code", support / "Code/User/mcp.json", "servers", true),
      automatic("gemini", "Gemini CLI", home / ".gemini/settings.json"),
      automatic("windsurf", "Windsurf", home / ".codeium/windsurf/mcp_config.json"),
      automatic("lmstudio", "LM Studio", home / ".lmstudio/mcp.json"),
      manual("other", "Другой клиент MCP",
             "Добавьте запись в его настройки MCP: запуск команды по stdio"),
  };
}

bool AgentClient::detected() const {
  if (!config_path) return false;
  std::error_code ec;
  if (id == "claude-code") return fs::exists(*config_path, ec);
  return fs::is_directory(config_path->parent_path(), ec);
}

bool AgentClient::connected(const fs::path& executable) const {
  if (!config_path) return false;
  auto target = final_target(*config_path);
  if (!target) return false;
  auto existing = read_existing(*target);
  if (!existing || !*existing) return false;
  auto parsed = sk::json::parse_any((*existing)->text);
  if (!parsed) return false;
  const auto& servers = cli::detail::member(*parsed, servers_key);
  const auto& entry = cli::detail::member(servers, "skerry");
  const auto command = cli::detail::maybe_text(entry, "command");
  return command && *command == utf8::lossy(executable.native());
}

Result<fs::path> AgentClient::install(const fs::path& executable, std::string_view instance) const {
  if (!config_path) return unexpected(Error::message(fmt::format("{}: {}", title, hint)));
  auto target = final_target(*config_path);
  if (!target) return unexpected(std::move(target.error()));
  auto existing = read_existing(*target);
  if (!existing) return unexpected(std::move(existing.error()));
  std::optional<std::string> current;
  if (*existing) current = (*existing)->text;
  auto merged = merge_client_config(current, executable, instance, servers_key, typed);
  if (!merged) return unexpected(std::move(merged.error()));

  std::error_code ec;
  fs::create_directories(target->parent_path(), ec);
  if (ec) return unexpected(Error::io(ec));
  if (*existing) {
    if (auto backup = write_backup(*target, **existing); !backup)
      return unexpected(std::move(backup.error()));
  }
  // The user's own settings: a new file is private, an old one keeps its mode.
  const unsigned mode = *existing ? (*existing)->mode : kPrivateMode;
  if (auto written = write_config(*target, *merged, mode); !written)
    return unexpected(std::move(written.error()));
  return *config_path;
}

Result<std::string> merge_client_config(const std::optional<std::string>& current,
                                        const fs::path& executable, std::string_view instance,
                                        std::string_view servers_key, bool typed) {
  json config = json::object();
  const auto trimmed = current ? cli::detail::trim_unicode(*current) : std::string();
  if (!trimmed.empty()) {
    auto parsed = sk::json::parse_any(trimmed);
    if (!parsed)
      return unexpected(Error::message(
          fmt::format("настройки клиента не разобрались: {}", parsed.error().text())));
    if (!parsed->is_object())
      return unexpected(Error::message("настройки клиента: ожидался объект"));
    config = std::move(*parsed);
  }
  auto found = config.find(servers_key);
  if (found == config.end()) found = config.emplace(servers_key, json::object()).first;
  auto& servers = *found;
  if (!servers.is_object())
    return unexpected(Error::message(fmt::format("настройки клиента: {} не объект", servers_key)));
  json entry = {{"command", utf8::lossy(executable.native())},
                {"args", json::array({"--instance", std::string(instance), "mcp"})}};
  if (typed) entry["type"] = "stdio";
  servers["skerry"] = std::move(entry);
  return remote_path::pretty_json(config);
}

}  // namespace sk::mcp

namespace sk::ipc_json {

nlohmann::json agent_clients(const std::vector<mcp::AgentClient>& clients,
                             const std::filesystem::path& executable) {
  auto out = nlohmann::json::array();
  for (const auto& client : clients)
    out.push_back({{"id", client.id},
                   {"title", client.title},
                   {"hint", client.hint},
                   {"auto", client.config_path.has_value()},
                   {"detected", client.detected()},
                   {"connected", client.connected(executable)}});
  return out;
}

}  // namespace sk::ipc_json
