#include "sync/types.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "base/utf8.h"

namespace sk::sync {

namespace {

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

const KindInfo& info(ActionKind kind) {
  return kKinds.at(static_cast<std::size_t>(kind));
}

// The path between double quotes, readable in one log line whatever bytes it holds.
void quote(std::string& out, std::string_view path) {
  out += '"';
  while (!path.empty()) {
    const auto decoded = utf8::decode(path);
    if (!decoded) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(path.front()));
      path.remove_prefix(1);
      continue;
    }
    const auto [c, length] = *decoded;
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

}  // namespace

int rank(ActionKind kind) {
  return info(kind).rank;
}

std::string to_text(const SyncAction& action) {
  std::string out(info(action.kind).name);
  if (action.kind == ActionKind::MoveLocal || action.kind == ActionKind::MoveRemote) {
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

}  // namespace sk::sync
