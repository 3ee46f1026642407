#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB: remove once built
#include "service/service.h"

#include <nlohmann/json.hpp>

#include "policy/state.h"
#include "ratelimit.h"
#include "telemetry.h"
#include "webdav/fs/sk_fs.h"

namespace sk::service {

Task<Result<std::shared_ptr<Service>>> Service::start_with(
    instance::InstanceDirs dirs, std::shared_ptr<secrets::SecretStore> secrets, bool mount_enabled,
    Environment env) {
  co_return unexpected(Error::message("not built yet"));
}

Service::Service(Private, instance::InstanceDirs dirs_in, Environment env_in,
                 settings::Settings settings_in, std::shared_ptr<secrets::SecretStore> secrets_in,
                 std::shared_ptr<cache::ContentCache> cache_in, bool mount_enabled_in)
    : dirs(std::move(dirs_in)),
      env(std::move(env_in)),
      settings(std::move(settings_in)),
      secrets(std::move(secrets_in)),
      policy_state(std::make_shared<policy::PolicyState>()),
      cache(std::move(cache_in)),
      telemetry(std::make_shared<telemetry::Telemetry>(
          dirs.root / telemetry::kFileName, telemetry::kDefaultCap, env.executors.blocking)),
      rate_limits(std::make_shared<ratelimit::RateLimits>()),
      mount_enabled(mount_enabled_in),
      platform(platform::current()) {}

Service::~Service() = default;

Task<Result<Ok>> Service::unmount_disk() {
  co_return Ok{};
}

Task<void> Service::shutdown() {
  co_return;
}

void Service::spawn(Task<void> task) {
  (void)task;
}

}  // namespace sk::service
