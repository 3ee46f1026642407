#include "base/log.h"

#include <fmt/format.h>

#include <cstdio>

namespace sk {

void log_warn(std::string_view message) {
  // One write per line so that lines from several threads do not interleave.
  const std::string line = fmt::format("WARN {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace sk
