#pragma once

// A folder of one test's own: made under the system's temporary folder with a name that no other
// test or process holds (mkdtemp), and removed with everything in it when the test is done, however
// it ends. Tests run side by side in separate processes, so fixed names there would be shared.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace sk::test {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "sk-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A folder inside `base`, made with its parents, whose path is at least `length` characters long:
// a socket in it lies past what a socket address holds, as under the homes of domain-joined
// machines.
inline std::filesystem::path deep_folder(const std::filesystem::path& base, std::size_t length) {
  std::filesystem::path deep = base;
  while (deep.native().size() < length) deep /= "deeper-than-a-socket-address";
  std::filesystem::create_directories(deep);
  return deep;
}

}  // namespace sk::test
