// The grants against the fake server: password with and without a second factor, pairing code
// and link, device code, and the browser sign-in with PKCE.

#include <nlohmann/json.hpp>

#include "client/api_request.h"
#include "client/auth.h"
#include "client/url.h"
#include "integration/fixture.h"
#include "models/login.h"
#include "models/token_request.h"

namespace sk::client::test {
namespace {

using fake::Step;
using models::TokenRequest;
using std::chrono::seconds;

// Drives each way of signing in against the fake server and checks the outcome, the body of the
// token request and whether the client holds tokens afterwards. A TokenRequest goes through
// login_outcome, which may return tokens or a further step, or through refresh_with, which accepts
// tokens only. The browser tests first follow the authorisation redirect and then hand its code
// and state to BrowserLogin::finish. The tests begin signed out, so the one about keeping tokens
// signs in first.
class SignInTest : public ServerTest {
 protected:
  // Takes the latest token request, whatever other routes were called since. At least one must
  // have been logged, because back() on an empty list is undefined.
  nlohmann::json last_token_body() const {
    return nlohmann::json::parse(server_->requests("POST auth/token").back().body);
  }
};

TEST_F(SignInTest, PasswordWithoutSecondFactor) {
  server_->set_cache_key(kAlice, "server-key");
  const auto request = TokenRequest::for_password(kAlice, kAlicePassword, std::nullopt, "Ноутбук");
  auto outcome = run(client_->login_outcome(request));
  ASSERT_TRUE(outcome) << outcome.error().human();
  ASSERT_TRUE(std::holds_alternative<models::TokenSet>(*outcome));
  EXPECT_TRUE(run(client_->has_tokens()));
  // The key given to the fake server for alice is available from the client after sign-in, but the
  // check below shows that it does not appear in what is written to the store.
  EXPECT_EQ(client_->current_cache_key(), "server-key");
  // Two layers: value() opens the Result of reading the store, and the optional inside says
  // whether anything is kept under that name.
  const auto stored = run(store_->get("tokens:test")).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("server-key"), std::string::npos);
  // Whole objects are compared, so an extra field would fail as well. The nullopt passed to
  // for_password leaves no key behind, not even a null.
  EXPECT_EQ(last_token_body(), (nlohmann::json{{"grant_type", "password"},
                                               {"client_id", "igcwai-jvx"},
                                               {"login", kAlice},
                                               {"password", kAlicePassword},
                                               {"device_name", "Ноутбук"},
                                               {"device_kind", "desktop"}}));
  EXPECT_TRUE(get_me());
}

TEST_F(SignInTest, PasswordThenSecondFactor) {
  auto outcome = run(client_->login_outcome(
      TokenRequest::for_password(kBob, kBobPassword, std::nullopt, "Ноутбук")));
  ASSERT_TRUE(outcome) << outcome.error().human();
  // step points into outcome. It stays valid through the wrong attempt, whose result goes to
  // another variable, and must not be used after outcome is assigned again below.
  const auto* step = std::get_if<models::LoginStep>(&*outcome);
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->step, "totp");
  ASSERT_TRUE(step->challenge);
  // A pending second factor is not a sign-in: no tokens are held and nothing is stored.
  EXPECT_FALSE(run(client_->has_tokens()));
  EXPECT_EQ(run(store_->get("tokens:test")).value(), std::nullopt);

  // A wrong code is the server's refusal and leaves the client signed out.
  auto wrong =
      run(client_->login_outcome(TokenRequest::for_mfa("000000", "Ноутбук", step->challenge)));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is_server_code("invalid_code"));
  EXPECT_EQ(wrong.error().status(), 401);
  EXPECT_FALSE(run(client_->has_tokens()));

  // The same challenge is sent again, so a wrong code does not use it up. The request is built
  // from step->challenge before the assignment replaces the value that step points to.
  outcome =
      run(client_->login_outcome(TokenRequest::for_mfa(kBobCode, "Ноутбук", step->challenge)));
  ASSERT_TRUE(outcome) << outcome.error().human();
  EXPECT_TRUE(std::holds_alternative<models::TokenSet>(*outcome));
  EXPECT_TRUE(run(client_->has_tokens()));
  // The name shows that the tokens belong to bob and that the server accepts them.
  EXPECT_EQ(get_me().value().value("display_name", ""), "Боб");
}

