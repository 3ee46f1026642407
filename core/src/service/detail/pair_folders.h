#pragma once

// Which folders may become a pair's folder: none that meets a pair's folder of any of the user's
// instances, and neither the home folder nor one above it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "instance/instance.h"
#include "instance/settings.h"

namespace sk::service::detail {

// Equal, or one lies inside the other, comparing whole components.
bool nested(const std::filesystem::path& a, const std::filesystem::path& b);

// The id of the first pair, other than `skip`, whose folder equals, holds or lies in `folder`
// (canonical): among `own`, the instance's pairs, then among the pairs of the user's other
// instances, which their settings files beside the instance's folder name. A folder reached
// through a bind mount is known by device and inode. Blocking.
std::optional<std::string> pair_meeting(const instance::InstanceDirs& dirs,
                                        const std::filesystem::path& folder,
                                        const std::vector<settings::PairConfig>& own,
                                        std::optional<std::string_view> skip);

// The refusal of the home folder and of every folder above it: their hidden folders hold the
// programs' settings and keys, this client's among them. Blocking.
std::optional<Error> home_refusal(const std::filesystem::path& folder);

}  // namespace sk::service::detail
