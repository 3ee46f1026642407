// The keychain store against a real Secret Service: these tests run under scripts/with-keyring,
// which gives each run a private session bus and an unlocked throwaway keyring.

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "platform/secrets.h"
#include "support/runtime.h"
#include "support/temp_dir.h"

namespace sk::secrets {
#if defined(__SANITIZE_ADDRESS__)
// libsecret's item search leaks inside GIO (scripts/lsan.supp), whose frames the fast unwinder
// cannot walk: the slow one lets the suppression see the search.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
#endif

namespace {

// What other programs see in the keyring: the items are found by these attributes.
const SecretSchema kItemSchema = {"ru.orlenta.skerry.Secret",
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

// How many items the keyring holds for the service and account.
int items_of(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  GList* found =
      secret_password_search_sync(&kItemSchema, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                  service.c_str(), "account", account.c_str(), nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  int count = static_cast<int>(g_list_length(found));
  g_list_free_full(found, g_object_unref);
  return count;
}

// The value another program reads for the service and account.
std::optional<std::string> read_directly(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(&kItemSchema, nullptr, &error, "service", service.c_str(),
                                         "account", account.c_str(), nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return std::nullopt;
  }
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string out(bytes, length);
  secret_value_unref(value);
  return out;
}

class KeychainStore : public ::testing::Test {
 protected:
  std::shared_ptr<SecretStore> store(std::string_view instance) {
    return KeychainSecretStore::for_instance(instance, runtime_.pool.get_executor());
  }
  std::optional<std::string> get(SecretStore& store, const std::string& account) {
    auto found = runtime_.run(store.get(account));
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : std::nullopt;
  }
  void set(SecretStore& store, const std::string& account, const std::string& text) {
    auto done = runtime_.run(store.set(account, text));
    EXPECT_TRUE(done) << done.error().display();
  }
  void remove(SecretStore& store, const std::string& account) {
    auto done = runtime_.run(store.remove(account));
    EXPECT_TRUE(done) << done.error().display();
  }

  client::test::Runtime runtime_;
};

TEST_F(KeychainStore, SetReplacesAndRemoveLeavesNothing) {
  struct Case {
    std::string account;
    std::string first;
    std::string second;
  };
  const std::vector<Case> cases = {
      {"tokens:alice@files.example.ru", R"({"access":"a1","refresh":"r1"})",
       R"({"access":"a2","refresh":"r2"})"},
      {"webdav-password", "пароль ✓ 🔑", std::string(4096, 'x')},
      {"cache-key", "", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
  };
  auto keychain = store("default");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(get(*keychain, c.account), std::nullopt);
    set(*keychain, c.account, c.first);
    EXPECT_EQ(get(*keychain, c.account), c.first);
    set(*keychain, c.account, c.second);
    EXPECT_EQ(get(*keychain, c.account), c.second);
    EXPECT_EQ(items_of("ru.orlenta.skerry.default", c.account), 1);
    remove(*keychain, c.account);
    EXPECT_EQ(get(*keychain, c.account), std::nullopt);
    EXPECT_EQ(items_of("ru.orlenta.skerry.default", c.account), 0);
    // Removing what is not there is not a failure.
    remove(*keychain, c.account);
  }
}

TEST_F(KeychainStore, InstancesKeepSeparateItemsUnderTheirServiceNames) {
  auto first = store("default");
  auto second = store("s2");
  set(*first, "proxy-password", "one");
  set(*second, "proxy-password", "two");

  EXPECT_EQ(get(*first, "proxy-password"), "one");
  EXPECT_EQ(get(*second, "proxy-password"), "two");
  EXPECT_EQ(read_directly("ru.orlenta.skerry.default", "proxy-password"), "one");
  EXPECT_EQ(read_directly("ru.orlenta.skerry.s2", "proxy-password"), "two");

  remove(*first, "proxy-password");
  EXPECT_EQ(get(*first, "proxy-password"), std::nullopt);
  EXPECT_EQ(get(*second, "proxy-password"), "two");
}

TEST_F(KeychainStore, ItemsThatAreNotUtf8ComeBackWithReplacementCharacters) {
  // Written by another program as bytes, not as text.
  const std::string bytes =
      "ab\xff\xfe"
      "c\xe2\x82";
  SecretValue* value =
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  GError* error = nullptr;
  secret_password_store_binary_sync(&kItemSchema, SECRET_COLLECTION_DEFAULT, "foreign", value,
                                    nullptr, &error, "service", "ru.orlenta.skerry.default",
                                    "account", "cache-key-grace", nullptr);
  secret_value_unref(value);
  ASSERT_EQ(error, nullptr) << error->message;

  EXPECT_EQ(get(*store("default"), "cache-key-grace"), "ab\uFFFD\uFFFDc\uFFFD");
}

TEST_F(KeychainStore, ConcurrentSetsAllLand) {
  // More workers than the store's usual pool, so that the calls overlap in the library.
  boost::asio::thread_pool workers(6);
  auto keychain = KeychainSecretStore::for_instance("default", workers.get_executor());
  constexpr int kAccounts = 24;
  std::vector<std::future<Result<Ok>>> sets;
  for (int i = 0; i < kAccounts; ++i)
    sets.push_back(boost::asio::co_spawn(
        runtime_.io, keychain->set("account-" + std::to_string(i), "value-" + std::to_string(i)),
        boost::asio::use_future));
  // Two writers of one account: both succeed and one of them wins.
  auto one =
      boost::asio::co_spawn(runtime_.io, keychain->set("shared", "one"), boost::asio::use_future);
  auto other =
      boost::asio::co_spawn(runtime_.io, keychain->set("shared", "other"), boost::asio::use_future);

  for (auto& s : sets) {
    auto done = s.get();
    EXPECT_TRUE(done) << done.error().display();
  }
  for (auto* s : {&one, &other}) {
    auto done = s->get();
    EXPECT_TRUE(done) << done.error().display();
  }
  for (int i = 0; i < kAccounts; ++i)
    EXPECT_EQ(get(*keychain, "account-" + std::to_string(i)), "value-" + std::to_string(i));
  auto shared = get(*keychain, "shared");
  EXPECT_TRUE(shared == "one" || shared == "other") << shared.value_or("(absent)");
  EXPECT_EQ(items_of("ru.orlenta.skerry.default", "shared"), 1);
  workers.join();
}

// A fresh process, so that nothing this one already connected to stands in for what its
// environment says.
process::Outcome run_child(std::vector<std::string> environment) {
  process::RunOptions options;
  options.deadline = std::chrono::seconds(60);
  options.environment = std::move(environment);
  auto ran = process::run_command_blocking(
      {SK_KEYCHAIN_CHILD, "default", "webdav-password", "secret"}, std::move(options));
  EXPECT_TRUE(ran) << ran.error().display();
  if (!ran) return {};
  EXPECT_TRUE(ran->success()) << ran->code << " " << ran->err;
  return *ran;
}

TEST(KeychainStoreProcess, ReachesTheKeyringFromAnotherHome) {
  // The keyring is found through the session bus, not through the home folder or XDG folders.
  test::TempDir home("sk-keychain-home");
  auto ran =
      run_child({"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                 "XDG_DATA_HOME=" + (home / "data").string(),
                 "XDG_CONFIG_HOME=" + (home / "config").string()});
  EXPECT_EQ(ran.out, "set: ok\nget: value secret\nremove: ok\n");
}

TEST(KeychainStoreProcess, UnreachableKeyringIsAnErrorNotAbsence) {
  // A folder that does not exist, near the root: the bus's path must fit a socket address
  // whatever the depth of the temporary folder.
  const test::TempDir dir("sk-keychain-bus");
  const std::string bus = "/tmp/" + dir.path().filename().string() + "-missing/no-bus";
  auto ran = run_child({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus, "LC_ALL=C", "LANGUAGE="});
  const std::string failure =
      "error Keychain: Could not connect: No such file or directory (код 1)";
  EXPECT_EQ(ran.out, "set: " + failure + "\nget: " + failure + "\nremove: " + failure + "\n");
}

}  // namespace
}  // namespace sk::secrets
