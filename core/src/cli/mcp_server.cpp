// The agent server's message loop: lines in, at most one compact JSON line out for each, members
// of every object in byte order. Tool failures are results the agent reads, never protocol errors.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "cli/detail/lenient.h"
#include "cli/mcp.h"
#include "policy/version.h"

namespace sk::mcp {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kReadChunk = 8192;
constexpr std::string_view kProtocolVersion = "2025-06-18";
constexpr std::string_view kNotUtf8 = "стандартный ввод: строка не в UTF-8";
constexpr int kParseError = -32700;
constexpr int kNoMethod = -32601;

// Lines of a descriptor, read in 8 KiB pieces: a line feed ends a line, a carriage return just
// before it goes with it, and a last line without one still counts. No limit on a line's length.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line; none at the end of the input.
  Result<std::optional<std::string>> next() {
    for (;;) {
      const auto feed = pending_.find('\n', scanned_);
      if (feed != std::string::npos) {
        std::size_t end = feed;
        if (end > 0 && pending_[end - 1] == '\r') --end;
        std::string line = pending_.substr(0, end);
        pending_.erase(0, feed + 1);
        scanned_ = 0;
        return std::optional(std::move(line));
      }
      scanned_ = pending_.size();
      if (ended_) {
        if (pending_.empty()) return std::optional<std::string>();
        return std::optional(std::exchange(pending_, std::string()));
      }
      char chunk[kReadChunk];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        return unexpected(files::errno_error(errno));
      }
      if (got == 0)
        ended_ = true;
      else
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
  bool ended_ = false;
};

std::string line_of(const json& reply) {
  return sk::json::dump(reply) + "\n";
}

json error_reply(json id, int code, std::string message) {
  return {{"jsonrpc", "2.0"},
          {"id", std::move(id)},
          {"error", {{"code", code}, {"message", std::move(message)}}}};
}

json initialize(const json& params) {
  auto version = cli::detail::maybe_text(params, "protocolVersion");
  return {
      {"protocolVersion", version ? std::move(*version) : std::string(kProtocolVersion)},
      {"capabilities", {{"tools", json::object()}}},
      {"serverInfo", {{"name", "skerry"}, {"version", cli::detail::trim_unicode(version::kText)}}}};
}

// The tool's text as the one content item of a result.
json text_result(std::string text) {
  json item = json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  json result = json::object();
  result["content"] = json::array();
  result["content"].push_back(std::move(item));
  return result;
}

Task<json> tool_call(const fs::path& socket, const json& params) {
  auto calling = call_tool(socket, cli::detail::text(params, "name"),
                           cli::detail::member(params, "arguments"));
  auto called = co_await std::move(calling);
  if (called) co_return text_result(std::move(*called));
  auto result = text_result(called.error().human());
  result["isError"] = true;
  co_return result;
}

}  // namespace

Task<Result<std::optional<std::string>>> handle_line(const fs::path& socket,
                                                     std::string_view line) {
  if (!utf8::valid(line)) co_return unexpected(files::io_error(std::string(kNotUtf8)));
  if (cli::detail::trim_unicode(line).empty()) co_return std::nullopt;
  auto parsed = sk::json::parse_any(line);
  if (!parsed) {
    co_return line_of(
        error_reply(nullptr, kParseError, fmt::format("не JSON: {}", parsed.error().text())));
  }
  // A notification (no "id") is never answered, and its method never runs.
  if (!parsed->is_object() || !parsed->contains("id")) co_return std::nullopt;
  json id = std::move((*parsed)["id"]);
  const std::string method = cli::detail::text(*parsed, "method");
  const json& params = cli::detail::member(*parsed, "params");

  json result;
  if (method == "initialize") {
    result = initialize(params);
  } else if (method == "tools/list") {
    result = {{"tools", tools()}};
  } else if (method == "tools/call") {
    auto calling = tool_call(socket, params);
    result = co_await std::move(calling);
  } else if (method == "ping") {
    result = json::object();
  } else {
    co_return line_of(error_reply(std::move(id), kNoMethod, fmt::format("нет метода {}", method)));
  }
  co_return line_of({{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}});
}

Task<Result<Ok>> serve(fs::path socket, int in, int out) {
  // The loop is the process's one task, each message answered before the next is read: waiting on
  // the agent right here holds up nothing and spares two hand-offs to the pool per message, most
  // of a short request's time.
  // Replies go straight to the descriptor, nothing held back in a buffer.
  LineReader reader(in);
  for (;;) {
    auto line = reader.next();
    if (!line) co_return unexpected(std::move(line.error()));
    if (!*line) co_return Ok{};
    auto handling = handle_line(socket, **line);
    auto reply = co_await std::move(handling);
    if (!reply) co_return unexpected(std::move(reply.error()));
    if (!*reply) continue;
    if (auto written = files::write_all(out, **reply); !written)
      co_return unexpected(std::move(written.error()));
  }
}

}  // namespace sk::mcp
