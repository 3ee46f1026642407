// The agent applications' table, the merged configuration text, and what install leaves on disk in
// the cases a person meets (links, backups, modes, a crashed earlier run).

#include "cli/agent_clients.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace sk::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The expected texts below repeat this path as a literal, so a change here must be made there too.
const fs::path kCore = "/opt/Skerry/sk-core";

// lstat does not follow a link, so a link would give its own mode and not its target's. The mask
// keeps just the permission bits for owner, group and others.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The table under a home folder of the test's own.
class AgentClientsTest : public ::testing::Test {
 protected:
  // Builds the table anew while the test's home folder is in place, so the paths lead into it. An
  // unknown id fails the test but still returns an empty client.
  AgentClient client(std::string_view id) {
    for (auto& c : agent_clients())
      if (c.id == id) return c;
    ADD_FAILURE() << "no client " << id;
    return {};
  }

  sk::test::TempHome home_{"sk-agents"};
};

TEST_F(AgentClientsTest, TheTableUnderTheHomeFolder) {
  const auto& h = home_.path();
  const auto support = h / "Library/Application Support";
  struct Row {
    std::string id, title;
    std::optional<fs::path> path;
    std::string key;
    bool typed;
    bool manual;
  };
  // Order matters, since the hints are checked below by the indexes 1, 2 and 10. Those are the
  // three rows without a path: with no file to write, the client carries a hint for setting it up
  // by hand. One row, vscode, is typed and uses another servers key.
  const Row rows[] = {
      {"gigacode-cli", "GigaCode (CLI и Desktop)", h / ".gigacode/settings.json", "mcpServers",
       false, false},
      {"gigacode-ide", "GigaCode (GigaIDE, JetBrains)", std::nullopt, "mcpServers", false, true},
      {"sourcecraft", "SourceCraft Code Assistant", std::nullopt, "mcpServers", false, true},
      {"claude-desktop", "Claude Desktop", support / "Claude/claude_desktop_config.json",
       "mcpServers", false, false},
      {"claude-code", "Claude Code", h / ".claude.json", "mcpServers", false, false},
      {"cursor", "Cursor", h / ".cursor/mcp.json", "mcpServers", false, false},
      {"vscode", "VS Code", support / "Code/User/mcp.json", "servers", true, false},
      {"gemini", "Gemini CLI", h / ".gemini/settings.json", "mcpServers", false, false},
      {"windsurf", "Windsurf", h / ".codeium/windsurf/mcp_config.json", "mcpServers", false, false},
      {"lmstudio", "LM Studio", h / ".lmstudio/mcp.json", "mcpServers", false, false},
      {"other", "Другой клиент MCP", std::nullopt, "mcpServers", false, true},
  };
  const auto table = agent_clients();
  // Has to stop the test on a mismatch, because the loop indexes rows by the table's positions.
  ASSERT_EQ(table.size(), std::size(rows));
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(table[i].id, rows[i].id);
    EXPECT_EQ(table[i].title, rows[i].title);
    EXPECT_EQ(table[i].config_path, rows[i].path);
    EXPECT_EQ(table[i].servers_key, rows[i].key);
    EXPECT_EQ(table[i].typed, rows[i].typed);
    EXPECT_EQ(table[i].hint.empty(), !rows[i].manual);
  }
  EXPECT_EQ(table[1].hint,
            "Настройки, GigaCode, MCP, кнопка +, тип Local (STDIO): вставьте команду и аргументы");
  EXPECT_EQ(table[2].hint,
            "Меню чата Code Assistant, MCP-серверы, Edit Global MCP: добавьте запись в mcpServers");
  EXPECT_EQ(table[10].hint, "Добавьте запись в его настройки MCP: запуск команды по stdio");
}

