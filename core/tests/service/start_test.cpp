/*
 * Starts the service on a prepared instance folder and checks what a start does: the files and
 * their modes, the rewritten settings, the cache key, the descriptor limit and the storages
 * brought up. Settings have to be on disk and the secret store chosen before the start, which
 * reads both. Tests that hold the start back or look at its error call Service::start_with
 * themselves, the others use the fixture's start(). The last test covers the other end, where a
 * shutdown waits for spawned tasks and later ones are turned away.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/base64.h"
#include "cache/key.h"
#include "client/api_client.h"
#include "platform/secrets.h"
#include "service/ipc.h"
#include "service/support/service_fixture.h"
#include "support/files.h"

namespace sk::service::test {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type and keeps the permission bits along with set-id and sticky, so a
// stray special bit also fails a comparison. When stat fails, the check is recorded and the zeroed
// struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A keyring slow to answer: every call waits until the test lets it go.
class HeldStore final : public secrets::SecretStore {
 public:
  // The wait comes before the inner store is touched, so a held call has read nothing yet. Setting
  // and removing follow the same order.
  Task<Result<std::optional<std::string>>> get(std::string account) override {
    auto waiting = released.wait(0);
    co_await std::move(waiting);
    auto reading = inner_->get(std::move(account));
    co_return co_await std::move(reading);
  }
  Task<Result<Ok>> set(std::string account, std::string text) override {
    auto waiting = released.wait(0);
    co_await std::move(waiting);
    auto writing = inner_->set(std::move(account), std::move(text));
    co_return co_await std::move(writing);
  }
  Task<Result<Ok>> remove(std::string account) override {
    auto waiting = released.wait(0);
    co_await std::move(waiting);
    auto removing = inner_->remove(std::move(account));
    co_return co_await std::move(removing);
  }

  // One gate for all three operations, public so that the test can open it.
  Notifier released;

 private:
  // Holds the real values, so once released the store acts like the plain one in memory.
  std::shared_ptr<secrets::SecretStore> inner_ = secrets::MemorySecretStore::create();
};

using StartTest = ServiceTest;

TEST_F(StartTest, PingIsAnsweredWhileTheKeyringHoldsTheRestOfTheStart) {
  auto storage = server_storage();
  auto settings = settings::Settings::defaults();
  settings.storages = {storage};
  // Written before the start, so there is a storage for the held start-up to bring up.
  write_settings(settings);
  auto held = std::make_shared<HeldStore>();
  store_ = held;
  // Let go however the test ends: the shutdown waits for the start-up.
  const std::shared_ptr<void> release(nullptr, [held](void*) { held->released.notify(); });
  auto started = run(Service::start_with(dirs_, store_, false, environment()));
  ASSERT_TRUE(started) << started.error().human();
  service_ = *started;
  service_->finish_start();

  auto ping = run(service_->handle(ipc::Request::make("ping")));
  ASSERT_TRUE(ping) << ping.error().human();
  EXPECT_EQ((*ping)["pong"], true);

  // Any other command waits for the storages and the cache's key rather than answer without them.
  std::optional<Result<nlohmann::json>> status;
  // The answer lands in status when the task ends, so status may be read only once the future is
  // ready.
  auto asking = runtime_.start(
      client::test::Runtime::keep(service_->handle(ipc::Request::make("status")), status));
  // Still waiting after 300 ms shows that the command is held back, not answered with a locked
  // cache or an empty list.
  EXPECT_EQ(asking.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  held->released.notify();
  // Has to be an ASSERT: without an answer the optional below is empty and must not be
  // dereferenced.
  ASSERT_EQ(asking.wait_for(sk::test::kHangLimit), std::future_status::ready);
  ASSERT_TRUE(*status) << status->error().human();
  EXPECT_EQ((**status)["cache"]["locked"], false);
  ASSERT_EQ((**status)["storages"].size(), 1u);
  EXPECT_EQ((**status)["storages"][0]["key"], storage.key);
  auto found = run(service_->runtime(storage.key));
  EXPECT_TRUE(found) << found.error().human();
}

TEST_F(StartTest, FirstStartLaysOutTheInstance) {
  // Replaces the fixture's store before start(), so that this start runs against the keychain
  // store.
  store_ = secrets::KeychainSecretStore::for_instance(dirs_.name, runtime_.pool.get_executor());
  ASSERT_TRUE(start());

  // The empty name stands for the instance folder itself. 0700 keeps everyone but the owner out of
  // each folder.
  for (const auto* name : {"", "cache", "sync", "logs", "tmp"})
    EXPECT_EQ(mode_of(dirs_.root / name), 0700u) << name;
  const auto settings_path = dirs_.root / "settings.json";
  EXPECT_EQ(mode_of(settings_path), 0600u);
  EXPECT_TRUE(fs::exists(dirs_.root / "cache" / "index.sqlite"));

  // ordered_json keeps the order of the file, where plain json would sort the keys. The comparison
  // therefore fixes both the set of settings and their order.
  const auto written = nlohmann::ordered_json::parse(read_file(settings_path));
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  // A new setting has to be added here in its place, and to the count of 21 in
  // SettingsAreRewrittenOnEveryStart.
  const std::vector<std::string> expected{"install_id",
                                          "device_name",
                                          "storages",
                                          "pairs",
                                          "mount_on_start",
                                          "volume_name",
                                          "mount_point",
                                          "cache_limit_mb",
                                          "ui_language",
                                          "update_check",
                                          "update_url",
                                          "last_login",
                                          "offline_favorites",
                                          "sync_wifi_only",
                                          "mcp_enabled",
                                          "proxy",
                                          "ca_pem",
                                          "disk_mode",
                                          "file_provider_path",
                                          "speed_down_kbs",
                                          "speed_up_kbs"};
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(written["install_id"].is_string());

  // A local data key, not yet bound to any server: the cache opens with it.
  auto key = run(store_->get(std::string(cache::kPlainKeyAccount)));
  ASSERT_TRUE(key && *key);
  // 32 bytes make ten full groups of three and two bytes over: 11 groups of four characters, 44 in
  // all, the last ending in a single equals sign.
  EXPECT_EQ((*key)->size(), 44u);
  EXPECT_TRUE((*key)->ends_with("="));
  EXPECT_EQ(base64::decode(**key)->size(), 32u);
  EXPECT_FALSE(service_->cache->is_locked());
}

TEST_F(StartTest, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 1024) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = saved;
  // With a hard limit of 4096 the soft one drops to 2048, and the start has to bring it back to
  // 4096. The hard limit is left alone, since an unprivileged process could not raise it again.
  low.rlim_cur = saved.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Kept in a variable and asserted later, so that a failed start still gets to the line that
  // restores the limit for the rest of the process.
  const bool started = start() != nullptr;
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(started);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}

TEST_F(StartTest, SettingsAreRewrittenOnEveryStart) {
  // create_directories returns false when the folder is already there, hence the second condition.
  ASSERT_TRUE(fs::create_directories(dirs_.root) || fs::exists(dirs_.root));
  const auto path = dirs_.root / "settings.json";
  write_file(path, "{}");
  ASSERT_TRUE(start());
  const auto first = read_file(path);
  EXPECT_NE(first, "{}");
  // The empty object has been filled out to the full list of settings.
  EXPECT_EQ(nlohmann::json::parse(first).size(), 21u);

  // Unchanged settings are written all the same: a new file has taken the old one's place.
  const auto before = inode_of(path);
  ASSERT_TRUE(start());
  EXPECT_NE(inode_of(path), before);
  EXPECT_EQ(read_file(path), first);  // the install id drawn once stays
}

TEST_F(StartTest, SettingsThatDoNotReadStopTheStart) {
  ASSERT_TRUE(fs::create_directories(dirs_.root) || fs::exists(dirs_.root));
  const auto path = dirs_.root / "settings.json";
  // Valid JSON with a value of the wrong type: the number is given as a string, which stops the
  // start and is not converted.
  write_file(path, R"({"cache_limit_mb": "4096"})");
  auto started = run(Service::start_with(dirs_, store_, false, environment()));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().human().starts_with(
      fmt::format("настройки {} не разобрались: ", path.string())))
      << started.error().human();
  EXPECT_EQ(read_file(path), R"({"cache_limit_mb": "4096"})");  // left for the user to mend
}

TEST_F(StartTest, AStorageThatCannotStartIsSkipped) {
  auto refused = server_storage();
  refused.server = "ftp://files.example";
  // A key of its own, so that finding good.key among the runtimes below cannot be this entry's
  // doing.
  refused.key = "files-example";
  // A key from a hand-edited file that would name files outside the instance folder.
  auto climbing = server_storage();
  climbing.key = "../outside";
  auto good = server_storage();
  auto settings = settings::Settings::defaults();
  // The good storage comes last, so it is reached only if the start goes on after both refusals.
  settings.storages = {refused, climbing, good};
  write_settings(settings);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start());
  const std::string log = ::testing::internal::GetCapturedStderr();

  const std::string warning = "хранилище не поднялось: адрес сервера недопустим";
  const auto at = log.find(warning);
  EXPECT_NE(at, std::string::npos) << log;
  // Searching on from just past the first match shows that the warning was logged once. Had there
  // been no match, npos + 1 wraps to 0 and the search only repeats from the beginning.
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
  EXPECT_NE(log.find("хранилище не поднялось: недопустимый ключ хранилища: ../outside"),
            std::string::npos)
      << log;
  EXPECT_EQ(service_->storage_runtimes.size(), 1u);
  EXPECT_TRUE(service_->storage_runtimes.contains(good.key));

  // Looking runtimes up: by key, the first storage of the settings, and the refusals.
  auto first = run(service_->runtime(std::nullopt));
  ASSERT_FALSE(
      first);  // the first storage of the settings has no runtime: the second does not serve
  EXPECT_EQ(first.error().human(), "хранилищ нет: добавьте адрес сервера");
  auto by_key = run(service_->runtime(good.key));
  ASSERT_TRUE(by_key);
  EXPECT_EQ((*by_key)->config, good);
}

TEST_F(StartTest, WithoutStoragesThereIsNoRuntime) {
  ASSERT_TRUE(start());
  auto none = run(service_->runtime(std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().human(), "хранилищ нет: добавьте адрес сервера");
  // Nothing brought up, nothing to take down.
  EXPECT_TRUE(run(service_->unmount_disk()));
}

// The flag is shared, so it outlives whichever of test and task ends first. It turns true only
// after the full 300 ms, so a shutdown that did not wait would find it false.
Task<void> finish_late(std::shared_ptr<std::atomic<bool>> done) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::milliseconds(300));
  co_await timer.async_wait(boost::asio::use_awaitable);
  done->store(true);
}

// Gives up its turn once before throwing, so the exception comes out of a resumed coroutine and
// not from its first step.
Task<void> throw_now() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  throw std::runtime_error("сбой");
}

TEST_F(StartTest, ShutdownWaitsForSpawnedTasks) {
  // Kept in a local because the test goes on using the service after stop().
  auto service = start();
  ASSERT_TRUE(service);
  auto late = std::make_shared<std::atomic<bool>>(false);
  service->spawn(finish_late(late));
  service->spawn(throw_now());  // logged; must not keep the shutdown waiting
  stop();
  EXPECT_TRUE(late->load());

  // Once stopping, nothing new starts.
  auto after = std::make_shared<std::atomic<bool>>(false);
  service->spawn(finish_late(after));
  // A shutdown waits for the tasks it knows of, so if this one had been started its flag would be
  // true by now. Checked without that wait, false would prove nothing.
  runtime_.start(service->shutdown()).get();
  EXPECT_FALSE(after->load());
}

}  // namespace
}  // namespace sk::service::test
