// Sign-in completion against the fake server: a password sign-in through the storage's own client,
// then the profile, the journal, the last sign-in, the device registration and the background
// tasks.

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/api_client.h"
#include "models/login.h"
#include "models/token_request.h"
#include "policy/version.h"
#include "service/support/service_fixture.h"

namespace sk::service::test {
namespace {

class SignInTest : public SignedOutTest {
 protected:
  // The password grant through the runtime's client, as the sign-in command sends it.
  void log_in() {
    const auto request =
        models::TokenRequest::for_password(kAlice, kAlicePassword, std::nullopt, "test device");
    auto outcome = run(rt_->client->login_outcome(request));
    ASSERT_TRUE(outcome) << outcome.error().human();
    ASSERT_TRUE(std::holds_alternative<models::TokenSet>(*outcome));
  }

  nlohmann::json settings_file() const {
    std::ifstream in(dirs_.root / "settings.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
  }

  std::string latest_activity() {
    const auto entries = run(service_->activity(1));
    return entries.empty() ? std::string() : entries[0]["text"].get<std::string>();
  }

  std::size_t requests_without_cursor() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests("GET changes"))
      if (r.query.find("cursor=") == std::string::npos) ++n;
    return n;
  }
};

TEST_F(SignInTest, PasswordSignInRegistersTheDeviceAndStartsTheFeedOnce) {
  start_signed_out();
  log_in();
  auto finished = run(service_->finish_login(rt_, "password"));
  ASSERT_TRUE(finished) << finished.error().human();

  EXPECT_EQ(rt_->user.get(), "Алиса");
  ASSERT_TRUE(rt_->profile.get());
  EXPECT_EQ(rt_->profile.get()->login, kAlice);
  EXPECT_EQ(latest_activity(), fmt::format("Вход выполнен: Алиса ({})", server_->url()));

  const auto saved = settings_file();
  EXPECT_EQ(saved["last_login"][storage_.key],
            nlohmann::json({{"method", "password"}, {"user", kAlice}}));
  ASSERT_TRUE(saved["install_id"].is_string());

  const auto registrations = server_->requests("POST devices");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(registrations[0].body),
            nlohmann::json({{"app_version", std::string(version::kText)},
                            {"install_id", saved["install_id"]},
                            {"name", "Рабочий ноутбук"},
                            {"os_version", platform::os_version()},
                            {"platform", "linux"}}));

  // The server's device id travels with the stored tokens from now on.
  const auto devices = server_->devices();
  ASSERT_EQ(devices.size(), 1u);
  auto record = run(store_->get("tokens:" + storage_.key));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(nlohmann::json::parse(**record)["device_id"], devices[0]["device_id"]);

  ASSERT_TRUE(eventually([&] { return !server_->requests("GET changes").empty(); }));
  EXPECT_EQ(server_->requests("GET changes")[0].query, "wait=30");
  EXPECT_TRUE(std::filesystem::exists(service_->avatar_path(storage_.key)));

  // Signing in again while the tasks run starts no second feed or upkeep: a second feed would
  // open with a request without a cursor, a second upkeep with a policy request and a report,
  // all at once. A pass of the upkeep asks for the policy twice: its refresh and its self-check.
  ASSERT_TRUE(eventually([&] { return server_->diagnostics().size() == 1; }));
  EXPECT_EQ(server_->requests("GET policy").size(), 2u);
  auto again = run(service_->finish_login(rt_, "password"));
  ASSERT_TRUE(again) << again.error().human();
  server_->put_file(server_->root_of(server_->personal_storage(kAlice)), "после.txt", "x");
  ASSERT_TRUE(eventually([&] { return rt_->changes_seen.load() >= 1; }));
  EXPECT_EQ(requests_without_cursor(), 1u);
  EXPECT_EQ(server_->requests("GET policy").size(), 2u);
  EXPECT_EQ(server_->diagnostics().size(), 1u);
}

