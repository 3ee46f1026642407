#pragma once

// Where the core keeps its secrets between runs (tokens, cache keys, passwords), keyed by an
// account name. Every operation is asynchronous and may run concurrently with the others.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/async.h"
#include "error.h"

namespace sk::secrets {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The text stored under the account; none when nothing is stored.
  virtual Task<Result<std::optional<std::string>>> get(std::string account) = 0;
  // Stores the text, replacing an earlier one.
  virtual Task<Result<Ok>> set(std::string account, std::string text) = 0;
  // Removes the account's text; removing nothing succeeds.
  virtual Task<Result<Ok>> remove(std::string account) = 0;
};

// Secrets in process memory only, lost at exit. Never fails.
class MemorySecretStore final : public SecretStore {
 public:
  static std::shared_ptr<SecretStore> create();

  Task<Result<std::optional<std::string>>> get(std::string account) override;
  Task<Result<Ok>> set(std::string account, std::string text) override;
  Task<Result<Ok>> remove(std::string account) override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> items_;
};

}  // namespace sk::secrets
