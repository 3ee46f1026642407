#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB: remove once built
#include "favorites.h"

namespace sk::favorites {

Result<Ok> clear(const std::filesystem::path& folder) {
  return Ok{};
}

}  // namespace sk::favorites
