// "sk-core mcp on|off|status|clients|install" and "sk-core doctor" as processes in a temporary
// home folder: the agent applications' files they write, and the self-check through a running
// service (signed in to the fake server over TLS) or straight to a server.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "cli/support/run_core.h"
#include "service/ipc.h"
#include "service/support/service_fixture.h"
#include "skfake/fake_server.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sk::test::eventually;
using sk::test::read_file;
using sk::test::write_file;

using sk::test::kCore;
using sk::test::Ran;
// Goes to standard output at the end of an install, also when a client could not be written or
// nothing was found. An unknown client id is refused earlier and does not get it.
constexpr std::string_view kRestart =
    "Перезапустите клиент. Доступ включается отдельно: sk-core mcp on\n";

Ran sk_core(std::vector<std::string> args) {
  return sk::test::run_core(std::move(args));
}

// The running executable as the system names it (links resolved).
std::string core_path() {
  // The entry written for an agent names the executable by its resolved path, so a link in kCore
  // has to be resolved here as well or the comparison would fail.
  return fs::canonical(kCore).string();
}

// The file install writes when there was none, for the instance "default".
std::string fresh_file(std::string_view key, bool typed) {
  // Doubled braces are literal ones for fmt. Keys are in byte order, so "type" comes last when
  // typed is set, and there is no line break at the end of the file. json::dump adds the quotes to
  // the path and escapes it where needed.
  return fmt::format(
      "{{\n  \"{}\": {{\n    \"skerry\": {{\n      \"args\": [\n        \"--instance\",\n"
      "        \"default\",\n        \"mcp\"\n      ],\n      \"command\": {}{}\n    }}\n  }}\n}}",
      key, sk::json::dump(json(core_path())), typed ? ",\n      \"type\": \"stdio\"" : "");
}

