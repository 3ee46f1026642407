#pragma once

// A secret store that several processes share: one file per account in a folder. For tests only
// (secrets in plain files).

#include <filesystem>

#include "platform/secrets.h"

namespace sk::client::test {

class FileSecretStore final : public secrets::SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  Task<Result<std::optional<std::string>>> get(std::string account) override;
  Task<Result<Ok>> set(std::string account, std::string text) override;
  Task<Result<Ok>> remove(std::string account) override;

 private:
  std::filesystem::path dir_;
};

}  // namespace sk::client::test
