// The sign-ins that finish within one request (password with a second factor, pairing link or
// code), the replies of the token endpoint, the sign-in state and the methods a server offers.

#include <nlohmann/json.hpp>

#include "client/api_client.h"
#include "models/login.h"
#include "service/support/service_fixture.h"

namespace sk::service::test {
namespace {

using nlohmann::json;

// Drives the service's sign-ins against a fake server and compares whole JSON replies, so an extra
// or missing field fails as well. A typical test starts the service signed out, runs one operation
// to its end, then looks in up to three places: the reply, the tokens held by the storage's
// runtime, and the settings file or the last token request. The helpers read storage_ and rt_, so
// tests that build their own storages must set these before using them.
class LoginTest : public SignedOutTest {
 protected:
  // Read from disk on each call, so it shows what the service has saved by then. A copy kept by a
  // test goes stale with the next operation.
  json settings_file() const { return json::parse(read_file(dirs_.root / "settings.json")); }

  // Gives the newest request, so earlier attempts in the same test do not matter. With none sent
  // the result is a null value, which fails a comparison with an object instead of crashing on an
  // empty list.
  json last_token_request() const {
    const auto sent = server_->requests("POST auth/token");
    return sent.empty() ? json() : json::parse(sent.back().body);
  }

  // Takes the runtime as a parameter because tests with two storages also ask about one that is
  // not rt_.
  bool signed_in(const std::shared_ptr<StorageRuntime>& rt) {
    return run(rt->client->has_tokens());
  }

  // Fits only a sign-in of storage_, whose key it fills in. Tests that sign in another storage
  // spell the reply out.
  json ok_reply(const std::string& user) const {
    return {{"state", "ok"}, {"user", user}, {"storage_key", storage_.key}};
  }
};

TEST_F(LoginTest, PasswordSignInAnswersWithTheUser) {
  start_signed_out();
  auto reply = run(service_->login_password(kAlice, kAlicePassword, std::nullopt, std::nullopt));
  ASSERT_TRUE(reply) << reply.error().human();
  EXPECT_EQ(*reply, ok_reply("Алиса"));
  EXPECT_TRUE(signed_in(rt_));
  EXPECT_EQ(settings_file()["last_login"][storage_.key]["method"], "password");
  // No tenant anywhere: the request names none.
  EXPECT_EQ(last_token_request(), json({{"grant_type", "password"},
                                        {"client_id", "igcwai-jvx"},
                                        {"login", kAlice},
                                        {"password", kAlicePassword},
                                        {"device_name", "Рабочий ноутбук"},
                                        {"device_kind", "desktop"}}));
}

// The first call ends in a challenge instead of tokens, and the second sends that challenge back
// with the code. A tenant is passed to the first call on purpose, so that the check for a null
// tenant below has something to catch.
TEST_F(LoginTest, SecondFactorStepThenCode) {
  start_signed_out();
  auto step = run(service_->login_password(kBob, kBobPassword, std::nullopt, "acme"));
  ASSERT_TRUE(step) << step.error().human();
  // The challenge is not known in advance, so it is taken from the reply and put into the expected
  // one. The type is checked first, since converting a non-string value would throw.
  ASSERT_TRUE((*step)["challenge"].is_string());
  const std::string challenge = (*step)["challenge"];
  EXPECT_EQ(*step, json({{"state", "step"},
                         {"step", "totp"},
                         {"challenge", challenge},
                         {"channel", "totp"},
                         {"hint", "Код из приложения"},
                         {"retry_after_s", 30},
                         {"url", nullptr},
                         {"reason", nullptr},
                         {"message", nullptr},
                         {"storage_key", storage_.key}}));
  // A step is no sign-in: nothing is stored, the tenant included.
  EXPECT_FALSE(signed_in(rt_));
  const auto saved = settings_file();
  EXPECT_FALSE(saved["last_login"].contains(storage_.key));
  EXPECT_TRUE(saved["storages"][0]["tenant"].is_null());

  // No storage is named here, yet the server's own refusal comes back, so the challenge alone is
  // enough to find the storage. A wrong code does not use the challenge up: the same one succeeds
  // below.
  auto wrong = run(service_->login_mfa(challenge, "000000", std::nullopt));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().detail().code, "invalid_code");
  EXPECT_EQ(wrong.error().human(), "Неверный код");
  EXPECT_FALSE(signed_in(rt_));