unsigned mode_of(const fs::path& path) {
  // lstat looks at the entry itself and does not follow a link; the mask keeps the permission bits
  // and drops the file type. EXPECT is used because ASSERT cannot return from a function with a
  // result; after a failure the zeroed st gives mode 0.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// No service: a home folder of the test's own, where the agent applications' files go.
class AgentFilesTest : public ::testing::Test {
 protected:
  // Colour codes in the output would break the exact comparisons below.
  void SetUp() override { ::setenv("NO_COLOR", "1", 1); }

  // gtest builds a new fixture for each test, so files written by one test are not there for the
  // next.
  sk::test::TempHome home_{"sk-cli-agents"};
};

// All clients are installed one after another into the same home folder; their paths differ, so
// each one meets a place where no file exists yet. A client without a file cannot be set up by the
// program: it ends with 1 and says on standard error what to do by hand.
TEST_F(AgentFilesTest, InstallForEveryClient) {
  // The folder name contains a space, which has to survive in the paths and in the printed
  // message.
  const auto support = fs::path("Library/Application Support");
  struct Case {
    std::string id, title;
    std::optional<fs::path> file;  // under home; none for the manual ones
    std::string key;
    bool typed;
    std::string hint;
  };
  const Case cases[] = {
      {"gigacode-cli", "GigaCode (CLI и Desktop)", ".gigacode/settings.json", "mcpServers", false,
       ""},
      {"gigacode-ide", "GigaCode (GigaIDE, JetBrains)", std::nullopt, "", false,
       "Настройки, GigaCode, MCP, кнопка +, тип Local (STDIO): вставьте команду и аргументы"},
      {"sourcecraft", "SourceCraft Code Assistant", std::nullopt, "", false,
       "Меню чата Code Assistant, MCP-серверы, Edit Global MCP: добавьте запись в mcpServers"},
      {"claude-desktop", "Claude Desktop", support / "Claude/claude_desktop_config.json",
       "mcpServers", false, ""},
      {"claude-code", "Claude Code", ".claude.json", "mcpServers", false, ""},
      {"cursor", "Cursor", ".cursor/mcp.json", "mcpServers", false, ""},
      {"vscode", "VS Code", support / "Code/User/mcp.json", "servers", true, ""},
      {"gemini", "Gemini CLI", ".gemini/settings.json", "mcpServers", false, ""},
      {"windsurf", "Windsurf", ".codeium/windsurf/mcp_config.json", "mcpServers", false, ""},
      {"lmstudio", "LM Studio", ".lmstudio/mcp.json", "mcpServers", false, ""},
      {"other", "Другой клиент MCP", std::nullopt, "", false,
       "Добавьте запись в его настройки MCP: запуск команды по stdio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto ran = sk_core({"mcp", "install", "--client", c.id});
    if (!c.file) {
      EXPECT_EQ(ran.code, 1);
      EXPECT_EQ(ran.out, kRestart);
      EXPECT_EQ(ran.err, c.title + ": " + c.title + ": " + c.hint + "\n");
      continue;
    }
    const auto file = home_ / *c.file;
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, c.title + ": добавлено в " + file.string() + "\n" + std::string(kRestart));
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(read_file(file), fresh_file(c.key, c.typed));
    // A file the program creates is private to its owner. A file that was already there keeps its
    // mode, as the merging test shows.
    EXPECT_EQ(mode_of(file), 0600u);
    // There was nothing before, so there is nothing to back up.
    EXPECT_FALSE(fs::exists(file.string() + ".bak"));
  }
  // Only the files of the table were written, and no part was left behind.
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(home_.path()))
    if (entry.is_regular_file()) written.push_back(fs::relative(entry.path(), home_.path()));
  // Eight of the eleven rows have a file; a ninth regular file would be a leftover or a write to a
  // wrong place.
  EXPECT_EQ(written.size(), 8u);

  // Ids are matched with case, so "Cursor" is not "cursor". This is a usage error with status 2,
  // apart from the 1 of a client that failed.
  const auto unknown = sk_core({"mcp", "install", "--client", "Cursor"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Нет клиента Cursor, список: sk-core mcp clients\n");
}

TEST_F(AgentFilesTest, MergingKeepsTheRestAndABackup) {
  const auto file = home_ / ".gemini/settings.json";
  fs::create_directories(file.parent_path());
  // The old entry has another command and no args, and the spacing is irregular: the merge must
  // replace the entry as a whole and keep fs, auth and theme. The result is written anew, sorted
  // and indented, so the user's formatting survives in the backup alone.
  const std::string before =
      "{\"theme\": \"dark\", \"mcpServers\": {\"skerry\": {\"command\": \"/old/sk-core\"},\n"
      " \"fs\": {\"args\": [\"-y\"], \"command\": \"npx\"}}, \"auth\": {\"type\": \"key\"}}\n";
  write_file(file, before);
  // A mode other than the 0600 of a new file, to show that the existing one is kept.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  const auto first = sk_core({"mcp", "install", "--client", "gemini"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string merged = fmt::format(
      "{{\n  \"auth\": {{\n    \"type\": \"key\"\n  }},\n  \"mcpServers\": {{\n    \"fs\": {{\n"
      "      \"args\": [\n        \"-y\"\n      ],\n      \"command\": \"npx\"\n    }},\n"
      "    \"skerry\": {{\n      \"args\": [\n        \"--instance\",\n        \"{}\",\n"
      "        \"mcp\"\n      ],\n      \"command\": {}\n    }}\n  }},\n  \"theme\": \"dark\"\n}}",
      "default", sk::json::dump(json(core_path())));
  EXPECT_EQ(read_file(file), merged);
  // The backup holds the former bytes, with their spacing and final line break, not a reformatted
  // copy.
  EXPECT_EQ(read_file(file.string() + ".bak"), before);
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(mode_of(file.string() + ".bak"), 0644u);

  // Twice, for another instance: one entry, the newest; the backup is the first install's file.
  const auto second = sk_core({"--instance", "work", "mcp", "install", "--client", "gemini"});
  ASSERT_EQ(second.code, 0) << second.err;
  std::string again = merged;
  // 9 is the length of "default" with its two quotes (7 + 2); the instance name is the one thing
  // that differs from the first install.
  again.replace(again.find("\"default\""), 9, "\"work\"");
  EXPECT_EQ(read_file(file), again);
  // The backup has been replaced: it holds the state before the latest install, so the user's
  // original text is gone after the second one.
  EXPECT_EQ(read_file(file.string() + ".bak"), merged);

  // A private file gives a private backup.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(sk_core({"mcp", "install", "--client", "gemini"}).code, 0);
  // The backup from the second install was still 0644. That it is 0600 now shows that its mode
  // follows the file and is not left over from the older backup.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.string() + ".bak"), 0600u);
}

// When the present settings cannot be understood, install gives up on that client without writing:
// merging into a guess would lose the user's data.
TEST_F(AgentFilesTest, AFileThatCannotBeReadOrParsedIsLeftAlone) {
  struct Case {
    const char* name;
    std::string bytes;
    unsigned mode;
    std::string error;
  };
  // A vector and not an array, since the last case is added only for a user whom permissions bind.
  // The broken JSON is 16 bytes long, which is the column in its message. In the UTF-8 case c3
  // announces a second byte, and 28 is not a continuation byte.
  std::vector<Case> cases = {
      {"not JSON", "{\"mcpServers\": {", 0644,
       "настройки клиента не разобрались: EOF while parsing an object at line 1 column 16"},
      {"not UTF-8", "{\"a\": \"\xc3\x28\"}", 0644,
       "настройки клиента не читаются: текст не в UTF-8"},
      {"not an object", "[]", 0644, "настройки клиента: ожидался объект"},
      {"servers not an object", "{\"mcpServers\": \"x\"}", 0644,
       "настройки клиента: mcpServers не объект"},
  };
  // Root reads whatever the mode says.
  if (::geteuid() != 0)
    cases.push_back({"no permission", "{}", 0, "настройки клиента не читаются: Permission denied"});
  const auto file = home_ / ".cursor/mcp.json";
  fs::create_directories(file.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.bytes);
    // The mode is set after the content is written: with mode 0 the file could not be opened for
    // writing.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const auto ran = sk_core({"mcp", "install", "--client", "cursor"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, kRestart);
    EXPECT_EQ(ran.err, "Cursor: " + c.error + "\n");
    ::chmod(file.c_str(), 0600);
    // The mode was put back to 0600 just before, so that the file can be read for this comparison.
    EXPECT_EQ(read_file(file), c.bytes);
    // One entry in the folder means neither a backup nor a half-written part remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1)
        << "only the file itself";
    // The next case then creates its file anew, without the mode of this one.
    fs::remove(file);
  }

  // A folder where the file belongs.
  fs::create_directories(home_ / ".claude.json");
  // A folder passes a plain check for existence and fails when it is read, hence the system's own
  // message.
  const auto folder = sk_core({"mcp", "install", "--client", "claude-code"});
  EXPECT_EQ(folder.code, 1);
  EXPECT_EQ(folder.err, "Claude Code: настройки клиента не читаются: Is a directory\n");
  EXPECT_TRUE(fs::is_directory(home_ / ".claude.json"));
}

