#pragma once

// Where the interface keeps its local files of an instance: the copies of files opened from the
// Files page, fetched versions and thumbnails. They hold the organisation's files as plainly as
// the folder pairs do, so the core removes them with the organisation's data, also while no
// window runs. The core and the interface both use this one definition; the interface includes
// this header alone, without the core library, so it holds nothing but the standard library.

#include <string>
#include <string_view>

#include "instance/instance_folder.h"

namespace sk::instance {

// The user's cache folder: $XDG_CACHE_HOME when it is an absolute path, else home + "/.cache".
inline std::string user_cache_folder(const char* xdg_cache_home, std::string_view home) {
  if (xdg_cache_home != nullptr && xdg_cache_home[0] == '/') return xdg_cache_home;
  std::string out(home);
  out += "/.cache";
  return out;
}

// cache + "/Skerry": the folder of every instance's private folder.
inline std::string interface_caches_folder(std::string_view cache) {
  std::string out(cache);
  out += '/';
  out += kProduct;
  return out;
}

// cache + "/Skerry/" + name: the interface's private folder of the instance, 0700 below cache.
inline std::string interface_cache_folder(std::string_view cache, std::string_view name) {
  std::string out = interface_caches_folder(cache);
  out += '/';
  out += name;
  return out;
}

}  // namespace sk::instance
