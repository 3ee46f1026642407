#pragma once

// Readable server paths for the command line and the agent tools: a place title, then item names,
// separated by "/", resolved one level at a time through the running service; and the plain lines
// and indented JSON those tools print.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/error.h"
#include "service/ipc.h"

namespace sk::remote_path {

// How a line writes the names in it: as they are (the agent tools' texts) or as a person's terminal
// may show them (cli::detail::shown).
enum class Names { exact, shown };

// What a path names: the place or item object, and its folder id when it is a folder.
struct Resolved {
  nlohmann::json item;
  std::optional<std::string> folder_id;
  bool place = false;  // the path names a place itself, whose id is no item's
};

Task<Result<std::vector<nlohmann::json>>> places(service::ipc::Connection& connection,
                                                 std::optional<std::string> storage);
Task<Result<std::vector<nlohmann::json>>> children(service::ipc::Connection& connection,
                                                   std::string folder_id,
                                                   std::optional<std::string> storage);
// The entry lines (entry_lines) of the folder's "list_children" answer, read as it arrives, for a
// person's terminal.
Task<Result<std::string>> children_lines(service::ipc::Connection& connection,
                                         std::string folder_id, std::optional<std::string> storage);
// Fails with "{path}: не найдено «{piece}»".
Task<Result<Resolved>> resolve(service::ipc::Connection& connection,
                               std::optional<std::string> storage, std::string path);
// The folder id; "{path}: это не папка" for a file.
Task<Result<std::string>> expect_folder(service::ipc::Connection& connection,
                                        std::optional<std::string> storage, std::string path);
// "name/" for a folder, "name\t{size} Б" otherwise.
std::string entry_line(const nlohmann::json& item, Names names = Names::exact);
// The entry lines of a listing given as JSON text, each followed by a line feed, read member by
// member without building the listing's value: the bytes of entry_line for each element.
Result<std::string> entry_lines(std::string_view listing, Names names = Names::exact);
// The same lines of a listing whose text comes in pieces, each element read once it is whole, so
// that only an element's worth of the text is held.
class EntryLines {
 public:
  explicit EntryLines(Names names = Names::exact) : names_(names) {}
  void add(std::string_view piece);
  // The lines, or what is wrong with the text as a whole.
  Result<std::string> finish() &&;

 private:
  enum class Form { unknown, array, other };
  void read_elements();

  Names names_;
  Form form_ = Form::unknown;
  // Not read yet: all of it until the form is known and for another form, else the array's
  // opening bracket and the text after the elements read.
  std::string text_;
  bool first_ = true;  // no element read yet
  std::string out_;
};
// The agent tools' texts, one line per element, joined with line feeds: the listing lines of
// items; a place's title and "/"; a storage of "status" as "{server}: {user}" (or "вход
// выполнен" without a user name, or "вход не выполнен").
std::string agent_listing_text(std::span<const nlohmann::json> items);
std::string agent_node_text(std::span<const nlohmann::json> places);
std::string agent_status_text(std::span<const nlohmann::json> storages);
// Members in byte order, two spaces per level, no final line feed.
std::string pretty_json(const nlohmann::json& value);

}  // namespace sk::remote_path