// Merging goes from text to text without touching the disk, so these cases need no home folder.
TEST(MergeClientConfigTest, Texts) {
  // Keys are sorted, which puts args before command, and the text ends without a newline. The
  // order inside args is kept: the instance comes before the subcommand.
  const std::string plain_entry =
      "{\n"
      "  \"mcpServers\": {\n"
      "    \"skerry\": {\n"
      "      \"args\": [\n"
      "        \"--instance\",\n"
      "        \"work\",\n"
      "        \"mcp\"\n"
      "      ],\n"
      "      \"command\": \"/opt/Skerry/sk-core\"\n"
      "    }\n"
      "  }\n"
      "}";
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::string key;
    bool typed;
    std::string expected;  // the text, or the error's
    bool fails;
  };
  // White space is more than ASCII here: the second row holds a no-break space and still counts as
  // no file. In the row that is not JSON, column 7 is the closing brace, found where a value
  // should start. A servers member of the wrong shape is an error and is not replaced, and null
  // counts as the wrong shape, not as a missing member.
  const Case cases[] = {
      {"no file", std::nullopt, "mcpServers", false, plain_entry, false},
      {"white space only", " \n\t\u00a0", "mcpServers", false, plain_entry, false},
      {"typed under servers", std::nullopt, "servers", true,
       "{\n  \"servers\": {\n    \"skerry\": {\n      \"args\": [\n        \"--instance\",\n"
       "        \"work\",\n        \"mcp\"\n      ],\n      \"command\": \"/opt/Skerry/sk-core\",\n"
       "      \"type\": \"stdio\"\n    }\n  }\n}",
       false},
      {"other servers and members kept, every object sorted, an old entry replaced",
       R"({"zeta": {"b": 1, "a": [true, null]}, "mcpServers": {"skerry": {"command": "/old"},
          "fs": {"command": "npx"}}, "alpha": "x"})",
       "mcpServers", false,
       "{\n  \"alpha\": \"x\",\n  \"mcpServers\": {\n    \"fs\": {\n      \"command\": \"npx\"\n"
       "    },\n    \"skerry\": {\n      \"args\": [\n        \"--instance\",\n        \"work\",\n"
       "        \"mcp\"\n      ],\n      \"command\": \"/opt/Skerry/sk-core\"\n    }\n  },\n"
       "  \"zeta\": {\n    \"a\": [\n      true,\n      null\n    ],\n    \"b\": 1\n  }\n}",
       false},
      {"empty objects stay on one line", R"({"mcpServers": {}, "e": {}, "l": []})", "mcpServers",
       false,
       "{\n  \"e\": {},\n  \"l\": [],\n  \"mcpServers\": {\n    \"skerry\": {\n      \"args\": [\n"
       "        \"--instance\",\n        \"work\",\n        \"mcp\"\n      ],\n"
       "      \"command\": \"/opt/Skerry/sk-core\"\n    }\n  }\n}",
       false},
      {"not JSON", "{\"a\": }", "mcpServers", false,
       "настройки клиента не разобрались: expected value at line 1 column 7", true},
      {"not UTF-8 inside a text", "{\"a\": \"\xff\"}", "mcpServers", false,
       "настройки клиента не разобрались: ", true},
      {"an array", "[1]", "mcpServers", false, "настройки клиента: ожидался объект", true},
      {"servers not an object", R"({"mcpServers": []})", "mcpServers", false,
       "настройки клиента: mcpServers не объект", true},
      {"servers null", R"({"servers": null})", "servers", true,
       "настройки клиента: servers не объект", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = merge_client_config(c.current, kCore, "work", c.key, c.typed);
    if (c.fails) {
      ASSERT_FALSE(merged);
      // Compares a prefix only, so the row that is not UTF-8 can leave the parser's own words
      // open. substr stops at the end of a shorter message, which then simply fails the
      // comparison.
      EXPECT_EQ(merged.error().human().substr(0, c.expected.size()), c.expected);
    } else {
      ASSERT_TRUE(merged) << merged.error().human();
      EXPECT_EQ(*merged, c.expected);
    }
  }
  // A path that is not UTF-8 is written with the replacement character.
  const auto lossy =
      merge_client_config(std::nullopt, fs::path("/opt/\xff/sk-core"), "work", "mcpServers", false);
  ASSERT_TRUE(lossy);
  // By default nlohmann's dump throws on a byte such as 0xff. The merge has to succeed all the
  // same, with the bytes ef bf bd in its place.
  EXPECT_NE(lossy->find("\"command\": \"/opt/\xef\xbf\xbd/sk-core\""), std::string::npos);
}

