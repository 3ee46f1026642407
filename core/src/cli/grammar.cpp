// The command line's grammar as a table of commands and their arguments, one parser that walks
// it, and the help and error texts in the usual layout of command-line tools. Texts are never
// styled: the parser does not look at the terminal.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/utf8.h"
#include "cli/cli.h"

namespace sk::cli {
// Named apart from the other files of a unity batch.
namespace grammar {
namespace {

// Turns the argument list into a filled Cli, or into a ParseExit with the text, stream and status
// to end with. Parser reads the arguments from left to right and pushes one CommandSpec and one
// Matches for each subcommand it enters. Once all are read it checks what is required, then runs
// the build functions from the program down. Help, usage and error texts are formed from the same
// specs the parser matches against, so a change in the table reaches both. Matches and Path keep
// views and pointers into that table, which therefore has to stay in place while a parse runs.
constexpr std::string_view kName = "sk-core";
constexpr std::string_view kVersion = "0.1.95";

// A flag is present or absent, an option takes a value, and a positional is known by its order
// among the command's args.
enum class Kind { flag, option, positional };

// The same spec drives matching and the texts. Options and positionals of one command share the
// map Matches::values, so their names must differ.
struct ArgSpec {
  // The long name of an option or flag (without "--"); the field name of a positional.
  std::string_view name;
  Kind kind = Kind::flag;
  std::string_view value_name = "";
  // Checked by finish() for positionals only; an option marked so would not be demanded.
  bool required = false;
  std::string_view help = "";
  // Empty means no default. Matches::value() supplies it when the value is read, so it is not
  // stored as if the user had typed it.
  std::string_view default_value = "";
  // Empty means any value is accepted. long_arg() compares exactly, and only for options; bare()
  // does not look at the choices of a positional.
  std::vector<std::string_view> choices = {};
  bool path = false;  // taken as the system gives it, not checked as UTF-8
};

// Declared ahead because Build takes it while CommandSpec, which Matches points to, holds a Build.
struct Matches;
using Build = void (*)(const Matches&, Cli&);

// Decides what happens when the line ends at this command: with "required" it is help or an error,
// with "optional" the command's own build stands, as for a plain "mcp".
enum class Sub { none, required, optional };

// A command with subcommands reads bare words as their names, so positionals of its own would be
// reached only after "--".
struct CommandSpec {
  std::string_view name;
  std::string_view about = "";
  std::vector<ArgSpec> args = {};
  Sub sub = Sub::none;
  // A vector of the type still being defined: the standard allows this for std::vector.
  std::vector<CommandSpec> subcommands = {};
  // Fills its part of the Cli; a chosen subcommand's build runs after its parent's.
  Build build = nullptr;
};

// What one level of the command line gave: option and positional values by name, flags present.
struct Matches {
  // Must be set before value() is called, which reads the defaults through it.
  const CommandSpec* spec = nullptr;
  // The keys view names in the static table, not the user's text. A second value for the same key
  // is not stored.
  std::map<std::string_view, std::string> values = {};
  std::set<std::string_view> flags = {};
  // Also the index of the next positional to fill, which is how bare() uses it.
  std::size_t positionals = 0;  // positionals taken so far
  // The command's own name counts for its parents only, since its level is pushed after the count.
  // For "sk-core pair add x" the program has 3, pair 2 and add 1.
  std::size_t arguments = 0;    // arguments that followed the command's name

