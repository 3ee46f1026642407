/*
 * Maps an instance's settings to and from JSON text and works out the values that depend on
 * several of them. Static field tables tie each record's members to their keys, and the json layer
 * reads and writes through those tables. Loading opens the file, gathers its text and parses it;
 * saving creates the folders and finishes the text before the stored file is touched. The instance
 * name travels outside the JSON: load puts it on the record after parsing, and the drive label and
 * mount folder depend on it, so a record taken from from_text alone still carries the initial
 * "default".
 */
#include "instance/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "client/url.h"
#include "instance/instance.h"

// Unity builds share one translation unit between files: the helpers keep a namespace of their own.
namespace sk::settings::settings_impl {

constexpr std::string_view kNotUtf8Path = "path contains invalid UTF-8 characters";
constexpr std::string_view kNoHostName = "компьютер";

// A folder or file path, held as the text of the file.
struct FsPathKind {
  // The text is read into a local first, so a failed read leaves out as it was.
  static bool read(json::Reader& r, std::filesystem::path& out) {
    std::string text;
    if (!json::PathKind::read(r, text)) return false;
    out = std::move(text);
    return true;
  }
  // Passes the path's own bytes on without a check; to_text refuses paths that are not UTF-8
  // before it starts the writer.
  static void write(json::Writer& w, const std::filesystem::path& v) { w.string(v.native()); }
};
using OptionalPathKind = json::OptionalKind<std::filesystem::path, FsPathKind>;

// Storage key to last sign-in. The keys are data, not fields: a repeated key is no error, the
// later entry wins; written in ascending byte order (the map's order).
struct LastLoginMapKind {
  using Map = std::map<std::string, LastLogin>;
  static bool read(json::Reader& r, Map& out) {
    if (r.peek() != json::Token::object) return r.invalid_type("a map");
    if (!r.begin_object()) return false;
    // The object replaces what the map held. A failure further on leaves the entries read so far
    // in it.
    out.clear();
    bool more = true;
    std::string_view key;
    for (bool first = true;; first = false) {
      if (!r.next_member(first, more, key)) return false;
      if (!more) return true;
      LastLogin entry;
      std::string owned(key);  // the reader reuses the key's buffer for the value's strings
      if (!json::Kind<LastLogin>::read(r, entry)) {
        r.place_error();
        return false;
      }
      // A plain insert would keep the earlier entry: two members under one key, first with method
      // A and then with method B, have to end as a single entry with B.
      out.insert_or_assign(std::move(owned), std::move(entry));
    }
  }
  static void write(json::Writer& w, const Map& v) {
    w.begin_object();
    for (const auto& [key, entry] : v) {
      w.key(key);
      json::Kind<LastLogin>::write(w, entry);
    }
    w.end_object();
  }
};

bool utf8_path(const std::filesystem::path& path) {
  return utf8::valid(path.native());
}

// No path at all passes, since there is no text to refuse.
bool utf8_path(const std::optional<std::filesystem::path>& path) {
  return !path || utf8_path(*path);
}

}  // namespace sk::settings::settings_impl

