#include "service/service.h"

#include <fmt/format.h>

#include <functional>
#include <system_error>

#include "base/log.h"
#include "client/api_client.h"
#include "policy/state.h"
#include "webdav/fs/sk_fs.h"

namespace sk::service {

namespace {

// Shadow files a previous run left in the instance's "tmp" folder; nothing refers to them any more.
void clear_drive_tmp(const std::filesystem::path& tmp) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(tmp, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

// What the drive needs of the settings, copied under their lock.
struct DriveSettings {
  bool webdav = false;
  std::string volume;
  bool mount_on_start = false;
  Result<std::filesystem::path> point = std::filesystem::path();
  std::string label;
};

}  // namespace

Task<Result<Ok>> Service::ensure_disk() {
  if (platform == platform::Platform::ios || platform == platform::Platform::android)
    co_return Ok{};

  // The settings are copied first and let go: their lock comes before the storage map's.
  DriveSettings wanted;
  {
    auto guard = co_await settings_lock.read();
    if (!guard) co_return Ok{};
    wanted.webdav = settings.disk_mode == "webdav";
    wanted.volume = settings.volume_name;
    wanted.mount_on_start = settings.mount_on_start;
    wanted.point = settings.mount_point_or_default();
    wanted.label = settings.disk_label();
  }

  auto finding = drive_storage();
  const auto backing = co_await std::move(finding);
  if (!backing) co_return Ok{};
  // Taking the drive down when the policy forbids it is the upkeep's work.
  if (!policy_state->mount_allowed()) co_return Ok{};

  if (!wanted.webdav) {
    // The File Provider shows the files: a WebDAV volume left at the mount point goes.
    if (!wanted.point) co_return Ok{};
    std::function<bool()> look = [point = *wanted.point, tools = env.mount_tools] {
      return webdav::webdav_mounted_at(point, tools);
    };
    auto looking = run_blocking(env.executors.blocking, std::move(look));
    const bool leftover = co_await std::move(looking);
    if (leftover) {
      auto unmounting = webdav::mount::unmount(wanted.point->string(), env.mount_tools);
      auto unmounted = co_await std::move(unmounting);
      if (!unmounted)
        log_warn(log::service,
                 fmt::format("прежний диск WebDAV не снят: {}", unmounted.error().human()));
    }
    co_return Ok{};
  }

  auto guard = co_await drive_lock.lock();
  if (!guard) co_return Ok{};
  if (!drive) {
    const auto tmp = dirs.root / "tmp";
    std::function<void()> clearing = [tmp] { clear_drive_tmp(tmp); };
    auto cleared = run_blocking(env.executors.blocking, std::move(clearing));
    co_await std::move(cleared);
    auto fs = std::make_shared<webdav::SkFs>(backing->client, cache, policy_state, tmp);
    auto starting = webdav::WebdavServer::start_on(secrets, fs, wanted.volume, 0, env.executors.io);
    auto started = co_await std::move(starting);
    if (!started) co_return unexpected(std::move(started.error()));
    {
      auto fs_guard = co_await drive_fs_lock.lock();
      drive_fs = std::move(fs);
    }
    drive.emplace(DriveState{std::move(*started)});
  }

  // Where nothing can mount, the drive is served only: a mount would leave a folder and an error.
  if (!mount_enabled || !wanted.mount_on_start ||
      webdav::mounter(env.mount_tools) == webdav::Mounter::none)
    co_return Ok{};
  std::function<std::optional<std::string>()> lookup = [url = drive->server.url,
                                                        tools = env.mount_tools] {
    return webdav::mount_point(url, tools);
  };
  auto looking = run_blocking(env.executors.blocking, std::move(lookup));
  const auto where = co_await std::move(looking);
  if (where) co_return Ok{};  // mounted already, here or elsewhere
  if (!wanted.point) co_return unexpected(std::move(wanted.point.error()));
  // A volume at the mount point is an earlier run's drive on a port that is no longer its own:
  // whoever binds that port next would answer for it.
  std::function<bool()> look = [point = *wanted.point, tools = env.mount_tools] {
    return webdav::webdav_mounted_at(point, tools);
  };
  auto looking_at = run_blocking(env.executors.blocking, std::move(look));
  if (co_await std::move(looking_at)) {
    auto unmounting = webdav::mount::unmount(wanted.point->string(), env.mount_tools);
    auto unmounted = co_await std::move(unmounting);
    if (!unmounted)
      log_warn(log::service,
               fmt::format("прежний диск WebDAV не снят: {}", unmounted.error().human()));
  }
  auto mounting =
      webdav::mount::mount(drive->server.url, drive->server.user, drive->server.password,
                           *wanted.point, wanted.label, env.mount_tools);
  auto mounted = co_await std::move(mounting);
  if (!mounted) co_return unexpected(std::move(mounted.error()));
  log_info(log::service, fmt::format("диск смонтирован point={}", *mounted));
  co_return Ok{};
}

}  // namespace sk::service
