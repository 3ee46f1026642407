#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB: remove once built
#include "service/service.h"

namespace sk::service {

Task<std::optional<models::ServerInfo>> Service::refresh_server_info(
    std::shared_ptr<StorageRuntime> runtime, std::optional<std::string> tenant) {
  co_return std::nullopt;
}

Task<void> Service::remember_branding(std::string key, std::optional<models::Branding> branding) {
  co_return;
}

Task<Result<Ok>> Service::download_image(std::shared_ptr<StorageRuntime> runtime,
                                         std::optional<std::string> address,
                                         std::filesystem::path picture, bool photo) {
  co_return Ok{};
}

Task<Result<Ok>> Service::sync_avatar(std::shared_ptr<StorageRuntime> runtime,
                                      std::optional<models::Me> profile) {
  co_return Ok{};
}

}  // namespace sk::service
