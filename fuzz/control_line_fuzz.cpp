// Control-socket input on arbitrary bytes: cut into lines however the reads fall, each line read
// as a request. The cuts must not change the lines, and a request that reads must come back the
// same through its own line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "service/detail/ipc_lines.h"
#include "service/ipc.h"

namespace {

using sk::service::ipc::Request;
using sk::service::ipc::detail::LineBuffer;

// Every line of the input, fed in pieces of the given sizes (cycled), then the last line.
std::vector<std::string> lines_of(std::string_view input, std::string_view sizes) {
  LineBuffer buffer;
  std::vector<std::string> lines;
  std::size_t turn = 0;
  while (!input.empty()) {
    const std::size_t size =
        sizes.empty() ? input.size() : 1 + static_cast<unsigned char>(sizes[turn++ % sizes.size()]);
    const std::size_t piece = std::min(size, input.size());
    buffer.append(input.substr(0, piece));
    input.remove_prefix(piece);
    while (auto line = buffer.next_line()) lines.push_back(std::move(*line));
  }
  if (auto last = buffer.last_line()) lines.push_back(std::move(*last));
  return lines;
}

void check_request(std::string_view line) {
  const auto first = Request::from_json(line);
  if (!first) {
    (void)first.error().text();
    return;
  }
  const std::string written = first->to_line();
  if (written.empty() || written.back() != '\n') std::abort();
  const std::string_view body(written.data(), written.size() - 1);
  // Text in, text out: a reply or request line must never carry bytes that are no UTF-8.
  if (sk::utf8::valid(line) && !sk::utf8::valid(body)) std::abort();
  if (body.find('\n') != std::string_view::npos) std::abort();
  const auto again = Request::from_json(body);
  if (!again || again->cmd != first->cmd || again->to_line() != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  // The first bytes up to a 0x00 choose the read sizes; the rest is the stream.
  const std::size_t split = all.find('\0');
  const std::string_view sizes =
      split == std::string_view::npos ? std::string_view{} : all.substr(0, split);
  const std::string_view input = split == std::string_view::npos ? all : all.substr(split + 1);

  const auto whole = lines_of(input, {});
  if (lines_of(input, sizes) != whole) std::abort();
  for (const auto& line : whole) check_request(line);
  return 0;
}
