/*
 * Checks how the service turns its settings and stored proxy password into connection options, and
 * when a storage gets background tasks. The first test rewrites the live settings under their lock
 * and compares the options returned. The other two write the settings file and the token records
 * before the service starts, so that the start itself meets them. They then judge the tasks mainly
 * from outside, by the requests the fake server has recorded and the number it is holding open.
 */
#include <gtest/gtest.h>

#include <thread>

#include "client/api_client.h"
#include "service/support/service_fixture.h"

namespace sk::service::test {
namespace {

using StorageTest = ServiceTest;

// Everything is taken by value: the coroutine may be suspended waiting for the lock, and its frame
// must own the service and both values until then. One guard covers both assignments, so a reader
// under the lock cannot meet the new proxy with the old CAs. Passing {} resets that part.
Task<void> set_network(std::shared_ptr<Service> service, settings::ProxySettings proxy,
                       std::vector<std::string> ca_pem) {
  auto guard = co_await service->settings_lock.write();
  service->settings.proxy = std::move(proxy);
  service->settings.ca_pem = std::move(ca_pem);
}

TEST_F(StorageTest, TransportOptionsFollowTheNetworkSettings) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(run(store_->set("proxy-password", "секрет")));

  using transport::ProxyManual;
  using transport::ProxyNone;
  using transport::ProxySystem;
  using Credentials = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    settings::ProxySettings proxy;
    transport::Proxy expected;
  };
  // An unrecognised mode such as "pac" counts as the system proxy, and so does "manual" with no
  // address. The two empty strings differ: an empty address still makes a manual proxy, while an
  // empty user means no credentials, although a password is stored.
  const std::vector<Case> cases{
      {"none", {"none", "http://proxy:3128", "u"}, ProxyNone{}},
      {"system", {"system", "http://proxy:3128", "u"}, ProxySystem{}},
      {"manual without an address", {"manual", std::nullopt, "u"}, ProxySystem{}},
      {"other mode", {"pac", "http://proxy:3128", std::nullopt}, ProxySystem{}},
      {"manual without a user",
       {"manual", "http://proxy:3128", std::nullopt},
       ProxyManual{"http://proxy:3128", std::nullopt}},
      {"manual with an empty user",
       {"manual", "http://proxy:3128", ""},
       ProxyManual{"http://proxy:3128", std::nullopt}},
      {"manual with an empty address",
       {"manual", "", "u"},
       ProxyManual{"", Credentials{{"u", "секрет"}}}},
      {"manual with a user",
       {"manual", "http://proxy:3128", "u"},
       ProxyManual{"http://proxy:3128", Credentials{{"u", "секрет"}}}},
  };
  // The index is compared first because std::get throws when the other variant holds a different
  // alternative. The two kinds without data are equal once their indexes are.
  const auto same = [](const transport::Proxy& a, const transport::Proxy& b) {
    if (a.index() != b.index()) return false;
    if (const auto* m = std::get_if<ProxyManual>(&a)) {
      const auto& n = std::get<ProxyManual>(b);
      return m->url == n.url && m->credentials == n.credentials;
    }
    return true;
  };
  for (const auto& c : cases) {
    runtime_.start(set_network(service_, c.proxy, {})).get();
    const auto options = run(service_->proxy_password(std::nullopt));
    EXPECT_TRUE(same(options.proxy, c.expected)) << c.name;
  }

  // Without a stored password a user still goes with an empty one.
  ASSERT_TRUE(run(store_->remove("proxy-password")));
  runtime_.start(set_network(service_, {"manual", "http://proxy:3128", "u"}, {})).get();
  const auto options = run(service_->proxy_password(std::nullopt));
  EXPECT_TRUE(same(options.proxy, ProxyManual{"http://proxy:3128", Credentials{{"u", ""}}}));

  // Organisation CAs as stored (one no longer parses), then the storage's own; a probe gets only
  // the organisation's.
  runtime_.start(set_network(service_, {}, {"ORG-1", "не сертификат"})).get();
  settings::StorageConfig storage = server_storage();
  storage.ca_pem = "OWN";
  EXPECT_EQ(run(service_->proxy_password(storage)).ca_pem,
            (std::vector<std::string>{"ORG-1", "не сертификат", "OWN"}));
  EXPECT_EQ(run(service_->proxy_password(std::nullopt)).ca_pem,
            (std::vector<std::string>{"ORG-1", "не сертификат"}));
  // With no CA of its own the storage adds nothing to the list, not even an empty string.
  storage.ca_pem.reset();
  EXPECT_EQ(run(service_->proxy_password(storage)).ca_pem,
            (std::vector<std::string>{"ORG-1", "не сертификат"}));
}

