#pragma once

// What an agent's file transfers may reach on this computer: the home folder less its hidden
// folders and ~/Library (where this program keeps its own), and the pairs' folders less their
// hidden ones. A path is judged as written and where it really leads, the latter by the very
// descriptor the transfer then uses, so that nothing judged is opened again by its path.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace sk::files {
class Fd;
}

namespace sk::service::agent_reach {

struct Reach {
  std::optional<std::filesystem::path> home;
  std::vector<std::filesystem::path> pairs;  // the pairs' local folders
};

// "{text}: вне мест, открытых агентам: …", naming the home folder and the pairs' folders.
Error outside(const Reach& reach, const std::string& text);

// Blocking. The regular file `text` names, opened for reading; a link at its end is refused
// ("{text}: это ссылка, укажите сам файл"), as is anything but a regular file ("{text}: нет
// такого файла").
Result<std::shared_ptr<const files::Fd>> open_source(const Reach& reach, const std::string& text);

// Blocking. The folder a new file named by `text` goes in, opened; the file is made by its last
// name in that folder.
Result<std::shared_ptr<const files::Fd>> open_target_folder(const Reach& reach,
                                                            const std::string& text);

}  // namespace sk::service::agent_reach
