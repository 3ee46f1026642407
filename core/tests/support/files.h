#pragma once

// Whole files for tests: read as bytes, written with their folders made first.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace sk::test {

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace sk::test
