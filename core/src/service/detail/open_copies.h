#pragma once

// The interface's local copies of the instance's files, as the core finds them.

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "instance/instance.h"
#include "instance/interface_cache.h"

namespace sk::service::detail {

// The interface's folder of the instance's open copies, fetched versions and thumbnails; none
// without a home folder. The environment is the service's own, which the interface that starts it
// shares.
inline std::optional<std::filesystem::path> open_copies_folder(const instance::InstanceDirs& dirs) {
  const auto home = instance::home_dir();
  if (!home) return std::nullopt;
  return std::filesystem::path(instance::interface_cache_folder(
      instance::user_cache_folder(std::getenv("XDG_CACHE_HOME"), home->string()), dirs.name));
}

}  // namespace sk::service::detail