TEST_F(SignInTest, WithoutAProfileTheDeviceIsStillRegistered) {
  start_signed_out();
  log_in();
  // The completion's request and the upkeep's first pass, which starts with the completion and
  // would otherwise fetch the profile before the checks below; its next pass is minutes away.
  server_->script("GET me",
                  {fake::Step::error(500, "internal"), fake::Step::error(500, "internal")});
  auto finished = run(service_->finish_login(rt_, "password"));
  ASSERT_TRUE(finished) << finished.error().human();

  EXPECT_EQ(rt_->user.get(), std::nullopt);
  EXPECT_EQ(rt_->profile.get(), std::nullopt);
  EXPECT_EQ(latest_activity(), fmt::format("Вход выполнен:  ({})", server_->url()));
  EXPECT_EQ(settings_file()["last_login"][storage_.key],
            nlohmann::json({{"method", "password"}, {"user", nullptr}}));
  EXPECT_EQ(server_->devices().size(), 1u);
}

TEST_F(SignInTest, FailedRegistrationIsReturnedAndStartsNoTasks) {
  start_signed_out();
  log_in();
  service_->wiped = true;
  server_->script("POST devices", {fake::Step::error(403, "forbidden", "Устройства запрещены")});
  auto finished = run(service_->finish_login(rt_, "qr"));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().detail().code, "forbidden");

  // What came before the registration stays done.
  EXPECT_FALSE(service_->wiped);
  EXPECT_EQ(latest_activity(), fmt::format("Вход выполнен: Алиса ({})", server_->url()));
  EXPECT_EQ(settings_file()["last_login"][storage_.key]["method"], "qr");
  // Neither the feed nor the upkeep was started.
  {
    std::lock_guard lock(rt_->tasks_mu);
    EXPECT_FALSE(rt_->feed_epoch);
    EXPECT_FALSE(rt_->upkeep_epoch);
  }
  EXPECT_TRUE(server_->requests("GET changes").empty());
  EXPECT_TRUE(server_->requests("GET policy").empty());
}

// Every request of a completion failing in turn: whatever was left half done, the next
// completion finishes the sign-in, with one registered device and one change feed.
TEST_F(SignInTest, ACompletionAfterAFailureAnywhereFinishesTheSignIn) {
  // Long polls end within a second, so the polls a stopped service left behind soon go.
  server_->set_long_poll_cap(std::chrono::seconds(1));
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 40u) << "the completion never got past the failures";
    store_ = secrets::MemorySecretStore::create();
    start_signed_out();
    // The round counts only its own feed's polls: the last round's are over.
    ASSERT_TRUE(eventually([&] { return server_->waiting_requests() == 0; }));
    log_in();
    const auto devices_before = server_->devices().size();

    server_->fail_nth(n, fake::Step::error(500, "internal"));
    auto first = run(service_->finish_login(rt_, "password"));
    const bool reached = server_->counted() >= n;
    server_->fail_nth(0, fake::Step::pass());
    auto second = run(service_->finish_login(rt_, "password"));
    ASSERT_TRUE(second) << second.error().human();

    EXPECT_EQ(settings_file()["last_login"][storage_.key]["user"], kAlice);
    auto record = run(store_->get("tokens:" + storage_.key));
    ASSERT_TRUE(record && *record);
    EXPECT_TRUE(nlohmann::json::parse(**record)["device_id"].is_string());
    // Each round starts a new installation: one device for it, however often it registered.
    EXPECT_EQ(server_->devices().size(), devices_before + 1);
    // One feed holds its long poll; a second one would hold another beside it. Looked at until
    // the feed has asked twice more since its poll was first held: a full poll has passed.
    ASSERT_TRUE(eventually([&] { return server_->waiting_requests() >= 1; }));
    const auto polls = server_->requests("GET changes").size();
    std::size_t most = 0;
    ASSERT_TRUE(eventually([&] {
      most = std::max(most, server_->waiting_requests());
      return server_->requests("GET changes").size() >= polls + 2;
    }));
    EXPECT_EQ(most, 1u);
    if (first && !reached) {
      EXPECT_GT(n, 4u) << "the completion's own requests were not all failed in turn";
      break;
    }
  }
}

}  // namespace
}  // namespace sk::service::test
