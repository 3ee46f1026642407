#include "service/service.h"

#include <fmt/format.h>

#include "client/api_client.h"

namespace sk::service {

namespace {

using TaskSlot = std::optional<std::uint64_t> StorageRuntime::*;

// Runs one background task of a storage started under the stop count `epoch`, and frees the slot
// when it ends, unless a later start has taken the slot meanwhile.
Task<void> storage_task(std::shared_ptr<StorageRuntime> runtime, TaskSlot slot, std::uint64_t epoch,
                        Task<void> body) {
  struct Release {
    StorageRuntime& runtime;
    TaskSlot slot;
    std::uint64_t epoch;
    ~Release() {
      std::lock_guard lock(runtime.tasks_mu);
      if (runtime.*slot == epoch) (runtime.*slot).reset();
    }
  } release{*runtime, slot, epoch};
  co_await std::move(body);
}

}  // namespace

Error detail::cancelled() {
  return Error::io(std::make_error_code(std::errc::operation_canceled));
}

Task<Result<std::shared_ptr<StorageRuntime>>> Service::runtime(std::optional<std::string> key) {
  // Without a key the first storage of the settings serves; one that has no runtime means there
  // is no storage to work with, whatever the storages after it.
  std::string missing;
  if (key) {
    missing = fmt::format("хранилище {} не добавлено", *key);
  } else {
    missing = "хранилищ нет: добавьте адрес сервера";
    auto guard = co_await settings_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    if (settings.storages.empty()) co_return unexpected(Error::message(std::move(missing)));
    key = settings.storages.front().key;
  }
  auto guard = co_await runtimes_lock.read();
  if (!guard) co_return unexpected(detail::cancelled());
  const auto found = storage_runtimes.find(*key);
  if (found == storage_runtimes.end()) co_return unexpected(Error::message(std::move(missing)));
  co_return found->second;
}

Task<transport::TransportConfig> Service::proxy_password(
    std::optional<settings::StorageConfig> storage) {
  transport::TransportConfig config;
  settings::ProxySettings proxy;
  {
    auto guard = co_await settings_lock.read();
    if (guard) {
      config.ca_pem = settings.ca_pem;
      proxy = settings.proxy;
    }
  }
  if (storage && storage->ca_pem) config.ca_pem.push_back(*storage->ca_pem);

  if (proxy.mode == "none") {
    config.proxy = transport::ProxyNone{};
  } else if (proxy.mode == "manual" && proxy.url) {
    transport::ProxyManual manual{*proxy.url, std::nullopt};
    if (proxy.user && !proxy.user->empty()) {
      // A store that fails reads as no password.
      auto reading = secrets->get(std::string(kProxyPasswordAccount));
      auto password = co_await std::move(reading);
      manual.credentials.emplace(*proxy.user,
                                 password && *password ? std::move(**password) : std::string());
    }
    config.proxy = std::move(manual);
  } else {
    config.proxy = transport::ProxySystem{};
  }
  co_return config;
}

Task<Result<std::shared_ptr<StorageRuntime>>> Service::start_storage(
    settings::StorageConfig config) {
  if (!instance::is_storage_key(config.key))
    co_return unexpected(
        Error::message(fmt::format("недопустимый ключ хранилища: {}", config.key)));
  auto building = proxy_password(config);
  auto options = co_await std::move(building);
  auto made = client::ApiClient::create(config.server, platform, secrets, "tokens:" + config.key,
                                        std::move(options), env.executors);
  if (!made) co_return unexpected(std::move(made.error()));
  std::shared_ptr<client::ApiClient> client = std::move(*made);
  // An unreadable record is logged there and left in the store; the storage starts signed out.
  auto loading = client->load_tokens();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return unexpected(std::move(loaded.error()));
  client->set_lock_file(dirs.root / fmt::format("refresh-{}.lock", config.key));
  client->set_limits(rate_limits);

  auto runtime = std::make_shared<StorageRuntime>(std::move(config), client);
  {
    auto guard = co_await runtimes_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    // A runtime replaced here (two starts of one key) would keep its tasks running with no one
    // left to stop them, and shutdown would wait for them for ever.
    auto [slot, inserted] = storage_runtimes.try_emplace(runtime->config.key, runtime);
    if (!inserted) {
      slot->second->stop.notify();
      slot->second = runtime;
    }
  }
  spawn(bind_cache_key(runtime));
  spawn_server_info(runtime, std::nullopt);
  auto asking = client->has_tokens();
  const bool signed_in = co_await std::move(asking);
  if (signed_in) spawn_storage_tasks(runtime);
  co_return runtime;
}

void Service::spawn_storage_tasks(std::shared_ptr<StorageRuntime> runtime) {
  // A task started under the current stop count still runs (a sign-in again, say): it is not
  // started twice. One started under an earlier count has been told to stop and is replaced.
  const std::uint64_t epoch = runtime->stop.epoch();
  bool upkeep = false;
  bool feed = false;
  {
    std::lock_guard lock(runtime->tasks_mu);
    if (runtime->removed) return;
    if (runtime->upkeep_epoch != epoch) {
      runtime->upkeep_epoch = epoch;
      upkeep = true;
    }
    if (runtime->feed_epoch != epoch) {
      runtime->feed_epoch = epoch;
      feed = true;
    }
  }
  if (upkeep)
    spawn(storage_task(runtime, &StorageRuntime::upkeep_epoch, epoch, storage_upkeep(runtime)));
  if (feed) spawn(storage_task(runtime, &StorageRuntime::feed_epoch, epoch, poll_changes(runtime)));
}

std::filesystem::path Service::avatar_path(std::string_view key) const {
  return dirs.root / "avatar" / fmt::format("{}.img", key);
}

std::filesystem::path Service::branding_icon_path(std::string_view key) const {
  return dirs.root / "branding" / fmt::format("{}.img", key);
}

}  // namespace sk::service
