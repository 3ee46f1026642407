#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB: remove once built
#include "service/service.h"

namespace sk::service {

Task<Result<std::shared_ptr<StorageRuntime>>> Service::runtime(std::optional<std::string> key) {
  co_return unexpected(Error::message("not built yet"));
}

Task<transport::TransportConfig> Service::proxy_password(
    std::optional<settings::StorageConfig> storage) {
  co_return transport::TransportConfig{};
}

Task<Result<std::shared_ptr<StorageRuntime>>> Service::start_storage(
    settings::StorageConfig config) {
  co_return unexpected(Error::message("not built yet"));
}

void Service::spawn_storage_tasks(std::shared_ptr<StorageRuntime> runtime) {}

std::filesystem::path Service::avatar_path(std::string_view key) const {
  return {};
}

std::filesystem::path Service::branding_icon_path(std::string_view key) const {
  return {};
}

}  // namespace sk::service
