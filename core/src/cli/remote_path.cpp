/*
 * Walks a readable path through the service's listings to an item or a folder id, and turns
 * listings into text. resolve finds the first piece among the places by "title", then asks
 * children once for each further piece and matches by "name". Entry lines come by two routes that
 * must agree: entry_line on a parsed value, and EntryLines on raw JSON text, fed to add in pieces
 * and closed by one finish. A change to one route needs the same change in the other.
 */
#include "cli/remote_path.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>

#include "base/json.h"
#include "cli/detail/lenient.h"

namespace sk::remote_path {

namespace {

using nlohmann::json;
namespace ipc = service::ipc;

// Moves each element out of the answer instead of copying it. An answer that is no array, null
// included, becomes an empty list and no error.
std::vector<json> elements(json result) {
  std::vector<json> out;
  if (!result.is_array()) return out;
  out.reserve(result.size());
  for (auto& element : result) out.push_back(std::move(element));
  return out;
}

// The member when it is a JSON string.
const std::string* text_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". The views point into path, which must
// outlive them; resolve keeps its path in the coroutine frame.
std::vector<std::string_view> pieces(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Error not_found(std::string_view path, std::string_view piece) {
  return Error::message(fmt::format("{}: не найдено «{}»", path, piece));
}

// The first object whose `key` is a text equal to `wanted`.
const json* find_named(const std::vector<json>& items, std::string_view key,
                       std::string_view wanted) {
  for (const auto& item : items) {
    const auto* name = text_member(item, key);
    if (name && *name == wanted) return &item;
  }
  return nullptr;
}

// Appends value to out; the caller has already written the indent of the line it starts on, and
// depth is that line's level. For {"a":[1]} the key stands two spaces in, the 1 four, and the
// closing bracket two again.
void write_pretty(std::string& out, const json& value, int depth) {
  const auto indent = [&](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
  if (value.is_object() && !value.empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      out += sk::json::dump(json(key));
      out += ": ";
      write_pretty(out, member, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += '}';
  } else if (value.is_array() && !value.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      write_pretty(out, element, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += ']';
  } else {
    // Scalars land here, and so do empty objects and arrays, which stay on one line as {} and [].
    out += sk::json::dump(value);
  }
}

}  // namespace

Task<Result<std::vector<json>>> places(ipc::Connection& connection,
                                       std::optional<std::string> storage) {
  auto request = ipc::Request::make("list_remote");
  if (storage) request = std::move(request).param_string("storage_key", std::move(*storage));
  auto calling = ipc::call(connection, request);
  auto result = co_await std::move(calling);
  if (!result) co_return unexpected(std::move(result.error()));
  co_return elements(std::move(*result));
}

Task<Result<std::vector<json>>> children(ipc::Connection& connection, std::string folder_id,
                                         std::optional<std::string> storage) {
  auto request =
      ipc::Request::make("list_children").param_string("folder_id", std::move(folder_id));
  if (storage) request = std::move(request).param_string("storage_key", std::move(*storage));
  auto calling = ipc::call(connection, request);
  auto result = co_await std::move(calling);
  if (!result) co_return unexpected(std::move(result.error()));
  co_return elements(std::move(*result));
}

Task<Result<std::string>> children_lines(ipc::Connection& connection, std::string folder_id,
                                         std::optional<std::string> storage) {
  auto request =
      ipc::Request::make("list_children").param_string("folder_id", std::move(folder_id));
  if (storage) request = std::move(request).param_string("storage_key", std::move(*storage));
  // Lives in this coroutine's frame, so the callback's reference holds for the whole awaited call.
  // If the call fails, the lines gathered so far are dropped and only the error is returned.
  EntryLines lines(Names::shown);
  auto calling =
      ipc::call_text(connection, request, [&lines](std::string_view piece) { lines.add(piece); });
  auto called = co_await std::move(calling);
  if (!called) co_return unexpected(std::move(called.error()));
  co_return std::move(lines).finish();
}

// Each round lists the folder found by the round before, so "Docs/a/b" costs one list_remote and
// two list_children calls. Of several entries with the same name the first listed wins. A path
// without pieces, such as "/", fails before any call.
Task<Result<Resolved>> resolve(ipc::Connection& connection, std::optional<std::string> storage,
                               std::string path) {
  const auto names = pieces(path);
  if (names.empty()) co_return unexpected(not_found(path, ""));

  auto listing = places(connection, storage);
  auto listed = co_await std::move(listing);
  if (!listed) co_return unexpected(std::move(listed.error()));
  const auto* place = find_named(*listed, "title", names.front());
  if (!place) co_return unexpected(not_found(path, names.front()));

  Resolved current{*place, std::string(), true};
  if (const auto* root = text_member(*place, "root_id"))
    current.folder_id = *root;
  else if (const auto* id = text_member(*place, "id"))
    current.folder_id = *id;

  for (std::size_t i = 1; i < names.size(); ++i) {
    // No folder id here means that the previous piece named something other than a folder, so
    // there is nothing to look inside.
    if (!current.folder_id) co_return unexpected(not_found(path, names[i]));
    auto opening = children(connection, *current.folder_id, storage);
    auto opened = co_await std::move(opening);
    if (!opened) co_return unexpected(std::move(opened.error()));
    const auto* child = find_named(*opened, "name", names[i]);
    if (!child) co_return unexpected(not_found(path, names[i]));
    // child points into opened, which ends with this round, so the object is copied. Resetting the
    // id leaves a non-folder without one, which is what expect_folder tests.
    current.item = *child;
    current.folder_id.reset();
    current.place = false;
    const auto* type = text_member(*child, "type");
    if (type && *type == "folder") {
      const auto* id = text_member(*child, "id");
      current.folder_id = id ? *id : std::string();
    }
  }
  co_return current;
}

Task<Result<std::string>> expect_folder(ipc::Connection& connection,
                                        std::optional<std::string> storage, std::string path) {
  auto resolving = resolve(connection, std::move(storage), path);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  if (!resolved->folder_id)
    co_return unexpected(Error::message(fmt::format("{}: это не папка", path)));
  co_return std::move(*resolved->folder_id);
}

// A "name" text is preferred to "title", and the label stays empty without either.
// {"name":"a","size":5} gives "a\t5 Б"; an item that is no object gives "\t0 Б".
std::string entry_line(const json& item, Names names) {
  std::string label;
  if (const auto* name = text_member(item, "name"))
    label = *name;
  else if (const auto* title = text_member(item, "title"))
    label = *title;
  if (names == Names::shown) label = cli::detail::shown(label);
  const auto* type = text_member(item, "type");
  if (type && *type == "folder") return label + "/";
  std::uint64_t size = 0;
  if (item.is_object()) {
    const auto found = item.find("size");
    // A fraction or a negative number prints as 0. The sign is tested before the read, because
    // converting -1 to an unsigned type would give a huge number.
    if (found != item.end() && found->is_number_integer() && *found >= 0)
      size = found->get<std::uint64_t>();
  }
  return fmt::format("{}\t{} Б", label, size);
}

namespace {

// The members entry_line looks at, each as its last occurrence left it (a repeated key keeps its
// last value, as in a parsed value).
struct EntryMembers {
  std::optional<std::string> name;
  std::optional<std::string> title;
  bool folder = false;
  std::uint64_t size = 0;

  void clear() {
    name.reset();
    title.reset();
    folder = false;
    size = 0;
  }
};

// A value that is not a string is skipped and clears out: after {"name":"a","name":1} there is no
// name. False means that the reader failed, not that the text is absent.
bool read_text(sk::json::Reader& r, std::optional<std::string>& out) {
  if (r.peek() != sk::json::Token::string) {
    out.reset();
    return r.skip_value();
  }
  std::string_view text;
  if (!r.read_string_view(text)) return false;
  out.emplace(text);
  return true;
}

// m is reused from element to element, so it is cleared first. An element that is no object is
// skipped whole and leaves m blank, which add_line writes as "\t0 Б", just as entry_line does.
// After false, m may be half filled and must not be printed.
bool read_entry(sk::json::Reader& r, EntryMembers& m) {
  m.clear();
  if (r.peek() != sk::json::Token::object) return r.skip_value();
  if (!r.begin_object()) return false;
  std::string_view key;
  std::optional<std::string> type;
  bool more = true;
  for (bool first = true;; first = false) {
    if (!r.next_member(first, more, key)) return false;
    if (!more) break;
    if (key == "name") {
      if (!read_text(r, m.name)) return false;
    } else if (key == "title") {
      if (!read_text(r, m.title)) return false;
    } else if (key == "type") {
      if (!read_text(r, type)) return false;
      m.folder = type == "folder";
    } else if (key == "size") {
      m.size = 0;
      if (r.peek() != sk::json::Token::number) {
        if (!r.skip_value()) return false;
        continue;
      }
      sk::json::Number n;
      if (!r.read_number(n)) return false;
      // Sizes past the signed range print 0, as entry_line's comparison with 0 has them.
      const auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (n.kind == sk::json::Number::Kind::unsigned_int && n.u <= largest) m.size = n.u;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {

void add_line(const EntryMembers& m, Names names, std::string& out) {
  const std::optional<std::string>& label = m.name ? m.name : m.title;
  if (label) out += names == Names::shown ? cli::detail::shown(*label) : *label;
  if (m.folder) {
    out += "/\n";
  } else {
    out += '\t';
    fmt::format_to(std::back_inserter(out), "{} Б\n", m.size);
  }
}

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

Result<std::string> entry_lines(std::string_view listing, Names names) {
  EntryLines lines(names);
  lines.add(listing);
  return std::move(lines).finish();
}

// A piece may end inside a name or a number. The first character that is not white space settles
// the form: for "[" reading starts at once, while other text is only gathered for finish.
void EntryLines::add(std::string_view piece) {
  text_.append(piece);
  if (form_ == Form::unknown) {
    const auto start = std::find_if_not(text_.begin(), text_.end(), json_space);
    if (start == text_.end()) return;
    form_ = *start == '[' ? Form::array : Form::other;
    // Puts the bracket at index 0, which read_elements counts on when it erases from index 1.
    if (form_ == Form::array) text_.erase(text_.begin(), start);
  }
  if (form_ == Form::array) read_elements();
}

// Reads the elements that are whole and drops their text, keeping the array's opening bracket.
// One that does not read may only be cut short: it is read again with more, and what is wrong
// with it is for finish to tell.
void EntryLines::read_elements() {
  sk::json::Reader r(text_);
  r.begin_array();
  std::size_t read = r.offset();
  EntryMembers m;
  for (;;) {
    bool more = true;
    if (!r.next_element(first_, more) || !more || !read_entry(r, m)) break;
    // A number at the very end may go on in the next piece.
    if (r.offset() == text_.size()) break;
    add_line(m, names_, out_);
    first_ = false;
    read = r.offset();
  }
  // The comma after the last element read stays as well: [{"name":"a"},{"na becomes [,{"na.
  // first_, false by then, tells next_element to expect that comma on the next call.
  text_.erase(1, read - 1);
}

// To be called once, after the last piece, as it moves the lines out. Valid JSON that is no array
// gives no lines and no error, as elements does for a parsed answer.
Result<std::string> EntryLines::finish() && {
  sk::json::Reader r(text_);
  if (form_ != Form::array) {
    if (!r.skip_value() || !r.finish()) return unexpected(Error::contract(r.take_error().text()));
    return std::string();
  }
  EntryMembers m;
  bool more = true;
  r.begin_array();
  // first_ carries on from read_elements: once an element has been read there, the next one must
  // follow a comma.
  for (;; first_ = false) {
    if (!r.next_element(first_, more) || (more && !read_entry(r, m)))
      return unexpected(Error::contract(r.take_error().text()));
    if (!more) break;
    add_line(m, names_, out_);
  }
  if (!r.finish()) return unexpected(Error::contract(r.take_error().text()));
  return std::move(out_);
}

namespace {

// The line feed goes before each element but the first, so no elements give an empty string and
// the text does not end with a feed of its own, unlike the output of EntryLines.
std::string lines_of(std::span<const json> elements,
                     const std::function<std::string(const json&)>& line) {
  std::string out;
  bool first = true;
  for (const auto& element : elements) {
    if (!first) out += '\n';
    first = false;
    out += line(element);
  }
  return out;
}

}  // namespace

std::string agent_listing_text(std::span<const json> items) {
  return lines_of(items, [](const json& item) { return entry_line(item); });
}

std::string agent_node_text(std::span<const json> places) {
  return lines_of(places,
                  [](const json& place) { return cli::detail::text(place, "title") + "/"; });
}

std::string agent_status_text(std::span<const json> storages) {
  return lines_of(storages, [](const json& storage) {
    std::string state = "вход не выполнен";
    if (cli::detail::flag(storage, "logged_in"))
      state = cli::detail::maybe_text(storage, "user").value_or("вход выполнен");
    return fmt::format("{}: {}", cli::detail::text(storage, "server"), state);
  });
}

std::string pretty_json(const json& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

}  // namespace sk::remote_path
