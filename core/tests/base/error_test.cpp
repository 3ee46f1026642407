/*
 * Pins down the texts and the classification of the error type. Each kind has its own Russian
 * wording, transport failures are turned into network errors with a readable cause, and
 * signin_gone separates errors that end the sign-in from those that do not. The texts are compared
 * in full, so a change of wording has to be made here too.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace sk {
namespace {

// The message defaults to "M" so that tests which care only about the code can leave it out.
ErrorDetail detail(std::string code, std::string message = "M") {
  ErrorDetail d;
  d.code = std::move(code);
  d.message = std::move(message);
  return d;
}

TEST(Error, DisplayAndHumanTexts) {
  auto s = Error::server(detail("not_found"), 404);
  // The display form adds the code and the HTTP status, while the human form of a server error is
  // the server's message alone.
  EXPECT_EQ(s.display(), "M (not_found, HTTP 404)");
  EXPECT_EQ(s.human(), "M");
  EXPECT_EQ(Error::server(detail("x", ""), 500).human(), "");
  auto n = Error::network("сервер временно недоступен (HTTP 503)");
  EXPECT_EQ(n.display(), "сеть: сервер временно недоступен (HTTP 503)");
  EXPECT_EQ(n.human(), n.display());
  EXPECT_EQ(Error::contract("x").human(), "ответ сервера не соответствует контракту: x");
  EXPECT_EQ(Error::invalid_address("x").human(), "адрес сервера недопустим: x");
  EXPECT_EQ(Error::not_signed_in("токенов нет").human(), "нет входа: токенов нет");
  EXPECT_EQ(Error::checksum("x").human(), "контрольная сумма не совпала: x");
  EXPECT_EQ(Error::signin_incomplete("x").human(), "вход не завершён: x");
  EXPECT_EQ(Error::message("служба Skerry не запущена").human(), "служба Skerry не запущена");
  EXPECT_EQ(Error::io(std::make_error_code(std::errc::no_such_file_or_directory)).human(),
            "ввод-вывод: No such file or directory");
}

TEST(Error, TransportConversion) {
  struct Case {
    TransportFailure failure;
    std::string text;
  };
  // This says that the device does not trust the server's certificate. It ends with an open
  // parenthesis: the expected texts put the ordinary message inside and close it with a further
  // one.
  const std::string untrusted =
      "сервер предъявил сертификат, которому это устройство не доверяет. Если в организации свой "
      "центр сертификации, добавьте его сертификат в настройках сети (";
  // The two flags are timeout and connection failure, and timeout wins when both are set. A cause
  // that repeats the message is printed once, as the first case shows. An unknown issuer is
  // recognised in either spelling and wraps the text chosen by the flags.
  const Case cases[] = {
      {{"error sending request", {"error sending request", "broken pipe"}, false, false},
       "error sending request: broken pipe"},
      {{"operation timed out", {}, true, true}, "превышено время ожидания (operation timed out)"},
      {{"connect", {"refused"}, false, true}, "не удалось соединиться (connect: refused)"},
      {{"tls", {"invalid peer certificate: UnknownIssuer"}, true, false},
       untrusted + "превышено время ожидания (tls: invalid peer certificate: UnknownIssuer))"},
      {{"handshake", {"unknown issuer"}, false, true},
       untrusted + "не удалось соединиться (handshake: unknown issuer))"},
  };
  for (const auto& c : cases) {
    auto e = Error::from_transport(c.failure);
    EXPECT_EQ(e.kind(), ErrorKind::network);
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST(Error, SigninGone) {
  auto with_action = [](std::string code, ErrorAction a) {
    auto d = detail(std::move(code));
    d.action = a;
    return Error::server(d, 400);
  };
  EXPECT_TRUE(Error::server(detail("device_revoked"), 403).signin_gone());
  // The code decides, not the HTTP status: a disabled account ends the sign-in even with status
  // 200.
  EXPECT_TRUE(Error::server(detail("account_disabled"), 200).signin_gone());
  // A relogin action is enough whatever the code says.
  EXPECT_TRUE(with_action("whatever", ErrorAction::relogin).signin_gone());
  EXPECT_FALSE(with_action("token_expired", ErrorAction::retry).signin_gone());
  // An expired token does not end the sign-in, even with status 401.
  EXPECT_FALSE(Error::server(detail("token_expired"), 401).signin_gone());
  // The word inside a network error's text does not count; only the kind, code and action do.
  EXPECT_FALSE(Error::network("unauthorized").signin_gone());
  EXPECT_TRUE(Error::not_signed_in("токенов нет").signin_gone());
}

}  // namespace
}  // namespace sk
