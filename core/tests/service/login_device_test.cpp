// Device-code sign-in against the fake server: the start request and reply, the background poll
// through to the sign-in state, its failures and its end with the service.

#include <nlohmann/json.hpp>

#include "client/api_client.h"
#include "service/support/service_fixture.h"

namespace sk::service::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

class LoginDeviceTest : public SignedOutTest {
 protected:
  // Starts a device-code sign-in of the storage; gives the user code.
  std::string start_device(std::optional<std::string> key = std::nullopt) {
    auto reply = run(service_->login_device(std::move(key)));
    EXPECT_TRUE(reply) << reply.error().human();
    return reply ? (*reply)["user_code"].get<std::string>() : std::string();
  }

  json status() { return run(service_->login_status()); }

  // Waits until the sign-in state leaves "pending"; gives the state then.
  json settled() {
    json last;
    EXPECT_TRUE(eventually([&] {
      last = status();
      return last["state"] != "pending";
    })) << last;
    return last;
  }

  std::size_t polls() const { return server_->requests("POST auth/token").size(); }
};

TEST_F(LoginDeviceTest, FromPendingToSignedIn) {
  server_->set_device_code_timing(seconds(1), seconds(120));
  start_signed_out();
  auto reply = run(service_->login_device(std::nullopt));
  ASSERT_TRUE(reply) << reply.error().human();
  // The device code and the pause stay in the service.
  const std::string user_code = (*reply)["user_code"];
  EXPECT_EQ(*reply,
            json({{"user_code", user_code},
                  {"verification_uri", server_->url() + "/device"},
                  {"verification_uri_complete", server_->url() + "/device?user_code=" + user_code},
                  {"expires_in", 120},
                  {"storage_key", storage_.key}}));
  const auto started = server_->requests("POST auth/device");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(
      json::parse(started[0].body),
      json({{"client_id", "igcwai-jvx"}, {"device_name", "Рабочий ноутбук"}, {"tenant", nullptr}}));

  const json pending = {{"state", "pending"}, {"storage_key", storage_.key}};
  EXPECT_EQ(status(), pending);
  // The server has been asked and has said "not yet": still pending.
  ASSERT_TRUE(eventually([&] { return polls() >= 1; }));
  EXPECT_EQ(status(), pending);

  server_->approve_device_code(user_code, kAlice);
  const json ok = {{"state", "ok"}, {"user", "Алиса"}, {"storage_key", storage_.key}};
  EXPECT_EQ(settled(), ok);
  EXPECT_EQ(status(), ok);  // and it stays so
  EXPECT_TRUE(run(rt_->client->has_tokens()));
  const auto request = json::parse(server_->requests("POST auth/token").back().body);
  EXPECT_EQ(request["grant_type"], "device_code");
  EXPECT_EQ(request.size(), 3u) << request;  // with the client id and the device code only
  EXPECT_EQ(server_->devices().size(), 1u);
}

