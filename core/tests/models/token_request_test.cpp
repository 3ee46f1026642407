/*
 * Checks the two outputs of a token request, which is built by one factory per grant type.
 * `body()` gives the JSON to send, with sorted keys and the real values; `log_text()` gives the
 * same kind of members in declared order with the secrets masked. Both are compared as whole
 * strings, so a stray or missing key fails the test.
 */
#include "models/token_request.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace sk::models {
namespace {

TEST(TokenRequest, EachGrantSendsExactlyItsKeys) {
  struct Case {
    TokenRequest request;
    std::string body;
  };
  // An absent tenant or challenge drops its key instead of sending null. `device_kind` goes only
  // with the password and pair-code grants; the `mfa` grant sends the device name without it. The
  // value under `code` depends on the grant: the one-time code, the pairing code or the
  // authorization code.
  const Case cases[] = {
      {TokenRequest::for_refresh("R"),
       R"({"client_id":"igcwai-jvx","grant_type":"refresh_token","refresh_token":"R"})"},
      {TokenRequest::for_password("ivan", "p@ss", std::nullopt, "Ноутбук"),
       R"({"client_id":"igcwai-jvx","device_kind":"desktop","device_name":"Ноутбук",)"
       R"("grant_type":"password","login":"ivan","password":"p@ss"})"},
      {TokenRequest::for_password("ivan", "p", "acme", "d"),
       R"({"client_id":"igcwai-jvx","device_kind":"desktop","device_name":"d",)"
       R"("grant_type":"password","login":"ivan","password":"p","tenant":"acme"})"},
      {TokenRequest::for_mfa("123456", "d", "ch-1"),
       R"({"challenge":"ch-1","client_id":"igcwai-jvx","code":"123456","device_name":"d",)"
       R"("grant_type":"mfa"})"},
      {TokenRequest::for_mfa("123456", "d", std::nullopt),
       R"({"client_id":"igcwai-jvx","code":"123456","device_name":"d","grant_type":"mfa"})"},
      {TokenRequest::for_pair_code("PAIR", "d"),
       R"({"client_id":"igcwai-jvx","code":"PAIR","device_kind":"desktop","device_name":"d",)"
       R"("grant_type":"pair_code"})"},
      {TokenRequest::for_device_code("DC"),
       R"({"client_id":"igcwai-jvx","device_code":"DC","grant_type":"device_code"})"},
      {TokenRequest::for_authorization_code("C", "V", "http://127.0.0.1:5000/cb"),
       R"({"client_id":"igcwai-jvx","code":"C","code_verifier":"V","grant_type":)"
       R"("authorization_code","redirect_uri":"http://127.0.0.1:5000/cb"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(c.request.body()), c.body);
}

TEST(TokenRequest, LogTextMasksSecretsInDeclaredOrder) {
  // The login, tenant and device name stay readable. The mask is a fixed word, so the
  // four-character password here and the one-character refresh token below look the same in the
  // log.
  EXPECT_EQ(TokenRequest::for_password("ivan", "p@ss", "acme", "d").log_text(),
            R"({"grant_type":"password","client_id":"igcwai-jvx","login":"ivan",)"
            R"("password":"<скрыто>","tenant":"acme","device_name":"d","device_kind":"desktop"})");
  // A challenge together with the code completes a sign-in, so it is masked too.
  EXPECT_EQ(TokenRequest::for_mfa("123456", "d", "ch-1").log_text(),
            R"({"grant_type":"mfa","client_id":"igcwai-jvx","code":"<скрыто>",)"
            R"("device_name":"d","challenge":"<скрыто>"})");
  EXPECT_EQ(
      TokenRequest::for_refresh("R").log_text(),
      R"({"grant_type":"refresh_token","client_id":"igcwai-jvx","refresh_token":"<скрыто>"})");
  const std::string text = TokenRequest::for_pair_code("PAIR-SECRET", "d").log_text();
  // Searches the whole text instead of one member, so the pairing code would be caught under
  // whatever key it appeared.
  EXPECT_EQ(text.find("PAIR-SECRET"), std::string::npos);
}

}  // namespace
}  // namespace sk::models
