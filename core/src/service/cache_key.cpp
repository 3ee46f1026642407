#include "service/service.h"

#include "cache/key.h"
#include "client/api_client.h"
#include "models/policy.h"
#include "policy/state.h"

namespace sk::service {

Task<void> Service::bind_cache_key(std::shared_ptr<StorageRuntime> runtime) {
  {
    auto guard = co_await settings_lock.read();
    // Only the first storage's server holds the key of the one cache.
    if (!guard || settings.storages.empty() || settings.storages.front().key != runtime->config.key)
      co_return;
  }
  // One binding at a time: two of them could each store a new wrapped key and install the other's
  // cipher last, leaving a stored key that no longer opens the cache.
  auto turn = co_await cache_binding.lock();
  if (!turn) co_return;

  const auto received = runtime->client->cache_key_cell().snapshot();
  // No token set has come from the server since the service started (stored tokens carry no
  // cache key): nothing to bind yet, and no reason to close a cache opened for the grace period.
  if (received.version == 0) co_return;

  cache::KeyOffer offer;
  offer.server_key = received.value;
  if (const auto policy = policy_state->get()) offer.offline_grace_s = policy->offline_grace_s;
  auto asking = runtime->client->token_expiry();
  const auto left = co_await std::move(asking);
  if (left) offer.token_left = *left;
  auto binding = cache::bind_key(secrets, cache, std::move(offer));
  co_await std::move(binding);
}

}  // namespace sk::service
