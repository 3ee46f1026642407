// The agent server on arbitrary input: the whole loop (line reader, dispatch, writer) from one
// file to another, with tool calls against a socket where no service listens. Its output must be
// exactly the replies of the input's lines one by one, each one compact JSON line with members
// in byte order, and it must stop at the first line that is not UTF-8.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "cli/mcp.h"

namespace {

const std::filesystem::path kNoService = "/nonexistent-sk-mcp-fuzz/control.sock";

template <class T>
T run(sk::Task<T> task) {
  static boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr fault, T value) {
    if (fault) std::abort();
    out.emplace(std::move(value));
  });
  const auto work = boost::asio::make_work_guard(io);
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

// The lines as the protocol frames them: a line feed ends one, a carriage return just before it
// goes too, and what is left at the end is a last line.
std::vector<std::string_view> lines_of(std::string_view input) {
  std::vector<std::string_view> lines;
  while (!input.empty()) {
    const auto feed = input.find('\n');
    if (feed == std::string_view::npos) {
      lines.push_back(input);
      break;
    }
    auto line = input.substr(0, feed);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    input.remove_prefix(feed + 1);
  }
  return lines;
}

void check_reply(const std::string& reply) {
  if (reply.empty() || reply.back() != '\n') std::abort();
  const std::string_view body(reply.data(), reply.size() - 1);
  if (body.find('\n') != std::string_view::npos || !sk::utf8::valid(body)) std::abort();
  const auto parsed = sk::json::parse_any(body);
  if (!parsed || !parsed->is_object() || sk::json::dump(*parsed) != body) std::abort();
  if (parsed->value("jsonrpc", "") != "2.0" || !parsed->contains("id")) std::abort();
  if (parsed->contains("result") == parsed->contains("error")) std::abort();
}

int memory_file(std::string_view bytes) {
  const int fd = ::memfd_create("mcp", MFD_CLOEXEC);
  if (fd < 0 || !sk::files::write_all(fd, bytes) || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Line by line: the replies, up to the first line that ends the server.
  std::string expected;
  bool ends_in_error = false;
  for (const auto line : lines_of(input)) {
    const auto reply = run(sk::mcp::handle_line(kNoService, line));
    if (!reply) {
      if (sk::utf8::valid(line)) std::abort();
      ends_in_error = true;
      break;
    }
    if (!sk::utf8::valid(line)) std::abort();
    if (*reply) {
      check_reply(**reply);
      expected += **reply;
    }
  }

  // The loop over the same bytes as a file gives the same.
  const int in = memory_file(input);
  const int out = memory_file({});
  const auto served = run(sk::mcp::serve(kNoService, in, out));
  if (served.has_value() == ends_in_error) std::abort();
  std::string written(static_cast<std::size_t>(::lseek(out, 0, SEEK_END)), '\0');
  if (::pread(out, written.data(), written.size(), 0) != static_cast<ssize_t>(written.size()))
    std::abort();
  ::close(in);
  ::close(out);
  if (written != expected) std::abort();
  return 0;
}
