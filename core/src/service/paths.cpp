#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB
#include "service/service.h"

namespace sk::service {

std::filesystem::path resolve_real_path(const std::filesystem::path& path) {
  return path;
}
std::optional<std::vector<std::string>> rel_segments(const std::filesystem::path& base,
                                                     const std::filesystem::path& path) {
  return std::nullopt;
}

Task<Result<std::filesystem::path>> Service::mount() {
  co_return unexpected(Error::message("not built"));
}
Task<Result<models::Node>> Service::node_by_path(std::string path) {
  co_return unexpected(Error::message("not built"));
}

}  // namespace sk::service
