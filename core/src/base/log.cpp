#include "base/log.h"

#include <fmt/format.h>

#include <cstdio>

namespace sk {

namespace {

void write_line(std::string_view level, std::string_view message) {
  // One write per line so that lines from several threads do not interleave.
  const std::string line = fmt::format("{} {}\n", level, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void log_error(std::string_view message) {
  write_line("ERROR", message);
}

void log_warn(std::string_view message) {
  write_line("WARN", message);
}

void log_info(std::string_view message) {
  write_line("INFO", message);
}

}  // namespace sk
