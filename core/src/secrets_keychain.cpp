/*
 * Builds a secret store from a service name and an executor; its three operations complete at once
 * with an error in the Result, leaving both members unused.
 */
#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB: remove once built
#include "secrets.h"

namespace sk::secrets {

std::shared_ptr<SecretStore> KeychainSecretStore::for_instance(
    std::string_view instance, boost::asio::any_io_executor blocking) {
  // The fixed prefix followed by the instance keeps the service names of different instances
  // apart, and the joined string is a new one, so `instance` need not outlive the call.
  return std::make_shared<KeychainSecretStore>(std::string(kServicePrefix) + std::string(instance),
                                               std::move(blocking));
}

KeychainSecretStore::KeychainSecretStore(std::string service,
                                         boost::asio::any_io_executor blocking)
    : service_(std::move(service)), blocking_(std::move(blocking)) {}

Task<Result<std::optional<std::string>>> KeychainSecretStore::get(std::string account) {
  co_return unexpected(Error::message("not built yet"));
}

Task<Result<Ok>> KeychainSecretStore::set(std::string account, std::string text) {
  co_return unexpected(Error::message("not built yet"));
}

Task<Result<Ok>> KeychainSecretStore::remove(std::string account) {
  co_return unexpected(Error::message("not built yet"));
}

}  // namespace sk::secrets
