// The nine agent tools: each a short run of control commands on the connection its call opened,
// answered as one plain text. The service does every change, opens every local file an agent names
// (only where agents may reach) and writes every downloaded file; here only the temporary file of
// a read is read and removed.

#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/utf8.h"
#include "cli/detail/client.h"
#include "cli/detail/lenient.h"
#include "cli/mcp.h"
#include "cli/remote_path.h"

namespace sk::mcp {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace ipc = service::ipc;
namespace lenient = cli::detail;

// In bytes, and compared with the size the service reports for the file, not with what was
// downloaded.
constexpr std::uint64_t kReadLimit = 1024 * 1024;

constexpr std::string_view kPolicyOff =
    "администратор организации запретил доступ ИИ-агентов к диску";
constexpr std::string_view kSwitchOff =
    "доступ ИИ-агентов выключен, включить: настройки приложения или sk-core mcp on";

using Run = Task<Result<std::string>> (*)(ipc::Connection&, const json&);

// How an argument is described to the agent.
enum class Kind { server, local, plain };

// One row of the table. The views point at string literals, so they stay valid for the life of the
// process. The properties, the required names and the two hints only describe the tool to the
// agent; run reads and checks the arguments itself, so a changed parameter has to be changed in
// both places.
struct Tool {
  std::string_view name;
  std::string_view description;
  std::vector<std::pair<std::string_view, Kind>> properties;
  std::vector<std::string_view> required;
  bool read_only;
  bool destructive;
  Run run;
};

Error failure(std::string text) {
  return Error::message(std::move(text));
}

// A control command whose request lives as long as its call.
Task<Result<json>> send(ipc::Connection& connection, ipc::Request request) {
  auto calling = ipc::call(connection, request);
  co_return co_await std::move(calling);
}

// Hands job to the blocking pool and gives back its value once it is done. T can be deduced only
// from an actual std::function; for a lambda or a function pointer it has to be spelled out, as
// read_tool does for PrivateFolder::make.
template <class T>
Task<T> blocking(std::function<T()> job) {
  auto running = run_blocking(cli::detail::blocking_pool(), std::move(job));
  co_return co_await std::move(running);
}

// A view, not a copy: it holds only while the array lives and is not changed. get_ref throws on
// any other JSON type, so callers pass what elements returned or what they have already tested
// with is_array.
std::span<const json> elements_of(const json& array) {
  return array.get_ref<const json::array_t&>();
}

// A reply that lacks either flag, or holds something other than a boolean there, counts as a
// refusal, because flag is true for a real true alone. A failed status request closes the gate as
// well, with its own error.
Task<Result<Ok>> gate(ipc::Connection& connection) {
  auto asking = send(connection, ipc::Request::make("mcp_status"));
  auto status = co_await std::move(asking);
  if (!status) co_return unexpected(std::move(status.error()));
  // The organisation's word comes first: switching agents on cannot overrule it.
  if (!lenient::flag(*status, "allowed")) co_return unexpected(failure(std::string(kPolicyOff)));
  if (!lenient::flag(*status, "enabled")) co_return unexpected(failure(std::string(kSwitchOff)));
  co_return Ok{};
}

// A reply without "version" leaves that part of the text blank instead of failing, and missing
// "storages" are passed on as an empty list.
Task<Result<std::string>> status_tool(ipc::Connection& connection, const json&) {
  auto asking = send(connection, ipc::Request::make("status"));
  auto result = co_await std::move(asking);
  if (!result) co_return unexpected(std::move(result.error()));
  co_return fmt::format(
      "Skerry {}\n{}", lenient::text(*result, "version"),
      remote_path::agent_status_text(elements_of(lenient::elements(*result, "storages"))));
}

Task<Result<std::string>> list_tool(ipc::Connection& connection, const json& arguments) {
  // The path is optional here, so it is read with text and not with arg: a missing, empty or
  // non-text value all ask for the top level.
  const std::string path = lenient::text(arguments, "path");
  if (path.empty()) {
    auto listing = remote_path::places(connection, std::nullopt);
    auto places = co_await std::move(listing);
    if (!places) co_return unexpected(std::move(places.error()));
    co_return remote_path::agent_node_text(*places);
  }
  auto resolving = remote_path::resolve(connection, std::nullopt, path);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  // No folder id means the path leads to something without children, which is answered with its
  // own line instead of a listing.
  if (!resolved->folder_id) co_return remote_path::entry_line(resolved->item);
  auto listing = remote_path::children(connection, *resolved->folder_id, std::nullopt);
  auto children = co_await std::move(listing);
  if (!children) co_return unexpected(std::move(children.error()));
  if (children->empty()) co_return std::string("Папка пуста");
  co_return remote_path::agent_listing_text(*children);
}

Task<Result<std::string>> search_tool(ipc::Connection& connection, const json& arguments) {
  auto query = arg(arguments, "query");
  if (!query) co_return unexpected(std::move(query.error()));
  auto asking = send(connection, ipc::Request::make("search").param_string("q", *query));
  auto result = co_await std::move(asking);
  if (!result) co_return unexpected(std::move(result.error()));
  // An "items" array wins even when it is empty; "results" is looked at only when "items" is
  // missing or no array. Both branches yield references, so nothing is copied and result has to
  // stay alive until the text is built.
  const json& items = lenient::member(*result, "items").is_array()
                          ? lenient::member(*result, "items")
                          : lenient::elements(*result, "results");
  if (items.empty()) co_return std::string("Ничего не найдено");
  co_return remote_path::agent_listing_text(elements_of(items));
}

// A folder of this user's alone (mode 0700) in the system's temporary folder, for one read's file;
// it goes with everything in it when its owner does, whatever happened meanwhile.
class PrivateFolder {
 public:
  static Result<PrivateFolder> make() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X in place and creates the folder, so pattern must be a writable
    // string and holds the real name only after the call. An unset or empty TMPDIR means /tmp.
    std::string pattern = ((tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp")) / "sk-mcp-XXXXXX";
    if (!::mkdtemp(pattern.data())) return unexpected(files::errno_error(errno));
    return PrivateFolder(fs::path(pattern));
  }
  // Leaves the source with an empty path, which its destructor takes as nothing to remove. Without
  // that, passing the folder out of make or through the pool could delete it while the new owner
  // still uses it.
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    // A destructor has nobody to report to, so a failed removal is dropped instead of thrown.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// "sk-mcp-" and a random 64-bit number in hex.
std::string temporary_name() {
  // The eight bytes are copied into the number, which avoids alignment and aliasing trouble. The
  // hex is not padded, so the name's length varies: 255 would give "sk-mcp-ff".
  const std::string bytes = crypto::random_bytes(sizeof(std::uint64_t));
  std::uint64_t number = 0;
  std::memcpy(&number, bytes.data(), sizeof number);
  return fmt::format("sk-mcp-{:x}", number);
}

// Has the service download the file into a private folder, then reads it back and returns the
// whole text. The folder object lives in this coroutine's frame, so every return after its
// creation, good or bad, also removes the temporary file.
Task<Result<std::string>> read_tool(ipc::Connection& connection, const json& arguments) {
  auto path = arg(arguments, "path");
  if (!path) co_return unexpected(std::move(path.error()));
  auto resolving = remote_path::resolve(connection, std::nullopt, *path);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  if (resolved->folder_id) co_return unexpected(failure(fmt::format("{}: это папка", *path)));
  const std::uint64_t size = lenient::count(resolved->item, "size");
  // Tested before anything is downloaded. Exactly 1048576 bytes still pass; 1048577 are refused,
  // and the agent is pointed to the download tool.
  if (size > kReadLimit) {
    co_return unexpected(failure(fmt::format(
        "{}: файл {} Б, больше предела 1 МБ, используйте skerry_download", *path, size)));
  }

  auto making = blocking<Result<PrivateFolder>>(PrivateFolder::make);
  auto folder = co_await std::move(making);
  if (!folder) co_return unexpected(std::move(folder.error()));
  const fs::path file = folder->path() / temporary_name();
  // Unlike download_tool and upload_tool, this request carries no "agent" flag: the destination
  // was made here and is not a path the agent named. The folder is new, so forbidding replacement
  // gets in the way of nothing.
  auto request = ipc::Request::make("download_file")
                     .param_string("node_id", lenient::text(resolved->item, "id"))
                     .param_string("dest", file.string())
                     .param_bool("replace", false);
  auto downloading = send(connection, std::move(request));
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) co_return unexpected(std::move(downloaded.error()));
  // Declared as std::function and not auto so that blocking can deduce its T. The path is captured
  // by value, so the job on the pool refers to nothing in this frame.
  std::function<Result<std::string>()> reading = [file]() -> Result<std::string> {
    std::string content;
    auto done =
        files::read_pieces(file, 64 * 1024, [&](std::string_view piece) { content.append(piece); });
    if (!done) return unexpected(std::move(done.error()));
    return content;
  };
  auto read_back = blocking(std::move(reading));
  auto content = co_await std::move(read_back);
  if (!content) co_return unexpected(std::move(content.error()));
  // Checked on the whole text, not on each piece: a 64 KiB border can split a multi-byte
  // character, and both halves would then look invalid. The text ends up in a JSON reply, which
  // has to be UTF-8.
  if (!utf8::valid(*content))
    co_return unexpected(failure(fmt::format("{}: не текст, используйте skerry_download", *path)));
  co_return std::move(*content);
}

Task<Result<std::string>> download_tool(ipc::Connection& connection, const json& arguments) {
  auto path = arg(arguments, "path");
  if (!path) co_return unexpected(std::move(path.error()));
  auto local = arg(arguments, "local");
  if (!local) co_return unexpected(std::move(local.error()));
  // Only the form is tested; the path object is thrown away and the service gets the text as
  // given. Standing before resolve, the test refuses a relative path before the remote one is
  // looked up.
  if (auto target = local_path(*local); !target) co_return unexpected(std::move(target.error()));
  auto resolving = remote_path::resolve(connection, std::nullopt, *path);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  if (resolved->folder_id)
    co_return unexpected(failure(fmt::format("{}: это папка, нужен файл", *path)));
  // An agent's file goes only where an agent may reach and where nothing is yet: the service
  // refuses to replace anything or write through a link, so what the agent names can never be a
  // file of the user's.
  auto request = ipc::Request::make("download_file")
                     .param_string("node_id", lenient::text(resolved->item, "id"))
                     .param_string("dest", *local)
                     .param_bool("agent", true);
  auto downloading = send(connection, std::move(request));
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) co_return unexpected(std::move(downloaded.error()));
  // The size is the one the service reports; a reply without "bytes" shows 0.
  co_return fmt::format("Скачано: {} ({} Б)", *local, lenient::count(*downloaded, "bytes"));
}

// Both arguments are checked before the target folder is looked up, and the folder before the
// upload is sent, so a bad argument leaves the disk unchanged. Of the local file only the form of
// its path is tested here.
Task<Result<std::string>> upload_tool(ipc::Connection& connection, const json& arguments) {
  auto local = arg(arguments, "local");
  if (!local) co_return unexpected(std::move(local.error()));
  if (auto source = local_path(*local); !source) co_return unexpected(std::move(source.error()));
  auto folder = arg(arguments, "folder");
  if (!folder) co_return unexpected(std::move(folder.error()));
  auto expecting = remote_path::expect_folder(connection, std::nullopt, *folder);
  auto folder_id = co_await std::move(expecting);
  if (!folder_id) co_return unexpected(std::move(folder_id.error()));
  // The service opens the file where an agent may reach, and reads only what it opened.
  auto request = ipc::Request::make("upload_file")
                     .param_string("path", *local)
                     .param_string("parent_id", std::move(*folder_id))
                     .param_bool("agent", true);
  auto uploading = send(connection, std::move(request));
  auto uploaded = co_await std::move(uploading);
  if (!uploaded) co_return unexpected(std::move(uploaded.error()));
  co_return fmt::format("Загружено в {}", *folder);
}

// Creates one folder with one request. The answer is put together from the arguments, not from the
// reply: folder "Docs" and name "a" read "Docs/a".
Task<Result<std::string>> mkdir_tool(ipc::Connection& connection, const json& arguments) {
  auto folder = arg(arguments, "folder");
  if (!folder) co_return unexpected(std::move(folder.error()));
  auto name = arg(arguments, "name");
  if (!name) co_return unexpected(std::move(name.error()));
  auto expecting = remote_path::expect_folder(connection, std::nullopt, *folder);
  auto folder_id = co_await std::move(expecting);
  if (!folder_id) co_return unexpected(std::move(folder_id.error()));
  auto request = ipc::Request::make("create_folder")
                     .param_string("parent_id", std::move(*folder_id))
                     .param_string("name", *name);
  auto creating = send(connection, std::move(request));
  auto created = co_await std::move(creating);
  if (!created) co_return unexpected(std::move(created.error()));
  co_return fmt::format("Создана папка {}/{}", *folder, *name);
}

// Source and target are both resolved before the move is sent, so a wrong path on either side
// changes nothing. The resolved item is handed to bulk by reference and stays in this frame until
// the await is over.
Task<Result<std::string>> move_tool(ipc::Connection& connection, const json& arguments) {
  auto path = arg(arguments, "path");
  if (!path) co_return unexpected(std::move(path.error()));
  auto to = arg(arguments, "to");
  if (!to) co_return unexpected(std::move(to.error()));
  auto resolving = remote_path::resolve(connection, std::nullopt, *path);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  auto expecting = remote_path::expect_folder(connection, std::nullopt, *to);
  auto folder_id = co_await std::move(expecting);
  if (!folder_id) co_return unexpected(std::move(folder_id.error()));
  auto moving = bulk(connection, "move", *resolved, std::move(*folder_id));
  auto moved = co_await std::move(moving);
  if (!moved) co_return unexpected(std::move(moved.error()));
  co_return fmt::format("Перенесено в {}", *to);
}

Task<Result<std::string>> trash_tool(ipc::Connection& connection, const json& arguments) {
  auto path = arg(arguments, "path");
  if (!path) co_return unexpected(std::move(path.error()));
  auto resolving = remote_path::resolve(connection, std::nullopt, *path);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  // Without a target folder bulk leaves "parent_id" out of the request altogether.
  auto trashing = bulk(connection, "trash", *resolved, std::nullopt);
  auto trashed = co_await std::move(trashing);
  if (!trashed) co_return unexpected(std::move(trashed.error()));
  co_return fmt::format("В корзине: {}", *path);
}

// Built on first use, then shared by tools and call_tool. The order of the rows is the order the
// agent sees, names must differ because call_tool runs the first match, and each property must
// carry the very name its tool reads from the arguments.
const std::vector<Tool>& table() {
  using enum Kind;
  static const std::vector<Tool> tools = {
      {"skerry_status",
       "Состояние: сервер, учётная запись, место на диске Skerry.",
       {},
       {},
       true,
       false,
       status_tool},
      {"skerry_list",
       "Содержимое папки на корпоративном диске. Без пути: места верхнего уровня (Мой диск, "
       "диски команд).",
       {{"path", server}},
       {},
       true,
       false,
       list_tool},
      {"skerry_search",
       "Поиск файлов и папок на корпоративном диске по имени и содержимому.",
       {{"query", plain}},
       {"query"},
       true,
       false,
       search_tool},
      {"skerry_read",
       "Прочитать текстовый файл с корпоративного диска (до 1 МБ). Для остальных файлов: "
       "skerry_download.",
       {{"path", server}},
       {"path"},
       true,
       false,
       read_tool},
      {"skerry_download",
       "Скачать файл с корпоративного диска на этот компьютер.",
       {{"path", server}, {"local", local}},
       {"path", "local"},
       false,
       false,
       download_tool},
      {"skerry_upload",
       "Загрузить файл с этого компьютера в папку на корпоративном диске. Занятое имя: копия с "
       "номером.",
       {{"local", local}, {"folder", server}},
       {"local", "folder"},
       false,
       false,
       upload_tool},
      {"skerry_mkdir",
       "Создать папку внутри существующей папки на корпоративном диске.",
       {{"folder", server}, {"name", plain}},
       {"folder", "name"},
       false,
       false,
       mkdir_tool},
      {"skerry_move",
       "Перенести файл или папку в другую папку на корпоративном диске.",
       {{"path", server}, {"to", server}},
       {"path", "to"},
       false,
       false,
       move_tool},
      {"skerry_trash",
       "Переместить файл или папку в корзину на корпоративном диске. Безвозвратно не удаляет.",
       {{"path", server}},
       {"path"},
       false,
       true,
       trash_tool},
  };
  return tools;
}

json schema_of(Kind kind) {
  // The double braces make an object with one pair; single ones would make an array of two
  // strings. A plain argument keeps just the type, with no description.
  json schema = {{"type", "string"}};
  if (kind == Kind::server)
    schema["description"] = "Путь от места: Мой диск/Документы/отчёт.pdf";
  else if (kind == Kind::local)
    schema["description"] = "Абсолютный путь на этом компьютере";
  return schema;
}

}  // namespace

