/*
 * Two service commands that read nothing from their request: one empties the content cache,
 * records the number of removed files as a "cache" activity and answers with that number, the
 * other runs the service's wipe and passes its result on.
 */
#include <fmt/format.h>

#include "cache/content_cache.h"
#include "service/commands.h"
#include "service/service.h"

namespace sk::service::commands {

Reply cache_clear(Service& service, const ipc::Request&) {
  auto clearing = service.cache->clear();
  auto removed = co_await std::move(clearing);
  if (!removed) co_return unexpected(std::move(removed.error()));
  auto recording = service.record_activity("cache", fmt::format("Кеш очищен: файлов {}", *removed));
  co_await std::move(recording);
  nlohmann::json out = nlohmann::json::object();
  out["removed"] = *removed;
  co_return out;
}

// Really wipes, as the server's order would; the extension's channel never reaches it.
Reply wipe_test(Service& service, const ipc::Request&) {
  auto wiping = service.run_wipe();
  co_return co_await std::move(wiping);
}

}  // namespace sk::service::commands
