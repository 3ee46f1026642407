// Policy: the authorised request and the strict reading of its answer.

#include <nlohmann/json.hpp>

#include "integration/fixture.h"
#include "models/policy.h"

namespace sk::client::test {
namespace {

using fake::Step;

// Checks the policy request and how strictly its answer is read. There is no sign-in during
// set-up, so tests start signed out and call sign_in themselves when they need a token. Fields are
// checked either against a policy set on the server or against a body scripted word for word
// through answer_with.
class PolicyTest : public ServerTest {
 protected:
  // The status and content type are fine, so a failure can only come from reading the body. Call
  // sign_in first, or the client refuses before asking.
  Result<models::Policy> answer_with(std::string body) {
    server_->script("GET policy", {Step::raw(200, std::move(body), "application/json")});
    return run(client_->policy());
  }
};

TEST_F(PolicyTest, NeedsSignInAndSendsNothingWithout) {
  auto policy = run(client_->policy());
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().kind(), ErrorKind::not_signed_in);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(PolicyTest, ReadsTheServersPolicyWithTheToken) {
  server_->set_policy({{"sync_allowed", false},
                       {"max_cache_mb", 2048},
                       {"upload", {{"forbidden_extensions", {"exe"}}}},
                       {"mfa", {{"required", true}}},
                       {"device_expires_at", "2027-01-01T00:00:00Z"}});
  sign_in();
  // Set before the request so that the x-sk-device header can be checked at the end.
  ASSERT_TRUE(run(client_->set_device_id("dev-1")));
  auto policy = run(client_->policy());
  ASSERT_TRUE(policy) << policy.error().human();
  EXPECT_EQ(policy->sync_allowed, false);
  EXPECT_EQ(policy->max_cache_mb, 2048u);
  ASSERT_TRUE(policy->upload);
  EXPECT_EQ(policy->upload->forbidden_extensions, std::vector<std::string>{"exe"});
  // This part is compared as raw JSON, whatever its shape.
  EXPECT_EQ(policy->mfa, nlohmann::json({{"required", true}}));
  EXPECT_EQ(policy->device_expires_at, "2027-01-01T00:00:00Z");
  // The policy set above leaves this key out: absent reads as no value, not as false.
  EXPECT_EQ(policy->mount_allowed, std::nullopt);

  // Filtered by route, as signing in may have logged requests of its own.
  const auto logged = server_->requests("GET policy");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "/api/client/v1/policy");
  EXPECT_TRUE(logged[0].header("Authorization").value_or("").starts_with("Bearer "));
  EXPECT_EQ(logged[0].header("x-sk-device"), "dev-1");
}

TEST_F(PolicyTest, AnswerReading) {
  sign_in();
  struct Case {
    std::string body;
    bool readable;
  };
  // Null counts as absent and unknown keys are skipped, however deep or long. A number must be
  // whole, not negative and not quoted, so 2048 passes while -1, 1.5 and "2048" fail. A repeated
  // key, a second document after the first and an empty body are refused.
  const Case cases[] = {
      {"{}", true},
      {R"({"sync_allowed":null,"max_cache_mb":null})", true},
      {R"({"max_cache_mb":2048})", true},
      {R"({"max_cache_mb":-1})", false},
      {R"({"max_cache_mb":1.5})", false},
      {R"({"max_cache_mb":"2048"})", false},
      {R"({"mfa":[1,"two",{"3":null}]})", true},
      {R"({"mfa":"totp"})", true},
      {R"({"mfa":42})", true},
      {R"({"later":{"deep":[[[{"x":1}]]],"big":")" + std::string(100000, 'z') + R"("}})", true},
      {R"({"wipe":true,"wipe":false})", false},
      {R"({"sync_allowed":"yes"})", false},
      {R"({} {})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // One body holds 100000 letters; the cut keeps failure messages short.
    const std::string shown = c.body.substr(0, 60);
    auto policy = answer_with(c.body);
    // Must stop on a mismatch, since error() below is valid only for a failed result.
    ASSERT_EQ(policy.has_value(), c.readable) << shown;
    if (!c.readable) {
      EXPECT_EQ(policy.error().kind(), ErrorKind::contract) << shown;
      EXPECT_TRUE(
          policy.error().display().starts_with("ответ сервера не соответствует контракту: "));
    }
  }
  EXPECT_EQ(answer_with("{}").value(), models::Policy{});
  EXPECT_EQ(answer_with(R"({"sync_allowed":null})").value().sync_allowed, std::nullopt);
  EXPECT_EQ(answer_with(R"({"max_cache_mb":2048})").value().max_cache_mb, 2048u);
  EXPECT_EQ(answer_with(R"({"mfa":[1,"two",{"3":null}]})").value().mfa,
            nlohmann::json::parse(R"([1,"two",{"3":null}])"));
}

TEST_F(PolicyTest, RefusedRequestIsTheServersError) {
  sign_in();
  // The server's own code has to come through, not a complaint about the contract.
  server_->script("GET policy", {Step::error(403, "forbidden", "Нет доступа")});
  auto policy = run(client_->policy());
  ASSERT_FALSE(policy);
  EXPECT_TRUE(policy.error().is_server_code("forbidden"));
}

}  // namespace
}  // namespace sk::client::test
