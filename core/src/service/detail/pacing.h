#pragma once

// How often the change feed and the upkeep ask the server, and the cache limit the upkeep sets:
// small pure rules, apart so that they can be checked on their own.

#include <chrono>
#include <cstdint>
#include <optional>

#include "service/service.h"

namespace sk::models {
struct Policy;
}

namespace sk::service::detail {

// The wait after an empty feed page that took `elapsed`: a server that answered at once (not
// holding the request open) is asked again only after the idle delay.
std::chrono::milliseconds feed_delay(Monotonic::duration elapsed, const Timings& timings);

// The wait between upkeep passes: the policy's report interval, at least the minimum; the
// default without a policy or an interval.
std::chrono::milliseconds upkeep_interval(const models::Policy* policy, const Timings& timings);

// The cache limit in bytes: the user's MiB, lowered to the policy's when that is smaller; a MiB
// value too large for 64-bit bytes saturates.
std::uint64_t cache_limit_bytes(std::uint64_t settings_mb, std::optional<std::uint64_t> policy_mb);

}  // namespace sk::service::detail
