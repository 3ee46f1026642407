/*
 * Brings a storage into use once its sign-in has gone through: the user's profile and photo are
 * taken over, the sign-in is recorded in the settings, this device is registered with the server,
 * and background tasks and the drive are started. A missing profile or photo does not stop the
 * sequence. A failed settings save or device registration ends it with an error, before the tasks
 * and the drive.
 */
#include <fmt/format.h>

#include "client/api_client.h"
#include "client/api_request.h"
#include "models/device.h"
#include "policy/version.h"
#include "service/detail/profile.h"
#include "service/service.h"

namespace sk::service {

Task<Result<Ok>> Service::finish_login(std::shared_ptr<StorageRuntime> runtime,
                                       std::string method) {
  // Held to the end of the method. remove_storage takes the same lock, so a removal and a sign-in
  // of one storage never interleave, and the removal check comes after the wait.
  auto turn = co_await runtime->sign_in.lock();
  if (!turn) co_return unexpected(detail::cancelled());
  if (runtime->is_removed())
    co_return unexpected(
        Error::message(fmt::format("хранилище {} не добавлено", runtime->config.key)));
  wipe_started = false;
  wiped = false;
  auto forgetting = forget_wipe();
  co_await std::move(forgetting);
  const auto& client = runtime->client;

  // Without a profile the sign-in still completes: the name and photo go.
  auto asking = client->me();
  auto me = co_await std::move(asking);
  std::optional<models::Me> profile;
  if (me) profile = std::move(*me);
  detail::take_profile(*runtime, profile);

  auto syncing = sync_avatar(runtime, profile);
  if (auto synced = co_await std::move(syncing); !synced)
    detail::log_photo_failure(*runtime, synced.error());

  const std::string user = runtime->user.get().value_or("");
  auto recording =
      record_activity("login", fmt::format("Вход выполнен: {} ({})", user, runtime->config.server));
  co_await std::move(recording);

  // The server information again, now for the signed-in user's tenant.
  spawn_server_info(runtime, profile ? profile->tenant : std::nullopt);

  std::string install_id;
  std::string device_name;
  {
    // save_settings copies the settings without locking, so the caller holds the lock. The id and
    // the name are copied out here, and the lock is released before the network request.
    auto guard = co_await settings_lock.write();
    install_id = settings.ensure_install_id();
    settings.last_login[runtime->config.key] =
        settings::LastLogin{method, profile ? profile->login : std::nullopt};
    auto saving = save_settings();
    auto saved = co_await std::move(saving);
    if (!saved) co_return unexpected(std::move(saved.error()));
    device_name = settings.device_name_or_host();
  }

  auto url = client->url({"devices"});
  if (!url) co_return unexpected(std::move(url.error()));
  client::ApiRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  request.body = models::registration_body(models::DeviceRegistration::of_this_device(
      std::move(device_name), std::string(version::kText), std::move(install_id)));
  request.authorized = true;
  auto sending = client->execute(request);
  auto response = co_await std::move(sending);
  if (!response) co_return unexpected(std::move(response.error()));
  auto decoding = client::decode_device_body(*response);
  auto device = co_await std::move(decoding);
  if (!device) co_return unexpected(std::move(device.error()));
  // An answer without an id stores nothing, and the sign-in still completes.
  if (device->device_id) {
    // Saved with the tokens, so that every later request names this device.
    auto storing = client->set_device_id(*device->device_id);
    if (auto stored = co_await std::move(storing); !stored)
      co_return unexpected(std::move(stored.error()));
  }

  // Signing in again starts no second set: tasks running under the current stop count stay. After
  // a logout the count has moved on, so new ones start.
  spawn_storage_tasks(runtime);
  auto mounting = ensure_disk();
  co_await std::move(mounting);  // the drive's own failures are its to report
  co_return Ok{};
}

}  // namespace sk::service
