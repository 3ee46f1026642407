#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB
#include <nlohmann/json.hpp>

#include "service/service.h"
#include "sync/types.h"

namespace sk::service {

Task<void> wait_cycle_idle(PairHandle handle, bool wait) {
  co_return;
}

Task<Result<nlohmann::json>> Service::pair_add(std::string local_path, std::string remote_root_id,
                                               std::optional<std::string> direction,
                                               std::optional<std::string> key,
                                               std::string remote_title) {
  co_return unexpected(Error::message("not built"));
}
Task<Result<Ok>> Service::pair_remove(std::string id) {
  co_return unexpected(Error::message("not built"));
}
Task<Result<Ok>> Service::set_pair_paused(std::string id, bool paused) {
  co_return unexpected(Error::message("not built"));
}
Task<Result<nlohmann::json>> Service::pair_relocate(std::string id, std::string local_path) {
  co_return unexpected(Error::message("not built"));
}
Task<Result<nlohmann::json>> Service::pair_ignore_set(std::string id,
                                                      std::vector<std::string> patterns) {
  co_return unexpected(Error::message("not built"));
}
Task<Result<Ok>> Service::pair_kick(std::string id) {
  co_return unexpected(Error::message("not built"));
}
Task<Result<sync::CycleReport>> Service::pair_sync_now(std::string id) {
  co_return unexpected(Error::message("not built"));
}
Task<Result<nlohmann::json>> Service::pair_sync(std::string id, bool respect_network, bool wait) {
  co_return unexpected(Error::message("not built"));
}

}  // namespace sk::service
