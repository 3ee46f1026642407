#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json_record.h"
#include "cache/key.h"
#include "client/api_client.h"
#include "models/login.h"
#include "models/token_request.h"
#include "service/support/service_fixture.h"

namespace sk::service::test {
namespace {

// A server key as the server sends it: base64url of 32 bytes.
std::string server_key(char fill) {
  return base64::encode(std::string(32, fill), base64::Alphabet::url, base64::Padding::none);
}

// The memory store, but every call first goes through the blocking pool and back after a short
// random pause, as the Keychain's calls do: concurrent bindings interleave at each of them in
// varying order.
class YieldingStore final : public secrets::SecretStore {
 public:
  explicit YieldingStore(boost::asio::any_io_executor pool) : pool_(std::move(pool)) {}

  Task<Result<std::optional<std::string>>> get(std::string account) override {
    auto hop = through_pool();
    co_await std::move(hop);
    auto call = inner_->get(std::move(account));
    co_return co_await std::move(call);
  }
  Task<Result<Ok>> set(std::string account, std::string text) override {
    auto hop = through_pool();
    co_await std::move(hop);
    auto call = inner_->set(std::move(account), std::move(text));
    co_return co_await std::move(call);
  }
  Task<Result<Ok>> remove(std::string account) override {
    auto hop = through_pool();
    co_await std::move(hop);
    auto call = inner_->remove(std::move(account));
    co_return co_await std::move(call);
  }

 private:
  Task<void> through_pool() {
    std::function<void()> pause = [] {
      thread_local std::minstd_rand random(std::random_device{}());
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
    };
    auto hop = run_blocking(pool_, std::move(pause));
    co_await std::move(hop);
  }

  boost::asio::any_io_executor pool_;
  std::shared_ptr<secrets::SecretStore> inner_ = secrets::MemorySecretStore::create();
};

// The memory store of the test, but its n-th call (counting every call) fails as a refusing
// keychain does.
class FailingStore final : public secrets::SecretStore {
 public:
  FailingStore(std::shared_ptr<secrets::SecretStore> inner, std::uint64_t n)
      : inner_(std::move(inner)), n_(n) {}

  std::uint64_t calls() const { return calls_.load(); }

  Task<Result<std::optional<std::string>>> get(std::string account) override {
    if (fails()) co_return unexpected(refusal());
    auto call = inner_->get(std::move(account));
    co_return co_await std::move(call);
  }
  Task<Result<Ok>> set(std::string account, std::string text) override {
    if (fails()) co_return unexpected(refusal());
    auto call = inner_->set(std::move(account), std::move(text));
    co_return co_await std::move(call);
  }
  Task<Result<Ok>> remove(std::string account) override {
    if (fails()) co_return unexpected(refusal());
    auto call = inner_->remove(std::move(account));
    co_return co_await std::move(call);
  }

 private:
  bool fails() { return ++calls_ == n_; }
  static Error refusal() { return Error::message("Keychain: отказано (код -25293)"); }

  std::shared_ptr<secrets::SecretStore> inner_;
  const std::uint64_t n_;
  std::atomic<std::uint64_t> calls_{0};
};

class CacheKeyTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    storage_ = server_storage();
  }

  void configure(std::vector<settings::StorageConfig> storages) {
    auto settings = settings::Settings::defaults();
    settings.storages = std::move(storages);
    write_settings(settings);
  }

  // A password sign-in through the storage's own client: its answer brings the server's key.
  std::shared_ptr<StorageRuntime> sign_in(const settings::StorageConfig& storage) {
    auto runtime = run(service_->runtime(storage.key));
    EXPECT_TRUE(runtime);
    if (!runtime) return nullptr;
    const auto request =
        models::TokenRequest::for_password(kAlice, kAlicePassword, std::nullopt, "test device");
    auto outcome = run((*runtime)->client->login_outcome(request));
    EXPECT_TRUE(outcome) << outcome.error().human();
    return *runtime;
  }

