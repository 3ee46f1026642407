// Adding and removing storages, signing out and the remote listing, against the fake server.

#include <fstream>
#include <nlohmann/json.hpp>

#include "client/api_client.h"
#include "models/login.h"
#include "models/meta.h"
#include "models/token_request.h"
#include "service/support/service_fixture.h"
#include "support/mount_tools.h"
#include "sync/recent.h"

namespace sk::service::test {
namespace {

namespace fs = std::filesystem;

// 247 bytes, as the interface shows it.
const std::string kPairsHoldTheStorage =
    "К этому серверу привязаны папки синхронизации. Уберите их на странице «Папки», затем "
    "смените сервер: файлы в папках останутся на месте.";

// The memory store behind a switch: while down, every call fails as an unreachable keyring does.
class SwitchedStore final : public secrets::SecretStore {
 public:
  // Atomic because the test flips it while the service may be calling the store from another
  // thread.
  std::atomic<bool> down{false};

  // The switch is read once, before the inner call: a refused call does not touch the inner store,
  // so whatever was stored earlier is readable again after the switch goes back, and a call
  // already passed on runs to its end. The other two methods follow the same order.
  Task<Result<std::optional<std::string>>> get(std::string account) override {
    if (down) co_return unexpected(refusal());
    auto call = inner_->get(std::move(account));
    co_return co_await std::move(call);
  }
  Task<Result<Ok>> set(std::string account, std::string text) override {
    if (down) co_return unexpected(refusal());
    auto call = inner_->set(std::move(account), std::move(text));
    co_return co_await std::move(call);
  }
  Task<Result<Ok>> remove(std::string account) override {
    if (down) co_return unexpected(refusal());
    auto call = inner_->remove(std::move(account));
    co_return co_await std::move(call);
  }

 private:
  // The retry test looks for the "Keychain: " at the start of this text to tell that the addition
  // failed here and not on the way to the server.
  static Error refusal() { return Error::message("Keychain: служба недоступна (код -25300)"); }

  std::shared_ptr<secrets::SecretStore> inner_ = secrets::MemorySecretStore::create();
};

// Helpers that look at an outcome where it lasts: the settings file, the token record, the
// registered runtime. Several tests compare these separately, since an operation could undo one
// and leave another.
class StoragesTest : public ServiceTest {
 protected:
  // A service with no storage that trusts the fake server as the organisation's CA.
  void start_empty() {
    settings::Settings settings = settings::Settings::defaults();
    // add_storage is given an address and a tenant but no certificate, so the trust has to come
    // from the organisation's list. The proxy is switched off below so that the machine's own
    // proxy settings cannot get between the test and the local server.
    settings.ca_pem.push_back(*server_storage().ca_pem);
    settings.proxy.mode = "none";
    write_settings(settings);
    ASSERT_TRUE(start());
  }

  // Read from disk on each call, so it shows what a restart would find. Comparing the whole text
  // also catches a rewrite that changes nothing but the layout.
  std::string settings_text() const { return read_file(dirs_.root / "settings.json"); }
  nlohmann::json saved_storages() const {
    return nlohmann::json::parse(settings_text())["storages"];
  }

  // Null stands for any error, an unknown key included. Tests use it for presence and absence, and
  // compare the pointers to see whether a runtime was kept or replaced.
  std::shared_ptr<StorageRuntime> running(const std::string& key) {
    auto found = run(service_->runtime(key));
    return found ? *found : nullptr;
  }

  // A sign-in after the start, through the storage's own client.
  void sign_in_now(const StorageRuntime& runtime) {
    const auto request =
        models::TokenRequest::for_password(kAlice, kAlicePassword, std::nullopt, "test device");
    auto outcome = run(runtime.client->login_outcome(request));
    ASSERT_TRUE(outcome) << outcome.error().human();
  }

  // An empty log gives an empty string, so a comparison fails with a readable message instead of
  // indexing an empty list.
  std::string newest_activity() {
    const auto entries = run(service_->activity(1));
    return entries.empty() ? std::string() : entries[0]["text"].get<std::string>();
  }

