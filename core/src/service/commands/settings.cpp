// Settings commands: each checks its parameters, changes the settings under their write lock and
// saves them before letting go, then applies the change to the running service.

#include <fmt/format.h>

#include "base/utf8.h"
#include "diagnostics/update.h"
#include "policy/state.h"
#include "service/commands.h"
#include "service/service.h"
#include "sync/favorites.h"
#include "transport/white_space.h"

namespace sk::service::commands {

namespace {

// The name must come back whole from utf8::prefix at this limit; a longer one is refused, not cut.
constexpr std::size_t kDeviceNameMax = 100;

// Changes the settings under their write lock and saves them before the lock is let go; a failed
// save is the error, and the change stays in memory for the next save.
template <class Change>
Task<Result<Ok>> change_settings(Service& service, Change change) {
  // The guard stays in the coroutine frame until the save has finished, so no other holder of the
  // lock can see or change the settings in between. The change itself may capture the caller's
  // locals by reference, which holds because callers await the task before they return.
  auto guard = co_await service.settings_lock.write();
  // An empty guard means the lock was not obtained because the wait was cancelled; nothing has
  // been changed at this point.
  if (!guard) co_return unexpected(detail::cancelled());
  change(service.settings);
  auto saving = service.save_settings();
  co_return co_await std::move(saving);
}

// Whether the parameter is the JSON value true; absent or another type is false.
bool flag(const ipc::Request& request, std::string_view key) {
  return request.boolean(key).value_or(false);
}

// The drive's WebDAV server stopped and forgotten: the File Provider shows the files now.
Task<void> release_drive(Service& service) {
  // The disk is unmounted before its server is stopped. The result is dropped on purpose of the
  // order: a failed unmount does not keep the server from being stopped below.
  auto unmounting = service.unmount_disk();
  (void)co_await std::move(unmounting);
  {
    // The inner block lets go of drive_lock before drive_fs_lock is taken, so this function never
    // holds the two together.
    auto guard = co_await service.drive_lock.lock();
    if (guard && service.drive) {
      // The server's task belongs to the drive object, so its stop is awaited before the object is
      // destroyed.
      auto stopping = service.drive->server.task.stop();
      co_await std::move(stopping);
      service.drive.reset();
    }
  }
  auto guard = co_await service.drive_fs_lock.lock();
  if (guard) service.drive_fs.reset();
}

}  // namespace

Reply network_settings(Service& service, const ipc::Request&) {
  auto reading = service.network_settings();
  co_return co_await std::move(reading);
}

Reply network_set(Service& service, const ipc::Request& request) {
  auto setting = service.network_set(flag(request, "metered"));
  // The reply carries the pause state the service returns, not the "metered" flag that was sent.
  const bool paused = co_await std::move(setting);
  co_return nlohmann::json{{"paused", paused}};
}

Reply sync_wifi_only_set(Service& service, const ipc::Request& request) {
  auto setting = service.sync_wifi_only_set(flag(request, "on"));
  co_return co_await std::move(setting);
}

Reply proxy_set(Service& service, const ipc::Request& request) {
  auto setting = service.proxy_set(request);
  co_return co_await std::move(setting);
}

Reply speed_set(Service& service, const ipc::Request& request) {
  // Missing, negative or fractional speeds reach the service as 0, because param_u64 reports no
  // errors.
  auto setting =
      service.speed_set(param_u64(request.params, "down_kbs"), param_u64(request.params, "up_kbs"));
  co_return co_await std::move(setting);
}

Reply ca_add(Service& service, const ipc::Request& request) {
  auto adding = service.ca_add(request);
  co_return co_await std::move(adding);
}

Reply ca_remove(Service& service, const ipc::Request& request) {
  auto fingerprint = need(request, "fingerprint");
  if (!fingerprint) co_return unexpected(std::move(fingerprint.error()));
  auto removing = service.ca_remove(std::move(*fingerprint));
  co_return co_await std::move(removing);
}

Reply disk_mode_set(Service& service, const ipc::Request& request) {
  // A request without a mode chooses file_provider. Any text other than the two known modes is
  // refused before the settings are touched.
  const std::string mode = request.str("mode").value_or("file_provider");
  if (mode != "webdav" && mode != "file_provider")
    co_return unexpected(Error::message(fmt::format("неизвестный способ диска: {}", mode)));
  auto saving = change_settings(service, [&](settings::Settings& s) { s.disk_mode = mode; });
  // Saving comes before any work on the disk, so a failed save returns while the running drive is
  // still as it was.
  if (auto saved = co_await std::move(saving); !saved) co_return unexpected(saved.error());
  // Only the move to File Provider takes the WebDAV drive down. It has to finish before
  // ensure_disk runs, or the release could undo what that call sets up.
  if (mode == "file_provider") co_await release_drive(service);
  auto ensuring = service.ensure_disk();
  // A failure here does not roll the mode back: it is already saved. The activity entry is written
  // only after this succeeds.
  if (auto ensured = co_await std::move(ensuring); !ensured) co_return unexpected(ensured.error());
  co_await service.record_activity(
      "disk", mode == "webdav" ? "Диск: сетевой диск WebDAV" : "Диск: File Provider в Finder");
  co_return nlohmann::json{{"mode", mode}};
}

Reply disk_fp_path_set(Service& service, const ipc::Request& request) {
  std::optional<std::filesystem::path> path;
  // A request without a path leaves the optional empty, which clears the stored one.
  if (const auto text = request.str("path")) path = *text;
  auto saving =
      change_settings(service, [&](settings::Settings& s) { s.file_provider_path = path; });
  if (auto saved = co_await std::move(saving); !saved) co_return unexpected(saved.error());
  co_return ok_reply();
}

Reply set_ui_language(Service& service, const ipc::Request& request) {
  std::optional<std::string> language = request.str("language");
  // Empty text counts as no choice, so "" and an absent language both clear the setting and are
  // answered with null.
  if (language && language->empty()) language.reset();
  if (language && *language != "ru" && *language != "en")
    co_return unexpected(Error::message(fmt::format("неизвестный язык {}", *language)));
  auto saving = change_settings(service, [&](settings::Settings& s) { s.ui_language = language; });
  if (auto saved = co_await std::move(saving); !saved) co_return unexpected(saved.error());
  co_return nlohmann::json{
      {"ui_language", language ? nlohmann::json(*language) : nlohmann::json(nullptr)}};
}

Reply set_update(Service& service, const ipc::Request& request) {
  // Only a non-empty text is an address, checked before anything changes; any other value given
  // clears it.
  std::optional<std::optional<std::string>> url;
  if (const auto* given = request.raw("url")) {
    // The outer optional says that "url" was given, the inner one holds the address. From here on
    // the stored address will be replaced: by nothing for null, a number or blank text, and by the
    // text if it passes the check.
    url.emplace();
    if (given->is_string()) {
      // Copied into its own string within this statement, because the text that get returns is a
      // temporary that ends with it.
      const std::string text(transport::trim_white_space(given->get<std::string>()));
      if (!text.empty()) {
        // base_url is used only as a check; what gets stored is the trimmed text, not the result
        // of the call.
        if (auto checked = update::base_url(text); !checked) co_return unexpected(checked.error());
        *url = text;
      }
    }
  }
  const auto enabled = request.boolean("enabled");
  // The lock is held until the reply is built, so the answer shows the values just stored and not
  // a later change by another command.
  auto guard = co_await service.settings_lock.write();
  if (!guard) co_return unexpected(detail::cancelled());
  // The two parameters are independent: one that was not given leaves its setting as it is.
  if (enabled) service.settings.update_check = *enabled;
  if (url) service.settings.update_url = *url;
  auto saving = service.save_settings();
  if (auto saved = co_await std::move(saving); !saved) co_return unexpected(saved.error());
  const auto& stored = service.settings.update_url;
  co_return nlohmann::json{{"enabled", service.settings.update_check},
                           {"url", stored ? nlohmann::json(*stored) : nlohmann::json(nullptr)}};
}

Reply set_device_name(Service& service, const ipc::Request& request) {
  const auto text = request.str("name");
  const std::string name(transport::trim_white_space(text.value_or(std::string())));
  // A missing name becomes empty text and is refused here together with blank and overlong ones,
  // before the lock is taken.
  if (name.empty() || utf8::prefix(name, kDeviceNameMax).size() < name.size())
    co_return unexpected(Error::message("нужно имя устройства до 100 знаков"));
  const bool if_unset = flag(request, "if_unset");
  auto guard = co_await service.settings_lock.write();
  if (!guard) co_return unexpected(detail::cancelled());
  // Nothing is written when the name is already the one asked for, or when if_unset finds any name
  // in place. With "Desk" stored, a request for "Laptop" with if_unset keeps "Desk". The test runs
  // under the write lock, so two such requests cannot both find the name unset.
  const bool keep =
      (if_unset && service.settings.device_name) || service.settings.device_name == name;
  if (!keep) {
    service.settings.device_name = name;
    auto saving = service.save_settings();
    if (auto saved = co_await std::move(saving); !saved) co_return unexpected(saved.error());
  }
  // Answers with the name in force, which can differ from the requested one when if_unset kept the
  // old name.
  co_return nlohmann::json{{"device_name", service.settings.device_name_or_host()}};
}

Reply mcp_set(Service& service, const ipc::Request& request) {
  const auto enabled = request.boolean("enabled");
  // Unlike the commands that use flag, a missing value is an error here, so an incomplete request
  // cannot switch the setting off.
  if (!enabled) co_return unexpected(Error::message("нужен enabled"));
  auto saving = change_settings(service, [&](settings::Settings& s) { s.mcp_enabled = *enabled; });
  if (auto saved = co_await std::move(saving); !saved) co_return unexpected(saved.error());
  // The setting is stored whatever the policy says. Both values are returned, since "enabled" can
  // be true while "allowed" is false.
  co_return nlohmann::json{{"allowed", service.policy_state->mcp_allowed()}, {"enabled", *enabled}};
}

Reply mcp_status(Service& service, const ipc::Request&) {
  bool enabled = false;
  {
    // The value is copied out inside this block, so the read lock is already released when the
    // policy is asked.
    auto guard = co_await service.settings_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    enabled = service.settings.mcp_enabled;
  }
  co_return nlohmann::json{{"allowed", service.policy_state->mcp_allowed()}, {"enabled", enabled}};
}

Reply offline_favorites_set(Service& service, const ipc::Request& request) {
  const bool on = flag(request, "on");
  // The policy is asked only when turning the option on; turning it off and removing the copies
  // works under any policy.
  if (on && !service.policy_state->offline_allowed())
    co_return unexpected(
        Error::message("Политика организации не разрешает хранить файлы на устройстве"));
  // The option is saved as off before the copies are removed, so if the clearing below fails, the
  // setting still says off.
  auto saving = change_settings(service, [&](settings::Settings& s) { s.offline_favorites = on; });
  if (auto saved = co_await std::move(saving); !saved) co_return unexpected(saved.error());
  if (!on) {
    // A favourites pass under way would write copies back into the folder being removed.
    auto waiting = service.favorites_pass.lock();
    auto pass = co_await std::move(waiting);
    if (!pass) co_return unexpected(detail::cancelled());
    // Deleting files can take long, so it runs on the blocking executor. The folder path is
    // captured by value for the worker, and the pass lock stays held until the deletion is done,
    // which keeps a new pass from starting meanwhile.
    auto clearing = run_blocking<Result<Ok>>(
        service.env.executors.blocking,
        [folder = service.dirs.root / "favorites"] { return favorites::clear(folder); });
    if (auto cleared = co_await std::move(clearing); !cleared)
      co_return unexpected(cleared.error());
  }
  co_return nlohmann::json{{"on", on}};
}

}  // namespace sk::service::commands
