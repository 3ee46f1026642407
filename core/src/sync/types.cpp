/*
 * Gives planned actions their order and their text, puts errors into words for a person, and cuts
 * a full server record down to the fields a cycle keeps. One table, indexed by action kind,
 * supplies both the rank and the log name. Paths take two routes: the log form escapes odd bytes
 * so they can still be told apart, while the form for people replaces them. A failure line joins
 * the readable path, a phrase chosen by kind and the reason drawn from the error. The functions
 * share constant tables only, so they need no order of calls.
 */
#include "sync/types.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/utf8.h"

namespace sk::sync {

namespace {

// A lower rank runs earlier; kinds with equal rank share a stage of the plan.
struct KindInfo {
  std::string_view name;
  int rank;
};

// Indexed by the kind's code.
constexpr std::array<KindInfo, 12> kKinds = {{
    {"MkdirLocal", 0},
    {"MkdirRemote", 0},
    {"Download", 3},
    {"Upload", 3},
    {"UploadNewVersion", 3},
    {"DeleteLocal", 4},
    {"DeleteRemote", 4},
    {"MoveLocal", 1},
    {"MoveRemote", 1},
    {"Conflict", 2},
    {"AcceptSnapshot", 3},
    {"Forget", 5},
}};

// The rows must stand in the enum's order, since a kind put in the middle of one list alone shifts
// the names and ranks after it. A code past the table makes `at` throw instead of reading beyond
// it.
const KindInfo& info(ActionKind kind) {
  return kKinds.at(static_cast<std::size_t>(kind));
}

// The path between double quotes, readable in one log line whatever bytes it holds.
void quote(std::string& out, std::string_view path) {
  out += '"';
  while (!path.empty()) {
    const auto decoded = utf8::decode(path);
    if (!decoded) {
      // Only one byte is dropped, so decoding resumes at the very next one: a stray 0xFF becomes
      // `\xff` and the valid text after it survives.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(path.front()));
      path.remove_prefix(1);
      continue;
    }
    const auto [c, length] = *decoded;
    // The backslash is escaped too, so a path that really contains `\n` as two characters differs
    // from one with a line break.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out += path.substr(0, length);
    }
    path.remove_prefix(length);
  }
  out += '"';
}

// The path as a person reads it: control characters and bytes that are no text become the
// replacement character, so the line stays one line.
std::string readable(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  while (!path.empty()) {
    const auto decoded = utf8::decode(path);
    if (!decoded) {
      // One mark per undecodable byte, so three bad bytes in a row give three marks.
      out += "\uFFFD";
      path.remove_prefix(1);
      continue;
    }
    const auto [c, length] = *decoded;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0))
      out += "\uFFFD";
    else
      out += path.substr(0, length);
    path.remove_prefix(length);
  }
  return out;
}

// What the system calls the failures a person can act on; others are named by their kind.
constexpr std::array<std::pair<int, std::string_view>, 14> kSystemErrors = {{
    {ENOSPC, "на диске не хватает места"},
    {EDQUOT, "на диске не хватает места"},
    {EACCES, "нет прав доступа"},
    {EPERM, "операция запрещена системой"},
    {EROFS, "диск доступен только для чтения"},
    {ENAMETOOLONG, "имя или путь длиннее, чем позволяет система"},
    {ENOENT, "файла или папки нет"},
    {ENOTDIR, "на пути файл вместо папки"},
    {EISDIR, "на месте файла папка"},
    {EEXIST, "на этом месте уже что-то есть"},
    {ENOTEMPTY, "папка не пуста"},
    {EBUSY, "файл занят другой программой"},
    {ETXTBSY, "файл занят другой программой"},
    {EIO, "сбой чтения или записи диска"},
}};

// Tells the libraries' English from Russian text, which has bytes of 0x80 and above in UTF-8.
// Empty text counts as ASCII.
bool is_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

RemoteNode::RemoteNode(models::Node node)
    : id(std::move(node.id)),
      type(node.type),
      name(std::move(node.name)),
      parent_id(std::move(node.parent_id)),
      etag(std::move(node.etag)),
      size(node.size),
      modified_at(node.modified_at),
      version_id(std::move(node.version_id)),
      sha256(std::move(node.sha256)),
      can(node.can),
      shortcut(node.shortcut.has_value()) {}

int rank(ActionKind kind) {
  return info(kind).rank;
}

std::string to_text(const SyncAction& action) {
  std::string out(info(action.kind).name);
  if (action.kind == ActionKind::move_local || action.kind == ActionKind::move_remote) {
    out += " { from: ";
    quote(out, action.path);
    out += ", to: ";
    quote(out, action.to);
    out += " }";
  } else {
    out += '(';
    quote(out, action.path);
    out += ')';
  }
  return out;
}

// The error's number is not at hand here, so it is recovered by comparing the text with the
// system's message for each listed code. The match must be exact: a text with a prefix or a path
// added falls through to the general wording.
std::string reason_of(const Error& error) {
  const std::string& text = error.text();
  switch (error.kind()) {
    case ErrorKind::io:
      // The system's text is the library's English; ours are Russian already.
      for (const auto& [code, words] : kSystemErrors)
        if (text == std::system_category().message(code)) return std::string(words);
      return is_ascii(text) ? "сбой чтения или записи" : text;
    case ErrorKind::network:
      // Our words come first, the library's follow in parentheses.
      if (is_ascii(text)) return "сеть: связь с сервером прервалась";
      // Cuts at the first " (": "нет ответа (timed out)" gives "сеть: нет ответа". With no
      // parenthesis `find` returns npos and the whole text stays.
      return "сеть: " + text.substr(0, text.find(" ("));
    default:
      return error.human();
  }
}

std::string failure_line(const SyncAction& action, const Error& error) {
  // Each kind must set this or return, or the line has a gap between its colons.
  std::string_view what;
  switch (action.kind) {
    case ActionKind::mkdir_local:
      what = "не удалось создать папку на компьютере";
      break;
    case ActionKind::mkdir_remote:
      what = "не удалось создать папку на сервере";
      break;
    case ActionKind::download:
      what = "не удалось скачать";
      break;
    case ActionKind::upload:
    case ActionKind::upload_new_version:
      what = "не удалось отправить на сервер";
      break;
    case ActionKind::delete_local:
      what = "не удалось удалить на компьютере";
      break;
    case ActionKind::delete_remote:
      what = "не удалось удалить на сервере";
      break;
    case ActionKind::move_local:
    case ActionKind::move_remote:
      // Moves return early because their line names two paths.
      return fmt::format(
          "{}: не удалось переместить в {} {}: {}", readable(action.path), readable(action.to),
          action.kind == ActionKind::move_local ? "на компьютере" : "на сервере", reason_of(error));
    case ActionKind::conflict:
      what = "не удалось сохранить правки с обеих сторон";
      break;
    case ActionKind::accept_snapshot:
    case ActionKind::forget:
      what = "не удалось записать состояние синхронизации";
      break;
  }
  return fmt::format("{}: {}: {}", readable(action.path), what, reason_of(error));
}

}  // namespace sk::sync