  // A missing record and a failed read both return nullopt; the EXPECT inside keeps a failed read
  // from passing as "no tokens".
  std::optional<std::string> stored_tokens(const std::string& key) {
    auto stored = run(store_->get("tokens:" + key));
    EXPECT_TRUE(stored);
    return stored ? *stored : std::nullopt;
  }

  // The guard lives until the return value has been computed, so the answer is not read while the
  // drive is being put up or taken down under the same lock.
  bool drive_up() {
    auto guard = run(service_->drive_lock.lock());
    return service_->drive.has_value();
  }
};

TEST_F(StoragesTest, AddingTheSameServerTwiceKeepsOneEntryAndOneRuntime) {
  start_empty();
  const std::string key = instance::storage_key(server_->url(), std::nullopt);

  auto added = run(service_->add_storage(server_->url(), std::nullopt));
  ASSERT_TRUE(added) << added.error().human();
  // The whole object is compared, so an extra field fails as well, and the absent tenant has to be
  // an explicit null.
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
  // The certificate came from the organisation's list and must not be copied into the entry.
  // value() with a null default accepts both a missing field and a stored null.
  EXPECT_TRUE(storages[0].value("ca_pem", nlohmann::json()).is_null());
  const auto first = running(key);
  ASSERT_TRUE(first);
  EXPECT_FALSE(run(first->client->has_tokens()));

  // The server is asked again; the entry keeps what it had and the runtime stays. (The new
  // runtime's own look at the server is over first.)
  ASSERT_TRUE(eventually([&] { return fs::exists(service_->branding_icon_path(key)); }));
  server_->set_server_info({{"branding", {{"title", "Другое имя"}}}});
  // Counted after the runtime's own request is over, so the second addition must raise it by
  // exactly one: its own question to the server. A replaced runtime would show in the pointer
  // comparison at the end.
  const auto probes = server_->requests("GET server-info").size();
  auto again = run(service_->add_storage(server_->url(), std::nullopt));
  ASSERT_TRUE(again) << again.error().human();
  EXPECT_EQ((*again)["key"], key);
  EXPECT_EQ(server_->requests("GET server-info").size(), probes + 1);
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
  // In the second row the branding is there but has a null title, so the storage is called
  // "Первая", after the first tenant in the list, and not "Вторая". In the last row nothing offers
  // a title and none is stored; its sign-in flags stay null and do not turn into false. The rows
  // after the first set both branding and tenants, so they do not lean on what an earlier row left
  // on the server.
  const std::vector<Case> cases{
      {"branding with a title, and tenants",
       {{"tenants", two_tenants}},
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
    // Each row needs an empty settings file: adding a server that is already there keeps the old
    // entry, and the title of the previous row would be read again.
    start_empty();
    if (!c.patch.empty()) server_->set_server_info(c.patch);
    auto added = run(service_->add_storage(server_->url(), std::nullopt));
    ASSERT_TRUE(added) << added.error().human();
    EXPECT_EQ((*added)["login"], c.login);
    const auto storage = saved_storages().at(0);
    EXPECT_EQ(storage.value("title", nlohmann::json()), c.title);
    const auto branding = storage.value("branding", nlohmann::json());
    // A null branding is handled before value() is called, because value() throws on anything that
    // is not an object.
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
  // The product name is matched exactly, so a difference in case is refused and an empty name
  // leaves the sentence without its last word. The kinds tell the sources apart: invalid_address
  // for a bad address, server for the tenant the server itself turned down, message for the rest.
  std::vector<Case> cases{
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
  // A user name or password in the address, whatever the host looks like and whether or not the
  // rest parses.
  const std::string host_port = url.substr(url.find("://") + 3);
  // The variants have a user with and without a password, a leading space with an upper-case
  // scheme, and an IPv6 host whose bracket is not closed. The last one is no valid address, yet
  // the credentials are what gets reported. The expected text is fixed, so a password typed into
  // the address is not repeated in the error.
  for (const std::string& with :
       std::vector<std::string>{"https://anna:секрет@" + host_port, "https://anna@" + host_port,
                                " HTTPS://anna:pw@127.0.0.1:1/x ", "https://a:b@[::1/"}) {
    cases.push_back({"credentials in the address",
                     with,
                     std::nullopt,
                     {},
                     ErrorKind::message,
                     "логин и пароль вводятся при входе, не в адресе сервера"});
  }
  server_->add_tenant("a.example", "A");
  start_empty();
  // Taken once, after the start, and compared after each refusal, so the first row that writes to
  // the file is the one reported.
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
    // Puts the right product back after each row. Otherwise the unknown tenant, and the scripted
    // answers further down, would be refused for the wrong product name before reaching their own
    // case.
    server_->set_server_info({{"product", "Skerry"}});
  }

  // Something else answers at the address: a web page, or nothing at all.
  for (const auto& answer : {fake::Step::raw(200, "<!doctype html><title>Вход</title>"),
                             fake::Step::raw(200, "", "application/json")}) {
    // Both answers have status 200, so success by status is not enough. The second is even
    // labelled as JSON but has an empty body. Only the fixed beginning of the error is compared.
    server_->script("GET server-info", {answer});
    auto added = run(service_->add_storage(url, std::nullopt));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), ErrorKind::contract) << added.error().human();
    EXPECT_TRUE(added.error().human().starts_with("ответ сервера не соответствует контракту: "))
        << added.error().human();
    EXPECT_EQ(settings_text(), before);
    EXPECT_FALSE(running(instance::storage_key(url, std::nullopt)));
  }
}

TEST_F(StoragesTest, AnAdditionTheKeyringFailsSavesNothingAndCanBeRetried) {
  // Put in place before the start so that the service is built on it. The separate pointer keeps
  // the concrete type, through which the switch can be reached.
  auto keyring = std::make_shared<SwitchedStore>();
  store_ = keyring;
  start_empty();
  const std::string key = instance::storage_key(server_->url(), std::nullopt);
  const std::string before = settings_text();

  // Switched off only after the start, so the addition is the first thing to meet the failing
  // store.
  keyring->down = true;
  auto failed = run(service_->add_storage(server_->url(), std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().human().starts_with("Keychain: ")) << failed.error().human();
  EXPECT_EQ(settings_text(), before);
  EXPECT_FALSE(running(key));
  {
    // The third place to look, after the file and the runtime: the settings in memory, where a
    // leftover entry would be written out by the next save. The braces release the read guard
    // before the retry, which has to change the same settings.
    auto guard = run(service_->settings_lock.read());
    EXPECT_TRUE(service_->settings.storages.empty());
  }

  keyring->down = false;
  auto added = run(service_->add_storage(server_->url(), std::nullopt));
  ASSERT_TRUE(added) << added.error().human();
  const auto storages = saved_storages();
  ASSERT_EQ(storages.size(), 1u);
  EXPECT_EQ(storages[0]["key"], key);
  EXPECT_TRUE(running(key));
}

TEST_F(StoragesTest, RemovalIsRefusedWhilePairsUseTheStorageAndAskNothingOfASignedOutServer) {
  auto settings = settings::Settings::defaults();
  // A sign-in remembered for another key, there to show that the removal takes out the entry of
  // its own storage and not the whole map.
  settings.last_login["other"] = {"password", "bob"};
  const auto storage = server_storage();
  settings.last_login[storage.key] = {"password", "alice"};
  ASSERT_TRUE(start_with_storage(storage, settings));
  // What the start asks of the server is done before the removal is watched.
  ASSERT_TRUE(eventually([&] { return fs::exists(service_->branding_icon_path(storage.key)); }));

  settings::PairConfig pair;
  pair.id = "p1";
  pair.storage_key = storage.key;
  pair.local_path = home_.path() / "Papers";
  pair.remote_root_id = "root";
  change_settings([&](settings::Settings& s) { s.pairs.push_back(pair); });
  // Taken after the pair was added, so the pair is part of what the refusal must leave unchanged.
  const std::string before = settings_text();
  auto refused = run(service_->remove_storage(storage.key));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::message);
  EXPECT_EQ(refused.error().human(), kPairsHoldTheStorage);
  // size() counts bytes, and a Cyrillic letter takes two in UTF-8, so this is not the number of
  // characters. It pins the constant itself: an edit to the text above fails here.
  EXPECT_EQ(kPairsHoldTheStorage.size(), 247u);
  EXPECT_EQ(settings_text(), before);
  EXPECT_TRUE(running(storage.key));

  // Once the pair is gone, the first storage goes when none is named.
  change_settings([](settings::Settings& s) { s.pairs.clear(); });
  // Empties the record so that the next check covers the removal alone. The storage has no tokens,
  // so there is no session to end and no reason to contact the server.
  server_->clear_requests();
  ASSERT_TRUE(run(service_->remove_storage(std::nullopt)));
  EXPECT_TRUE(server_->requests().empty());
  const auto saved = nlohmann::json::parse(settings_text());
  EXPECT_TRUE(saved["storages"].empty());
  EXPECT_EQ(saved["last_login"],
            nlohmann::json({{"other", {{"method", "password"}, {"user", "bob"}}}}));
  const auto gone = run(service_->runtime(storage.key));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().human(), "хранилище " + storage.key + " не добавлено");
  EXPECT_EQ(newest_activity(), "Сервер убран: " + storage.server);