json tools() {
  json out = json::array();
  for (const auto& tool : table()) {
    // Started as an empty object, and the required list below as an empty array, so that a tool
    // without arguments shows {} and [] instead of null.
    json properties = json::object();
    for (const auto& [name, kind] : tool.properties)
      properties[std::string(name)] = schema_of(kind);
    json required = json::array();
    for (const auto name : tool.required) required.push_back(name);
    json description = json::object();
    description["name"] = tool.name;
    description["description"] = tool.description;
    description["inputSchema"] = {{"type", "object"},
                                  {"properties", std::move(properties)},
                                  {"required", std::move(required)}};
    // The hints go to the agent as they stand in the table; neither changes how call_tool runs the
    // tool.
    description["annotations"] = {{"readOnlyHint", tool.read_only},
                                  {"destructiveHint", tool.destructive}};
    out.push_back(std::move(description));
  }
  return out;
}

// Connects, asks the gate, then looks the name up and runs the tool. The parameters are taken by
// value and so live in this coroutine's frame; the tool gets references to the connection and the
// arguments, which hold because it is awaited here before the frame ends.
Task<Result<std::string>> call_tool(fs::path socket, std::string name, json arguments) {
  auto connecting = ipc::connect(std::move(socket));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return unexpected(std::move(connected.error()));
  // The gate is asked on every call, before the name is even looked at, so that switching agents
  // off holds from the next call on.
  auto gating = gate(*connected);
  auto gated = co_await std::move(gating);
  if (!gated) co_return unexpected(std::move(gated.error()));
  for (const auto& tool : table()) {
    if (tool.name != name) continue;
    auto running = tool.run(*connected, arguments);
    co_return co_await std::move(running);
  }
  co_return unexpected(failure(fmt::format("нет инструмента {}", name)));
}

