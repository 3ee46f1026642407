#pragma once

// Where the core keeps its secrets between runs (tokens, cache keys, passwords), keyed by an
// account name. Every operation is asynchronous and may run concurrently with the others.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "base/error.h"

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

// The instance's secrets in the user's keyring (Secret Service, through libsecret), one item per
// account under the service name "ru.orlenta.skerry." + instance. Every call runs on the blocking
// pool; nothing is cached. Failures read "Keychain: {text} (код {status})".
class KeychainSecretStore final : public SecretStore {
 public:
  static constexpr std::string_view kServicePrefix = "ru.orlenta.skerry.";

  static std::shared_ptr<SecretStore> for_instance(std::string_view instance,
                                                   boost::asio::any_io_executor blocking);
  KeychainSecretStore(std::string service, boost::asio::any_io_executor blocking);

  const std::string& service() const { return service_; }

  Task<Result<std::optional<std::string>>> get(std::string account) override;
  Task<Result<Ok>> set(std::string account, std::string text) override;
  Task<Result<Ok>> remove(std::string account) override;

 private:
  const std::string service_;
  const boost::asio::any_io_executor blocking_;
};

}  // namespace sk::secrets
