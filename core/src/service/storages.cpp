#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/log.h"
#include "client/api_client.h"
#include "models/answer.h"
#include "models/server_info.h"
#include "models/storage.h"
#include "policy/wipe.h"
#include "service/detail/open_copies.h"
#include "service/detail/profile.h"
#include "service/service.h"
#include "sync/favorites.h"
#include "sync/recent.h"
#include "transport/transport.h"

namespace sk::service {

namespace {

// 247 bytes: the interface shows it as it stands.
constexpr std::string_view kPairsHoldTheStorage =
    "К этому серверу привязаны папки синхронизации. Уберите их на странице «Папки», затем "
    "смените сервер: файлы в папках останутся на месте.";

constexpr std::string_view kCredentialsInAddress =
    "логин и пароль вводятся при входе, не в адресе сервера";

// The storage's title: the branding's, else the first tenant's.
std::optional<std::string> storage_title(const models::ServerInfo& info) {
  if (info.branding && info.branding->title) return info.branding->title;
  if (!info.tenants.empty()) return info.tenants.front().title;
  return std::nullopt;
}

// The offline copies of the storage's favourites: they are the signed-in user's. Taken in turn
// with the favourites passes, so that none under way writes them back; failures are logged.
Task<void> forget_favorites(Service& service, std::string key) {
  auto waiting = service.favorites_pass.lock();
  auto turn = co_await std::move(waiting);
  if (!turn) co_return;
  std::function<Result<Ok>()> clearing =
      [folder = favorites::dir_for(service.dirs.root / "favorites", key)] {
        return favorites::clear(folder);
      };
  auto running = run_blocking(service.env.executors.blocking, std::move(clearing));
  if (auto cleared = co_await std::move(running); !cleared)
    log_warn(log::service, fmt::format("копии избранного не удалены: {}", cleared.error().human()));
}

// The interface's open copies, once no storage of the instance is signed in any more: they are
// of whoever was. Removed as a wipe removes its folders, without following a link.
Task<void> forget_open_copies(Service& service) {
  std::vector<std::shared_ptr<StorageRuntime>> runtimes;
  {
    auto guard = co_await service.runtimes_lock.read();
    if (!guard) co_return;
    for (const auto& [key, runtime] : service.storage_runtimes) runtimes.push_back(runtime);
  }
  for (const auto& runtime : runtimes) {
    auto asking = runtime->client->has_tokens();
    if (co_await std::move(asking)) co_return;
  }
  const auto folder = detail::open_copies_folder(service.dirs);
  if (!folder) co_return;
  std::function<policy::WipeResult()> removing = [folder = *folder] {
    policy::WipePlan plan;
    plan.folders.push_back(folder);
    return policy::wipe_local(plan);
  };
  auto running = run_blocking(service.env.executors.blocking, std::move(removing));
  const policy::WipeResult removed = co_await std::move(running);
  for (const auto& error : removed.errors)
    log_warn(log::service, fmt::format("открытые копии файлов не удалены: {}", error));
}

}  // namespace

Task<Result<nlohmann::json>> Service::add_storage(std::string server,
                                                  std::optional<std::string> tenant) {
  // Kept in the settings and shown in status, logs and reports, an address carries no secret.
  if (transport::has_credentials(server))
    co_return unexpected(Error::message(std::string(kCredentialsInAddress)));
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

  bool added = false;
  {
    auto guard = co_await settings_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    const bool known = std::any_of(settings.storages.begin(), settings.storages.end(),
                                   [&](const auto& s) { return s.key == config.key; });
    if (!known) {
      settings.storages.push_back(config);
      auto saving = save_settings();
      if (auto saved = co_await std::move(saving); !saved) {
        settings.storages.pop_back();
        co_return unexpected(std::move(saved.error()));
      }
      added = true;
    }
  }

  bool running = false;
  {
    auto guard = co_await runtimes_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    running = storage_runtimes.contains(config.key);
  }
  const std::string key = config.key;
  if (!running) {
    auto starting = start_storage(std::move(config));
    if (auto started = co_await std::move(starting); !started) {
      // A storage that could not start (its keyring unreachable, say) is not kept: the settings
      // go back to what they were, so that a retry begins afresh.
      if (added) {
        auto guard = co_await settings_lock.write();
        if (guard) {
          std::erase_if(settings.storages, [&](const auto& s) { return s.key == key; });
          auto saving = save_settings();
          if (auto saved = co_await std::move(saving); !saved)
            log_warn(log::service,
                     fmt::format("настройки не сохранены: {}", saved.error().human()));
        }
      }
      co_return unexpected(std::move(started.error()));
    }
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
  auto finding = runtime(std::move(key));
  auto found = co_await std::move(finding);
  if (!found) co_return unexpected(std::move(found.error()));
  const std::shared_ptr<StorageRuntime> storage = std::move(*found);
  const std::string& storage_key = storage->config.key;
  auto turn = co_await storage->sign_in.lock();
  if (!turn) co_return unexpected(detail::cancelled());

  {
    auto guard = co_await settings_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    if (std::any_of(settings.pairs.begin(), settings.pairs.end(),
                    [&](const auto& pair) { return pair.storage_key == storage_key; }))
      co_return unexpected(Error::message(std::string(kPairsHoldTheStorage)));
  }
  {
    std::lock_guard lock(storage->tasks_mu);
    storage->removed = true;
  }

  auto asking = storage->client->has_tokens();
  const bool signed_in = co_await std::move(asking);
  if (signed_in) {
    auto signing_out = logout(storage_key);
    if (auto signed_out = co_await std::move(signing_out); !signed_out)
      log_warn(log::service,
               fmt::format("выход перед сменой сервера: {}", signed_out.error().human()));
  }
  // A sign-in still waiting for its tokens stores none from now on.
  auto retiring = storage->client->retire();
  if (auto retired = co_await std::move(retiring); !retired)
    log_warn(log::service,
             fmt::format("токены убранного сервера не стёрты: {}", retired.error().human()));
  storage->stop.notify();
  auto forgetting_favorites = forget_favorites(*this, storage_key);
  co_await std::move(forgetting_favorites);

  {
    auto guard = co_await runtimes_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    storage_runtimes.erase(storage_key);
  }
  {
    auto guard = co_await settings_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    std::erase_if(settings.storages, [&](const auto& s) { return s.key == storage_key; });
    settings.last_login.erase(storage_key);
    auto saving = save_settings();
    if (auto saved = co_await std::move(saving); !saved)
      co_return unexpected(std::move(saved.error()));
  }
  auto recording =
      record_activity("login", fmt::format("Сервер убран: {}", storage->config.server));
  co_await std::move(recording);
  co_return Ok{};
}

Task<Result<Ok>> Service::logout(std::optional<std::string> key) {
  auto finding = runtime(std::move(key));
  auto found = co_await std::move(finding);
  if (!found) co_return unexpected(std::move(found.error()));
  const std::shared_ptr<StorageRuntime> storage = std::move(*found);
  const auto& client = storage->client;

  detail::take_profile(*storage, std::nullopt);
  // The photo and the recent files were the signed-in user's. The photo goes in its turn with
  // the storage's picture downloads, so that none in flight writes half of it back.
  auto removing = download_image(storage, std::nullopt, avatar_path(storage->config.key), true);
  co_await std::move(removing);  // without an address it only removes; failures are ignored
  std::function<void()> forgetting = [journal =
                                          recent::RecentJournal(dirs.root, storage->config.key)] {
    (void)journal.clear();  // a journal that is not there is already clear
  };
  auto forgot = run_blocking(env.executors.blocking, std::move(forgetting));
  co_await std::move(forgot);
  auto recording = record_activity("login", fmt::format("Выход: {}", storage->config.server));
  co_await std::move(recording);
  storage->stop.notify();

  // The server is told first, while the tokens are still there to say who signs out; this
  // device forgets them whatever it answered.
  std::optional<Error> pending;
  auto url = client->url({"auth", "session"});
  if (url) {
    auto sending = client->send_for_unit("DELETE", std::move(*url), std::nullopt, true);
    if (auto sent = co_await std::move(sending); !sent) pending = std::move(sent.error());
  } else {
    pending = std::move(url.error());
  }
  if (pending && pending->signin_gone()) pending.reset();
  auto clearing = client->clear_tokens();
  if (auto cleared = co_await std::move(clearing); !cleared) pending = std::move(cleared.error());
  auto forgetting_favorites = forget_favorites(*this, storage->config.key);
  co_await std::move(forgetting_favorites);
  auto forgetting_copies = forget_open_copies(*this);
  co_await std::move(forgetting_copies);

  auto unmounting = unmount_disk();
  if (auto unmounted = co_await std::move(unmounting); !unmounted)
    co_return unexpected(std::move(unmounted.error()));
  {
    auto guard = co_await drive_lock.lock();
    if (!guard) co_return unexpected(detail::cancelled());
    // The local server goes with the state that holds it: nothing may serve a signed-out client.
    if (drive) {
      auto stopping = drive->server.task.stop();
      co_await std::move(stopping);
      drive.reset();
    }
  }
  {
    auto guard = co_await drive_fs_lock.lock();
    if (!guard) co_return unexpected(detail::cancelled());
    drive_fs.reset();
  }
  if (pending) co_return unexpected(std::move(*pending));
  co_return Ok{};
}

Task<Result<nlohmann::json>> Service::list_remote(std::optional<std::string> key,
                                                  std::optional<std::string> folder_id) {
  auto finding = runtime(std::move(key));
  auto found = co_await std::move(finding);
  if (!found) co_return unexpected(std::move(found.error()));
  const auto client = (*found)->client;

  if (!folder_id) {
    auto listing = client->storages();
    auto storages = co_await std::move(listing);
    if (!storages) co_return unexpected(std::move(storages.error()));
    co_return ipc_json::storage_list(std::move(*storages));
  }
  auto listing = client->children(std::move(*folder_id));
  auto children = co_await std::move(listing);
  if (!children) co_return unexpected(std::move(children.error()));
  std::erase_if(*children,
                [](const models::Node& n) { return n.type != models::NodeKind::folder; });
  co_return ipc_json::node_list(std::move(*children));
}

}  // namespace sk::service
