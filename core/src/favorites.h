#pragma once

// Offline copies of favourite files, kept in the instance's "favorites" folder.

#include <filesystem>

#include "error.h"

namespace sk::favorites {

// Removes the folder with everything in it; a missing folder is no error.
Result<Ok> clear(const std::filesystem::path& folder);

}  // namespace sk::favorites