TEST_F(SignInTest, RefusedPasswordAndUnreadableAnswers) {
  auto outcome =
      run(client_->login_outcome(TokenRequest::for_password(kAlice, "wrong", std::nullopt, "d")));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_server_code("invalid_credentials"));
  EXPECT_FALSE(run(client_->has_tokens()));

  // A 200 whose JSON is neither a token set nor a step must be an error; success is not judged by
  // the status alone.
  server_->script("POST auth/token", {Step::raw(200, R"({"hello":"world"})", "application/json")});
  outcome = run(client_->login_outcome(
      TokenRequest::for_password(kAlice, kAlicePassword, std::nullopt, "d")));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().human(),
            "ответ сервера не соответствует контракту: data did not match any variant of "
            "untagged enum LoginOutcome");

  // A grant that must give tokens refuses a step.
  server_->script("POST auth/token", {Step::raw(200, R"({"step":"web"})", "application/json")});
  auto set = run(client_->refresh_with(TokenRequest::for_device_code("dc")));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind(), ErrorKind::contract);
  EXPECT_FALSE(run(client_->has_tokens()));
}

TEST_F(SignInTest, PairingLinkEndToEnd) {
  const std::string code = server_->issue_pair_code(kAlice);
  // The added space and newline imitate a pasted link; the parser must ignore them and still give
  // the exact code and server.
  auto link = auth::parse_pair_link(" " + server_->pair_link(code) + "\n");
  ASSERT_TRUE(link) << link.error().human();
  EXPECT_EQ(link->code, code);
  EXPECT_EQ(link->server, server_->url());

  // A second client on the same store but under its own name, so its tokens are found under
  // "probe".
  auto probe = make(store_, "probe");
  auto outcome = run(probe->login_outcome(TokenRequest::for_pair_code(link->code, "Ноутбук")));
  ASSERT_TRUE(outcome) << outcome.error().human();
  EXPECT_TRUE(std::holds_alternative<models::TokenSet>(*outcome));
  EXPECT_TRUE(run(store_->get("probe")).value().has_value());

  // A code is good once.
  outcome = run(probe->login_outcome(TokenRequest::for_pair_code(link->code, "Ноутбук")));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_server_code("invalid_grant"));
}

TEST_F(SignInTest, DeviceCodeGrant) {
  std::string code;
  // An ASSERT inside a lambda returns only from the lambda. The callers wrap it in
  // ASSERT_NO_FATAL_FAILURE, or the test would go on with an empty or old code.
  const auto start = [&] {
    auto answer =
        run(client_->send_with_body("POST", client_->url({"auth", "device"}).value(),
                                    models::device_code_start_body("d", std::nullopt), {}, false));
    ASSERT_TRUE(answer) << answer.error().human();
    code = answer->at("device_code").get<std::string>();
  };
  const auto poll = [&](const std::string& device_code) {
    return run(client_->refresh_with(TokenRequest::for_device_code(device_code)));
  };

  // The first value is the polling interval, the second the lifetime of the code. A poll made at
  // once falls inside the 60 seconds and gets slow_down.
  server_->set_device_code_timing(seconds(60), seconds(600));
  ASSERT_NO_FATAL_FAILURE(start());
  auto set = poll(code);  // at once, well inside the interval
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().is_server_code("slow_down"));

  // With no interval to wait for and 600 seconds to live, the same immediate poll gets as far as
  // authorization_pending. A new code is started after each change of timing.
  server_->set_device_code_timing(seconds(0), seconds(600));
  ASSERT_NO_FATAL_FAILURE(start());
  set = poll(code);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().is_server_code("authorization_pending"));
  EXPECT_FALSE(run(client_->has_tokens()));

  // A lifetime of zero means that the code has expired by the time of the first poll.
  server_->set_device_code_timing(seconds(0), seconds(0));
  ASSERT_NO_FATAL_FAILURE(start());
  set = poll(code);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().is_server_code("expired_token"));
}

TEST_F(SignInTest, DeviceCodeApproved) {
  // The zero interval lets the single poll below succeed without waiting.
  server_->set_device_code_timing(seconds(0), seconds(600));
  auto answer =
      run(client_->send_with_body("POST", client_->url({"auth", "device"}).value(),
                                  models::device_code_start_body("d", std::nullopt), {}, false));
  ASSERT_TRUE(answer) << answer.error().human();
  // The answer holds two codes: the user_code is what gets approved, the device_code is what the
  // client polls with.
  server_->approve_device_code(answer->at("user_code").get<std::string>(), kAlice);
  auto set = run(client_->refresh_with(
      TokenRequest::for_device_code(answer->at("device_code").get<std::string>())));
  ASSERT_TRUE(set) << set.error().human();
  EXPECT_TRUE(run(client_->has_tokens()));
  EXPECT_EQ(last_token_body(), (nlohmann::json{{"grant_type", "device_code"},
                                               {"client_id", "igcwai-jvx"},
                                               {"device_code", answer->at("device_code")}}));
}