  // A name that is not in the table reads as false without any error, so the builds must spell
  // names exactly as the specs do.
  bool flag(std::string_view name) const { return flags.contains(name); }
  // What the user typed comes first, then the default: "pair add" without --direction yields
  // "both". No value and no default gives nullopt.
  std::optional<std::string> value(std::string_view name) const {
    if (const auto it = values.find(name); it != values.end()) return it->second;
    for (const ArgSpec& arg : spec->args) {
      if (arg.name == name && !arg.default_value.empty()) return std::string(arg.default_value);
    }
    return std::nullopt;
  }
  // Turns an absent value into an empty string, so it suits required arguments and those with a
  // default. Where absence means something, the builds use value().
  std::string text(std::string_view name) const { return value(name).value_or(""); }
  // The bytes go into the path unchanged, which is why arguments marked as paths skip the UTF-8
  // check.
  std::optional<std::filesystem::path> path(std::string_view name) const {
    if (auto v = value(name)) return std::filesystem::path(std::move(*v));
    return std::nullopt;
  }
};

ArgSpec storage_option() {
  return {.name = "storage", .kind = Kind::option, .value_name = "STORAGE"};
}
ArgSpec tenant_option() {
  return {.name = "tenant", .kind = Kind::option, .value_name = "TENANT"};
}
ArgSpec json_flag() {
  return {.name = "json"};
}
ArgSpec id_positional() {
  return {.name = "id", .kind = Kind::positional, .value_name = "ID", .required = true};
}

// Built on the first call and kept until the process exits, so pointers and views into it stay
// valid for every parse. The order of entries is the order shown in help, and the order of
// positionals is the order in which words fill them.
const CommandSpec& program() {
  static const CommandSpec root{
      .name = kName,
      .about = "Skerry: ядро и служба приложения",
      .sub = Sub::required,
      .subcommands = {
          {.name = "serve",
           .about = "Запустить службу инстанса (так её запускает LaunchAgent)",
           .args = {{.name = "no-mount", .help = "Не монтировать диск (отладка)"},
                    {.name = "background", .help = "Без окна консоли (автозапуск на Windows)"}},
           .build =
               [](const Matches& m, Cli& c) {
                 c.command = Serve{m.flag("no-mount"), m.flag("background")};
               }},
          {.name = "status",
           .about = "Состояние службы",
           .args = {json_flag()},
           .build = [](const Matches& m, Cli& c) { c.command = Status{m.flag("json")}; }},
          {.name = "add-storage",
           .about = "Добавить хранилище: адрес сервера Skerry",
           .args = {{.name = "server",
                     .kind = Kind::positional,
                     .value_name = "SERVER",
                     .required = true},
                    tenant_option()},
           .build =
               [](const Matches& m, Cli& c) {
                 // The tenant stays optional so that a missing option can be told from an empty
                 // one: "--tenant=" gives an empty string, no option gives nullopt.
                 c.command = AddStorage{m.text("server"), m.value("tenant")};
               }},
          {.name = "login",
           .about = "Войти через браузер (по умолчанию) или по коду устройства",
           .args = {storage_option(),
                    {.name = "device-code"},
                    {.name = "user",
                     .kind = Kind::option,
                     .value_name = "ЛОГИН",
                     .help = "Вход логином и паролем: пароль читается со стандартного ввода, в "
                             "аргументы не попадает"},
                    tenant_option()},
           .build =
               [](const Matches& m, Cli& c) {
                 // The arguments go by position. The storage, the user and the tenant come from
                 // value() with the same type, so the compiler would not notice if two were
                 // swapped.
                 c.command = Login{m.value("storage"), m.flag("device-code"), m.value("user"),
                                   m.value("tenant")};
               }},
          {.name = "logout",
           .about = "Выйти: отозвать токены устройства",
           .args = {storage_option()},
           .build = [](const Matches& m, Cli& c) { c.command = Logout{m.value("storage")}; }},
          {.name = "mount",
           .about = "Смонтировать диск",
           .build = [](const Matches&, Cli& c) { c.command = Mount{}; }},
          {.name = "unmount",
           .about = "Отмонтировать диск",
           .build = [](const Matches&, Cli& c) { c.command = Unmount{}; }},
          {.name = "pair",
           .about = "Пары синхронизации",
           .sub = Sub::required,
           .subcommands =
               {
                   {.name = "add",
                    .about =
                        "Добавить пару: локальная папка и папка на сервере (идентификатор узла)",
                    .args = {{.name = "local",
                              .kind = Kind::positional,
                              .value_name = "LOCAL",
                              .required = true,
                              .path = true},
                             {.name = "remote_root_id",
                              .kind = Kind::positional,
                              .value_name = "REMOTE_ROOT_ID",
                              .required = true},
                             {.name = "direction",
                              .kind = Kind::option,
                              .value_name = "DIRECTION",
                              .default_value = "both",
                              .choices = {"both", "upload_only", "download_only"}},
                             storage_option()},
                    .build =
                        [](const Matches& m, Cli& c) {
                          // The path can be dereferenced because "local" is required and finish()
                          // runs the builds only after it has found every required positional. The
                          // direction is one of the listed choices, or "both" by default.
                          c.command = Pair{PairAdd{*m.path("local"), m.text("remote_root_id"),
                                                   m.text("direction"), m.value("storage")}};
                        }},
                   {.name = "list",
                    .build = [](const Matches&, Cli& c) { c.command = Pair{PairList{}}; }},
                   {.name = "remove",
                    .args = {id_positional()},
                    .build = [](const Matches& m,
                                Cli& c) { c.command = Pair{PairRemove{m.text("id")}}; }},
                   {.name = "pause",
                    .args = {id_positional()},
                    .build = [](const Matches& m,
                                Cli& c) { c.command = Pair{PairPause{m.text("id")}}; }},
                   {.name = "resume",
                    .args = {id_positional()},
                    .build = [](const Matches& m,
                                Cli& c) { c.command = Pair{PairResume{m.text("id")}}; }},
                   {.name = "sync",
                    .about = "Синхронизировать сейчас",
                    .args = {id_positional(),
                             {.name = "wait", .help = "Дождаться окончания цикла и показать итог"}},
                    .build =
                        [](const Matches& m, Cli& c) {
                          c.command = Pair{PairSync{m.text("id"), m.flag("wait")}};
                        }},
               }},
          {.name = "remote",
           .about = "Папки на сервере (для выбора папки пары)",
           .args = {storage_option(),
                    {.name = "folder",
                     .kind = Kind::positional,
                     .value_name = "FOLDER",
                     .help = "Идентификатор папки; без него — список хранилищ"}},
           .build =
               [](const Matches& m, Cli& c) {
                 c.command = Remote{m.value("storage"), m.value("folder")};
               }},
          {.name = "ls",
           .about = "Содержимое папки на сервере: `ls \"Мой диск/Документы\"`; без пути — места",
           .args = {storage_option(),
                    {.name = "path", .kind = Kind::positional, .value_name = "PATH"}},
           .build =
               [](const Matches& m, Cli& c) {
                 c.command = Ls{m.value("storage"), m.value("path")};
               }},
          {.name = "get",
           .about = "Скачать файл с сервера: `get \"Мой диск/отчёт.pdf\" [куда]`",
           .args = {storage_option(),
                    {.name = "remote",
                     .kind = Kind::positional,
                     .value_name = "REMOTE",
                     .required = true},
                    {.name = "local",
                     .kind = Kind::positional,
                     .value_name = "LOCAL",
                     .path = true}},
           .build =
               [](const Matches& m, Cli& c) {
                 // The local path is optional here and is passed on as nullopt when not given,
                 // unlike in "put".
                 c.command = Get{m.value("storage"), m.text("remote"), m.path("local")};
               }},
          {.name = "put",
           .about = "Загрузить файл в папку на сервере: `put отчёт.pdf \"Мой диск/Документы\"`",
           .args = {storage_option(),
                    {.name = "local",
                     .kind = Kind::positional,
                     .value_name = "LOCAL",
                     .required = true,
                     .path = true},
                    {.name = "folder",
                     .kind = Kind::positional,
                     .value_name = "FOLDER",
                     .required = true}},
           .build =
               [](const Matches& m, Cli& c) {
                 // The first word is the local file and the second the server folder, the reverse
                 // of "get". Reordering the specs would change what each word means.
                 c.command = Put{m.value("storage"), *m.path("local"), m.text("folder")};
               }},
          {.name = "mcp",
           .about = "Доступ ИИ-агентов к диску: без подкоманды запускает MCP-сервер для агента",
           .sub = Sub::optional,
           .subcommands =
               {
                   {.name = "on",
                    .about = "Разрешить агентам доступ к диску",
                    .build = [](const Matches&, Cli& c) { c.command = Mcp{McpOn{}}; }},
                   {.name = "off",
                    .about = "Запретить агентам доступ к диску",
                    .build = [](const Matches&, Cli& c) { c.command = Mcp{McpOff{}}; }},
                   {.name = "status",
                    .about = "Включён ли доступ и не запретила ли его организация",
                    .build = [](const Matches&, Cli& c) { c.command = Mcp{McpStatus{}}; }},
                   {.name = "clients",
                    .about = "ИИ-клиенты на этом компьютере: найден ли, подключён ли",
                    .args = {json_flag()},
                    .build = [](const Matches& m,
                                Cli& c) { c.command = Mcp{McpClients{m.flag("json")}}; }},
                   {.name = "install",
                    .about =
                        "Прописать сервер в настройках клиента; без --client — во все найденные",
                    .args = {{.name = "client",
                              .kind = Kind::option,
                              .value_name = "CLIENT",
                              .help = "Код клиента из `mcp clients`"}},
                    .build = [](const Matches& m,
                                Cli& c) { c.command = Mcp{McpInstall{m.value("client")}}; }},
               },
           .build = [](const Matches&, Cli& c) { c.command = Mcp{}; }},
          {.name = "doctor",
           .about = "Самопроверка: через службу, если она запущена, иначе напрямую к серверу",
           .args = {{.name = "server",
                     .kind = Kind::option,
                     .value_name = "SERVER",
                     .help = "Адрес сервера для прямой проверки без службы"},
                    tenant_option(),
                    {.name = "send", .help = "Отправить отчёт на сервер"},
                    json_flag()},
           .build =
               [](const Matches& m, Cli& c) {
                 c.command =
                     Doctor{m.value("server"), m.value("tenant"), m.flag("send"), m.flag("json")};
               }},
          {.name = "service",
           .about = "Автозапуск службы",
           .sub = Sub::required,
           .subcommands =
               {
                   {.name = "install",
                    .build = [](const Matches&,
                                Cli& c) { c.command = ServiceCmd{ServiceInstall{}}; }},
                   {.name = "uninstall",
                    .build = [](const Matches&,
                                Cli& c) { c.command = ServiceCmd{ServiceUninstall{}}; }},
                   {.name = "restart",
                    .build = [](const Matches&,
                                Cli& c) { c.command = ServiceCmd{ServiceRestart{}}; }},
                   {.name = "status",
                    .build = [](const Matches&,
                                Cli& c) { c.command = ServiceCmd{ServiceStatus{}}; }},
               }},
          {.name = "version",
           .about = "Версия",
           .build = [](const Matches&, Cli& c) { c.command = Version{}; }},
          {.name = "uninstall",
           .about = "Удалить Skerry с компьютера (Windows; так её вызывает «Приложения» Windows)",
           .args = {{.name = "yes", .help = "Без вопроса и итогового окна"}},
           .build = [](const Matches& m, Cli& c) { c.command = Uninstall{m.flag("yes")}; }},
      }};
  return root;
}

// The options every command has besides its own.
const ArgSpec kInstance{.name = "instance",
                        .kind = Kind::option,
                        .value_name = "INSTANCE",
                        .help = "Имя инстанса (несколько серверов — несколько инстансов)",
                        .default_value = "default"};
// Recognised by its address in long_arg() and help_text(), so both must point to this object and
// not to a copy.
const ArgSpec kHelp{.name = "help", .help = "Print help"};
// Offered only before any subcommand; long_arg(), short_flags() and help_text() each hold to that.
const ArgSpec kVersionFlag{.name = "version", .help = "Print version"};
// "help" is not an entry in the table: bare() handles the word itself, and help_text() adds its
// line by hand.
constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";

// Matches the whole name exactly, with no abbreviations. The pointer leads into the static table;
// nullptr means no such subcommand.
const CommandSpec* find_subcommand(const CommandSpec& spec, std::string_view name) {
  for (const CommandSpec& sub : spec.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// "--storage <STORAGE>", "--json", "<ID>", "[FOLDER]"
std::string arg_form(const ArgSpec& arg) {
  switch (arg.kind) {
    case Kind::flag:
      return fmt::format("--{}", arg.name);
    case Kind::option:
      return fmt::format("--{} <{}>", arg.name, arg.value_name);
    case Kind::positional:
      return arg.required ? fmt::format("<{}>", arg.value_name)
                          : fmt::format("[{}]", arg.value_name);
  }
  // The switch covers each Kind; this serves only a value outside the enum.
  return {};
}

// The help text and the notes in brackets: "[default: both] [possible values: ...]".
std::string arg_help(const ArgSpec& arg) {
  // Only the parts that exist are joined, so an argument without any gives an empty string and
  // entry() then adds no padding.
  std::vector<std::string> parts;
  if (!arg.help.empty()) parts.emplace_back(arg.help);
  if (!arg.default_value.empty()) parts.push_back(fmt::format("[default: {}]", arg.default_value));
  if (!arg.choices.empty()) {
    parts.push_back(fmt::format("[possible values: {}]", fmt::join(arg.choices, ", ")));
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

// Counts code points by skipping UTF-8 continuation bytes, so Cyrillic lines up: "--user <ЛОГИН>"
// is 19 bytes but 14 columns. It takes each code point as one column wide.
std::size_t width(std::string_view text) {
  std::size_t n = 0;
  for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// A line of a help section: the entry, padding to the column, the help (no trailing spaces).
void entry(std::string& out, std::string_view indent, std::string_view form, std::size_t column,
           std::string_view help) {
  out += indent;
  out += form;
  if (!help.empty()) {
    // The column must not be smaller than the width of the form, or the unsigned subtraction wraps
    // round. Callers pass the longest width plus 2: beside "add-storage" (11) the column is 13, so
    // "pair" gets 9 spaces.
    out.append(column - width(form), ' ');
    out += help;
  }
  out += '\n';
}

// The commands must hold at least the program: usage() and help_text() take the last one as their
// subject.
struct Path {
  std::string bin;                           // the executable's file name
  std::vector<const CommandSpec*> commands;  // from the program down
  std::string text() const {
    std::string out = bin;
    // Starts at 1 because the executable's name already stands for the program at index 0.
    for (std::size_t i = 1; i < commands.size(); ++i) out += fmt::format(" {}", commands[i]->name);
    return out;
  }
};

// Options are summed up as "[OPTIONS]", and positionals are spelled out in table order: "sk-core
// pair add [OPTIONS] <LOCAL> <REMOTE_ROOT_ID>".
std::string usage(const Path& path) {
  const CommandSpec& spec = *path.commands.back();
  std::string out = fmt::format("{} [OPTIONS]", path.text());
  for (const ArgSpec& arg : spec.args) {
    if (arg.kind == Kind::positional) out += " " + arg_form(arg);
  }
  if (spec.sub == Sub::required) out += " <COMMAND>";
  if (spec.sub == Sub::optional) out += " [COMMAND]";
  return out;
}

std::string help_text(const Path& path) {
  const CommandSpec& spec = *path.commands.back();
  std::string out;
  if (!spec.about.empty()) out += fmt::format("{}\n\n", spec.about);
  out += fmt::format("Usage: {}\n", usage(path));

  if (!spec.subcommands.empty()) {
    // Starts from "help" because that line is added to the list without being in the table;
    // otherwise a list of shorter names would leave its column too narrow.
    std::size_t longest = width("help");
    for (const CommandSpec& sub : spec.subcommands) longest = std::max(longest, width(sub.name));
    out += "\nCommands:\n";
    for (const CommandSpec& sub : spec.subcommands)
      entry(out, "  ", sub.name, longest + 2, sub.about);
    entry(out, "  ", "help", longest + 2, kHelpCommandAbout);
  }

  std::vector<const ArgSpec*> positionals;
  std::vector<const ArgSpec*> options;
  for (const ArgSpec& arg : spec.args) {
    (arg.kind == Kind::positional ? positionals : options).push_back(&arg);
  }
  // The common options follow the command's own, so the list is never empty and the Options
  // section needs no check.
  options.push_back(&kInstance);
  options.push_back(&kHelp);
  if (path.commands.size() == 1) options.push_back(&kVersionFlag);

  if (!positionals.empty()) {
    // Measured apart from the options, so each section has its own column.
    std::size_t longest = 0;
    for (const ArgSpec* arg : positionals) longest = std::max(longest, width(arg_form(*arg)));
    out += "\nArguments:\n";
    for (const ArgSpec* arg : positionals) {
      entry(out, "  ", arg_form(*arg), longest + 2, arg_help(*arg));
    }
  }

  // The indent is left out of the width. This works because the three indents below are all 6
  // characters long.
  std::size_t longest = 0;
  for (const ArgSpec* arg : options) longest = std::max(longest, width(arg_form(*arg)));
  out += "\nOptions:\n";
  for (const ArgSpec* arg : options) {
    // The short forms -h and -V stand before their long ones; the others keep the column.
    const std::string_view indent = arg == &kHelp          ? "  -h, "
                                    : arg == &kVersionFlag ? "  -V, "
                                                           : "      ";
    entry(out, indent, arg_form(*arg), longest + 2, arg_help(*arg));
  }
  return out;
}

// An error in the usual layout: the fault, its detail lines, the usage when it helps, the hint.
ParseExit error(std::string_view message, std::string_view details = "",
                std::optional<std::string> usage_line = std::nullopt) {
  std::string out = fmt::format("error: {}\n", message);
  // The details are added as they are, so callers must bring their own indent and closing line
  // break.
  out += details;
  if (usage_line) out += fmt::format("\nUsage: {}\n", *usage_line);
  out += "\nFor more information, try '--help'.\n";
  // Errors go to standard error with status 2, while help that was asked for goes to standard
  // output with status 0.
  return ParseExit{std::move(out), true, 2};
}

// For arguments quoted in an error before anything has checked that they are UTF-8.
std::string quoted_arg(std::string_view raw) {
  return utf8::lossy(raw);
}

// Serves one run(): the position, the levels and the "--" state are not reset. levels_ and
// path_.commands grow together, so current() and matches() speak of the same command; only
// help_command() extends the path alone, and it ends the parse.
class Parser {
 public:
  explicit Parser(std::span<const std::string> args) : args_(args) {
    path_.bin =
        args.empty() ? std::string(kName) : std::filesystem::path(args[0]).filename().string();
    // The name is also empty when argv[0] is empty or ends in a slash.
    if (path_.bin.empty()) path_.bin = kName;
    path_.commands.push_back(&program());
    levels_.push_back(Matches{.spec = &program()});
  }

  Expected<Cli, ParseExit> run() {
    // No arguments at all shows the same help as --help, but as a failure. The comparison also
    // covers an empty list without even a program name.
    if (args_.size() <= 1) return unexpected(ParseExit{help_text(path_), true, 2});
    // The position is a member because the handlers move it too: long_arg() takes an option's
    // value and help_command() reads the words that remain.
    for (next_ = 1; next_ < args_.size();) {
      const std::string_view arg = args_[next_++];
      // Counted before the argument is handled, so a subcommand's name is not counted as an
      // argument of that subcommand.
      for (Matches& level : levels_) ++level.arguments;
      std::optional<ParseExit> exit;
      if (!positional_only_ && arg == "--") {
        // From here on each argument is a value, even one that starts with a dash or matches a
        // subcommand's name. A second "--" is itself a value.
        positional_only_ = true;
      } else if (!positional_only_ && arg.starts_with("--")) {
        exit = long_arg(arg.substr(2));
      } else if (!positional_only_ && arg.starts_with("-") && arg != "-") {
        exit = short_flags(arg.substr(1));
      } else {
        exit = bare(arg);
      }
      // The first help request or fault ends the reading. So "get --help" shows help although
      // REMOTE is missing, as required arguments are checked only in finish().
      if (exit) return unexpected(std::move(*exit));
    }
    return finish();
  }

 private:
  const CommandSpec& current() const { return *path_.commands.back(); }
  Matches& matches() { return levels_.back(); }
  bool at_top() const { return path_.commands.size() == 1; }

  ParseExit unexpected_argument(std::string_view arg) const {
    std::string tip;
    // The tip makes sense only where a value could go: "ls -x" suggests "-- -x", while "status -x"
    // gets the plain error.
    const bool takes_values =
        std::any_of(current().args.begin(), current().args.end(),
                    [](const ArgSpec& a) { return a.kind == Kind::positional; });
    if (arg.starts_with("-") && takes_values) {
      tip = fmt::format("\n  tip: to pass '{0}' as a value, use '-- {0}'\n", quoted_arg(arg));
    }
    return error(fmt::format("unexpected argument '{}' found", quoted_arg(arg)), tip, usage(path_));
  }

  ParseExit invalid_utf8() const {
    return error("invalid UTF-8 was detected in one or more arguments", "", usage(path_));
  }

  // Returned as a finished detail line for error(), or empty when the argument has no choices.
  static std::string possible_values(const ArgSpec& arg) {
    if (arg.choices.empty()) return {};
    return fmt::format("  [possible values: {}]\n", fmt::join(arg.choices, ", "));
  }

  // A flag or an option, the name after "--" with its "=value" if any.
  std::optional<ParseExit> long_arg(std::string_view body) {
    const std::size_t eq = body.find('=');
    // Without "=" the position is npos and substr() takes the whole body.
    const std::string_view name = body.substr(0, eq);
    // Only the first "=" splits, so "--server=a=b" has the value "a=b". An empty value after "="
    // still counts as given.
    const std::optional<std::string_view> joined =
        eq == std::string_view::npos ? std::nullopt : std::optional(body.substr(eq + 1));

    // The command's own arguments are tried last and so win over a common option of the same name.
    // Options of parent commands are not tried: they must stand before the subcommand's name.
    const ArgSpec* spec = nullptr;
    if (name == "help") spec = &kHelp;
    if (name == "version" && at_top()) spec = &kVersionFlag;
    if (name == "instance") spec = &kInstance;
    for (const ArgSpec& arg : current().args) {
      if (arg.kind != Kind::positional && arg.name == name) spec = &arg;
    }
    if (!spec) return unexpected_argument(fmt::format("--{}", name));

    if (spec->kind == Kind::flag) {
      // Comes before the help and version checks, so "--help=x" is an error too.
      if (joined) {
        return error(fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                 quoted_arg(*joined), name),
                     "", usage(path_));
      }
      if (spec == &kHelp) return ParseExit{help_text(path_), false, 0};
      if (spec == &kVersionFlag) return version();
      // A flag is remembered at the current level only; the failed insert is how a repeat is
      // noticed.
      if (!matches().flags.insert(spec->name).second) return used_twice(*spec);
      return std::nullopt;
    }

    // A separate value may not start with a dash, except a lone "-", so that a forgotten value
    // does not swallow the next option. "login --user -x" is therefore an error, while "login
    // --user=-x" gives "-x".
    std::string value;
    if (joined) {
      value = *joined;
    } else if (next_ < args_.size() && (!args_[next_].starts_with("-") || args_[next_] == "-")) {
      // Moving on here keeps run() from reading the value again as a subcommand or a positional.
      value = args_[next_++];
    } else {
      return error(
          fmt::format("a value is required for '{}' but none was supplied", arg_form(*spec)),
          possible_values(*spec));
    }
    // Done before the choices are compared, because the message below prints the value without
    // quoted_arg().
    if (!spec->path && !utf8::valid(value)) return invalid_utf8();
    if (!spec->choices.empty() &&
        std::find(spec->choices.begin(), spec->choices.end(), value) == spec->choices.end()) {
      return error(fmt::format("invalid value '{}' for '{}'", value, arg_form(*spec)),
                   possible_values(*spec));
    }
    // Kept for the whole line and not for one level, so it may stand before or after a subcommand
    // but only once: "--instance a pair --instance b list" is refused.
    if (spec == &kInstance) {
      if (instance_) return used_twice(*spec);
      instance_ = std::move(value);
    } else if (!matches().values.emplace(spec->name, std::move(value)).second) {
      return used_twice(*spec);
    }
    return std::nullopt;
  }

  ParseExit used_twice(const ArgSpec& spec) const {
    return error(fmt::format("the argument '{}' cannot be used multiple times", arg_form(spec)), "",
                 usage(path_));
  }

  // Prints the fixed name, even if the executable has been renamed; usage lines show the actual
  // file name.
  ParseExit version() const { return ParseExit{fmt::format("{} {}\n", kName, kVersion), false, 0}; }

  // "-h", "-V", or several of them together.
  ParseExit short_flags(std::string_view letters) {
    // The first letter decides: help and the version end the reading, any other is unknown.
    const char c = letters.front();
    // There is a first letter to look at, because run() sends a lone "-" to bare().
    if (c == 'h') return ParseExit{help_text(path_), false, 0};
    if (c == 'V' && at_top()) return version();
    return unexpected_argument(fmt::format("-{}", c));
  }

  // A subcommand's name, "help", or the next positional.
  std::optional<ParseExit> bare(std::string_view arg) {
    const CommandSpec& spec = current();
    // After "--" even a command with subcommands skips this branch, and the word is matched
    // against its positionals.
    if (!spec.subcommands.empty() && !positional_only_) {
      if (arg == "help") return help_command();
      const CommandSpec* sub = find_subcommand(spec, arg);
      if (!sub) {
        return error(fmt::format("unrecognized subcommand '{}'", quoted_arg(arg)), "",
                     usage(path_));
      }
      // Both lists must grow together; from the next argument on, options are looked up in this
      // subcommand.
      path_.commands.push_back(sub);
      levels_.push_back(Matches{.spec = sub});
      return std::nullopt;
    }
    std::size_t index = 0;
    for (const ArgSpec& a : spec.args) {
      if (a.kind != Kind::positional) continue;
      // Steps over the positionals already filled. For "get a b" the second word finds 1 taken:
      // "remote" at index 0 is passed and "local" at index 1 takes "b".
      if (index++ < matches().positionals) continue;
      if (!a.path && !utf8::valid(arg)) return invalid_utf8();
      // The result is not checked: the count moves on to a new positional each time, so the key is
      // free as long as names within a command differ.
      matches().values.emplace(a.name, std::string(arg));
      ++matches().positionals;
      return std::nullopt;
    }
    // Reached when every positional is filled or the command has none.
    return unexpected_argument(arg);
  }

  // "help [COMMAND]...": the help of the named subcommand, on standard output.
  ParseExit help_command() {
    // Starts from the current command, so "help pair add" and "pair help add" show the same text.
    // Each remaining word is taken as a subcommand's name, even one that starts with a dash.
    while (next_ < args_.size()) {
      const std::string_view name = args_[next_++];
      const CommandSpec* sub = find_subcommand(current(), name);
      if (!sub) {
        return error(fmt::format("unrecognized subcommand '{}'", quoted_arg(name)), "",
                     usage(path_));
      }
      // Only the path grows, because the result is a text and no values are collected.
      path_.commands.push_back(sub);
    }
    return ParseExit{help_text(path_), false, 0};
  }

  // Looks at the innermost command only; required positionals of a parent would not be checked.
  Expected<Cli, ParseExit> finish() {
    const Matches& last = levels_.back();
    const CommandSpec& spec = current();
    // "pair" alone shows its help, and so does "--instance x pair", since that option came before
    // the name. "pair --instance x" has an argument of its own and gets the error.
    if (spec.sub == Sub::required && last.spec == &spec) {
      // A command given alone shows its help; with arguments but no subcommand it is an error.
      if (last.arguments == 0) return unexpected(ParseExit{help_text(path_), true, 2});
      std::vector<std::string_view> names;
      for (const CommandSpec& sub : spec.subcommands) names.push_back(sub.name);
      names.push_back("help");
      return unexpected(
          error(fmt::format("'{}' requires a subcommand but one was not provided", path_.text()),
                fmt::format("  [subcommands: {}]\n", fmt::join(names, ", ")), usage(path_)));
    }
    std::string missing;
    std::string required;
    // Counts the required positionals only, yet is compared with all those taken, so required ones
    // must come before optional ones in the table. For "put a" one is taken: LOCAL at 0 passes and
    // FOLDER at 1 is missing.
    std::size_t index = 0;
    for (const ArgSpec& arg : spec.args) {
      if (arg.kind != Kind::positional || !arg.required) continue;
      required += " " + arg_form(arg);
      if (index++ >= last.positionals) missing += fmt::format("  {}\n", arg_form(arg));
    }
    // The usage line here names the required positionals alone, including those already given, and
    // leaves out "[OPTIONS]".
    if (!missing.empty()) {
      return unexpected(error("the following required arguments were not provided:", missing,
                              path_.text() + required));
    }

    Cli cli;
    // Without the option, Cli keeps the instance it starts with; the default in kInstance is only
    // printed in the help.
    if (instance_) cli.instance = *instance_;
    // Parents go first so that a subcommand replaces what they set: for "mcp on" the plain Mcp is
    // overwritten by the one holding McpOn. Commands without a build, such as "pair", are passed
    // over.
    for (const Matches& level : levels_) {
      if (level.spec->build) level.spec->build(level, cli);
    }
    return cli;
  }

  // Not owned: the caller's strings must outlive the parser.
  std::span<const std::string> args_;
  // Index 0 is the executable's name.
  std::size_t next_ = 1;
  Path path_;
  std::vector<Matches> levels_;
  std::optional<std::string> instance_;
  // Set by "--" and kept for the rest of the line.
  bool positional_only_ = false;
};

}  // namespace
}  // namespace grammar

// Expects the executable's name as the first element, as in argv. Nothing is printed and the
// process is not ended here; that is left to the caller.
Expected<Cli, ParseExit> parse(std::span<const std::string> args) {
  return grammar::Parser(args).run();
}

}  // namespace sk::cli