// Without --client, install takes the clients it finds traces of in the home folder. Finding none
// is a success.
TEST_F(AgentFilesTest, InstallIntoTheDetectedClients) {
  // Nothing found: nothing written, only the hint.
  const auto none = sk_core({"mcp", "install"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, kRestart);
  EXPECT_EQ(none.err, "");
  EXPECT_TRUE(fs::is_empty(home_.path()));

  // Cursor by its folder, Claude Code by its file; a folder of Claude Code's name alone is not it.
  fs::create_directories(home_ / ".cursor");
  // An empty file is taken as empty settings, unlike broken JSON, which is refused: the result
  // equals a fresh file.
  write_file(home_ / ".claude.json", "");
  // Detected by its folder, which then gets mode 0500: it can be listed and entered, but no file
  // can be created in it.
  fs::create_directories(home_ / ".lmstudio");
  ::chmod((home_ / ".lmstudio").c_str(), 0500);
  const auto ran = sk_core({"mcp", "install"});
  // The messages follow the order of the client list, with Claude Code before Cursor, and not the
  // order in which the traces were made here.
  const std::string out = "Claude Code: добавлено в " + (home_ / ".claude.json").string() +
                          "\nCursor: добавлено в " + (home_ / ".cursor/mcp.json").string() + "\n";
  // Root is not bound by the folder's mode, so under root the third client is written as well.
  if (::geteuid() == 0) {
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, out + "LM Studio: добавлено в " + (home_ / ".lmstudio/mcp.json").string() +
                           "\n" + std::string(kRestart));
  } else {
    // A folder the application made unwritable: that client fails, the others are written.
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, out + std::string(kRestart));
    // The system's part of the message is left open; the client it belongs to is what counts.
    EXPECT_EQ(ran.err.rfind("LM Studio: ", 0), 0u) << ran.err;
  }
  EXPECT_EQ(read_file(home_ / ".claude.json"), fresh_file("mcpServers", false));
  // The empty file was content too: its backup is empty.
  EXPECT_EQ(read_file(home_ / ".claude.json.bak"), "");
  ::chmod((home_ / ".lmstudio").c_str(), 0700);
}

