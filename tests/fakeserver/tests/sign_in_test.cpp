// Sign-in over HTTPS with the generated CA: the grants of the token endpoint,
// authorisation of API calls, and the token lifecycle.

#include <gtest/gtest.h>

#include "fixture.h"
#include "skfake/pair_code.h"

namespace sk::fake::test {
namespace {

using nlohmann::json;

// Adds the token endpoint and a check of the error format to the fixture. Tests put an access
// token in token_, and call() then uses it.
class SignInTest : public FakeServerTest {
 protected:
  // The body is taken by value so that client_id can be added to it. With --data-binary curl sends
  // a POST, and no Authorization header goes along.
  Answer token(json body) const {
    body["client_id"] = "igcwai-jvx";
    return fetch({"--cacert", server_->ca_path().string(), "-H", "Content-Type: application/json",
                  "--data-binary", body.dump(), server_->api_url() + "auth/token"});
  }
  // Checks the shape of an error as well as its code. It returns void so that ASSERT may be used;
  // a failed ASSERT leaves this helper but not the test that called it. accept() tests the body
  // without throwing.
  static void expect_error(const Answer& a, int status, const std::string& code) {
    EXPECT_EQ(a.status, status) << a.body;
    ASSERT_TRUE(json::accept(a.body)) << a.body;
    const json e = a.json();
    ASSERT_TRUE(e.contains("error") && e["error"].is_object()) << a.body;
    EXPECT_EQ(e["error"]["code"], code);
    EXPECT_TRUE(e["error"]["message"].is_string());
  }
};

TEST_F(SignInTest, TlsTrustsTheGeneratedCaByAddressAndByName) {
  // Clients check the host they dialled against the certificate, so it has to cover both the IP
  // address and the name.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const Answer a = fetch(
        {"--cacert", server_->ca_path().string(),
         "https://" + host + ":" + std::to_string(server_->port()) + "/api/client/v1/server-info"});
    ASSERT_EQ(a.exit_code, 0) << host << ": " << a.err;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json()["product"], "Skerry");
  }
  // Without the CA the handshake is refused: the certificate is not a public one.
  const Answer untrusted = fetch({server_->api_url() + "server-info"});
  // 60 is curl's exit code for a server certificate it cannot verify.
  EXPECT_EQ(untrusted.exit_code, 60);
}

