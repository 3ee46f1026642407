#pragma once

// Log lines as a test compares them: each line without its time stamp, so " INFO target: text".

#include <string>
#include <string_view>

namespace sk::test {

inline std::string without_times(std::string_view captured) {
  // "2026-01-02T03:04:05.123456Z " is 28 bytes.
  constexpr std::size_t stamp = 28;
  std::string out;
  while (!captured.empty()) {
    const auto end = captured.find('\n');
    const auto line = captured.substr(0, end == std::string_view::npos ? captured.size() : end + 1);
    out += line.size() > stamp ? line.substr(stamp) : line;
    captured.remove_prefix(line.size());
  }
  return out;
}

}  // namespace sk::test