// Sets up each state of the list: a bare folder for Cursor is found, a finished install for VS
// Code is connected, and an entry that names another executable counts as found for Gemini.
// Clients without a file of their own are marked as manual.
TEST_F(AgentFilesTest, ClientsListWithoutAService) {
  fs::create_directories(home_ / ".cursor");
  fs::create_directories(home_ / "Library/Application Support/Code/User");
  ASSERT_EQ(sk_core({"mcp", "install", "--client", "vscode"}).code, 0);
  // An entry for another executable: found, not connected.
  write_file(home_ / ".gemini/settings.json",
             R"({"mcpServers": {"skerry": {"command": "/moved/sk-core"}}})");

  // The entry offered for adding by hand is the same text that install writes into a new file.
  const auto entry = fresh_file("mcpServers", false);
  const auto text = sk_core({"mcp", "clients"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // Columns are padded by characters, so the state stands under the others after the Cyrillic
  // title too.
  EXPECT_EQ(text.out,
            "gigacode-cli   GigaCode (CLI и Desktop)         не найден\n"
            "gigacode-ide   GigaCode (GigaIDE, JetBrains)    вручную\n"
            "sourcecraft    SourceCraft Code Assistant       вручную\n"
            "claude-desktop Claude Desktop                   не найден\n"
            "claude-code    Claude Code                      не найден\n"
            "cursor         Cursor                           найден\n"
            "vscode         VS Code                          подключён\n"
            "gemini         Gemini CLI                       найден\n"
            "windsurf       Windsurf                         не найден\n"
            "lmstudio       LM Studio                        не найден\n"
            "other          Другой клиент MCP                вручную\n"
            "\nЗапись для ручного добавления:\n" +
                entry + "\n");

  const auto listed = sk_core({"mcp", "clients", "--json"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  ASSERT_EQ(listed.out.back(), '\n');
  // The first line break is also the last character, so the whole answer is one line.
  EXPECT_EQ(listed.out.find('\n'), listed.out.size() - 1) << "one compact line";
  const auto parsed = json::parse(listed.out);
  // Parsing and dumping again must give the same bytes, which holds only if the output was compact
  // and its keys sorted to begin with.
  EXPECT_EQ(sk::json::dump(parsed) + "\n", listed.out) << "keys in byte order";
  EXPECT_EQ(parsed["entry"], json::parse(entry));
  ASSERT_EQ(parsed["clients"].size(), 11u);
  // The whole object is compared, so an extra member would fail. Positions follow the client list:
  // 1 is the manual GigaIDE entry, 6 VS Code, 7 Gemini.
  EXPECT_EQ(parsed["clients"][1],
            json({{"id", "gigacode-ide"},
                  {"title", "GigaCode (GigaIDE, JetBrains)"},
                  {"hint",
                   "Настройки, GigaCode, MCP, кнопка +, тип Local (STDIO): вставьте "
                   "команду и аргументы"},
                  {"auto", false},
                  {"detected", false},
                  {"connected", false}}));
  EXPECT_EQ(parsed["clients"][6], json({{"id", "vscode"},
                                        {"title", "VS Code"},
                                        {"hint", ""},
                                        {"auto", true},
                                        {"detected", true},
                                        {"connected", true}}));
  EXPECT_EQ(parsed["clients"][7]["detected"], true);
  EXPECT_EQ(parsed["clients"][7]["connected"], false);
}

// Status 2 means that the command could not be carried out at all; standard output stays empty
// then. A check that ran and found a failure ends with 1.
TEST_F(AgentFilesTest, CommandsThatNeedAServiceOrAnAddress) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"mcp", "on"}, 2, "Ошибка: служба Skerry не запущена\n"},
      {{"mcp", "off"}, 2, "Ошибка: служба Skerry не запущена\n"},
      {{"mcp", "status"}, 2, "Ошибка: служба Skerry не запущена\n"},
      {{"doctor"}, 2, "Ошибка: служба не запущена: укажите --server для прямой проверки\n"},
      {{"doctor", "--json", "--send"},
       2,
       "Ошибка: служба не запущена: укажите --server для прямой проверки\n"},
      {{"doctor", "--server", "http://example.com"},
       2,
       "Ошибка: адрес сервера недопустим: без TLS допускается только 127.0.0.1, а не "
       "example.com\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto ran = sk_core(c.args);
    EXPECT_EQ(ran.code, c.code);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
  }

  // Straight to a server without a service: nothing signed in, no folder of the instance made.
  sk::fake::Options plain;
  plain.tls = false;
  const auto server = sk::fake::FakeServer::start(plain);
  const auto direct = sk_core({"doctor", "--server", server->url()});
  EXPECT_EQ(direct.err, "");
  // regex_match has to cover the whole output. The groups (.*\n)* let other checks stand between
  // the named lines, while the order of those lines is fixed; the port varies, hence \d+.
  const std::regex lines(
      "ОК         network          Сервер 127\\.0\\.0\\.1:\\d+ отвечает\n"
      "ВНИМАНИЕ   tls              Соединение без TLS: допускается только с 127\\.0\\.0\\.1 для "
      "тестов\n"
      "ОК         server_info      Skerry [^\n]*\n"
      "(.*\n)*"
      "ВНИМАНИЕ   token            Вход не выполнен\n"
      "(.*\n)*Итог: ВНИМАНИЕ\n");
  EXPECT_TRUE(std::regex_match(direct.out, lines)) << direct.out;
  // A missing sign-in and a connection without TLS are warnings, and warnings do not make the exit
  // code fail.
  EXPECT_EQ(direct.code, 0);
  // The server did get requests, so the report comes from a real conversation.
  EXPECT_FALSE(server->requests().empty());
  // A direct check leaves nothing behind on the disk.
  EXPECT_FALSE(fs::exists(home_ / "Library"));
  server->stop();
}

// A running service of the instance in the same home folder, signed in to the fake server.
class AgentServiceTest : public sk::service::test::ServiceTest {
 protected:
  // The order matters: the sign-in is stored before the storage starts, so that it starts signed
  // in, and the control socket is served last.
  void SetUp() override {
    ServiceTest::SetUp();
    ::setenv("NO_COLOR", "1", 1);
    storage_ = server_storage();
    // A failed ASSERT inside a helper returns from that helper alone; this macro stops SetUp as
    // well.
    ASSERT_NO_FATAL_FAILURE(
        store_sign_in(storage_, sk::service::test::kAlice, sk::service::test::kAlicePassword));
    rt_ = start_with_storage(storage_);
    ASSERT_TRUE(rt_);
    // Serving runs on the fixture's io context beside the test, and nobody waits for its end.
    boost::asio::co_spawn(runtime_.io, serve_control(service_), boost::asio::detached);
    const auto socket = sk::service::ipc::control_socket(dirs_.root);
    // co_spawn only schedules the serving, so the socket may not be there yet. Without this wait
    // the first sk-core process could report that no service is running.
    ASSERT_TRUE(eventually([&] { return run(sk::service::ipc::ping(socket)); }));
  }

  // Static, with the service passed by value: the coroutine's frame holds a shared_ptr of its own,
  // so the service lives while it is served, and nothing depends on the fixture's this.
  static sk::Task<void> serve_control(std::shared_ptr<sk::service::Service> service) {
    auto serving = sk::service::ipc::serve(std::move(service));
    co_await std::move(serving);
  }

  // The same configuration is used for storing the sign-in and for starting; with two different
  // ones the storage would not find its sign-in.
  sk::settings::StorageConfig storage_;
  // Kept for the tests that have to refresh the policy of this storage.
  std::shared_ptr<sk::service::StorageRuntime> rt_;
};

TEST_F(AgentServiceTest, AccessSwitches) {
  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  // The steps build on each other: the switch lives in the service, and every command is a new
  // process that finds what the one before it left.
  const Step steps[] = {
      {{"mcp", "status"}, "Доступ ИИ-агентов: выключен\n"},
      {{"mcp", "on"}, "Доступ ИИ-агентов: включён\n"},
      {{"mcp", "status"}, "Доступ ИИ-агентов: включён\n"},
      {{"mcp", "off"}, "Доступ ИИ-агентов: выключен\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args.back());
    const auto ran = sk_core(s.args);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, s.out);
    EXPECT_EQ(ran.err, "");
  }

  // The organisation forbids agents: the user's switch still shows, with the ban.
  server_->set_policy({{"mcp_allowed", false}});
  // set_policy changes the fake server alone; the service learns of the ban through this refresh,
  // so the commands below must come after it.
  ASSERT_TRUE(run(service_->refresh_policy(rt_)));
  // The ban does not block the switch: it can still be turned on and off, and the text shows both
  // facts.
  EXPECT_EQ(sk_core({"mcp", "on"}).out, "Доступ ИИ-агентов: включён, запрещён организацией\n");
  EXPECT_EQ(sk_core({"mcp", "status"}).out, "Доступ ИИ-агентов: включён, запрещён организацией\n");
  EXPECT_EQ(sk_core({"mcp", "off"}).out, "Доступ ИИ-агентов: выключен, запрещён организацией\n");
}

TEST_F(AgentServiceTest, DoctorThroughTheServiceAndStraightToAServer) {
  // A pair whose folder is gone fails its check.
  const sk::test::TempDir work("sk-cli-doctor");
  const auto local = work / "Пара";
  fs::create_directory(local);
  const auto root = server_->root_of(server_->personal_storage(sk::service::test::kAlice));
  // The folder has to exist while the pair is added and is removed afterwards; the order gives a
  // valid pair whose folder has vanished.
  auto added = call("pair_add", {{"local_path", local.string()}, {"remote_root_id", root}});
  ASSERT_TRUE(added) << added.error().human();
  const std::string id = (*added)["id"];
  fs::remove_all(local);

  const auto text = sk_core({"doctor"});
  EXPECT_EQ(text.code, 1) << text.err;
  EXPECT_EQ(text.err, "");
  // The folder is gone, so weakly_canonical is used: canonical would fail on a path that does not
  // exist. It still resolves links in the part that remains. The check's id is padded to 16
  // characters.
  const auto pair_line = fmt::format("СБОЙ       {:<16} Папка синхронизации {} недоступна\n",
                                     "sync:" + id, fs::weakly_canonical(local).string());
  EXPECT_NE(text.out.find(pair_line), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("ОК         network          "), std::string::npos) << text.out;
  EXPECT_TRUE(text.out.ends_with("\nИтог: СБОЙ\n")) << text.out;

  const auto as_json = sk_core({"doctor", "--json"});
  EXPECT_EQ(as_json.code, 1);
  const auto report = json::parse(as_json.out);
  EXPECT_EQ(report["overall"], "fail");
  // The JSON form is indented, and "overall" comes after "checks" because keys are sorted; the
  // exit code is the same as for the text.
  EXPECT_TRUE(as_json.out.starts_with("{\n  \"checks\": [\n    {\n")) << as_json.out;
  EXPECT_TRUE(as_json.out.ends_with("\n  \"overall\": \"fail\"\n}\n")) << as_json.out;

  // The pair gone, nothing fails: exit 0 in both forms.
  ASSERT_TRUE(call("pair_remove", {{"id", id}}));
  // (This system cannot tell whether the disk is encrypted: a warning, which is no failure.)
  const auto healthy = sk_core({"doctor"});
  EXPECT_EQ(healthy.code, 0);
  EXPECT_TRUE(healthy.out.ends_with("\nИтог: ВНИМАНИЕ\n")) << healthy.out;
  EXPECT_EQ(healthy.out.find("sync:"), std::string::npos);

  // Straight to the server while the service runs: a client of this process, which does not
  // trust the server's CA (no organisation certificates). The service's client does, so a failed
  // TLS check shows that the service was not asked.
  const auto direct = sk_core({"doctor", "--server", server_->url()});
  EXPECT_EQ(direct.code, 1) << direct.err;
  // The network line passes although TLS fails: the server answers on its port, and the
  // certificate is judged after that. Without a trusted connection server_info cannot succeed
  // either.
  const std::regex lines(
      "ОК         network          Сервер 127\\.0\\.0\\.1:\\d+ отвечает\n"
      "СБОЙ       tls              Сертификат сервера не прошёл проверку: [^\n]*\n"
      "СБОЙ       server_info      [^\n]*\n"
      "(.*\n)*Итог: СБОЙ\n");
  EXPECT_TRUE(std::regex_match(direct.out, lines)) << direct.out;
  EXPECT_EQ(direct.out.find("sync:"), std::string::npos);

  const auto direct_json = sk_core({"doctor", "--json", "--server", server_->url()});
  EXPECT_EQ(direct_json.code, 1);
  const auto diagnostics = json::parse(direct_json.out);
  EXPECT_EQ(diagnostics["app_version"], "0.1.95");
  EXPECT_EQ(diagnostics["platform"], "linux");
  // The checks keep the order of the text report, so index 1 is the TLS line that follows network.
  EXPECT_EQ(diagnostics["checks"][1]["id"], "tls");
  EXPECT_EQ(diagnostics["checks"][1]["status"], "fail");
}

}  // namespace