namespace sk::json {

using settings::LastLogin;
using settings::PairConfig;
using settings::ProxySettings;
using settings::Settings;
using settings::StorageConfig;
using settings::settings_impl::FsPathKind;
using settings::settings_impl::LastLoginMapKind;
using settings::settings_impl::OptionalPathKind;

// The four required keys have no sensible default: a pair lacking one of them makes the whole
// settings text fail to read, not just that pair.
const RecordDesc& RecordTraits<PairConfig>::desc() {
  static const RecordDesc d{"PairConfig",
                            {
                                required<&PairConfig::id>("id"),
                                required<&PairConfig::storage_key>("storage_key"),
                                required<&PairConfig::local_path, FsPathKind>("local_path"),
                                required<&PairConfig::remote_root_id>("remote_root_id"),
                                defaulted<&PairConfig::remote_title>("remote_title"),
                                defaulted<&PairConfig::direction>("direction"),
                                defaulted<&PairConfig::paused>("paused"),
                                defaulted<&PairConfig::paused_reason>("paused_reason"),
                                defaulted<&PairConfig::ignore>("ignore"),
                            }};
  return d;
}

// Only branding is marked to vanish from the written form when it has no value; the other optional
// members are not.
const RecordDesc& RecordTraits<StorageConfig>::desc() {
  static const RecordDesc d{"StorageConfig",
                            {
                                required<&StorageConfig::key>("key"),
                                required<&StorageConfig::server>("server"),
                                defaulted<&StorageConfig::tenant>("tenant"),
                                defaulted<&StorageConfig::title>("title"),
                                defaulted<&StorageConfig::ca_pem>("ca_pem"),
                                defaulted<&StorageConfig::branding>("branding").omitted_when_none(),
                            }};
  return d;
}

const RecordDesc& RecordTraits<LastLogin>::desc() {
  static const RecordDesc d{"LastLogin",
                            {
                                required<&LastLogin::method>("method"),
                                defaulted<&LastLogin::user>("user"),
                            }};
  return d;
}

const RecordDesc& RecordTraits<ProxySettings>::desc() {
  // Supplies the default for mode, so a missing key reads as "system" and the value is stated only
  // in the struct. It must come before d, whose initialiser uses it.
  static const ProxySettings base;
  static const RecordDesc d{"ProxySettings",
                            {
                                defaulted<&ProxySettings::mode>("mode", base.mode),
                                defaulted<&ProxySettings::url>("url"),
                                defaulted<&ProxySettings::user>("user"),
                            }};
  return d;
}

// The defaults of a missing key are those of a new record.
const RecordDesc& RecordTraits<Settings>::desc() {
  // Needed for members whose initial value is not simply empty, zero or false: a missing
  // cache_limit_mb reads as 2048, while a missing speed_down_kbs needs no help to become 0. A
  // member given a new initial value in the struct has to pass it here too.
  static const Settings base;
  static const RecordDesc d{
      "Settings",
      {
          defaulted<&Settings::install_id>("install_id"),
          defaulted<&Settings::device_name>("device_name"),
          defaulted<&Settings::storages>("storages"),
          defaulted<&Settings::pairs>("pairs"),
          defaulted<&Settings::mount_on_start>("mount_on_start", base.mount_on_start),
          defaulted<&Settings::volume_name>("volume_name", base.volume_name),
          defaulted<&Settings::mount_point, OptionalPathKind>("mount_point"),
          defaulted<&Settings::cache_limit_mb>("cache_limit_mb", base.cache_limit_mb),
          defaulted<&Settings::ui_language>("ui_language"),
          defaulted<&Settings::update_check>("update_check", base.update_check),
          defaulted<&Settings::update_url>("update_url"),
          defaulted<&Settings::last_login, LastLoginMapKind>("last_login"),
          defaulted<&Settings::offline_favorites>("offline_favorites"),
          defaulted<&Settings::sync_wifi_only>("sync_wifi_only"),
          defaulted<&Settings::mcp_enabled>("mcp_enabled"),
          defaulted<&Settings::proxy>("proxy", base.proxy),
          defaulted<&Settings::ca_pem>("ca_pem"),
          defaulted<&Settings::disk_mode>("disk_mode"),
          defaulted<&Settings::file_provider_path, OptionalPathKind>("file_provider_path"),
          defaulted<&Settings::speed_down_kbs>("speed_down_kbs"),
          defaulted<&Settings::speed_up_kbs>("speed_up_kbs"),
      }};
  return d;
}

}  // namespace sk::json

namespace sk::settings {

Settings Settings::defaults() {
  return Settings{};
}

Result<Settings> Settings::load(const instance::InstanceDirs& dirs) {
  const auto path = dirs.root / kFileName;
  // Opened here rather than through files::open: only a missing file means the defaults.
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Other failures, such as a denied permission, are returned. Handing out defaults for a file
    // that exists would let the next save replace the user's settings with an empty record.
    if (errno != ENOENT) return unexpected(files::errno_error(errno));
    auto defaults = Settings::defaults();
    defaults.instance = dirs.name;
    return defaults;
  }
  struct stat st {};
  // Asks the open descriptor, not the path: a save may rename a new file over the name meanwhile,
  // and the size must belong to the file being read.
  if (::fstat(fd.get(), &st) != 0) return unexpected(files::errno_error(errno));
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  auto read = files::read_pieces(fd.get(), static_cast<std::uint64_t>(st.st_size), 64 * 1024,
                                 [&](std::string_view piece) { text += piece; });
  if (!read) return unexpected(std::move(read.error()));
  // The path serves only to name the file in the error message.
  auto settings = from_text(text, path.native());
  if (!settings) return settings;
  settings->instance = dirs.name;
  return settings;
}

