#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "client/api_client.h"
#include "models/answer.h"
#include "models/server_info.h"
#include "service/service.h"

namespace sk::service {

namespace {

// The storage's title: the branding's, else the first tenant's.
std::optional<std::string> storage_title(const models::ServerInfo& info) {
  if (info.branding && info.branding->title) return info.branding->title;
  if (!info.tenants.empty()) return info.tenants.front().title;
  return std::nullopt;
}

}  // namespace

Task<Result<nlohmann::json>> Service::add_storage(std::string server,
                                                  std::optional<std::string> tenant) {
  auto configuring = proxy_password(std::nullopt);
  auto options = co_await std::move(configuring);
  // The probe holds no tokens; it lives as long as this call.
  auto made = client::ApiClient::create(server, platform, secrets, "probe", std::move(options),
                                        env.executors);
  if (!made) co_return unexpected(std::move(made.error()));
  const std::shared_ptr<client::ApiClient> probe = std::move(*made);

  auto asking = probe->server_info(tenant);
  auto info = co_await std::move(asking);
  if (!info) co_return unexpected(std::move(info.error()));
  if (info->product != models::kServerProduct)
    co_return unexpected(
        Error::message(fmt::format("По адресу отвечает не Skerry, а {}", info->product)));

  settings::StorageConfig config;
  config.key = instance::storage_key(server, tenant);
  config.server = probe->server().text();
  while (!config.server.empty() && config.server.back() == '/') config.server.pop_back();
  config.tenant = tenant;
  config.title = storage_title(*info);
  config.branding = info->branding;

  {
    auto guard = co_await settings_lock.write();
    if (!guard)
      co_return unexpected(Error::io(std::make_error_code(std::errc::operation_canceled)));
    const bool known = std::any_of(settings.storages.begin(), settings.storages.end(),
                                   [&](const auto& s) { return s.key == config.key; });
    if (!known) {
      settings.storages.push_back(config);
      auto saving = save_settings();
      if (auto saved = co_await std::move(saving); !saved)
        co_return unexpected(std::move(saved.error()));
    }
  }

  bool running = false;
  {
    auto guard = co_await runtimes_lock.read();
    if (!guard)
      co_return unexpected(Error::io(std::make_error_code(std::errc::operation_canceled)));
    running = storage_runtimes.contains(config.key);
  }
  const std::string key = config.key;
  if (!running) {
    auto starting = start_storage(std::move(config));
    if (auto started = co_await std::move(starting); !started)
      co_return unexpected(std::move(started.error()));
  }

  nlohmann::json result;
  result["key"] = key;
  result["server"] = std::move(server);
  result["tenant"] = ipc_json::text(std::move(tenant));
  result["login"] = {{"browser", ipc_json::flag(info->login.browser)},
                     {"device_code", ipc_json::flag(info->login.device_code)}};
  result["min_app_version"] = ipc_json::text(info->min_app_version);
  co_return result;
}

Task<Result<Ok>> Service::remove_storage(std::optional<std::string> key) {
  co_return unexpected(Error::message("not built"));
}
Task<Result<Ok>> Service::logout(std::optional<std::string> key) {
  co_return unexpected(Error::message("not built"));
}
Task<Result<nlohmann::json>> Service::list_remote(std::optional<std::string> key,
                                                  std::optional<std::string> folder_id) {
  co_return unexpected(Error::message("not built"));
}

}  // namespace sk::service
