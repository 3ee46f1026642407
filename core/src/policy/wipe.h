#pragma once

// The local half of a remote wipe: deletes the files and folders a plan lists and counts what
// went. Links met inside a listed folder are removed as links; nothing outside the listed paths
// is touched.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sk::policy {

struct WipePlan {
  std::vector<std::filesystem::path> files;    // single files, each deleted on its own
  std::vector<std::filesystem::path> folders;  // removed with everything inside
  std::uint64_t kept_unsent_files = 0;         // passed through to the result
};

struct WipeResult {
  std::vector<std::string> errors;  // "{path}: {system's text}", in the order met
  std::uint64_t removed_files = 0;
  std::uint64_t removed_bytes = 0;
  std::uint64_t kept_unsent_files = 0;
};

// Never fails as a whole: a path that cannot go becomes one entry of errors and the rest goes on;
// missing paths are no error. Blocking.
WipeResult wipe_local(const WipePlan& plan);

}  // namespace sk::policy