// A missing argument, an empty text and a value of another type, such as the number 5, all give
// the same error, so a tool that got a value can rely on a non-empty text.
Result<std::string> arg(const json& arguments, std::string_view name) {
  auto text = lenient::maybe_text(arguments, name);
  if (!text || text->empty())
    return unexpected(failure(fmt::format("не указан параметр {}", name)));
  return std::move(*text);
}

// Looks at the first character alone and never touches the disk: "/tmp/a" passes whether or not it
// exists, while "a/b" and "~/a" are refused.
Result<fs::path> local_path(const std::string& text) {
  if (text.empty() || text.front() != '/')
    return unexpected(failure(fmt::format("{}: нужен абсолютный путь", text)));
  return fs::path(text);
}

// Sends one request for a single item and turns the outcome for that item into success or an
// error. A reply that arrives is not yet a success; the count inside it decides. The resolved item
// is a reference and has to live until the task is done.
Task<Result<Ok>> bulk(ipc::Connection& connection, std::string op,
                      const remote_path::Resolved& resolved, std::optional<std::string> parent_id) {
  // A place's id names a storage, not an item: sent as one, it could move some other item.
  const auto id = lenient::maybe_text(resolved.item, "id");
  // Both an item without a text id and a top-level place stop here, before any request is made.
  if (!id || resolved.place) co_return unexpected(failure("место верхнего уровня менять нельзя"));
  auto request = ipc::Request::make("nodes_bulk").param_string("op", std::move(op));
  // The command takes a list of ids. Exactly one is sent, which is why 1 is the only count
  // accepted below.
  request.params["ids"] = json::array({*id});
  if (parent_id) request = std::move(request).param_string("parent_id", std::move(*parent_id));
  auto sending = send(connection, std::move(request));
  auto result = co_await std::move(sending);
  if (!result) co_return unexpected(std::move(result.error()));
  // Read through member and not count, so a missing or mistyped "ok" stays apart from a number;
  // either way it is no success and the search for an error text follows.
  const json& done = lenient::member(*result, "ok");
  if (done.is_number_integer() && done == 1) co_return Ok{};
  const json& results = lenient::elements(*result, "results");
  // With "ok" 0 and a first result holding {"error": "X"}, the agent reads X. With no results, or
  // no text under "error", the general refusal below is used. The first result is the only one
  // that matters, since one id was sent.
  if (!results.empty()) {
    if (auto error = lenient::maybe_text(results.front(), "error"))
      co_return unexpected(failure(std::move(*error)));
  }
  co_return unexpected(failure("сервер отказал"));
}

}  // namespace sk::mcp