TEST_F(AgentClientsTest, DetectedAndConnected) {
  // The clients are fetched once and asked repeatedly: detected and connected look at the disk on
  // each call, so changes made below show without a new lookup.
  const auto code = client("claude-code");
  const auto cursor = client("cursor");
  const auto other = client("other");
  EXPECT_FALSE(code.detected());
  EXPECT_FALSE(cursor.detected());
  EXPECT_FALSE(other.detected());

  // Claude Code only by its file; Cursor by its folder, without a file.
  fs::create_directories(home_ / ".cursor");
  EXPECT_TRUE(cursor.detected());
  EXPECT_FALSE(cursor.connected(kCore));
  sk::test::write_file(home_ / ".claude.json", "{}");
  EXPECT_TRUE(code.detected());
  EXPECT_FALSE(code.connected(kCore));

  ASSERT_TRUE(cursor.install(kCore, "default"));
  EXPECT_TRUE(cursor.connected(kCore));
  // The executable moved: the entry names the old path.
  EXPECT_FALSE(cursor.connected("/Applications/Skerry/sk-core"));
  // Another instance is still this executable.
  ASSERT_TRUE(cursor.install(kCore, "work"));
  // The comparison covers the command and not the args, where the instance name stands.
  EXPECT_TRUE(cursor.connected(kCore));

  // Files that do not hold an entry of the right shape.
  for (const char* text : {"not json", R"({"mcpServers": {"skerry": {"command": 1}}})",
                           R"({"servers": {"skerry": {"command": "/opt/Skerry/sk-core"}}})",
                           R"({"mcpServers": {"skerry": "/opt/Skerry/sk-core"}})"}) {
    SCOPED_TRACE(text);
    // Replaces the entry installed above with, in turn, a text that is not JSON, a command that is
    // a number, an entry under another client's key and an entry that is a bare string. Each has
    // to read as not connected, without an exception.
    sk::test::write_file(home_ / ".cursor/mcp.json", text);
    EXPECT_FALSE(cursor.connected(kCore));
  }
  EXPECT_FALSE(other.connected(kCore));

  // Cursor's file still holds the last misshapen text, so it is listed as detected but not
  // connected, while Claude Code's holds an empty object. In these three, auto goes with having a
  // config path.
  const auto listed = ipc_json::agent_clients({code, cursor, other}, kCore);
  EXPECT_EQ(listed, json::parse(R"([
    {"id": "claude-code", "title": "Claude Code", "hint": "", "auto": true, "detected": true,
     "connected": false},
    {"id": "cursor", "title": "Cursor", "hint": "", "auto": true, "detected": true,
     "connected": false},
    {"id": "other", "title": "Другой клиент MCP",
     "hint": "Добавьте запись в его настройки MCP: запуск команды по stdio", "auto": false,
     "detected": false, "connected": false}])"));
}

TEST_F(AgentClientsTest, InstallKeepsModesAndBackups) {
  const auto cursor = client("cursor");
  const auto file = home_ / ".cursor/mcp.json";
  const auto backup = home_ / ".cursor/mcp.json.bak";

  // A new file is the user's own: private, and no backup of nothing.
  ASSERT_TRUE(cursor.install(kCore, "default"));
  // The .cursor folder was missing too, so install creates it on the way. A file made under the
  // usual umask of 022 would have had 0644.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(backup));

  struct Case {
    unsigned mode, backup_mode;
  };
  // The file keeps its mode and the backup takes the same one, except for 0400, where the backup
  // gets 0600 and so stays writable by its owner. The read-only case stands last because a further
  // round would have to write over that file.
  for (const auto& c : {Case{0644, 0644}, Case{0640, 0640}, Case{0600, 0600}, Case{0400, 0600}}) {
    SCOPED_TRACE(c.mode);
    const std::string before = "{\"mcpServers\": {\"fs\": {\"command\": \"npx\"}}}";
    sk::test::write_file(file, before);
    // Set after the write, so that the umask has no say in the mode.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const auto written = cursor.install(kCore, "default");
    ASSERT_TRUE(written) << written.error().human();
    EXPECT_EQ(*written, file);
    EXPECT_EQ(mode_of(file), c.mode);
    EXPECT_EQ(sk::test::read_file(backup), before);
    EXPECT_EQ(mode_of(backup), c.backup_mode);
    // The other server's entry has to survive the merge.
    EXPECT_NE(sk::test::read_file(file).find("\"fs\""), std::string::npos);
  }
}

