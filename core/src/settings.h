#pragma once

// The settings records the sync engine is given. The settings file that holds them is read and
// written elsewhere; these are the in-memory forms.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sk::settings {

// Which way a folder pair carries changes.
enum class Direction {
  both,           // "both"
  upload_only,    // "upload_only": local to server only
  download_only,  // "download_only": server to local only
};

// One folder pair: a local folder kept equal to a server folder.
struct PairConfig {
  std::string id;
  std::string storage_key;
  std::filesystem::path local_path;
  std::string remote_root_id;
  std::string remote_title;
  Direction direction = Direction::both;
  bool paused = false;
  std::optional<std::string> paused_reason;
  std::vector<std::string> ignore;  // the user's masks, in the order given
};

}  // namespace sk::settings