  auto done = run(service_->login_mfa(challenge, kBobCode, storage_.key));
  ASSERT_TRUE(done) << done.error().human();
  EXPECT_EQ(*done, ok_reply("Боб"));
  EXPECT_TRUE(signed_in(rt_));
  // The code only completes the password sign-in, so "password" is recorded although the last
  // grant sent was "mfa".
  EXPECT_EQ(settings_file()["last_login"][storage_.key]["method"], "password");
  EXPECT_EQ(last_token_request(), json({{"grant_type", "mfa"},
                                        {"client_id", "igcwai-jvx"},
                                        {"code", kBobCode},
                                        {"challenge", challenge},
                                        {"device_name", "Рабочий ноутбук"}}));
}

TEST_F(LoginTest, RefusedPasswordIsTheServersErrorAndNoLogLineCarriesThePassword) {
  start_signed_out();
  // One string plays both parts: refused while it is not the user's password, then accepted once
  // the server is given it. The log is thus searched after a failed and a successful sign-in.
  const std::string secret = "пароль-который-нельзя-писать";
  ::testing::internal::CaptureStderr();
  auto refused = run(service_->login_password(kAlice, secret, std::nullopt, std::nullopt));
  server_->set_password(kAlice, secret);
  auto accepted = run(service_->login_password(kAlice, secret, std::nullopt, std::nullopt));
  // Let the tasks the sign-in started write their first lines too.
  EXPECT_TRUE(eventually([&] { return !server_->requests("GET changes").empty(); }));
  // The capture ends before the first ASSERT. A fatal check returns from the test, and would
  // otherwise leave the error output captured for the tests that follow.
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail().code, "invalid_credentials");
  EXPECT_EQ(refused.error().human(), "Неверный логин или пароль");
  ASSERT_TRUE(accepted) << accepted.error().human();
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// The tenant given with a password sign-in goes to the server as given and, once signed in, is
// kept trimmed for the storage.
TEST_F(LoginTest, TenantOfAPasswordSignIn) {
  struct Case {
    const char* name;
    std::optional<std::string> storage_tenant;
    std::optional<std::string> parameter;
    std::optional<std::string> sent;    // none: no "tenant" in the request
    std::optional<std::string> stored;  // the storage's tenant afterwards
  };
  // The first case sends "  acme\t" untouched but stores "acme". An empty parameter differs from
  // none: it is sent as "", while a missing one falls back to the stored tenant. White space
  // alone, the no-break space included, trims to nothing and is stored as no tenant.
  const Case cases[] = {
      {"spaces around the name", std::nullopt, "  acme\t", "  acme\t", "acme"},
      {"empty parameter", std::nullopt, "", "", std::nullopt},
      {"only white space", std::nullopt, " \u00a0", " \u00a0", std::nullopt},
      {"no parameter, stored tenant", "acme", std::nullopt, "acme", "acme"},
      {"another tenant", "acme", "beta", "beta", "beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh start for each case, as the tenant saved by the previous one would otherwise be the
    // stored tenant of the next.
    start_signed_out(c.storage_tenant);
    // The fake server outlives the restart. Without this, a case that sent no token request would
    // be judged by the previous case's.
    server_->clear_requests();
    auto reply = run(service_->login_password(kAlice, kAlicePassword, std::nullopt, c.parameter));
    ASSERT_TRUE(reply) << reply.error().human();
    EXPECT_EQ(*reply, ok_reply("Алиса"));

    const auto request = last_token_request();
    EXPECT_EQ(request.contains("tenant"), c.sent.has_value());
    if (c.sent) {
      EXPECT_EQ(request["tenant"], *c.sent);
    }
    const auto stored = settings_file()["storages"][0];
    // The sign-in changes the tenant in place: the storage keeps its key even when "acme" becomes
    // "beta".
    EXPECT_EQ(stored["key"], storage_.key);
    EXPECT_EQ(stored["tenant"], c.stored ? json(*c.stored) : json());
  }
}

// Both storages are on the same server, so a bare code cannot tell them apart: the key decides, or
// else the order in the settings.
TEST_F(LoginTest, PairingCodeSignsInTheChosenOrFirstStorage) {
  storage_ = server_storage();
  const auto second = server_storage("acme");
  auto settings = settings::Settings::defaults();
  settings.storages.push_back(storage_);
  rt_ = start_with_storage(second, settings);  // second in the settings
  ASSERT_TRUE(rt_);
  auto first = run(service_->runtime(storage_.key));
  ASSERT_TRUE(first);

  // The second storage is chosen first. Were the key ignored, the code would sign in the first one
  // and the checks below would fail.
  auto chosen = run(service_->login_pair(server_->issue_pair_code(kAlice), second.key));
  ASSERT_TRUE(chosen) << chosen.error().human();
  EXPECT_EQ((*chosen)["storage_key"], second.key);
  EXPECT_TRUE(signed_in(rt_));
  EXPECT_FALSE(signed_in(*first));

  auto unnamed = run(service_->login_pair(server_->issue_pair_code(kBob), std::nullopt));
  ASSERT_TRUE(unnamed) << unnamed.error().human();
  EXPECT_EQ(*unnamed, ok_reply("Боб"));
  EXPECT_TRUE(signed_in(*first));
  // The settings record a pairing as "qr", whereas the grant sent to the server is "pair_code".
  EXPECT_EQ(settings_file()["last_login"][storage_.key]["method"], "qr");
  EXPECT_EQ(last_token_request()["grant_type"], "pair_code");
  EXPECT_EQ(last_token_request()["device_kind"], "desktop");
}

TEST_F(LoginTest, PairingLinkFindsTheStorageOfItsServer) {
  start_signed_out();
  const std::string links[] = {
      server_->pair_link(server_->issue_pair_code(kAlice)),
      // The server written with a trailing "/" is the same server.
      "skerry://pair?code=" + server_->issue_pair_code(kAlice) + "&server=" + server_->url() + "/",
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link);
    // The key given is not the link's storage, and does not matter.
    auto reply = run(service_->login_pair(link, "no-such-storage"));
    ASSERT_TRUE(reply) << reply.error().human();
    EXPECT_EQ(*reply, ok_reply("Алиса"));
    // Neither spelling of the address may add a second storage.
    EXPECT_EQ(settings_file()["storages"].size(), 1u);
  }
}

// A link of another server, on the same host but another port, is another storage: it is added
// first, and stays when its code is then refused.
TEST_F(LoginTest, PairingLinkOfANewServerAddsItsStorage) {
  auto other = fake::FakeServer::start();
  sk::test::add_test_users(*other);
  storage_ = server_storage();
  auto settings = settings::Settings::defaults();
  settings.ca_pem.push_back(read_file(other->ca_path()));  // the new storage has no CA of its own
  rt_ = start_with_storage(storage_, settings);
  ASSERT_TRUE(rt_);
  // Worked out from the address with no tenant, as the link names none. It must differ from the
  // first storage's key, or the checks below could not tell the two apart.
  const std::string added_key = instance::storage_key(other->url(), std::nullopt);
  ASSERT_NE(added_key, storage_.key);

  auto refused = run(service_->login_pair(other->pair_link("skp_unknown_code"), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail().code, "invalid_grant");
  auto storages = settings_file()["storages"];
  ASSERT_EQ(storages.size(), 2u);
  EXPECT_EQ(storages[1]["key"], added_key);
  EXPECT_EQ(storages[1]["server"], other->url());

  // The storage left by the refused attempt is used again, so the count stays at two.
  auto reply =
      run(service_->login_pair(other->pair_link(other->issue_pair_code(kBob)), std::nullopt));
  ASSERT_TRUE(reply) << reply.error().human();
  EXPECT_EQ(*reply, json({{"state", "ok"}, {"user", "Боб"}, {"storage_key", added_key}}));
  EXPECT_EQ(settings_file()["storages"].size(), 2u);
  EXPECT_FALSE(signed_in(rt_));
  stop();  // before the other server goes
}

TEST_F(LoginTest, PairingFailures) {
  start_signed_out();
  const std::string used = server_->issue_pair_code(kAlice);
  // Uses the code up, so that the first case below meets the server's refusal of a second use.
  ASSERT_TRUE(run(service_->login_pair(used, std::nullopt)));

  struct Case {
    std::string text;
    std::string code;  // the server's error code; empty for an error of ours
    std::string human;
  };
  // Only the first case is answered with a server error code. The others fail on the text itself:
  // no code at all, a link without a code, and a link whose server address has an unsupported
  // scheme.
  const Case cases[] = {
      {used, "invalid_grant", "Код подключения не найден или уже использован"},
      {"hello", "", "это не код подключения из QR"},
      {"https://127.0.0.1:1/client-pair", "", "в ссылке нет кода подключения"},
      {"skerry://pair?code=skp_123456789&server=ftp://files.example", "",
       "адрес сервера недопустим: схема ftp не поддерживается"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto reply = run(service_->login_pair(c.text, std::nullopt));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().detail().code, c.code);
    EXPECT_EQ(reply.error().human(), c.human);
  }
  // Unlike a refused code from a new server, a link with an unacceptable address leaves no storage
  // behind.
  EXPECT_EQ(settings_file()["storages"].size(), 1u);

  // Without any storage a bare code has nothing to sign in.
  write_settings(settings::Settings::defaults());
  ASSERT_TRUE(start());
  // The code is freshly issued, so the missing storage is the only reason left to fail.
  auto none = run(service_->login_pair(server_->issue_pair_code(kAlice), std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().human(), "хранилищ нет: добавьте адрес сервера");
}

TEST_F(LoginTest, StepWithOnlyItsNameHasNullFields) {
  start_signed_out();
  models::LoginStep step;
  step.step = "web";
  // Hands a step straight to the function that builds the reply, with only the name set. Each
  // unset field must appear as null rather than be left out.
  auto reply = run(service_->login_reply(rt_, step, "password"));
  ASSERT_TRUE(reply) << reply.error().human();
  EXPECT_EQ(*reply, json({{"state", "step"},
                          {"step", "web"},
                          {"challenge", nullptr},
                          {"channel", nullptr},
                          {"hint", nullptr},
                          {"retry_after_s", nullptr},
                          {"url", nullptr},
                          {"reason", nullptr},
                          {"message", nullptr},
                          {"storage_key", storage_.key}}));
  // A step is not a sign-in under way, so the state stays "none".
  EXPECT_EQ(run(service_->login_status()), json({{"state", "none"}}));
}

TEST_F(LoginTest, MethodsOfTheServerWithDefaultsForWhatItLeavesOut) {
  start_signed_out();
  // The first case changes nothing on the server and relies on the information the service has
  // fetched by itself, so that has to be there first.
  ASSERT_TRUE(eventually([&] { return rt_->server_info.get().has_value(); }));

  struct Case {
    const char* name;
    json patch;  // merged into the server information; patches add up in order
    json expected;
  };
  // What a client is told when the server says nothing: the browser is offered, everything else is
  // off or empty.
  const json defaults = {{"methods", json::array()}, {"device_code_for", json::array()},
                         {"browser", true},          {"tenant_required", false},
                         {"password", false},        {"device_code", false}};
  const Case cases[] = {
      {"as the server offers them",
       json::object(),
       {{"methods",
         {{{"kind", "password"},
           {"id", "password"},
           {"title", "Логин и пароль"},
           {"sources", json::array()},
           {"for", json::array()}}}},
        {"device_code_for", json::array()},
        {"browser", true},
        {"tenant_required", false},
        {"password", true},
        {"device_code", true}}},
      {"no sign-in part", {{"login", nullptr}}, defaults},
      {"some flags",
       {{"login", {{"browser", false}, {"tenant_required", true}, {"device_code_for", {"tv"}}}}},
       {{"methods", json::array()},
        {"device_code_for", {"tv"}},
        {"browser", false},
        {"tenant_required", true},
        {"password", false},
        {"device_code", false}}},
  };
  // The order of the cases matters. The second removes the whole sign-in part, so the third starts
  // from nothing and its "password" is false, although the first case had it true.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.patch.empty()) {
      // Forgotten, so that the operation asks the server again.
      server_->set_server_info(c.patch);
      rt_->server_info.set(std::nullopt);
    }
    auto reply = run(service_->login_methods(std::nullopt));
    ASSERT_TRUE(reply) << reply.error().human();
    // The cases leave the storage key out of their expected replies, and it is added to a copy
    // here.
    auto expected = c.expected;
    expected["storage_key"] = storage_.key;
    EXPECT_EQ(*reply, expected);
  }

  // A key that matches no storage is an error here, whereas a pairing link ignores the key given
  // with it.
  auto unknown = run(service_->login_methods("no-such-storage"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().human(), "хранилище no-such-storage не добавлено");
}

TEST_F(LoginTest, MethodsOfAnUnreachableServerAreTheDefaults) {
  // Nothing listens on port 1: every request is refused at once.
  storage_ = server_storage();
  storage_.server = "https://127.0.0.1:1";
  // The key is derived from the address, so it has to be computed again after the address is
  // replaced.
  storage_.key = instance::storage_key(storage_.server, std::nullopt);
  rt_ = start_with_storage(storage_);
  ASSERT_TRUE(rt_);
  // The call still succeeds: a client can offer the browser sign-in even when the server could not
  // be asked.
  auto reply = run(service_->login_methods(storage_.key));
  ASSERT_TRUE(reply) << reply.error().human();
  EXPECT_EQ(*reply, json({{"storage_key", storage_.key},
                          {"methods", json::array()},
                          {"device_code_for", json::array()},
                          {"browser", true},
                          {"tenant_required", false},
                          {"password", false},
                          {"device_code", false}}));
}

}  // namespace
}  // namespace sk::service::test
