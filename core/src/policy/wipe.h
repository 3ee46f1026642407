#pragma once

// The local half of a remote wipe: deletes the files and folders a plan lists and counts what
// went. Links met inside a listed folder are removed as links; nothing outside the listed paths
// is touched.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sk::policy {

// Single files of one folder pair, each deleted on its own: paths relative to the pair's folder,
// reached from that folder without following a link below it, so that a folder swapped for a
// link since the files were listed leads nowhere outside the pair.
struct PairFiles {
  std::filesystem::path root;
  std::vector<std::string> files;  // "/"-separated
};

struct WipePlan {
  std::vector<PairFiles> pairs;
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