  void bind(const std::shared_ptr<StorageRuntime>& runtime) {
    runtime_.start(service_->bind_cache_key(runtime)).get();
  }

  std::optional<std::string> stored(std::string_view account) {
    auto text = run(store_->get(std::string(account)));
    EXPECT_TRUE(text);
    return text ? *text : std::nullopt;
  }

  std::optional<cache::Wrapped> wrapped() {
    auto text = stored(cache::kWrappedAccount);
    if (!text) return std::nullopt;
    auto record = json::from_json<cache::Wrapped>(*text);
    EXPECT_TRUE(record);
    return record ? std::optional(*record) : std::nullopt;
  }

  // Whether the stored wrapped key, opened with the server key, is the key the cache seals with:
  // a chunk the cache sealed opens in a second cache built from the stored key.
  bool stored_key_in_use(const std::string& server_text) {
    const auto sealed = service_->cache->encrypt_chunk("prefix12", 0, "v1", "данные");
    if (!sealed) return false;
    auto record = wrapped();
    auto key = cache::server_key_bytes(server_text);
    if (!record || !key) return false;
    auto data_key = cache::unwrap_key(*key, *record);
    if (!data_key) return false;
    auto cipher = cache::new_cipher(*data_key);
    if (!cipher) return false;
    const auto dir = home_.path() / "check";
    std::filesystem::create_directories(dir);
    auto other = run(cache::ContentCache::finish_open(dir, runtime_.executors().blocking,
                                                      std::move(*cipher), false, 0, 1 << 20));
    if (!other) return false;
    auto opened = (*other)->decrypt_chunk("prefix12", 0, "v1", *sealed);
    return opened && *opened == "данные";
  }

  settings::StorageConfig storage_;
};

TEST_F(CacheKeyTest, BindsRotatesAndKeepsTheGracePeriod) {
  configure({storage_});
  const auto first = server_key('a');
  server_->set_cache_key(kAlice, first);
  ASSERT_TRUE(start());
  const auto local = stored(cache::kPlainKeyAccount);
  ASSERT_TRUE(local);

  // First contact: the local key is wrapped under the server's and goes from the store.
  auto runtime = sign_in(storage_);
  ASSERT_TRUE(runtime);
  bind(runtime);
  EXPECT_FALSE(stored(cache::kPlainKeyAccount));
  auto record = wrapped();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->fp, cache::fingerprint(*cache::server_key_bytes(first)));
  EXPECT_EQ(*cache::unwrap_key(*cache::server_key_bytes(first), *record), *base64::decode(*local));
  const auto grace_text = stored(cache::kGraceAccount);
  ASSERT_TRUE(grace_text);
  auto grace = json::from_json<cache::Grace>(*grace_text);
  ASSERT_TRUE(grace);
  EXPECT_EQ(grace->key, first);
  EXPECT_GE(grace->until, cache::unix_now());
  EXPECT_FALSE(service_->cache->is_locked());
  EXPECT_TRUE(stored_key_in_use(first));

  // The server's key changes: the cache is emptied and a new data key wrapped under the new one.
  ASSERT_TRUE(run(service_->cache->register_entry({"e1", "n1", "v1", "etag", 6, false})));
  ASSERT_EQ(run(service_->cache->count()), 1u);
  const auto second = server_key('b');
  server_->set_cache_key(kAlice, second);
  runtime = sign_in(storage_);
  bind(runtime);
  EXPECT_EQ(run(service_->cache->count()), 0u);
  EXPECT_EQ(wrapped()->fp, cache::fingerprint(*cache::server_key_bytes(second)));
  EXPECT_TRUE(stored_key_in_use(second));

  // A restart within the grace period opens the cache without the server; stored tokens carry no
  // cache key, so the storage's own binding leaves it open.
  stop();
  ASSERT_TRUE(start());
  EXPECT_FALSE(service_->cache->is_locked());
  auto restarted = run(service_->runtime(storage_.key));
  ASSERT_TRUE(restarted);
  bind(*restarted);
  EXPECT_FALSE(service_->cache->is_locked());
  EXPECT_TRUE(stored_key_in_use(second));

  // A restart after the grace period: locked until the server is reached, the grace record gone.
  stop();
  auto later = environment();
  later.clock = [] { return cache::unix_now() + 400 * 86'400; };
  ASSERT_TRUE(start(later));
  EXPECT_TRUE(service_->cache->is_locked());
  EXPECT_FALSE(stored(cache::kGraceAccount));
  runtime = sign_in(storage_);
  bind(runtime);
  EXPECT_FALSE(service_->cache->is_locked());
}

