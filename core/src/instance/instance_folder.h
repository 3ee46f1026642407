#pragma once

// Where the folders of the instances lie under the user's home. The core and the interface both
// use this one definition; the interface includes this header alone, without the core library, so
// it holds nothing but the standard library.

#include <string>
#include <string_view>

namespace sk::instance {

// The product name: the default volume name and the folder under "Library/Application Support".
inline constexpr std::string_view kProduct = "Skerry";
// The folder that holds every instance's folder (and the interface's list of servers), relative to
// the home folder.
inline constexpr std::string_view kInstancesFolder = "Library/Application Support/Skerry";

// home + "/Library/Application Support/Skerry/" + name, joined as text.
inline std::string instance_folder(std::string_view home, std::string_view name) {
  std::string out(home);
  out += '/';
  out += kInstancesFolder;
  out += '/';
  out += name;
  return out;
}

}  // namespace sk::instance