Result<Ok> Settings::save(const instance::InstanceDirs& dirs) const {
  if (auto made = dirs.ensure(); !made) return made;
  auto text = to_text();
  if (!text) return unexpected(std::move(text.error()));
  // Both names lie in the same folder, so the rename stays within one file system and a reader
  // finds either the old file or the new one, whole. Mode 0600 gives access to the owner alone.
  return files::replace_whole(dirs.root / kTempName, dirs.root / kFileName, *text, 0600);
}

Result<std::string> Settings::to_text() const {
  // All stored paths are checked before any JSON is made, so a bad one gives the same fixed
  // message whichever member holds it.
  bool paths_ok =
      settings_impl::utf8_path(mount_point) && settings_impl::utf8_path(file_provider_path);
  for (const auto& pair : pairs) paths_ok = paths_ok && settings_impl::utf8_path(pair.local_path);
  if (!paths_ok) return unexpected(Error::message(std::string(settings_impl::kNotUtf8Path)));
  return json::indent(json::to_json(*this));
}

Result<Settings> Settings::from_text(std::string_view text, std::string_view path) {
  auto settings = json::from_json<Settings>(text);
  if (!settings)
    return unexpected(Error::message(
        fmt::format("настройки {} не разобрались: {}", path, settings.error().text())));
  return std::move(*settings);
}

// Takes the first source that yields a label: a changed volume name, the first storage's branding,
// then the product name, with the server's host added for a named instance. For instance "work",
// an unchanged volume name and an unbranded storage on host "nas", the text offered to clean_label
// is the product name followed by " nas".
std::string Settings::disk_label() const {
  // A volume name equal to the product name counts as not chosen, even if the user typed it.
  if (volume_name != instance::kProduct) return volume_name;
  if (storages.empty()) return std::string(instance::kProduct);
  const auto& first = storages.front();
  if (first.branding) {
    // The short title goes first; a title that is absent or that clean_label turns down passes the
    // choice to the next one.
    for (const auto& text : {first.branding->short_title, first.branding->title}) {
      if (!text) continue;
      if (auto label = instance::clean_label(*text)) return *label;
    }
  }
  if (instance.empty() || instance == "default") return std::string(instance::kProduct);
  const auto url = client::parse_url(first.server);
  // A server text that does not parse, or parses without a host, is used as it stands; if
  // clean_label refuses the result, the plain product name remains.
  const std::string host = url && !url->host.empty() ? url->host : first.server;
  return instance::clean_label(fmt::format("{} {}", instance::kProduct, host))
      .value_or(std::string(instance::kProduct));
}

std::string Settings::device_name_or_host() const {
  if (device_name) return *device_name;
  // The zero-filled buffer is one byte longer than what gethostname may fill. With a HOST_NAME_MAX
  // of 64 it has 65 bytes and the call gets 64, so the name ends in a zero even when cut to fit.
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0)
    return std::string(settings_impl::kNoHostName);
  // A host name is plain bytes to the system, so it is made valid UTF-8 before it is used as text.
  return utf8::lossy(name.data());
}

Result<std::filesystem::path> Settings::mount_point_or_default() const {
  if (mount_point) return *mount_point;
  if (instance.empty() || instance == "default") return instance::default_mount_point(volume_name);
  // The suffix keeps instances with the same volume name out of one folder: volume "Skerry" in
  // instance "work" asks for "Skerry-work".
  return instance::default_mount_point(volume_name + "-" + instance);
}

std::string Settings::ensure_install_id() {
  // Later calls on this record return the same id. If the record is not saved, the id is lost with
  // it and the next load draws another.
  if (!install_id) install_id = crypto::uuid_v4();
  return *install_id;
}

}  // namespace sk::settings
