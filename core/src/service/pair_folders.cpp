#include "service/detail/pair_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace sk::service::detail {

namespace fs = std::filesystem;

namespace {

constexpr char kHomeOrAbove[] =
    "папку {} нельзя сделать папкой пары: это домашняя папка или папка над ней, а в их скрытых "
    "папках лежат настройки и ключи программ, которые не должны попасть на сервер. Выберите "
    "папку внутри домашней";

std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part);  // a trailing "/" leaves an empty last part
  }
  return out;
}

// Whether `above` is `path` or one of the folders it lies in, comparing whole components.
bool at_or_above(const fs::path& above, const fs::path& path) {
  const auto pa = components(above);
  const auto pb = components(path);
  return pa.size() <= pb.size() && std::equal(pa.begin(), pa.end(), pb.begin());
}

std::optional<std::pair<dev_t, ino_t>> identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The pairs of the user's other instances, from their settings files. An instance whose settings
// do not read is logged and passed over.
std::vector<settings::PairConfig> other_instances_pairs(const instance::InstanceDirs& dirs) {
  std::vector<settings::PairConfig> out;
  std::error_code ec;
  for (fs::directory_iterator it(dirs.root.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name == dirs.name || !it->is_directory(type_ec)) continue;
    auto other = instance::InstanceDirs::create(name);
    if (!other || other->root != it->path()) continue;
    std::error_code exists_ec;
    if (!fs::exists(other->root / "settings.json", exists_ec)) continue;
    auto loaded = settings::Settings::load(*other);
    if (!loaded) {
      log_warn(log::service, fmt::format("пары подключения {}: {}", name, loaded.error().human()));
      continue;
    }
    for (auto& pair : loaded->pairs) out.push_back(std::move(pair));
  }
  return out;
}

}  // namespace

bool nested(const fs::path& a, const fs::path& b) {
  return at_or_above(a, b) || at_or_above(b, a);
}

std::optional<std::string> pair_meeting(const instance::InstanceDirs& dirs, const fs::path& folder,
                                        const std::vector<settings::PairConfig>& own,
                                        std::optional<std::string_view> skip) {
  std::vector<settings::PairConfig> pairs;
  for (const auto& pair : own)
    if (pair.id != skip) pairs.push_back(pair);
  for (auto& pair : other_instances_pairs(dirs)) pairs.push_back(std::move(pair));
  for (const auto& pair : pairs)
    if (nested(pair.local_path, folder)) return pair.id;
  // The folder itself and every folder above it, as they are: a pair's folder among them, under
  // whatever path, holds the new one.
  std::set<std::pair<dev_t, ino_t>> above;
  for (fs::path at = folder;; at = at.parent_path()) {
    if (auto id = identity(at)) above.insert(*id);
    if (at == at.root_path() || at.empty()) break;
  }
  for (const auto& pair : pairs)
    if (auto id = identity(pair.local_path); id && above.contains(*id)) return pair.id;
  return std::nullopt;
}

std::optional<Error> home_refusal(const fs::path& folder) {
  const auto home = instance::home_dir();
  if (!home) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::canonical(*home, ec);
  if (ec) real = *home;
  if (at_or_above(folder, real) || at_or_above(folder, *home))
    return Error::message(fmt::format(kHomeOrAbove, folder.string()));
  return std::nullopt;
}

}  // namespace sk::service::detail