TEST_F(CacheKeyTest, OnlyTheFirstStorageBinds) {
  auto first = server_storage();
  first.server = "https://127.0.0.1:1";
  first.key = "first";
  configure({first, storage_});
  server_->set_cache_key(kAlice, server_key('a'));
  ASSERT_TRUE(start());

  auto runtime = sign_in(storage_);
  ASSERT_TRUE(runtime);
  bind(runtime);
  EXPECT_TRUE(stored(cache::kPlainKeyAccount));
  EXPECT_FALSE(stored(cache::kWrappedAccount));
  EXPECT_FALSE(stored(cache::kGraceAccount));
  EXPECT_FALSE(service_->cache->grace());
}

TEST_F(CacheKeyTest, ConcurrentBindingsKeepTheStoredKeyInUse) {
  store_ = std::make_shared<YieldingStore>(runtime_.executors().blocking);
  configure({storage_});
  ASSERT_TRUE(start());
  // Each round the server's key changes and several bindings rotate to it at once.
  for (char fill = 'a'; fill < 'a' + 16; ++fill) {
    const auto key = server_key(fill);
    server_->set_cache_key(kAlice, key);
    auto runtime = sign_in(storage_);
    ASSERT_TRUE(runtime);
    std::vector<std::future<void>> bindings;
    for (int i = 0; i < 6; ++i)
      bindings.push_back(runtime_.start(service_->bind_cache_key(runtime)));
    for (auto& binding : bindings) binding.get();
    EXPECT_TRUE(stored_key_in_use(key)) << fill;
  }
}

// A keychain that refuses any one call while the service starts: the start may fail or come up
// with a closed cache or a storage left out, but the next start finds every key and the sign-in
// where they were.
TEST_F(CacheKeyTest, AStoreFailureAtStartLosesNoKey) {
  configure({storage_});
  const auto key = server_key('k');
  server_->set_cache_key(kAlice, key);
  ASSERT_TRUE(start());
  auto runtime = sign_in(storage_);
  ASSERT_TRUE(runtime);
  bind(runtime);
  stop();
  const auto wrapped_before = stored(cache::kWrappedAccount);
  const auto grace_before = stored(cache::kGraceAccount);
  const auto tokens_before = stored("tokens:" + storage_.key);
  ASSERT_TRUE(wrapped_before && grace_before && tokens_before);

  const auto plain = store_;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 20u);
    auto failing = std::make_shared<FailingStore>(plain, n);
    store_ = failing;
    auto started = run(Service::start_with(dirs_, store_, false, environment()));
    if (started) {
      // The secret store is first read by the rest of the start-up.
      (*started)->finish_start();
      runtime_.start((*started)->started()).get();
      runtime_.start((*started)->shutdown()).get();
    }
    const bool reached = failing->calls() >= n;

    store_ = plain;
    ASSERT_TRUE(start());
    EXPECT_FALSE(service_->cache->is_locked()) << "the grace period was lost";
    EXPECT_EQ(stored(cache::kWrappedAccount), wrapped_before);
    EXPECT_EQ(stored(cache::kGraceAccount), grace_before);
    EXPECT_EQ(stored("tokens:" + storage_.key), tokens_before);
    auto found = run(service_->runtime(storage_.key));
    ASSERT_TRUE(found);
    EXPECT_TRUE(run((*found)->client->has_tokens()));
    stop();
    if (!reached) break;
  }
}

}  // namespace
}  // namespace sk::service::test
