#include "base/log.h"

#include <fmt/format.h>

#include <cstdio>

namespace sk::log {

bool enabled(Level level, std::string_view) {
  return level >= Level::info;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  static constexpr std::string_view words[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  // One write per line so that lines from several threads do not interleave.
  const std::string line =
      fmt::format("{:>5} {}: {}\n", words[static_cast<int>(level)], target, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace sk::log

namespace sk {

void log_error(std::string_view target, std::string_view message) {
  log::write(log::Level::error, target, message);
}

void log_warn(std::string_view target, std::string_view message) {
  log::write(log::Level::warn, target, message);
}

void log_info(std::string_view target, std::string_view message) {
  log::write(log::Level::info, target, message);
}

void log_debug(std::string_view target, std::string_view message) {
  log::write(log::Level::debug, target, message);
}

void log_fault(std::string_view location, std::string_view message) {
  log_error(log::core, fmt::format("паника в {}: {}", location, message));
}

void log_error(std::string_view message) {
  log_error(log::core, message);
}

void log_warn(std::string_view message) {
  log_warn(log::core, message);
}

void log_info(std::string_view message) {
  log_info(log::core, message);
}

}  // namespace sk
