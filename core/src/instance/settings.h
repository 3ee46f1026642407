#pragma once

// The instance's settings: the records of "settings.json" in the instance folder and the values
// worked out from them. The file is read once when the service starts and rewritten whole after
// every change. Secrets never go into it: they live in the secret store.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "models/branding.h"

namespace sk::instance {
struct InstanceDirs;
}

namespace sk::settings {

inline constexpr std::string_view kFileName = "settings.json";
inline constexpr std::string_view kTempName = "settings.json.tmp";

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

  friend bool operator==(const PairConfig&, const PairConfig&) = default;
};

// One storage: a server account, possibly in one tenant.
struct StorageConfig {
  std::string key;  // instance::storage_key of the server and tenant
  std::string server;
  std::optional<std::string> tenant;
  std::optional<std::string> title;
  std::optional<std::string> ca_pem;  // a CA this storage's server alone is trusted with
  std::optional<models::Branding> branding;

  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

// The last successful sign-in of one storage.
struct LastLogin {
  std::string method;
  std::optional<std::string> user;

  friend bool operator==(const LastLogin&, const LastLogin&) = default;
};

struct ProxySettings {
  std::string mode = "system";  // "none", "system" or "manual"
  std::optional<std::string> url;
  std::optional<std::string> user;  // the password is in the secret store ("proxy-password")

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

struct Settings {
  std::optional<std::string> install_id;
  std::optional<std::string> device_name;
  std::vector<StorageConfig> storages;
  std::vector<PairConfig> pairs;
  bool mount_on_start = true;
  std::string volume_name = "Skerry";
  std::optional<std::filesystem::path> mount_point;
  std::uint64_t cache_limit_mb = 2048;
  std::optional<std::string> ui_language;
  bool update_check = true;
  std::optional<std::string> update_url;
  std::map<std::string, LastLogin> last_login;  // by storage key
  bool offline_favorites = false;
  bool sync_wifi_only = false;
  bool mcp_enabled = false;
  ProxySettings proxy;
  std::vector<std::string> ca_pem;  // organisation CAs, PEM
  std::optional<std::string> disk_mode;
  std::optional<std::filesystem::path> file_provider_path;
  std::uint64_t speed_down_kbs = 0;
  std::uint64_t speed_up_kbs = 0;
  // Not stored: the instance the record belongs to.
  std::string instance = "default";

  // The defaults, for instance "default".
  static Settings defaults();
  // "settings.json" of the instance; the defaults when there is none. A file that does not read
  // is "настройки {path} не разобрались: {reader's message}" and is left as it is.
  static Result<Settings> load(const instance::InstanceDirs& dirs);
  // Writes the whole record: the folders first, then "settings.json.tmp" (mode 0600, synced),
  // renamed over "settings.json", and the folder synced. On failure the old file stays.
  Result<Ok> save(const instance::InstanceDirs& dirs) const;

  // The file's text for this record, or the writer's error for a path that is not UTF-8.
  Result<std::string> to_text() const;
  static Result<Settings> from_text(std::string_view text, std::string_view path);

  // The network drive's volume label.
  std::string disk_label() const;
  // The device name the user chose, else the host name, else "компьютер".
  std::string device_name_or_host() const;
  // The drive's mount folder: the chosen one, else one named after the volume in the home folder.
  Result<std::filesystem::path> mount_point_or_default() const;
  // The install id, drawn (a version 4 UUID) when there is none yet. The caller saves.
  std::string ensure_install_id();

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace sk::settings

namespace sk::json {

template <>
struct WordTraits<settings::Direction> {
  static constexpr std::array<std::string_view, 3> words = {"both", "upload_only", "download_only"};
};

template <>
struct RecordTraits<settings::PairConfig> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<settings::StorageConfig> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<settings::LastLogin> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<settings::ProxySettings> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<settings::Settings> {
  static const RecordDesc& desc();
};

}  // namespace sk::json