TEST_F(StorageTest, SignedOutStoragesStartWithoutBackgroundTasks) {
  auto plain = server_storage();
  auto damaged = server_storage("damaged");
  auto settings = settings::Settings::defaults();
  settings.storages = {plain, damaged};
  write_settings(settings);
  // The record has to be in place before the start, which is when the warning is captured. The
  // plain storage has no record at all and must stay silent, hence one warning for two storages.
  ASSERT_TRUE(run(store_->set("tokens:" + damaged.key, "{не json")));

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start());
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string warning = "запись токенов в хранилище секретов не разобралась: ";
  const auto at = log.find(warning);
  EXPECT_NE(at, std::string::npos) << log;
  // Searching on from at + 1 finds a second warning if there is one. Had the first search failed,
  // npos + 1 wraps to 0 and the whole log is searched again.
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;

  for (const auto& storage : {plain, damaged}) {
    auto runtime = run(service_->runtime(storage.key));
    ASSERT_TRUE(runtime) << storage.key;
    EXPECT_FALSE(run((*runtime)->client->has_tokens()));
    std::lock_guard lock((*runtime)->tasks_mu);
    EXPECT_FALSE((*runtime)->feed_epoch);
    EXPECT_FALSE((*runtime)->upkeep_epoch);
  }
  // The damaged record is left where it was.
  auto kept = run(store_->get("tokens:" + damaged.key));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, "{не json");
  // The server was asked about itself all the same, and not for changes.
  EXPECT_TRUE(eventually([&] { return server_->requests("GET server-info").size() >= 2; }));
  EXPECT_TRUE(server_->requests("GET changes").empty());
}

TEST_F(StorageTest, ASignedInStorageRunsOneChangeFeedAtATime) {
  const auto storage = server_storage();
  auto settings = settings::Settings::defaults();
  settings.storages = {storage};
  write_settings(settings);
  store_sign_in(storage, kAlice, kAlicePassword);

  ASSERT_TRUE(start());
  auto runtime = run(service_->runtime(std::nullopt));
  ASSERT_TRUE(runtime);
  // One held request means the feed has caught up and is waiting for news; counts taken earlier
  // could still move by themselves.
  ASSERT_TRUE(eventually([&] { return server_->waiting_requests() == 1; }));
  EXPECT_FALSE(server_->requests("GET changes").empty());

  // Signing in again while the feed runs starts no second one. A second feed would open at once
  // with a request without a cursor; the running one first has to see a change and ask again.
  const auto without_cursor = [&] {
    std::size_t n = 0;
    for (const auto& r : server_->requests("GET changes"))
      if (r.query.find("cursor=") == std::string::npos) ++n;
    return n;
  };
  const auto opened = without_cursor();
  service_->spawn_storage_tasks(*runtime);
  // Taken before the file is put, so a larger count later shows that the change made the feed ask
  // again.
  const auto asked = server_->requests("GET changes").size();
  server_->put_file(server_->root_of(server_->personal_storage(kAlice)), "после.txt", "x");
  ASSERT_TRUE(eventually([&] { return server_->requests("GET changes").size() > asked; }));
  ASSERT_TRUE(eventually([&] { return server_->waiting_requests() == 1; }));
  EXPECT_GE((*runtime)->changes_seen.load(), 1u);
  // Compared only after the change has gone through and a single request waits again, which gives
  // a second feed time to show itself.
  EXPECT_EQ(without_cursor(), opened);
  const auto after_change = server_->requests("GET changes");
  EXPECT_NE(after_change.back().query.find("cursor="), std::string::npos);

  // Once told to stop, the old feed ends and a sign-in starts a new one.
  (*runtime)->stop.notify();
  service_->spawn_storage_tasks(*runtime);
  EXPECT_TRUE(eventually([&] { return server_->requests("GET changes").size() > asked; }));
  EXPECT_TRUE(eventually([&] { return server_->waiting_requests() == 1; }));
}

}  // namespace
}  // namespace sk::service::test