TEST_F(SignInTest, GrantRefusalsKeepTheTokensHeld) {
  sign_in();
  server_->script("POST auth/token", {Step::error(401, "unauthorized")});
  auto set = run(client_->refresh_with(TokenRequest::for_device_code("dc")));
  ASSERT_FALSE(set);
  // The 401 refuses this grant only. It must not be taken as a sign that the tokens already held
  // are bad, or a failed attempt would sign the user out.
  EXPECT_TRUE(run(client_->has_tokens()));
}

// Adds the browser's part of the flow. authorize uses fatal checks and returns void, so its
// callers wrap it in ASSERT_NO_FATAL_FAILURE before they read the query.
class BrowserSignInTest : public SignInTest {
 protected:
  // What the browser would do: open the authorisation page and follow it back to the redirect
  // address; puts the query of that address into `query`.
  void authorize(const auth::BrowserLogin& login,
                 std::vector<std::pair<std::string, std::string>>& query) {
    ApiRequest request;
    request.url = login.url;
    // Lets the 302 come back as an ordinary response, because its Location header is what the test
    // needs.
    request.accept_redirects = true;
    auto response = run(client_->execute(request));
    ASSERT_TRUE(response) << response.error().human();
    EXPECT_EQ(response->status, 302);
    // A missing Location becomes an empty string, which the check on the next line is there to
    // stop.
    const auto back = parse_url(std::string(response->header("Location").value_or("")));
    ASSERT_TRUE(back);
    query = form_decode(back->query.value_or(""));
  }
};

TEST_F(BrowserSignInTest, CodeExchangedWithTheVerifier) {
  server_->set_browser_user(kAlice);
  const auto login =
      auth::BrowserLogin::start_at(client_->url({"auth", "authorize"}).value(),
                                   "http://127.0.0.1:4711/cb", std::nullopt, "Ноутбук");
  std::vector<std::pair<std::string, std::string>> back;
  ASSERT_NO_FATAL_FAILURE(authorize(login, back));
  // Checked before indexing: the redirect must carry exactly the code and the state, in that
  // order.
  ASSERT_EQ(back.size(), 2u);
  ASSERT_EQ(back[0].first, "code");
  ASSERT_EQ(back[1], (std::pair<std::string, std::string>{"state", login.state}));

  auto set = run(login.finish(*client_, back[0].second, back[1].second));
  ASSERT_TRUE(set) << set.error().human();
  EXPECT_TRUE(run(client_->has_tokens()));
  // The verifier is sent only here, in the exchange, and the redirect address must be the one
  // given to start_at.
  EXPECT_EQ(last_token_body(), (nlohmann::json{{"grant_type", "authorization_code"},
                                               {"client_id", "igcwai-jvx"},
                                               {"code", back[0].second},
                                               {"code_verifier", login.pkce.verifier},
                                               {"redirect_uri", "http://127.0.0.1:4711/cb"}}));
}

TEST_F(BrowserSignInTest, ForeignStateNeverReachesTheServer) {
  const auto login = auth::BrowserLogin::start_at(client_->url({"auth", "authorize"}).value(),
                                                  "skerry://auth", std::nullopt, std::nullopt);
  std::vector<std::pair<std::string, std::string>> back;
  ASSERT_NO_FATAL_FAILURE(authorize(login, back));
  ASSERT_FALSE(back.empty());
  std::string upper = login.state;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Makes sure that the state contains a lower-case letter. Without one the changed state would
  // equal the real one and the test would show nothing about case.
  ASSERT_NE(upper, login.state);
  server_->clear_requests();
  auto set = run(login.finish(*client_, back[0].second, upper));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().human(),
            "вход не завершён: ответ браузера не от этого входа (state не совпал)");
  // The mismatch is found before anything is sent, so the code is still unused and can serve the
  // next part.
  EXPECT_TRUE(server_->requests().empty());

  // A verifier that does not belong to the code is refused by the server.
  auto forged = login;
  // The state is right this time, so the exchange reaches the server. It fails there because the
  // new verifier does not match the challenge sent when the sign-in began.
  forged.pkce = auth::Pkce::generate();
  set = run(forged.finish(*client_, back[0].second, login.state));
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().is_server_code("invalid_grant"));
  EXPECT_FALSE(run(client_->has_tokens()));
}

}  // namespace
}  // namespace sk::client::test
