/*
 * Runs command lines through parse and checks both outcomes: a filled Cli, or a ParseExit that
 * carries the text to print, the stream for it and the exit status. grammar_parse puts a program
 * path before the arguments, and grammar_describe flattens the resulting Cli, nested commands
 * included, into one string, so that a table row can pair arguments with the whole expected
 * result. Help and version also arrive as a ParseExit, with status 0 when they were asked for.
 * Texts are compared word for word, in full or in part, so a change of wording has to be made here
 * too.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"

namespace sk::cli {
namespace {

// Joins several lambdas into one object by inheriting from them; the using declaration puts their
// call operators into one overload set, from which std::visit picks by the type held in the
// variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} take its template arguments from the lambdas, whose types cannot be written
// out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An absent value is a bare -, a given one stands in quotes. That keeps three cases apart in the
// expected texts: no value (-), an empty one ('') and a hyphen typed by the user ('-').
std::string opt(const std::optional<std::string>& v) {
  return v ? fmt::format("'{}'", *v) : "-";
}
std::string opt(const std::optional<std::filesystem::path>& v) {
  return v ? fmt::format("'{}'", v->string()) : "-";
}

// Every field of the parsed line in one text, so a table can state the whole expected result.
std::string grammar_describe(const Cli& cli) {
  // There is no catch-all lambda, so a new command type in the variant does not compile until it
  // gets a text here. std::visit wants one return type from all of them, hence
  // std::string("mount") beside fmt::format and not a plain literal.
  const std::string command = std::visit(
      Overloaded{
          [](const Serve& c) { return fmt::format("serve {} {}", c.no_mount, c.background); },
          [](const Status& c) { return fmt::format("status {}", c.json); },
          [](const AddStorage& c) {
            // Required values are quoted directly, optional ones go through opt.
            return fmt::format("add-storage '{}' {}", c.server, opt(c.tenant));
          },
          [](const Login& c) {
            // The order is storage, device code, user, tenant: "login 's1' true 'иван' -" is a
            // sign-in by code for иван with no tenant. Keep it when adding a field, since the
            // tables depend on positions and not on names.
            return fmt::format("login {} {} {} {}", opt(c.storage), c.device_code, opt(c.user),
                               opt(c.tenant));
          },
          [](const Logout& c) { return fmt::format("logout {}", opt(c.storage)); },
          [](const Mount&) { return std::string("mount"); },
          [](const Unmount&) { return std::string("unmount"); },
          [](const Pair& p) {
            // A second visit for the inner command, whose variant is held directly: a Pair without
            // a subcommand cannot be expressed, and parse has to refuse it.
            return std::visit(
                Overloaded{
                    [](const PairAdd& c) {
                      return fmt::format("pair add '{}' '{}' {} {}", c.local.string(),
                                         c.remote_root_id, c.direction, opt(c.storage));
                    },
                    [](const PairList&) { return std::string("pair list"); },
                    [](const PairRemove& c) { return fmt::format("pair remove '{}'", c.id); },
                    [](const PairPause& c) { return fmt::format("pair pause '{}'", c.id); },
                    [](const PairResume& c) { return fmt::format("pair resume '{}'", c.id); },
                    [](const PairSync& c) {
                      return fmt::format("pair sync '{}' {}", c.id, c.wait);
                    },
                },
                p.command);
          },
          [](const Remote& c) {
            return fmt::format("remote {} {}", opt(c.storage), opt(c.folder));
          },
          [](const Ls& c) { return fmt::format("ls {} {}", opt(c.storage), opt(c.path)); },
          [](const Get& c) {
            return fmt::format("get {} '{}' {}", opt(c.storage), c.remote, opt(c.local));
          },
          [](const Put& c) {
            // The storage comes first here although the user gives it as an option; the local file
            // and the remote folder follow in the order of the command line.
            return fmt::format("put {} '{}' '{}'", opt(c.storage), c.local.string(), c.folder);
          },
          [](const Mcp& m) {
            // Unlike pair and service, mcp may stand alone, so its inner command is optional and
            // has to be tested before it is dereferenced for the visit.
            if (!m.command) return std::string("mcp");
            return std::visit(
                Overloaded{
                    [](const McpOn&) { return std::string("mcp on"); },
                    [](const McpOff&) { return std::string("mcp off"); },
                    [](const McpStatus&) { return std::string("mcp status"); },
                    [](const McpClients& c) { return fmt::format("mcp clients {}", c.json); },
                    [](const McpInstall& c) {
                      return fmt::format("mcp install {}", opt(c.client));
                    },
                },
                *m.command);
          },
          [](const Doctor& c) {
            return fmt::format("doctor {} {} {} {}", opt(c.server), opt(c.tenant), c.send, c.json);
          },
          [](const ServiceCmd& s) {
            return std::visit(
                Overloaded{
                    [](const ServiceInstall&) { return std::string("service install"); },
                    [](const ServiceUninstall&) { return std::string("service uninstall"); },
                    [](const ServiceRestart&) { return std::string("service restart"); },
                    [](const ServiceStatus&) { return std::string("service status"); },
                },
                s.command);
          },
          [](const Version&) { return std::string("version"); },
          [](const Uninstall& c) { return fmt::format("uninstall {}", c.yes); },
      },
      cli.command);
  // The instance is put in front of the command whatever the command is, so each row also shows
  // whether --instance was taken or left at "default".
  return fmt::format("[{}] {}", cli.instance, command);
}

// The tables list what follows the program name, so the name is added here. args is a copy, which
// leaves the row intact for the trace. The texts then speak of "sk-core", the last component of
// this path.
Expected<Cli, ParseExit> grammar_parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/sk-core");
  return parse(args);
}

// The rows try the same option in different places: --instance is accepted before the command,
// after it, and between pair and sync, each time with the same result. A value may follow its
// option as the next argument or after =, and options may stand before, between or after the
// positional values. Defaults show in the rows that leave things out: instance "default",
// direction both, switches false.
TEST(Grammar, ReadsEveryCommandIntoItsFields) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"serve"}, "[default] serve false false"},
      {{"serve", "--no-mount", "--background"}, "[default] serve true true"},
      {{"status"}, "[default] status false"},
      {{"--instance", "work", "status"}, "[work] status false"},
      {{"status", "--instance", "work"}, "[work] status false"},
      {{"status", "--instance=work", "--json"}, "[work] status true"},
      {{"add-storage", "https://files.example.ru", "--tenant", "acme"},
       "[default] add-storage 'https://files.example.ru' 'acme'"},
      {{"login", "--user", "иван", "--device-code", "--storage=s1"},
       "[default] login 's1' true 'иван' -"},
      {{"logout"}, "[default] logout -"},
      {{"mount"}, "[default] mount"},
      {{"unmount"}, "[default] unmount"},
      {{"pair", "add", "/home/u/Docs", "n1"}, "[default] pair add '/home/u/Docs' 'n1' both -"},
      {{"pair", "add", "--direction", "upload_only", "rel", "n1", "--storage", "k"},
       "[default] pair add 'rel' 'n1' upload_only 'k'"},
      {{"pair", "list"}, "[default] pair list"},
      {{"pair", "remove", "0a1b2c3d"}, "[default] pair remove '0a1b2c3d'"},
      {{"pair", "pause", "x"}, "[default] pair pause 'x'"},
      {{"pair", "resume", "x"}, "[default] pair resume 'x'"},
      {{"pair", "sync", "x", "--wait"}, "[default] pair sync 'x' true"},
      {{"pair", "--instance", "i", "sync", "x"}, "[i] pair sync 'x' false"},
      {{"remote"}, "[default] remote - -"},
      {{"remote", "f1", "--storage", "k"}, "[default] remote 'k' 'f1'"},
      {{"ls", "Мой диск/Документы"}, "[default] ls - 'Мой диск/Документы'"},
      {{"get", "Мой диск/отчёт.pdf"}, "[default] get - 'Мой диск/отчёт.pdf' -"},
      {{"get", "a", "b"}, "[default] get - 'a' 'b'"},
      {{"put", "отчёт.pdf", "Мой диск"}, "[default] put - 'отчёт.pdf' 'Мой диск'"},
      // After "--" a value may begin with a hyphen; a lone "-" is a value anyway.
      {{"put", "--", "-notes.txt", "--x"}, "[default] put - '-notes.txt' '--x'"},
      {{"get", "-", "--storage", "-"}, "[default] get '-' '-' -"},
      {{"mcp"}, "[default] mcp"},
      {{"mcp", "--instance", "i"}, "[i] mcp"},
      {{"mcp", "on"}, "[default] mcp on"},
      {{"mcp", "off"}, "[default] mcp off"},
      {{"mcp", "status"}, "[default] mcp status"},
      {{"mcp", "clients", "--json"}, "[default] mcp clients true"},
      {{"mcp", "install", "--client", "cursor"}, "[default] mcp install 'cursor'"},
      {{"doctor", "--server", "https://s", "--tenant", "t", "--send", "--json"},
       "[default] doctor 'https://s' 't' true true"},
      {{"service", "install"}, "[default] service install"},
      {{"service", "uninstall"}, "[default] service uninstall"},
      {{"service", "restart"}, "[default] service restart"},
      {{"service", "status"}, "[default] service status"},
      {{"version"}, "[default] version"},
      {{"uninstall", "--yes"}, "[default] uninstall true"},
      // An empty value is a value; the instance's own check refuses it later.
      {{"--instance=", "status"}, "[] status false"},
  };
  for (const Case& c : cases) {
    // The trace is the command line itself, joined by spaces, so a failing row can be found
    // without counting.
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const auto parsed = grammar_parse(c.args);
    // A row that does not parse ends the test, since there would be no Cli to describe; the
    // parser's own message is printed.
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(grammar_describe(*parsed), c.expected);
  }
}

// Paths are taken as the system gives them; other values must be UTF-8.
TEST(Grammar, OnlyPathsMayBeOtherThanUtf8) {
  // e9 opens a three-byte UTF-8 sequence and nothing follows it, so the string cannot be valid
  // UTF-8. It is é in Latin-1, as an old file name may have it.
  const std::string bad = "caf\xe9";
  const auto put = grammar_parse({"put", bad, "Мой диск"});
  ASSERT_TRUE(put) << put.error().text;
  // native() gives the stored bytes without conversion, so this proves that the path came through
  // unchanged.
  EXPECT_EQ(std::get<Put>(put->command).local.native(), bad);

  // The same bytes in three places that are not local paths: the remote folder of put, an option
  // of a command, and the option shared by all commands.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"put", "a", bad}, {"ls", "--storage", bad}, {"--instance", bad, "status"}}) {
    const auto parsed = grammar_parse(args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, 2);
    // Only the beginning is compared; the rest of the message is printed if it differs.
    EXPECT_TRUE(parsed.error().text.starts_with(
        "error: invalid UTF-8 was detected in one or more arguments\n"))
        << parsed.error().text;
  }
}

// Checks the first line, the closing hint, the stream and the status for many kinds of mistake;
// the lines in between are left to the test of full texts.
TEST(Grammar, ErrorsEndWithStatusTwoOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // Some rows depend on fine points. After "--" the word status is a value and no longer a
  // command. A token that starts with hyphens is not taken as the value of --storage, so the value
  // counts as missing. "--user a --user=b" is a repetition although the spelling differs, and so
  // is --instance before and after the command. Values of --direction are case-sensitive: Both is
  // refused. --version and -V belong to the program, not to its commands.
  const Case cases[] = {
      {{"--instance", "x"}, "error: 'sk-core' requires a subcommand but one was not provided"},
      {{"pair", "--instance", "x"},
       "error: 'sk-core pair' requires a subcommand but one was not provided"},
      {{"pair", "sync"}, "error: the following required arguments were not provided:"},
      {{"put", "a.txt"}, "error: the following required arguments were not provided:"},
      {{"add-storage", "--server", "https://s"}, "error: unexpected argument '--server' found"},
      {{"status", "--version"}, "error: unexpected argument '--version' found"},
      {{"status", "-V"}, "error: unexpected argument '-V' found"},
      {{"status", "-x"}, "error: unexpected argument '-x' found"},
      {{"mcp", "status", "--json"}, "error: unexpected argument '--json' found"},
      {{"status", "extra"}, "error: unexpected argument 'extra' found"},
      {{"get", "a", "b", "c"}, "error: unexpected argument 'c' found"},
      {{"--", "status"}, "error: unexpected argument 'status' found"},
      {{"bogus"}, "error: unrecognized subcommand 'bogus'"},
      {{"pair", "drop"}, "error: unrecognized subcommand 'drop'"},
      {{"help", "pair", "drop"}, "error: unrecognized subcommand 'drop'"},
      {{"status", "--json", "--json"},
       "error: the argument '--json' cannot be used multiple times"},
      {{"login", "--user", "a", "--user=b"},
       "error: the argument '--user <ЛОГИН>' cannot be used multiple times"},
      {{"--instance", "a", "status", "--instance", "b"},
       "error: the argument '--instance <INSTANCE>' cannot be used multiple times"},
      {{"status", "--json=yes"},
       "error: unexpected value 'yes' for '--json' found; no more were expected"},
      {{"logout", "--storage"},
       "error: a value is required for '--storage <STORAGE>' but none was supplied"},
      {{"logout", "--storage", "--instance", "x"},
       "error: a value is required for '--storage <STORAGE>' but none was supplied"},
      {{"pair", "add", "a", "b", "--direction", "both-ways"},
       "error: invalid value 'both-ways' for '--direction <DIRECTION>'"},
      {{"pair", "add", "a", "b", "--direction=Both"},
       "error: invalid value 'Both' for '--direction <DIRECTION>'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const auto parsed = grammar_parse(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, 2);
    EXPECT_TRUE(parsed.error().to_stderr);
    const std::string& text = parsed.error().text;
    // If the text had no line break, find would give npos and the whole text would be compared, so
    // the check still fails with a useful message.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << text;
    EXPECT_TRUE(text.ends_with("\nFor more information, try '--help'.\n")) << text;
  }
}

TEST(Grammar, ErrorTextsInFull) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // The layout depends on the mistake. A bad value lists the possible ones and has no usage line.
  // A missing argument gives a usage line with the required values alone, so --wait is not hinted
  // at there. The tip about "--" appears for put, which takes positional values, and not for
  // status, which takes none.
  const Case cases[] = {
      {{"pair", "add", "/a", "n1", "--direction", "both-ways"},
       "error: invalid value 'both-ways' for '--direction <DIRECTION>'\n"
       "  [possible values: both, upload_only, download_only]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"pair", "sync"},
       "error: the following required arguments were not provided:\n"
       "  <ID>\n"
       "\n"
       "Usage: sk-core pair sync <ID>\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"status", "--x"},
       "error: unexpected argument '--x' found\n"
       "\n"
       "Usage: sk-core status [OPTIONS]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"put", "-r", "a", "b"},
       "error: unexpected argument '-r' found\n"
       "\n"
       "  tip: to pass '-r' as a value, use '-- -r'\n"
       "\n"
       "Usage: sk-core put [OPTIONS] <LOCAL> <FOLDER>\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"service", "--instance", "x"},
       "error: 'sk-core service' requires a subcommand but one was not provided\n"
       "  [subcommands: install, uninstall, restart, status, help]\n"
       "\n"
       "Usage: sk-core service [OPTIONS] <COMMAND>\n"
       "\n"
       "For more information, try '--help'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const auto parsed = grammar_parse(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text, c.text);
  }
}

// Descriptions start in one column, two blanks after the longest name: add-storage has 11
// characters, so with the indent of 2 the text begins after 15. A longer command would move all
// the rows. The literal for --instance is split without a line break between the halves: it is a
// single line of output.
const std::string kGrammarProgramHelp =
    "Skerry: ядро и служба приложения\n"
    "\n"
    "Usage: sk-core [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  serve        Запустить службу инстанса (так её запускает LaunchAgent)\n"
    "  status       Состояние службы\n"
    "  add-storage  Добавить хранилище: адрес сервера Skerry\n"
    "  login        Войти через браузер (по умолчанию) или по коду устройства\n"
    "  logout       Выйти: отозвать токены устройства\n"
    "  mount        Смонтировать диск\n"
    "  unmount      Отмонтировать диск\n"
    "  pair         Пары синхронизации\n"
    "  remote       Папки на сервере (для выбора папки пары)\n"
    "  ls           Содержимое папки на сервере: `ls \"Мой диск/Документы\"`; без пути — места\n"
    "  get          Скачать файл с сервера: `get \"Мой диск/отчёт.pdf\" [куда]`\n"
    "  put          Загрузить файл в папку на сервере: `put отчёт.pdf \"Мой диск/Документы\"`\n"
    "  mcp          Доступ ИИ-агентов к диску: без подкоманды запускает MCP-сервер для агента\n"
    "  doctor       Самопроверка: через службу, если она запущена, иначе напрямую к серверу\n"
    "  service      Автозапуск службы\n"
    "  version      Версия\n"
    "  uninstall    Удалить Skerry с компьютера (Windows; так её вызывает «Приложения» Windows)\n"
    "  help         Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --instance <INSTANCE>  Имя инстанса (несколько серверов — несколько инстансов) "
    "[default: default]\n"
    "  -h, --help                 Print help\n"
    "  -V, --version              Print version\n";

// Arguments without a description end right after their name, with no trailing blanks. --instance
// is shown here too, after the command's own options, because it is accepted at this level; -V is
// not. The column is set by --direction <DIRECTION>, the longest entry.
const std::string kGrammarPairAddHelp =
    "Добавить пару: локальная папка и папка на сервере (идентификатор узла)\n"
    "\n"
    "Usage: sk-core pair add [OPTIONS] <LOCAL> <REMOTE_ROOT_ID>\n"
    "\n"
    "Arguments:\n"
    "  <LOCAL>\n"
    "  <REMOTE_ROOT_ID>\n"
    "\n"
    "Options:\n"
    "      --direction <DIRECTION>  [default: both] [possible values: both, upload_only, "
    "download_only]\n"
    "      --storage <STORAGE>\n"
    "      --instance <INSTANCE>    Имя инстанса (несколько серверов — несколько инстансов) "
    "[default: default]\n"
    "  -h, --help                   Print help\n";

TEST(Grammar, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    bool to_stderr;
    int status;
  };
  const std::string version = "sk-core 0.1.95\n";
  // The same help is reached by --help or -h after the command, by help before it and by help
  // between pair and add; all three must give the same bytes. -V wins even though no command
  // follows --instance x.
  const Case cases[] = {
      // Nothing at all: the help, as an error.
      {{}, kGrammarProgramHelp, true, 2},
      {{"--help"}, kGrammarProgramHelp, false, 0},
      {{"-h"}, kGrammarProgramHelp, false, 0},
      {{"help"}, kGrammarProgramHelp, false, 0},
      {{"-V"}, version, false, 0},
      {{"--version"}, version, false, 0},
      {{"--instance", "x", "-V"}, version, false, 0},
      {{"pair", "add", "--help"}, kGrammarPairAddHelp, false, 0},
      {{"help", "pair", "add"}, kGrammarPairAddHelp, false, 0},
      {{"pair", "help", "add"}, kGrammarPairAddHelp, false, 0},
      // Help is asked for before the missing id is noticed.
      {{"pair", "add", "-h"}, kGrammarPairAddHelp, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const auto parsed = grammar_parse(c.args);
    // Asking for help or the version is no error for the user, but parse has no Cli to return for
    // it, so it comes through the error side; to_stderr and status tell the two apart.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text, c.text);
    EXPECT_EQ(parsed.error().to_stderr, c.to_stderr);
    EXPECT_EQ(parsed.error().status, c.status);
  }
}

TEST(Grammar, CommandsWithSubcommandsGivenAloneShowTheirHelpAsAnError) {
  for (const std::string name : {"pair", "service"}) {
    // The place of --instance matters. Before the command, as here, the command itself is left
    // with no arguments and shows its help. After it, as in "pair --instance x", the answer is the
    // short message that a subcommand is required.
    const auto parsed = grammar_parse({"--instance", "x", name});
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().to_stderr);
    EXPECT_EQ(parsed.error().status, 2);
    EXPECT_NE(
        parsed.error().text.find(fmt::format("Usage: sk-core {} [OPTIONS] <COMMAND>\n", name)),
        std::string::npos)
        << parsed.error().text;
    // Help that was asked for has the same text as the one shown as an error.
    const auto help = grammar_parse({name, "--help"});
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().text, parsed.error().text);
  }
}

TEST(Grammar, UsageNamesTheRunningExecutable) {
  // parse is called directly, because grammar_parse would put its own program path first. The
  // usage line takes the last component of args[0], here skerry-core.
  const std::vector<std::string> args = {"./build/skerry-core", "status", "--x"};
  const auto parsed = parse(args);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().text.find("Usage: skerry-core status [OPTIONS]\n"), std::string::npos)
      << parsed.error().text;
  // The version line keeps the program's own name.
  const std::vector<std::string> version = {"./build/skerry-core", "-V"};
  // An executable under another name changes the usage line alone: the version text is a fixed
  // "sk-core".
  EXPECT_EQ(parse(version).error().text, "sk-core 0.1.95\n");
}

}  // namespace
}  // namespace sk::cli
