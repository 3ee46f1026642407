/*
 * Keeps secrets in a map in process memory under one shared mutex: lookups share it, while storing
 * and removing hold it alone. Each method locks within an inner block, so the lock is released
 * before the coroutine returns.
 */
#include "platform/secrets.h"

#include <mutex>

namespace sk::secrets {

std::shared_ptr<SecretStore> MemorySecretStore::create() {
  return std::make_shared<MemorySecretStore>();
}

Task<Result<std::optional<std::string>>> MemorySecretStore::get(std::string account) {
  std::optional<std::string> text;
  {
    std::shared_lock lock(mu_);
    if (auto it = items_.find(account); it != items_.end()) text = it->second;
  }
  co_return text;
}

Task<Result<Ok>> MemorySecretStore::set(std::string account, std::string text) {
  {
    std::unique_lock lock(mu_);
    items_.insert_or_assign(std::move(account), std::move(text));
  }
  co_return Ok{};
}

Task<Result<Ok>> MemorySecretStore::remove(std::string account) {
  {
    std::unique_lock lock(mu_);
    items_.erase(account);
  }
  co_return Ok{};
}

}  // namespace sk::secrets