TEST_F(AgentClientsTest, LinksAndALeftoverPart) {
  const auto cursor = client("cursor");
  fs::create_directories(home_ / ".cursor");
  fs::create_directories(home_ / "dotfiles");
  const auto file = home_ / ".cursor/mcp.json";
  const auto kept = home_ / "dotfiles/cursor-mcp.json";

  // A link the user keeps: the file it leads to gets the entry, the link stays a link.
  sk::test::write_file(kept, R"({"a": 1})");
  // A relative link is resolved from the folder it lies in, here .cursor, and not from the working
  // directory.
  fs::create_symlink("../dotfiles/cursor-mcp.json", file);
  ASSERT_TRUE(cursor.install(kCore, "default"));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_NE(sk::test::read_file(kept).find("\"skerry\""), std::string::npos);
  // The backup lies beside the real file and not beside the link in .cursor.
  EXPECT_EQ(sk::test::read_file(home_ / "dotfiles/cursor-mcp.json.bak"), R"({"a": 1})");
  EXPECT_TRUE(cursor.connected(kCore));

  // A part and a backup left as links (by a crash, or by someone else) are replaced, never
  // written through.
  fs::remove(file);
  // Removing the file above took away just the link. Both links made below lead to this one, so a
  // write through either would change its text.
  sk::test::write_file(home_ / "victim", "untouched");
  fs::create_symlink(home_ / "victim", home_ / ".cursor/mcp.sk-tmp");
  sk::test::write_file(file, "{}");
  fs::create_symlink(home_ / "victim", home_ / ".cursor/mcp.json.bak");
  ASSERT_TRUE(cursor.install(kCore, "default"));
  EXPECT_EQ(sk::test::read_file(home_ / "victim"), "untouched");
  EXPECT_FALSE(fs::exists(home_ / ".cursor/mcp.sk-tmp"));
  // The backup's link has given way to an ordinary file that holds the text from before the
  // install.
  EXPECT_FALSE(fs::is_symlink(home_ / ".cursor/mcp.json.bak"));
  EXPECT_EQ(sk::test::read_file(home_ / ".cursor/mcp.json.bak"), "{}");
  EXPECT_TRUE(cursor.connected(kCore));

  // A relative link inside a linked folder climbs from where that folder really is.
  fs::remove_all(home_ / ".cursor");
  fs::create_directories(home_ / "config/cursor");
  fs::create_directory_symlink(home_ / "config/cursor", home_ / ".cursor");
  // By its real folder, config/cursor, this link leads to config/mcp.json. Resolved from the path
  // as written, .cursor/mcp.json, it would lead to mcp.json directly in the home folder, and the
  // check below makes sure that no such file appears.
  fs::create_symlink("../mcp.json", home_ / "config/cursor/mcp.json");
  sk::test::write_file(home_ / "config/mcp.json", R"({"b": 2})");
  ASSERT_TRUE(cursor.install(kCore, "default"));
  EXPECT_NE(sk::test::read_file(home_ / "config/mcp.json").find("\"skerry\""), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / "mcp.json"));
  EXPECT_TRUE(fs::is_symlink(home_ / "config/cursor/mcp.json"));
  EXPECT_TRUE(cursor.connected(kCore));

  // Claude Code's part: the extension replaced, the leading dot kept.
  sk::test::write_file(home_ / ".claude.sk-tmp", "stale");
  // A stale ordinary file under the part's name must not stop the install, and none may be left
  // behind. Here .claude.json gives .claude.sk-tmp, just as mcp.json gave mcp.sk-tmp above.
  ASSERT_TRUE(client("claude-code").install(kCore, "default"));
  EXPECT_FALSE(fs::exists(home_ / ".claude.sk-tmp"));
}

}  // namespace
}  // namespace sk::mcp