  // With nothing left, "the first storage" has no meaning, and the error says so instead of naming
  // a key as the one above does.
  const auto none = run(service_->remove_storage(std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().human(), "хранилищ нет: добавьте адрес сервера");
}

TEST_F(StoragesTest, ASignedInStorageIsRemovedEvenWhenItsServerIsGone) {
  const auto storage = server_storage();
  const auto other = server_storage("other");
  auto settings = settings::Settings::defaults();
  // Against the rules, one key twice: both entries go, and the runtime the second start replaced
  // does not outlive the service.
  settings.storages = {storage, other, storage};
  write_settings(settings);
  store_sign_in(storage, kAlice, kAlicePassword);
  ASSERT_TRUE(start());
  // This pointer keeps the runtime alive after the service has let go of it, so that its stop
  // signal can still be examined once the removal is over.
  const auto removed = running(storage.key);
  ASSERT_TRUE(removed);
  ASSERT_TRUE(run(removed->client->has_tokens()));
  const auto stops = removed->stop.epoch();

  // With the server gone the sign-out that precedes a removal cannot succeed. The removal has to
  // note that in the log and carry on: the result is a success, and the network error appears on
  // stderr only.
  server_->stop();
  ::testing::internal::CaptureStderr();
  auto done = run(service_->remove_storage(storage.key));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error().human();
  EXPECT_NE(log.find("выход перед сменой сервера: сеть: "), std::string::npos) << log;
  EXPECT_EQ(stored_tokens(storage.key), std::nullopt);
  // Greater, not exactly one more: what matters is that the tasks were told to stop, not how many
  // times.
  EXPECT_GT(removed->stop.epoch(), stops);
  EXPECT_FALSE(running(storage.key));
  EXPECT_TRUE(running(other.key));
  const auto saved = saved_storages();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["key"], other.key);
}

// A storage removed while its sign-in waits for the token answer: the sign-in fails, and none of
// it outlives the storage, neither tokens nor last sign-in nor background tasks.
TEST_F(StoragesTest, ASignInThatEndsAfterTheRemovalLeavesNothingBehind) {
  const auto storage = server_storage();
  const auto runtime = start_with_storage(storage);
  ASSERT_TRUE(runtime);
  // The delay holds the token answer back long enough for the whole removal to fit between the
  // request and its answer.
  server_->script("POST auth/token", {fake::Step::delayed(std::chrono::seconds(2))});
  // The outer optional tells whether the sign-in finished at all, the Result inside how it ended.
  // It is declared before the task that fills it and read only after signing_in.get().
  std::optional<Result<nlohmann::json>> signed_in;
  auto signing_in = runtime_.start(client::test::Runtime::keep(
      service_->login_password(kAlice, kAlicePassword, storage.key, std::nullopt), signed_in));
  // The removal may begin only when the request has reached the server; earlier, the sign-in could
  // find the storage already gone and the race would not be tested.
  ASSERT_TRUE(eventually([&] { return !server_->requests("POST auth/token").empty(); }));

  auto removed = run(service_->remove_storage(storage.key));
  ASSERT_TRUE(removed) << removed.error().human();
  // Status 0 means the request is recorded but not answered yet. On a slow machine the answer may
  // win, and then the test stops here instead of passing without having met its case.
  ASSERT_EQ(server_->requests("POST auth/token")[0].status, 0)
      << "the token answer came before the removal: the case was not reached";
  signing_in.get();

  ASSERT_TRUE(signed_in);
  EXPECT_FALSE(*signed_in) << "a sign-in of a removed storage reported success";
  EXPECT_FALSE(run(runtime->client->has_tokens()));
  EXPECT_EQ(stored_tokens(storage.key), std::nullopt);
  EXPECT_FALSE(nlohmann::json::parse(settings_text())["last_login"].contains(storage.key));
  EXPECT_TRUE(server_->requests("POST devices").empty());

  // Tasks started on the removed runtime would keep the service from ending.
  auto ending = runtime_.start(service_->shutdown());
  const bool ended = ending.wait_for(sk::test::kHangLimit) == std::future_status::ready;
  if (!ended) runtime->stop.notify();
  ending.get();
  service_.reset();
  EXPECT_TRUE(ended) << "the service did not end: tasks of the removed storage still ran";
}

TEST_F(StoragesTest, SignOutWithTheServerUnreachableStillForgetsEverythingHere) {
  sk::test::FakeMountTools tools;
  tools.set("mount_on_expect", "");
  const auto storage = server_storage();
  const auto point = home_.path() / "Drive";
  auto settings = settings::Settings::defaults();
  settings.storages = {storage};
  settings.disk_mode = "webdav";
  settings.mount_point = point;
  write_settings(settings);
  store_sign_in(storage, kAlice, kAlicePassword);
  auto env = environment();
  // The service is pointed at the fake mount programs, which record how they were called; the
  // unmount is checked from that record further down.
  env.mount_tools = tools.paths;
  ASSERT_TRUE(start(env, true));
  // Without a drive that is up here, the later check that it is down would prove nothing.
  ASSERT_TRUE(drive_up());
  const auto runtime = running(storage.key);
  ASSERT_TRUE(runtime);

  // The upkeep has fetched the photo.
  const auto avatar = service_->avatar_path(storage.key);
  // Waits for the metadata and then expects the photo without waiting, which relies on the photo
  // being written first. Both have to exist now for their absence later to mean anything.
  ASSERT_TRUE(eventually([&] { return fs::exists(models::meta_path(avatar)); }));
  ASSERT_TRUE(fs::exists(avatar));
  const recent::RecentJournal journal(dirs_.root, storage.key);
  // Gives the sign-out a journal to delete. The user name below is likewise set by hand, so that
  // there is a value to clear.
  ASSERT_TRUE(journal.record({{"id", "f"}, {"type", "file"}}, 1'700'000'000));
  runtime->user.set("Алиса");

  server_->stop();
  auto out = run(service_->logout(std::nullopt));
  // Unlike a removal, which only logs it, a sign-out returns the network error. It must still have
  // finished the local part by then: tokens, profile, photo, journal and drive are all checked
  // after this failure.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::network);

  EXPECT_EQ(stored_tokens(storage.key), std::nullopt);
  EXPECT_FALSE(run(runtime->client->has_tokens()));
  EXPECT_EQ(runtime->user.get(), std::nullopt);
  EXPECT_EQ(runtime->profile.get(), std::nullopt);
  EXPECT_FALSE(fs::exists(avatar));
  EXPECT_FALSE(fs::exists(models::meta_path(avatar)));
  EXPECT_FALSE(fs::exists(journal.path()));
  EXPECT_NE(tools.calls().find("diskutil unmount " + point.string()), std::string::npos)
      << tools.calls();
  EXPECT_FALSE(drive_up());
  EXPECT_FALSE(service_->drive_fs);
  // The same pointer, so the sign-out empties the runtime and does not replace it.
  EXPECT_EQ(running(storage.key), runtime) << "the storage stays, signed out";
  EXPECT_EQ(newest_activity(), "Выход: " + storage.server);
}

TEST_F(StoragesTest, SignOutIsOkWhenTheServerSaysTheSignInIsGone) {
  const auto storage = server_storage();
  const auto runtime = start_with_storage(storage);
  ASSERT_TRUE(runtime);
  struct Case {
    const char* name;
    std::optional<fake::Step> answer;  // none: not signed in at all
    std::optional<std::string> error;  // Error::human
  };
  // The two 403 answers say that the sign-in is no longer valid on the server, one by the code
  // device_revoked, the other by the relogin action, so the sign-out has reached its goal. A 503
  // says nothing about the session, and its text is passed on to the user.
  const std::vector<Case> cases{
      {"not signed in", std::nullopt, std::nullopt},
      {"signed in", fake::Step::pass(), std::nullopt},
      {"device revoked", fake::Step::error(403, "device_revoked", "Устройство отключено"),
       std::nullopt},
      {"relogin asked for",
       fake::Step::error(403, "session_closed", "Сессия закрыта").with_action("relogin"),
       std::nullopt},
      {"server failure", fake::Step::error(503, "unavailable", "Сервер перегружен"),
       "Сервер перегружен"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row has dropped the tokens, so each row with an answer signs in afresh. A
    // script queued without a sign-in would stay unused and be met by a later row.
    if (c.answer) {
      sign_in_now(*runtime);
      server_->script("DELETE auth/session", {*c.answer});
    }
    auto out = run(service_->logout(storage.key));
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().human(), *c.error);
    } else {
      EXPECT_TRUE(out) << out.error().human();
    }
    // Checked for the failing row too: the tokens go whatever the server replied.
    EXPECT_FALSE(run(runtime->client->has_tokens()));
    EXPECT_EQ(stored_tokens(storage.key), std::nullopt);
  }
  // Five rows, four of them signed in: the first sends nothing, and the 503 is not tried a second
  // time.
  EXPECT_EQ(server_->requests("DELETE auth/session").size(), 4u);
}

// The interface's copies of files opened from the Files page are of whoever is signed in: they
// stay while another storage of the instance is, and go with the last sign-out, through
// descriptors: a link among them leads the removal nowhere.
TEST_F(StoragesTest, OpenCopiesGoWithTheLastSignOut) {
  // Copied into a string at once, because setenv may invalidate the pointer getenv returned. A
  // variable that was not set is remembered as nullopt and unset again at the end, which is not
  // the same as setting it to an empty value.
  const char* old_cache = std::getenv("XDG_CACHE_HOME");
  const std::optional<std::string> kept_cache =
      old_cache ? std::optional<std::string>(old_cache) : std::nullopt;
  const fs::path cache = home_.path() / "cache";
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  const auto first = server_storage();
  auto second = server_storage();
  // The same server and account under a second key, which gives two separate token records in one
  // instance.
  second.key = first.key + "-2";
  auto settings = settings::Settings::defaults();
  settings.storages = {first, second};
  write_settings(settings);
  store_sign_in(first, kAlice, kAlicePassword);
  store_sign_in(second, kAlice, kAlicePassword);
  ASSERT_TRUE(start());
  // Both sign-ins must be loaded before the first sign-out. If the second were not, the first
  // would look like the last one and the copies would go too early.
  ASSERT_TRUE(eventually([&] {
    auto one = running(first.key), two = running(second.key);
    return one && two && run(one->client->has_tokens()) && run(two->client->has_tokens());
  }));
  const fs::path copies = cache / "Skerry" / dirs_.name;
  fs::create_directories(copies / "open" / "7");
  write_file(copies / "open" / "7" / "отчёт.docx", "копия");
  const fs::path outside = home_.path() / "мои";
  fs::create_directories(outside);
  write_file(outside / "мой.txt", "мой");
  // A removal that followed this link would delete the file in the folder outside, whose contents
  // are read back at the end.
  fs::create_directory_symlink(outside, copies / "open" / "ссылка");

  auto out = run(service_->logout(first.key));
  EXPECT_TRUE(out) << out.error().human();
  EXPECT_TRUE(fs::exists(copies / "open" / "7" / "отчёт.docx"));
  out = run(service_->logout(second.key));
  EXPECT_TRUE(out) << out.error().human();
  // The folder of this instance goes as a whole, while its parent stays, since other instances
  // would have their folders in it.
  EXPECT_FALSE(fs::exists(copies));
  EXPECT_TRUE(fs::exists(cache / "Skerry"));
  EXPECT_EQ(read_file(outside / "мой.txt"), "мой");
  // The service is stopped before the variable is put back: changing the environment while another
  // thread reads it is a data race.
  stop();
  if (kept_cache)
    ::setenv("XDG_CACHE_HOME", kept_cache->c_str(), 1);
  else
    ::unsetenv("XDG_CACHE_HOME");
}

class RemoteListingTest : public StoragesTest {
 protected:
  // The base goes first, as the server and the secret store used below come from it. The tokens
  // are stored before the start so that the storage comes up signed in. A fatal failure here makes
  // gtest skip the test body, so the tests may use the runtime without checking it.
  void SetUp() override {
    StoragesTest::SetUp();
    const auto storage = server_storage();
    store_sign_in(storage, kAlice, kAlicePassword);
    runtime_of_ = start_with_storage(storage);
    ASSERT_TRUE(runtime_of_);
  }

  std::shared_ptr<StorageRuntime> runtime_of_;
};

TEST_F(RemoteListingTest, StoragesOfTheAccountInTheServersOrder) {
  fake::StorageSpec team;
  team.title = "Команда";
  team.members = {kAlice};
  team.quota_limit = 1000;
  server_->add_storage(team);
  fake::StorageSpec future;
  // A kind the client does not know. Its storage must neither be dropped nor break the listing,
  // and is shown as "unknown" with its own id.
  future.kind = "archive";
  future.title = "Архив";
  future.members = {kAlice};
  const auto future_id = server_->add_storage(future);

  auto listed = run(service_->list_remote(std::nullopt, std::nullopt));
  ASSERT_TRUE(listed) << listed.error().human();
  // The personal storage, the two added above, and "shared_with_me", which the server lists
  // between them without its being added here.
  ASSERT_EQ(listed->size(), 4u);
  const auto& personal = (*listed)[0];
  EXPECT_EQ(personal["kind"], "personal");
  EXPECT_EQ(personal["id"], server_->personal_storage(kAlice));
  EXPECT_EQ(personal["root_id"], server_->root_of(server_->personal_storage(kAlice)));
  EXPECT_EQ((*listed)[1]["title"], "Команда");
  EXPECT_EQ((*listed)[1]["quota"], nlohmann::json({{"used", 0}, {"limit", 1000}}));
  EXPECT_EQ((*listed)[2]["kind"], "shared_with_me");
  EXPECT_EQ((*listed)[2]["quota"], nullptr);
  EXPECT_EQ((*listed)[3]["id"], future_id);
  EXPECT_EQ((*listed)[3]["kind"], "unknown");
  const auto& can = personal["can"];
  // The count together with the names below rules out an extra right as well as a missing one.
  ASSERT_EQ(can.size(), 11u);
  for (const char* right : {"read", "download", "write", "create_children", "rename", "move",
                            "delete", "share", "public_link", "offline", "create_shortcut"})
    EXPECT_TRUE(can.contains(right) && can[right].is_boolean()) << right;

  // What the server leaves out is null; an account without storages is an empty list.
  server_->script(
      "GET storages",
      {fake::Step::raw(200,
                       R"({"items":[{"id":"s","kind":"team","title":"T","root_id":"r"},)"
                       R"({"id":"q","kind":"personal","title":"P","root_id":"r2",)"
                       R"("quota":{"limit":5}}],"next_cursor":null})",
                       "application/json"),
       fake::Step::raw(200, R"({"items":[],"next_cursor":null})", "application/json")});
  // Takes the first of the two scripted answers. The quota with nothing but a limit comes out as
  // used null and limit 5: an unknown usage is not reported as 0.
  listed = run(service_->list_remote(std::nullopt, std::nullopt));
  ASSERT_TRUE(listed) << listed.error().human();
  EXPECT_EQ(*listed, nlohmann::json::parse(
                         R"([{"id":"s","kind":"team","title":"T","root_id":"r","quota":null,)"
                         R"("can":null},{"id":"q","kind":"personal","title":"P","root_id":"r2",)"
                         R"("quota":{"used":null,"limit":5},"can":null}])"));
  // Naming the key must lead to the same storage as naming none, and this call receives the second
  // scripted answer.
  listed = run(service_->list_remote(runtime_of_->config.key, std::nullopt));
  ASSERT_TRUE(listed) << listed.error().human();
  EXPECT_EQ(*listed, nlohmann::json::array());
}

TEST_F(RemoteListingTest, ChildFoldersOnlyAcrossPages) {
  const auto root = server_->root_of(server_->personal_storage(kAlice));
  server_->put_file(root, "a.txt", "a");
  const auto first = server_->make_folder(root, "Б");
  server_->put_file(root, "c.txt", "c");
  const auto second = server_->make_folder(root, "А");
  const auto only_files = server_->make_folder(root, "В");
  server_->put_file(only_files, "d.txt", "d");
  // The five entries made in the root do not fit on a page of two, so the listing has to go on to
  // further pages and drop the files from each.
  server_->set_page_size(2);

  auto listed = run(service_->list_remote(std::nullopt, root));
  ASSERT_TRUE(listed) << listed.error().human();
  // Collected in the order of the answer: the folders were made as Б, А, В and have to come back
  // as А, Б, В.
  std::vector<std::string> ids;
  for (const auto& node : *listed) {
    EXPECT_EQ(node["type"], "folder");
    ids.push_back(node["id"]);
  }
  // The server lists by name.
  EXPECT_EQ(ids, (std::vector<std::string>{second, first, only_files}));
  // In the node answer form.
  EXPECT_EQ((*listed)[0]["name"], "А");
  EXPECT_EQ((*listed)[0]["parent_id"], root);
  EXPECT_TRUE((*listed)[0]["created_at"].get<std::string>().ends_with("+00:00"));
  // More than one request for children proves that the pages were really followed and the page
  // size took effect.
  EXPECT_GT(server_->requests("GET nodes/*/children").size(), 1u);

  listed = run(service_->list_remote(std::nullopt, only_files));
  ASSERT_TRUE(listed) << listed.error().human();
  EXPECT_EQ(*listed, nlohmann::json::array());

  // A folder without subfolders is an empty list, as above, but one that does not exist is an
  // error, with the server's own text.
  auto unknown = run(service_->list_remote(std::nullopt, "no-such-folder"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::server);
  EXPECT_EQ(unknown.error().human(), "Файл или папка не найдены");
}

}  // namespace
}  // namespace sk::service::test
