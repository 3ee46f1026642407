/*
 * Decodes the server's answers to the steps of signing in and checks the IPC answers built from
 * them. A login reply is tried as a token set first and as a further step second; device codes and
 * offered methods are records of their own. Each record is read from the object form and from the
 * array form, then written through ipc_json with sorted keys. The storage key in those answers is
 * passed in by the caller and does not come from the decoded text.
 */
#include "models/login.h"

#include <gtest/gtest.h>

#include "support/decode.h"

#include "base/json.h"

namespace sk::models {
namespace {

TEST(LoginOutcome, PrefersTheTokenSet) {
  // This text satisfies both forms, since it has a full token set and a step. The order in which
  // the forms are tried decides, so swapping them would turn a finished login into another step.
  auto both = json::from_json<LoginOutcome>(
      R"({"access_token":"A","refresh_token":"R","token_type":"t","expires_in":1,"step":"totp"})");
  ASSERT_TRUE(both) << both.error().text();
  ASSERT_TRUE(std::holds_alternative<TokenSet>(*both));
  EXPECT_EQ(std::get<TokenSet>(*both).access_token, "A");

  auto positional = json::from_json<LoginOutcome>(R"(["A","R","t",1])");
  ASSERT_TRUE(positional);
  EXPECT_TRUE(std::holds_alternative<TokenSet>(*positional));

  // An access token alone is not a complete token set, so the reply falls through to the step
  // form, which skips access_token as a key it does not know. The comparison with a step that
  // holds nothing else shows that.
  auto step = json::from_json<LoginOutcome>(R"({"step":"sms","access_token":"A"})");
  ASSERT_TRUE(step) << step.error().text();
  ASSERT_TRUE(std::holds_alternative<LoginStep>(*step));
  LoginStep expected;
  expected.step = "sms";
  EXPECT_EQ(std::get<LoginStep>(*step), expected);
}

TEST(LoginOutcome, NeitherFormFails) {
  constexpr std::string_view kNoMatch =
      "data did not match any variant of untagged enum LoginOutcome";
  // The third input does have a step, but 1.5 is not a u64, so the step form fails too. The reason
  // for that inner failure is lost: the caller sees just the general message.
  for (std::string_view input : {
           R"({"access_token":"A"})",
           "{}",
           R"({"step":"totp","retry_after_s":1.5})",
           "[]",
           "null",
       }) {
    auto r = json::from_json<LoginOutcome>(input);
    ASSERT_FALSE(r) << input;
    // The whole document is the choice, so no position.
    EXPECT_EQ(r.error().text(), kNoMatch) << input;
  }
  // Text that is not well-formed JSON keeps the parser's own message and is not reported as a form
  // that did not match.
  EXPECT_EQ(test::decode_message<LoginOutcome>(R"({"step":"totp"} x)"), "trailing characters");
  EXPECT_EQ(test::decode_message<LoginOutcome>(R"({"step":tru})"), "expected ident");
}

TEST(LoginStep, ReadsAndAnswersWithEveryKey) {
  auto only = json::from_json<LoginStep>(R"({"step":"totp"})");
  ASSERT_TRUE(only);
  EXPECT_EQ(json::dump(ipc_json::login_step("s1", *only)),
            R"({"challenge":null,"channel":null,"hint":null,"message":null,"reason":null,)"
            R"("retry_after_s":null,"state":"step","step":"totp","storage_key":"s1","url":null})");

  // Positions are step, challenge, channel, hint, retry_after_s, url, reason and message. The null
  // in the sixth place is the url, which the answer still writes as null.
  auto full =
      json::from_json<LoginStep>(R"(["sms","ch","sms","+7***12",30,null,"r","Код отправлен"])");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(json::dump(ipc_json::login_step("s1", *full)),
            R"({"challenge":"ch","channel":"sms","hint":"+7***12","message":"Код отправлен",)"
            R"("reason":"r","retry_after_s":30,"state":"step","step":"sms","storage_key":"s1",)"
            R"("url":null})");
  // Positions after the first may be left off and read as absent, so one element equals the object
  // with just a step. With no elements the required step is missing, hence length 0.
  EXPECT_EQ(*json::from_json<LoginStep>(R"(["totp"])"), *only);
  EXPECT_EQ(test::decode_message<LoginStep>("[]"),
            "invalid length 0, expected struct LoginStep with 8 elements");
  EXPECT_EQ(test::decode_message<LoginStep>(R"({"challenge":"c"})"), "missing field `step`");
  EXPECT_EQ(test::decode_message<LoginStep>(R"({"step":"a","retry_after_s":-1})"),
            "invalid value: integer `-1`, expected u64");
}

TEST(LoginOk, UserIsTheShownName) {
  Me me;
  EXPECT_EQ(json::dump(ipc_json::login_ok("s1", me)),
            R"({"state":"ok","storage_key":"s1","user":""})");
  // The login is the fallback for an empty display name. It is set first so that the next check
  // shows the display name taking its place.
  me.login = "ivan";
  EXPECT_EQ(ipc_json::login_ok("s1", me)["user"], "ivan");
  me.display_name = "Иван Петров";
  EXPECT_EQ(ipc_json::login_ok("s1", me)["user"], "Иван Петров");
}

TEST(DeviceCode, ReadsAndAnswers) {
  auto d = json::from_json<DeviceCodeResponse>(
      R"({"device_code":"D","user_code":"ABCD-1234","verification_uri":"https://x/device",)"
      R"("expires_in":600,"interval":5})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_FALSE(d->verification_uri_complete);
  // The answer leaves out device_code and interval, though the record holds both.
  EXPECT_EQ(json::dump(ipc_json::device_code_start("s1", *d)),
            R"({"expires_in":600,"storage_key":"s1","user_code":"ABCD-1234",)"
            R"("verification_uri":"https://x/device","verification_uri_complete":null})");
  // The null in the fourth place is verification_uri_complete, matching the object above that
  // leaves it out.
  EXPECT_EQ(
      *json::from_json<DeviceCodeResponse>(R"(["D","ABCD-1234","https://x/device",null,600,5])"),
      *d);

  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // In the array form the optional fourth position can be null but cannot be left off, so three
  // elements fail at length 3, not at 4. A whole number written as 1.0 is still a floating point
  // value and no u64.
  const Case cases[] = {
      {R"({"device_code":"D","user_code":"U","verification_uri":"V","expires_in":1})",
       "missing field `interval`"},
      {R"({"interval":1})", "missing field `device_code`"},
      {R"({"device_code":"D","user_code":"U","verification_uri":"V","expires_in":1.0,"interval":1})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"(["D","U","V"])", "invalid length 3, expected struct DeviceCodeResponse with 6 elements"},
      {R"(["D","U","V",null,1])",
       "invalid length 5, expected struct DeviceCodeResponse with 6 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::decode_message<DeviceCodeResponse>(c.input), c.message) << c.input;

  // A missing tenant is sent as null; the key is not dropped.
  EXPECT_EQ(json::dump(device_code_start_body("Ноутбук", std::nullopt)),
            R"({"client_id":"igcwai-jvx","device_name":"Ноутбук","tenant":null})");
  EXPECT_EQ(json::dump(device_code_start_body("d", "acme")),
            R"({"client_id":"igcwai-jvx","device_name":"d","tenant":"acme"})");
}

TEST(LoginMethods, EmptyOfferAnswersBrowserOnly) {
  // An offer that says nothing still allows the browser, so browser defaults to true while the
  // other flags default to false. A null counts as nothing said, and an explicit false is kept.
  for (std::string_view input : {"{}", "[]"}) {
    auto m = LoginMethods::from_json(input);
    ASSERT_TRUE(m) << input;
    EXPECT_EQ(*m, LoginMethods{});
    EXPECT_EQ(json::dump(ipc_json::login_methods("s1", *m)),
              R"({"browser":true,"device_code":false,"device_code_for":[],"methods":[],)"
              R"("password":false,"storage_key":"s1","tenant_required":false})");
  }
  EXPECT_EQ(
      ipc_json::login_methods("s", *LoginMethods::from_json(R"({"browser":null})"))["browser"],
      true);
  EXPECT_EQ(
      ipc_json::login_methods("s", *LoginMethods::from_json(R"({"browser":false})"))["browser"],
      false);
}

TEST(LoginMethods, FullOfferAnswersWithoutTheAuthorizeAddress) {
  // The second method is in the array form and ends after kind, id and title, so its two lists
  // come out empty. authorize_url is kept in the record but is not among the answer's keys.
  auto m = LoginMethods::from_json(
      R"({"browser":true,"device_code":true,"authorize_url":"https://x/a","tenant_required":true,)"
      R"("password":true,"device_code_for":["tv"],"methods":[{"kind":"saml","id":"s","title":"SSO",)"
      R"("sources":["web"],"for":["desktop"]},["oidc",null,null]]})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->authorize_url, "https://x/a");
  EXPECT_EQ(json::dump(ipc_json::login_methods("s1", *m)),
            R"({"browser":true,"device_code":true,"device_code_for":["tv"],"methods":[)"
            R"({"for":["desktop"],"id":"s","kind":"saml","sources":["web"],"title":"SSO"},)"
            R"({"for":[],"id":null,"kind":"oidc","sources":[],"title":null}],)"
            R"("password":true,"storage_key":"s1","tenant_required":true})");
  EXPECT_EQ(json::dump(ipc_json::login_method({})), "[]");
}

TEST(LoginMethods, Errors) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // The lists default to empty when left out, yet null is refused for them, unlike for browser.
  const Case cases[] = {
      {R"({"device_code_for":null})", "invalid type: null, expected a sequence"},
      {R"({"methods":null})", "invalid type: null, expected a sequence"},
      {R"({"methods":[{"id":"x"}]})", "missing field `kind`"},
      {R"({"methods":[[]]})", "invalid length 0, expected struct LoginMethod with 5 elements"},
      {R"({"methods":[{"kind":"k","sources":null}]})", "invalid type: null, expected a sequence"},
      {R"({"browser":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::decode_message<LoginMethods>(c.input), c.message) << c.input;
}

}  // namespace
}  // namespace sk::models