TEST_F(LoginDeviceTest, EndsOnTheDeadlineAndOnRefusals) {
  struct Case {
    const char* name;
    seconds expires_in;
    std::vector<fake::Step> token_steps;  // scripted answers of the token endpoint
    bool deny = false;
    std::string error;
  };
  const Case cases[] = {
      // The deadline is at least a second away; it has passed after the first pause, before any
      // poll.
      {"expires at once", seconds(0), {}, false, "вход не завершён: код устройства истёк"},
      {"expires while pending", seconds(2), {}, false, "вход не завершён: код устройства истёк"},
      {"denied", seconds(60), {}, true, "Вход отклонён"},
      // A failed poll is not tried again.
      {"network failure",
       seconds(60),
       {fake::Step::raw(502, "bad gateway")},
       false,
       "сеть: сервер временно недоступен (HTTP 502)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_device_code_timing(seconds(1), c.expires_in);
    start_signed_out();
    server_->clear_requests();
    server_->script("POST auth/token", c.token_steps);
    const std::string user_code = start_device();
    if (c.deny) server_->deny_device_code(user_code);

    EXPECT_EQ(settled(),
              json({{"state", "error"}, {"error", c.error}, {"storage_key", storage_.key}}));
    if (c.expires_in == seconds(0)) {
      EXPECT_EQ(polls(), 0u);
    }
    if (!c.token_steps.empty()) {
      EXPECT_EQ(polls(), 1u);
    }
    EXPECT_FALSE(run(rt_->client->has_tokens()));
  }
}

TEST_F(LoginDeviceTest, SlowDownKeepsPolling) {
  server_->set_device_code_timing(seconds(1), seconds(60));
  start_signed_out();
  server_->script("POST auth/token", {fake::Step::error(400, "slow_down", "Помедленнее"),
                                      fake::Step::error(400, "authorization_pending"),
                                      fake::Step::error(400, "slow_down", "Помедленнее")});
  server_->approve_device_code(start_device(), kBob);
  EXPECT_EQ(settled(), json({{"state", "ok"}, {"user", "Боб"}, {"storage_key", storage_.key}}));
  EXPECT_EQ(polls(), 4u);
}

TEST_F(LoginDeviceTest, StartFailuresLeaveNoSignIn) {
  struct Case {
    const char* name;
    fake::Step step;
    std::string code;
    std::string human;
  };
  const Case cases[] = {
      {"refused", fake::Step::error(403, "forbidden", "Вход по коду запрещён"), "forbidden",
       "Вход по коду запрещён"},
      {"no interval",
       fake::Step::raw(200,
                       R"({"device_code":"d","user_code":"U","verification_uri":"https://x",)"
                       R"("expires_in":60})",
                       "application/json"),
       "", "ответ сервера не соответствует контракту: "},
  };
  start_signed_out();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script("POST auth/device", {c.step});
    auto reply = run(service_->login_device(std::nullopt));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().detail().code, c.code);
    EXPECT_TRUE(reply.error().human().starts_with(c.human)) << reply.error().human();
    EXPECT_EQ(status(), json({{"state", "none"}}));
  }
}

TEST_F(LoginDeviceTest, ALaterSignInTakesTheStateOverAndTheEarlierStillCompletes) {
  server_->set_device_code_timing(seconds(1), seconds(60));
  storage_ = server_storage();
  const auto other = server_storage("acme");
  auto settings = settings::Settings::defaults();
  settings.storages.push_back(storage_);
  auto other_rt = start_with_storage(other, settings);
  ASSERT_TRUE(other_rt);
  auto first = run(service_->runtime(storage_.key));
  ASSERT_TRUE(first);

  const std::string first_code = start_device(storage_.key);
  const std::string other_code = start_device(other.key);
  EXPECT_EQ(json::parse(server_->requests("POST auth/device").back().body)["tenant"], "acme");
  const json pending = {{"state", "pending"}, {"storage_key", other.key}};
  EXPECT_EQ(status(), pending);

  // The first flow signs its storage in unseen.
  server_->approve_device_code(first_code, kAlice);
  ASSERT_TRUE(eventually([&] { return run((*first)->client->has_tokens()); }));
  EXPECT_EQ(status(), pending);

  server_->approve_device_code(other_code, kBob);
  EXPECT_EQ(settled(), json({{"state", "ok"}, {"user", "Боб"}, {"storage_key", other.key}}));
}

TEST_F(LoginDeviceTest, ASignInByAnotherMethodEndsThePendingOne) {
  server_->set_device_code_timing(seconds(1), seconds(120));
  start_signed_out();
  start_device();
  ASSERT_EQ(status()["state"], "pending");

  // The device code was left unanswered (its command interrupted); a password sign-in follows.
  auto signed_in =
      run(service_->login_password(kAlice, kAlicePassword, std::nullopt, std::nullopt));
  ASSERT_TRUE(signed_in) << signed_in.error().human();
  EXPECT_EQ(status(), json({{"state", "ok"}, {"user", "Алиса"}, {"storage_key", storage_.key}}));
}

TEST_F(LoginDeviceTest, ShutdownDoesNotWaitForThePoll) {
  server_->set_device_code_timing(seconds(600), seconds(600));
  start_signed_out();
  start_device();
  const auto before = std::chrono::steady_clock::now();
  stop();
  // Against a ten-minute pause: the shutdown did not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(60));
}

}  // namespace
}  // namespace sk::service::test
