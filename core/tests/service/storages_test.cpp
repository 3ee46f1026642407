// Adding and removing storages, signing out and the remote listing, against the fake server.

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/api_client.h"
#include "service/support/service_fixture.h"

namespace sk::service::test {
namespace {

class StoragesTest : public ServiceTest {
 protected:
  // A service with no storage that trusts the fake server as the organisation's CA.
  void start_empty() {
    settings::Settings settings = settings::Settings::defaults();
    settings.ca_pem.push_back(*server_storage().ca_pem);
    settings.proxy.mode = "none";
    write_settings(settings);
    ASSERT_TRUE(start());
  }

  std::string settings_text() const { return read_file(dirs_.root / "settings.json"); }
  nlohmann::json saved_storages() const {
    return nlohmann::json::parse(settings_text())["storages"];
  }

  std::shared_ptr<StorageRuntime> running(const std::string& key) {
    auto found = run(service_->runtime(key));
    return found ? *found : nullptr;
  }
};

TEST_F(StoragesTest, AddingTheSameServerTwiceKeepsOneEntryAndOneRuntime) {
  start_empty();
  const std::string key = instance::storage_key(server_->url(), std::nullopt);

  auto added = run(service_->add_storage(server_->url(), std::nullopt));
  ASSERT_TRUE(added) << added.error().human();
  EXPECT_EQ(*added, nlohmann::json({{"key", key},
                                    {"server", server_->url()},
                                    {"tenant", nullptr},
                                    {"login", {{"browser", true}, {"device_code", true}}},
                                    {"min_app_version", "0.1.0"}}));
  const auto storages = saved_storages();
  ASSERT_EQ(storages.size(), 1u);
  EXPECT_EQ(storages[0]["key"], key);
  EXPECT_EQ(storages[0]["server"], server_->url());
  EXPECT_EQ(storages[0]["title"], "Skerry (тестовый сервер)");
  EXPECT_EQ(storages[0]["branding"]["color"], "#2F6FEB");
  EXPECT_TRUE(storages[0].value("ca_pem", nlohmann::json()).is_null());
  const auto first = running(key);
  ASSERT_TRUE(first);
  EXPECT_FALSE(run(first->client->has_tokens()));

  // The server is asked again; the entry keeps what it had and the runtime stays.
  server_->set_server_info({{"branding", {{"title", "Другое имя"}}}});
  const auto probes = server_->requests("GET server-info").size();
  auto again = run(service_->add_storage(server_->url(), std::nullopt));
  ASSERT_TRUE(again) << again.error().human();
  EXPECT_EQ((*again)["key"], key);
  EXPECT_GT(server_->requests("GET server-info").size(), probes);
  ASSERT_EQ(saved_storages().size(), 1u);
  EXPECT_EQ(saved_storages()[0]["title"], "Skerry (тестовый сервер)");
  EXPECT_EQ(running(key), first);
}

TEST_F(StoragesTest, HostWithATrailingSlashIsStoredAsAnAddress) {
  start_empty();
  const std::string entered = "127.0.0.1:" + std::to_string(server_->port()) + "/";
  auto added = run(service_->add_storage(entered, std::nullopt));
  ASSERT_TRUE(added) << added.error().human();
  EXPECT_EQ((*added)["server"], entered);
  EXPECT_EQ((*added)["key"], instance::storage_key(entered, std::nullopt));
  const auto storages = saved_storages();
  ASSERT_EQ(storages.size(), 1u);
  EXPECT_EQ(storages[0]["server"], "https://127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_TRUE(running((*added)["key"]));
}

TEST_F(StoragesTest, TitleComesFromTheBrandingElseTheFirstTenant) {
  const nlohmann::json two_tenants = {{{"host", "a"}, {"title", "Первая"}},
                                      {{"host", "b"}, {"title", "Вторая"}}};
  struct Case {
    const char* name;
    nlohmann::json patch;
    nlohmann::json title;     // null: none stored
    nlohmann::json branding;  // the stored branding's title, or null for none
    nlohmann::json login;
  };
  const nlohmann::json both_flags = {{"browser", true}, {"device_code", true}};
  const std::vector<Case> cases{
      {"branding with a title",
       {},
       "Skerry (тестовый сервер)",
       "Skerry (тестовый сервер)",
       both_flags},
      {"branding without a title",
       {{"branding", {{"title", nullptr}}}, {"tenants", two_tenants}},
       "Первая",
       nullptr,
       both_flags},
      {"no branding, tenants",
       {{"branding", nullptr}, {"tenants", two_tenants}},
       "Первая",
       nullptr,
       both_flags},
      {"neither, no sign-in flags",
       {{"branding", nullptr},
        {"tenants", nlohmann::json::array()},
        {"login", {{"browser", nullptr}, {"device_code", nullptr}}}},
       nullptr,
       nullptr,
       {{"browser", nullptr}, {"device_code", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_empty();
    if (!c.patch.empty()) server_->set_server_info(c.patch);
    auto added = run(service_->add_storage(server_->url(), std::nullopt));
    ASSERT_TRUE(added) << added.error().human();
    EXPECT_EQ((*added)["login"], c.login);
    const auto storage = saved_storages().at(0);
    EXPECT_EQ(storage.value("title", nlohmann::json()), c.title);
    const auto branding = storage.value("branding", nlohmann::json());
    EXPECT_EQ(branding.is_null() ? nlohmann::json() : branding.value("title", nlohmann::json()),
              c.branding);
  }
}

TEST_F(StoragesTest, RefusalLeavesTheSettingsFileAsItWas) {
  struct Case {
    const char* name;
    std::string server;
    std::optional<std::string> tenant;
    nlohmann::json patch;
    ErrorKind kind;
    std::string text;  // Error::human
  };
  const std::string url = server_->url();
  const std::vector<Case> cases{
      {"another product",
       url,
       std::nullopt,
       {{"product", "Nextbox"}},
       ErrorKind::message,
       "По адресу отвечает не Skerry, а Nextbox"},
      {"an empty product",
       url,
       std::nullopt,
       {{"product", ""}},
       ErrorKind::message,
       "По адресу отвечает не Skerry, а "},
      {"a product in another case",
       url,
       std::nullopt,
       {{"product", "skerry"}},
       ErrorKind::message,
       "По адресу отвечает не Skerry, а skerry"},
      {"another scheme",
       "ftp://files.example.com",
       std::nullopt,
       {},
       ErrorKind::invalid_address,
       "адрес сервера недопустим: схема ftp не поддерживается"},
      {"plain HTTP to another host",
       "http://files.example.com",
       std::nullopt,
       {},
       ErrorKind::invalid_address,
       "адрес сервера недопустим: без TLS допускается только 127.0.0.1, а не files.example.com"},
      {"an unknown tenant", url, "нет-такой", {}, ErrorKind::server, "Организация не найдена"},
  };
  server_->add_tenant("a.example", "A");
  start_empty();
  const std::string before = settings_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.patch.empty()) server_->set_server_info(c.patch);
    auto added = run(service_->add_storage(c.server, c.tenant));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), c.kind);
    EXPECT_EQ(added.error().human(), c.text);
    EXPECT_EQ(settings_text(), before);
    EXPECT_FALSE(running(instance::storage_key(c.server, c.tenant)));
    server_->set_server_info({{"product", "Skerry"}});
  }
}

}  // namespace
}  // namespace sk::service::test
