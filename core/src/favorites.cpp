/*
 * Deletes a folder tree, reporting failure as an Error instead of a filesystem exception.
 */
#include "favorites.h"

#include <system_error>

namespace sk::favorites {

Result<Ok> clear(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return unexpected(Error::io(ec));
  return Ok{};
}

}  // namespace sk::favorites