TEST_F(SignInTest, PasswordGrantGivesATokenSetThatAuthorisesCalls) {
  expect_error(token({{"grant_type", "password"}, {"login", "alice"}, {"password", "wrong"}}), 401,
               "invalid_credentials");

  const Answer ok = token({{"grant_type", "password"},
                           {"login", "alice"},
                           {"password", "secret"},
                           {"device_name", "ci"},
                           {"device_kind", "desktop"}});
  // Stops before the body is read as a token set, which an error answer would not be.
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json set = ok.json();
  for (const char* key : {"access_token", "refresh_token", "token_type"}) {
    EXPECT_TRUE(set[key].is_string()) << key;
  }
  EXPECT_TRUE(set["expires_in"].is_number_unsigned());
  EXPECT_EQ(set["cache_key"].get<std::string>().size(), 43u);

  token_ = set["access_token"];
  const Answer me = call("GET", "me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["login"], "alice");
  EXPECT_EQ(me.json()["display_name"], "Alice Example");

  // An unknown token gives "unauthorized"; one that has merely run out gives "token_expired", as
  // the refresh test shows.
  token_ = "not-a-token";
  expect_error(call("GET", "me"), 401, "unauthorized");
}

// Three ways to a token besides the password alone. In each, a first request or a code leads to a
// grant that can then be exchanged.
TEST_F(SignInTest, SecondFactorPairingAndDeviceCodeGrants) {
  UserSpec bob;
  bob.login = "bob";
  bob.password = "pw";
  bob.second_factor = "424242";
  server_->add_user(bob);

  // The right password still answers 200, but with a step and a challenge in place of tokens.
  const Answer step = token({{"grant_type", "password"}, {"login", "bob"}, {"password", "pw"}});
  ASSERT_EQ(step.status, 200) << step.body;
  EXPECT_FALSE(step.json().contains("access_token"));
  EXPECT_EQ(step.json()["step"], "totp");
  const std::string challenge = step.json()["challenge"];
  // A wrong code does not use up the challenge: the next line succeeds with the same one.
  expect_error(token({{"grant_type", "mfa"}, {"challenge", challenge}, {"code", "000000"}}), 401,
               "invalid_code");
  EXPECT_EQ(token({{"grant_type", "mfa"}, {"challenge", challenge}, {"code", "424242"}}).status,
            200);

  const std::string code = server_->issue_pair_code("alice");
  EXPECT_EQ(code.rfind(kPairCodePrefix, 0), 0u);
  EXPECT_GE(code.size(), 9u);
  EXPECT_EQ(token({{"grant_type", "pair_code"}, {"code", code}}).status, 200);
  // A pair code works once, so the same code is refused the second time.
  expect_error(token({{"grant_type", "pair_code"}, {"code", code}}), 400, "invalid_grant");

  server_->set_device_code_timing(std::chrono::seconds(0), std::chrono::seconds(600));
  // Sent with fetch() because token() posts to auth/token alone.
  const Answer start =
      fetch({"--cacert", server_->ca_path().string(), "-H", "Content-Type: application/json",
             "--data-binary", R"({"client_id":"igcwai-jvx","device_name":"ci","tenant":null})",
             server_->api_url() + "auth/device"});
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string device_code = start.json()["device_code"];
  // Waiting is reported as a 400 error and leaves the device code valid. The user approves by
  // user_code while the device keeps asking with device_code.
  expect_error(token({{"grant_type", "device_code"}, {"device_code", device_code}}), 400,
               "authorization_pending");
  server_->approve_device_code(start.json()["user_code"].get<std::string>(), "alice");
  EXPECT_EQ(token({{"grant_type", "device_code"}, {"device_code", device_code}}).status, 200);
}

TEST_F(SignInTest, RefreshRotatesAndASpentRefreshTokenEndsTheSession) {
  const Tokens first = server_->issue_tokens("alice");
  // Ends access tokens but leaves the refresh token usable, which the renewal below depends on.
  server_->expire_access_tokens();
  token_ = first.access_token;
  expect_error(call("GET", "me"), 401, "token_expired");

  const Answer renewed =
      token({{"grant_type", "refresh_token"}, {"refresh_token", first.refresh_token}});
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  // Each renewal gives a new refresh token, and the old one counts as spent from then on.
  EXPECT_NE(renewed.json()["refresh_token"], first.refresh_token);
  token_ = renewed.json()["access_token"];
  // Must come before the reuse below: it shows that the new token worked until then.
  EXPECT_EQ(call("GET", "me").status, 200);

  expect_error(token({{"grant_type", "refresh_token"}, {"refresh_token", first.refresh_token}}),
               401, "refresh_reused");
  // The renewed access token is refused as well, so reusing a spent refresh token closes the whole
  // session and not just that token.
  expect_error(call("GET", "me"), 401, "unauthorized");
}

TEST(FakeServerPlain, ServesTheApiOverPlainHttpOnLoopback) {
  Options options;
  options.tls = false;
  const auto server = FakeServer::start(options);
  EXPECT_EQ(server->url().rfind("http://127.0.0.1:", 0), 0u) << server->url();
  // Without TLS there is no CA file, which is why the request below passes no --cacert.
  EXPECT_TRUE(server->ca_path().empty());
  const Answer a = fetch({server->api_url() + "server-info"});
  EXPECT_EQ(a.status, 200) << a.err;
  EXPECT_EQ(a.json()["product"], "Skerry");
}

}  // namespace
}  // namespace sk::fake::test
