/*
 * Gives each test a service in a temporary home folder that talks to a fake server, and the
 * helpers to prepare, start, query and stop it. SetUp makes the instance folders and the server; a
 * test then stores a sign-in, writes settings and starts the service, in that order, because the
 * service meets tokens and settings as they are at its start. Both outlast a restart, since store_
 * and dirs_ belong to the fixture and stop() touches neither. Coroutine work goes through
 * runtime_, and the helpers block until it is done, so a test reads as plain sequential steps.
 */
#include "service/support/service_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "client/api_client.h"
#include "models/login.h"
#include "models/token_request.h"
#include "service/ipc.h"

namespace sk::service::test {

void ServiceTest::SetUp() {
  // The value is copied before setenv, which may invalidate the pointer that getenv gave. If HOME
  // was not set, old_home_ stays empty and TearDown unsets the variable instead of leaving an
  // empty one.
  if (const char* home = std::getenv("HOME")) old_home_ = home;
  ::setenv("HOME", home_.path().c_str(), 1);
  auto dirs = instance::InstanceDirs::create("default");
  ASSERT_TRUE(dirs) << dirs.error().human();
  dirs_ = *dirs;

  server_ = fake::FakeServer::start();
  sk::test::add_test_users(*server_);
}

void ServiceTest::TearDown() {
  // The service ends first, while the server and the temporary HOME it was started with are still
  // in place.
  stop();
  // TearDown also runs after SetUp stopped at its failed assertion, and then no server was made.
  if (server_) server_->stop();
  if (old_home_)
    ::setenv("HOME", old_home_->c_str(), 1);
  else
    ::unsetenv("HOME");
}

settings::StorageConfig ServiceTest::server_storage(std::optional<std::string> tenant) const {
  settings::StorageConfig storage;
  storage.server = server_->url();
  // The key is worked out before the next line moves the tenant away.
  storage.key = instance::storage_key(storage.server, tenant);
  storage.tenant = std::move(tenant);
  storage.ca_pem = read_file(server_->ca_path());
  return storage;
}

// A service that ran before is gone afterwards, and service_ is empty: start again before using
// call() or change_settings(), which dereference it.
void ServiceTest::write_settings(const settings::Settings& settings) {
  // A running service saves the file too (the server's branding): one writer at a time.
  stop();
  auto saved = settings.save(dirs_);
  ASSERT_TRUE(saved) << saved.error().human();
}

Environment ServiceTest::environment() {
  Environment env;
  env.executors = runtime_.executors();
  // No system mounter here: a mount fails at once.
  env.mount_tools.expect = (home_.path() / "no-expect").string();
  // These paths lie in the test's own home folder, where nothing creates them, so a mount tool
  // installed on the machine is not picked up.
  env.mount_tools.mount = (home_.path() / "no-mount").string();
  env.mount_tools.diskutil = (home_.path() / "no-diskutil").string();
  env.mount_tools.umount = (home_.path() / "no-umount").string();
  env.mount_tools.gio = (home_.path() / "no-gio").string();
  env.timings.rekick = std::chrono::milliseconds(600);
  env.timings.watcher_quiet = std::chrono::milliseconds(300);
  env.timings.feed_idle = std::chrono::milliseconds(500);
  env.timings.feed_retry = std::chrono::milliseconds(300);
  env.timings.feed_quick = std::chrono::milliseconds(200);
  // The upkeep waits stay long, unlike the timings above: a test that counts requests, such as the
  // one expecting exactly three policy fetches, would be upset by further passes.
  env.timings.upkeep_default = std::chrono::seconds(600);
  env.timings.upkeep_min = std::chrono::seconds(30);
  return env;
}

// Calling this while a service runs restarts it, on the same folders and the same secret store. On
// a failure service_ is left empty and null is returned.
std::shared_ptr<Service> ServiceTest::start(std::optional<Environment> env, bool mount_enabled) {
  stop();
  auto started = run(Service::start_with(dirs_, store_, mount_enabled, env ? *env : environment()));
  EXPECT_TRUE(started) << started.error().human();
  service_ = started ? *started : nullptr;
  if (service_) {
    service_->finish_start();
    // Blocks until started() has finished. Pairs may still be coming up after that, which is why
    // SignedInTest::lookup waits for them separately.
    runtime_.start(service_->started()).get();
  }
  return service_;
}

std::shared_ptr<StorageRuntime> ServiceTest::start_with_storage(
    const settings::StorageConfig& storage, settings::Settings settings) {
  // The storage is appended, so it is the sole one just as long as the given settings hold none.
  settings.storages.push_back(storage);
  write_settings(settings);
  if (!start()) return nullptr;
  auto found = run(service_->runtime(storage.key));
  EXPECT_TRUE(found) << found.error().human();
  return found ? *found : nullptr;
}

// With no service this does nothing, so write_settings, start and TearDown can all call it without
// checking. The shutdown runs to its end before the reference is dropped.
void ServiceTest::stop() {
  if (!service_) return;
  runtime_.start(service_->shutdown()).get();
  service_.reset();
}

void ServiceTest::store_sign_in(const settings::StorageConfig& storage, const std::string& login,
                                const std::string& password) {
  transport::TransportConfig config;
  // The storage must carry a CA, as the ones from server_storage do; the optional is dereferenced
  // unchecked.
  config.ca_pem.push_back(*storage.ca_pem);
  config.proxy = transport::ProxyNone{};
  // This client lives just for the sign-in. What lasts is the entry "tokens:" plus the storage key
  // in store_, the same name unstarted_runtime builds its client with.
  auto client = client::ApiClient::create(storage.server, platform::current(), store_,
                                          "tokens:" + storage.key, config, runtime_.executors());
  ASSERT_TRUE(client) << client.error().human();
  const auto request =
      models::TokenRequest::for_password(login, password, std::nullopt, "test device");
  auto outcome = run((*client)->login_outcome(request));
  ASSERT_TRUE(outcome) << outcome.error().human();
  // A successful outcome need not be a finished sign-in: the variant can hold something other than
  // tokens.
  ASSERT_TRUE(std::holds_alternative<models::TokenSet>(*outcome));
}

std::shared_ptr<StorageRuntime> ServiceTest::unstarted_runtime(
    const settings::StorageConfig& storage) {
  transport::TransportConfig config;
  config.ca_pem.push_back(*storage.ca_pem);
  config.proxy = transport::ProxyNone{};
  auto client = client::ApiClient::create(storage.server, platform::current(), store_,
                                          "tokens:" + storage.key, config, runtime_.executors());
  EXPECT_TRUE(client) << client.error().human();
  if (!client) return nullptr;
  // The client takes its tokens from the store here, so store_sign_in has to come before this call
  // if the runtime is to be signed in.
  auto loaded = run((*client)->load_tokens());
  EXPECT_TRUE(loaded) << loaded.error().human();
  return std::make_shared<StorageRuntime>(storage, *client);
}

Result<nlohmann::json> ServiceTest::call(std::string cmd, nlohmann::json params) {
  return run(service_->handle(ipc::Request{std::move(cmd), std::move(params)}));
}

void ServiceTest::change_settings(std::function<void(settings::Settings&)> change) {
  // The lambda captures nothing: a coroutine copies its parameters into its own frame, while
  // captures would stay in the lambda object. The change runs under the write lock, and get()
  // holds the test until it is applied.
  runtime_
      .start([](std::shared_ptr<Service> service,
                std::function<void(settings::Settings&)> change) -> Task<void> {
        auto guard = co_await service->settings_lock.write();
        change(service->settings);
      }(service_, std::move(change)))
      .get();
}

void SignedOutTest::start_signed_out(std::optional<std::string> tenant) {
  storage_ = server_storage(std::move(tenant));
  auto settings = settings::Settings::defaults();
  settings.device_name = "Рабочий ноутбук";
  rt_ = start_with_storage(storage_, settings);
  ASSERT_TRUE(rt_);
}

void SignedInTest::SetUp() {
  ServiceTest::SetUp();
  storage_ = server_storage();
  store_sign_in(storage_, kAlice, kAlicePassword);
  root_ = server_->root_of(server_->personal_storage(kAlice));
  // Scripted before any start, so that the service's first feed request already meets the stalled
  // step.
  server_->script("GET changes", {fake::Step::stalled()});
}

void SignedInTest::start_with_pairs(std::vector<settings::PairConfig> pairs) {
  auto s = settings::Settings::defaults();
  s.storages = {storage_};
  s.pairs = std::move(pairs);
  write_settings(s);
  ASSERT_TRUE(start());
}

// The parameters are taken by value so that the service and the id outlive the suspensions below.
Task<std::optional<PairHandle>> SignedInTest::lookup(std::shared_ptr<Service> service,
                                                     std::string id) {
  // The wait ends before the read lock is taken, so the lock is not held while the pairs are still
  // being brought up.
  auto loading = service->pairs_started();
  co_await std::move(loading);
  auto guard = co_await service->pairs_lock.read();
  const auto found = service->pair_runtimes.find(id);
  if (found == service->pair_runtimes.end()) co_return std::nullopt;
  co_return found->second;
}

}  // namespace sk::service::test
