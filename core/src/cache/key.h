#pragma once

// The cache's data key: 32 random bytes kept in the secret store only wrapped under the key the
// server hands out with the tokens ("cache_key"), plus the server key itself for an offline grace
// period. Also the service's two uses of them: unlocking the cache at start-up and binding the key
// whenever the first storage's server key changes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/crypto.h"
#include "base/error.h"
#include "cache/content_cache.h"
#include "models/cache_key.h"
#include "platform/secrets.h"

namespace sk::cache {

using models::Grace;
using models::Wrapped;

inline constexpr std::string_view kWrappedAccount = models::kWrappedAccount;
inline constexpr std::string_view kGraceAccount = models::kGraceAccount;
// The data key in standard base64 until a server key first wraps it.
inline constexpr std::string_view kPlainKeyAccount = "cache-key";
// Associated data of the wrapping: any fixed 12 ASCII bytes, the same both ways.
inline constexpr std::string_view kWrapLabel = "sk-cache-key";

// The 32 bytes of the server's base64url key text (trailing "=" tolerated).
Result<std::string> server_key_bytes(std::string_view text);
// SHA-256 of the key as 64 lower-case hex digits.
std::string fingerprint(std::string_view key);
Result<crypto::AesGcm> new_cipher(std::string_view key);
Result<Wrapped> wrap(std::string_view server_key, std::string_view data_key);
// The data key; "fp" is the caller's to compare first.
Result<std::string> unwrap_key(std::string_view server_key, const Wrapped& wrapped);
// The record as compact JSON under `account`; the store's error unchanged.
Task<Result<Ok>> save_wrapped_key(std::shared_ptr<secrets::SecretStore> store, std::string account,
                                  Wrapped wrapped);

// Start-up, on a cache opened locked: the cipher from an unexpired grace record, or from the plain
// key (drawn and stored when there is none) while no server key has wrapped it; else the cache
// stays locked. The store's failures are logged.
Task<void> load_stored_key(std::shared_ptr<secrets::SecretStore> store,
                           std::shared_ptr<ContentCache> cache);

enum class Binding {
  bound,     // a data key was wrapped under the server key for the first time
  unlocked,  // the stored wrapped key opened with the server key
  rotated,   // the server key changed: new data key, cache cleared
};

struct BindOutcome {
  Binding binding;
  std::uint64_t removed = 0;  // files cleared by a rotation
};

// What the binding takes from the first storage's client and the policy.
struct KeyOffer {
  std::optional<std::string> server_key;         // the client's current cache key
  std::optional<std::uint64_t> offline_grace_s;  // the policy's
  std::chrono::nanoseconds token_left{0};        // remaining life of the access token
};

// Binds the cache's data key to the server key. None when there is no server key, or when the
// binding failed (logged; the cache is left as it was).
Task<std::optional<BindOutcome>> bind_key(std::shared_ptr<secrets::SecretStore> store,
                                          std::shared_ptr<ContentCache> cache, KeyOffer offer);

}  // namespace sk::cache
