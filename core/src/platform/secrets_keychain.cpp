/*
 * Keeps an instance's secrets in the user's keyring through libsecret's blocking calls. Each
 * operation packs one keyring call, with its own copies of the strings it needs, into a closure
 * and awaits it through on_pool, which runs it on the blocking executor. Failures take two roads
 * to the same error type: libsecret's own arrive as a GError and go through keychain_error, while
 * exceptions are caught inside the job. The service name and the executor are constant, so
 * concurrent operations share no changing state here.
 */
#include <libsecret/secret.h>

#include <exception>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/secrets.h"

namespace sk::secrets {
namespace {

// Items match on exactly these attributes (and libsecret's own schema-name attribute), so another
// program's items for the same service are never touched.
const SecretSchema kSchema = {"ru.orlenta.skerry.Secret",
                              SECRET_SCHEMA_NONE,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// Takes ownership: the error is freed here and the caller must not touch it again. It must not be
// null. The text is formatted first, because the message belongs to the error.
Error keychain_error(GError* error) {
  auto text =
      fmt::format("Keychain: {} (код {})", error->message ? error->message : "", error->code);
  g_error_free(error);
  return Error::message(std::move(text));
}

std::string describe_failure(std::exception_ptr failure) {
  try {
    // An exception_ptr can be examined only by throwing it again. What does not derive from
    // std::exception carries no text to read, so it gets a fixed one.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the keyring call failed";
  }
}

// Runs one keyring call on the blocking pool; a job that fails on its own becomes an error too.
template <class T>
Task<Result<T>> on_pool(boost::asio::any_io_executor blocking, std::function<Result<T>()> call) {
  // The catch sits inside the job, so an exception is already an ordinary error result by the time
  // the job returns to run_blocking.
  std::function<Result<T>()> job = [call = std::move(call)]() -> Result<T> {
    try {
      return call();
    } catch (...) {
      return unexpected(Error::message(describe_failure(std::current_exception())));
    }
  };
  auto running = run_blocking(std::move(blocking), std::move(job));
  co_return co_await std::move(running);
}

}  // namespace

std::shared_ptr<SecretStore> KeychainSecretStore::for_instance(
    std::string_view instance, boost::asio::any_io_executor blocking) {
  return std::make_shared<KeychainSecretStore>(std::string(kServicePrefix) + std::string(instance),
                                               std::move(blocking));
}

KeychainSecretStore::KeychainSecretStore(std::string service, boost::asio::any_io_executor blocking)
    : service_(std::move(service)), blocking_(std::move(blocking)) {}

Task<Result<std::optional<std::string>>> KeychainSecretStore::get(std::string account) {
  // Captures a copy of the service name and not the store itself, so the job on the pool thread
  // does not depend on the store's lifetime.
  std::function<Result<std::optional<std::string>>()> call =
      [service = service_, account = std::move(account)]() -> Result<std::optional<std::string>> {
    // The pointer must be null on entry, as GLib demands. The call below is variadic: its name and
    // value pairs end with a null pointer, without which libsecret would read past the list.
    GError* error = nullptr;
    // The bytes as stored, whatever content type another program gave them.
    SecretValue* value = secret_password_lookup_binary_sync(
        &kSchema, nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    // Checked before the value, because a failed lookup returns null too; the other way round a
    // failure would look like nothing stored.
    if (error) return unexpected(keychain_error(error));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copied out while the value is still held, since the bytes belong to it and may go with the
    // unref below. The explicit length keeps text after a NUL byte.
    std::string text = utf8::lossy(std::string_view(bytes, length));
    secret_value_unref(value);
    return std::optional<std::string>(std::move(text));
  };
  auto looking = on_pool(blocking_, std::move(call));
  co_return co_await std::move(looking);
}

Task<Result<Ok>> KeychainSecretStore::set(std::string account, std::string text) {
  std::function<Result<Ok>()> call = [service = service_, account = std::move(account),
                                      text = std::move(text)]() -> Result<Ok> {
    // The label is for people looking through their keyring; lookups go by the attributes.
    const std::string label = service + " " + account;
    SecretValue* value =
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    GError* error = nullptr;
    // Replaces the value of an item with the same attributes.
    secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                      nullptr, &error, "service", service.c_str(), "account",
                                      account.c_str(), nullptr);
    // Released before the error is looked at, so that success and failure both give up this
    // reference.
    secret_value_unref(value);
    if (error) return unexpected(keychain_error(error));
    return Ok{};
  };
  auto storing = on_pool(blocking_, std::move(call));
  co_return co_await std::move(storing);
}

Task<Result<Ok>> KeychainSecretStore::remove(std::string account) {
  std::function<Result<Ok>()> call = [service = service_,
                                      account = std::move(account)]() -> Result<Ok> {
    GError* error = nullptr;
    // False without an error when nothing matched: removing nothing succeeds.
    secret_password_clear_sync(&kSchema, nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    // The error pointer alone decides; the returned flag is ignored because it is also false when
    // there was nothing to remove.
    if (error) return unexpected(keychain_error(error));
    return Ok{};
  };
  auto clearing = on_pool(blocking_, std::move(call));
  co_return co_await std::move(clearing);
}

}  // namespace sk::secrets
