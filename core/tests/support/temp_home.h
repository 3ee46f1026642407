#pragma once

// A home folder of the test's own: $HOME points into a fresh temporary folder while the object
// lives, and back where it was afterwards.

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace sk::test {

class TempHome {
 public:
  explicit TempHome(const char* prefix = "sk-home") : dir_(prefix) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    if (saved_)
      ::setenv("HOME", saved_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  std::optional<std::string> saved_;
};

}  // namespace sk::test
