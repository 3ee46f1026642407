/*
 * Builds Error values of each kind and turns them into Russian text. The factories fill in the
 * kind and its text or server record; from_transport first folds a failure's causes and flags into
 * one network message. The queries at the end then judge an error by its kind, its server record
 * or, for certificates, the wording from_transport produced.
 */
#include "base/error.h"

#include <fmt/format.h>

namespace sk {

namespace {

bool mentions_unknown_issuer(std::string_view text) {
  return text.find("UnknownIssuer") != std::string_view::npos ||
         text.find("unknown issuer") != std::string_view::npos;
}

}  // namespace

Error Error::server(ErrorDetail detail, std::uint16_t status) {
  // The text stays empty for this kind; display and human read the message from detail_.
  Error e(ErrorKind::server, {});
  e.detail_ = std::move(detail);
  e.status_ = status;
  return e;
}

Error Error::network(std::string text) {
  return {ErrorKind::network, std::move(text)};
}
Error Error::io(std::error_code code) {
  return {ErrorKind::io, code.message()};
}
Error Error::contract(std::string text) {
  return {ErrorKind::contract, std::move(text)};
}
Error Error::invalid_address(std::string text) {
  return {ErrorKind::invalid_address, std::move(text)};
}
Error Error::not_signed_in(std::string text) {
  return {ErrorKind::not_signed_in, std::move(text)};
}
Error Error::checksum(std::string text) {
  return {ErrorKind::checksum, std::move(text)};
}
Error Error::signin_incomplete(std::string text) {
  return {ErrorKind::signin_incomplete, std::move(text)};
}
Error Error::message(std::string text) {
  return {ErrorKind::message, std::move(text)};
}

Error Error::from_transport(const TransportFailure& failure) {
  std::string text = failure.text;
  // A cause already contained in the text is skipped, so "connect failed" with causes "connect
  // failed" and "refused" gives "connect failed: refused".
  for (const auto& cause : failure.causes)
    if (!cause.empty() && text.find(cause) == std::string::npos) text += ": " + cause;
  // The time limit wins when both flags are set.
  if (failure.timed_out)
    text = fmt::format("превышено время ожидания ({})", text);
  else if (failure.connect_failed)
    text = fmt::format("не удалось соединиться ({})", text);
  // Tested on the joined text, so an issuer complaint found only in a cause counts too. This wraps
  // around the connection wording added above.
  if (mentions_unknown_issuer(text))
    text = fmt::format(
        "сервер предъявил сертификат, которому это устройство не доверяет. Если в организации "
        "свой центр сертификации, добавьте его сертификат в настройках сети ({})",
        text);
  return network(std::move(text));
}

// Looks for words that from_transport puts into its certificate message; rewording that message
// without changing this search would make the check fail.
bool Error::untrusted_certificate() const {
  return kind_ == ErrorKind::network && text_.find("не доверяет") != std::string::npos;
}

std::string Error::display() const {
  switch (kind_) {
    case ErrorKind::server:
      return fmt::format("{} ({}, HTTP {})", detail_.message, detail_.code, status_);
    case ErrorKind::network:
      return fmt::format("сеть: {}", text_);
    case ErrorKind::io:
      return fmt::format("ввод-вывод: {}", text_);
    case ErrorKind::contract:
      return fmt::format("ответ сервера не соответствует контракту: {}", text_);
    case ErrorKind::invalid_address:
      return fmt::format("адрес сервера недопустим: {}", text_);
    case ErrorKind::not_signed_in:
      return fmt::format("нет входа: {}", text_);
    case ErrorKind::checksum:
      return fmt::format("контрольная сумма не совпала: {}", text_);
    case ErrorKind::signin_incomplete:
      return fmt::format("вход не завершён: {}", text_);
    case ErrorKind::message:
      return text_;
  }
  // Each enumerator returns above, so only a value outside the enum gets here. With no default
  // case, compilers can warn when a new kind lacks its text.
  return text_;
}

std::string Error::human() const {
  return kind_ == ErrorKind::server ? detail_.message : display();
}

// Being not signed in is enough by itself. A server error counts by its code or, with any other
// code, by a relogin action; an absent action compares unequal to relogin.
bool Error::signin_gone() const {
  if (kind_ == ErrorKind::not_signed_in) return true;
  if (kind_ != ErrorKind::server) return false;
  for (std::string_view code :
       {"device_wiped", "unauthorized", "refresh_reused", "device_revoked", "account_disabled"})
    if (detail_.code == code) return true;
  return detail_.action == ErrorAction::relogin;
}

}  // namespace sk
