/*
 * Converts between protocol lines and `Request` values, and turns errors into replies. A line is
 * read member by member: `cmd` goes to its own field, and every other member lands in `params`
 * under its own name. The typed getters look values up there through `raw`, and `to_line` writes
 * both parts back as one line. Errors take a separate path, where the kind decides how much of
 * them the reply carries.
 */
#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "service/ipc.h"

namespace sk::service::ipc {

namespace {

constexpr std::string_view kUntrustedText =
    "Сервер предъявил сертификат, которому это устройство не доверяет. Если в организации свой "
    "центр сертификации, получите его сертификат у ИТ-службы и добавьте в настройках сети "
    "приложения.";
constexpr std::string_view kNoNetworkText =
    "Нет связи с сервером. Проверьте интернет и попробуйте ещё раз.";

// The members of one request object; the reader's error is left in `r` on failure.
bool read_request(json::Reader& r, Request& out) {
  if (r.peek() != json::Token::object) return r.invalid_type("struct Request");
  if (!r.begin_object()) return false;
  // Kept apart from `out.cmd`, since an empty string is accepted as a command and could not be
  // told from a missing one.
  bool seen_cmd = false;
  bool more = true;
  std::string_view key;
  for (bool first = true;; first = false) {
    if (!r.next_member(first, more, key)) return false;
    if (!more) break;
    if (key == "cmd") {
      if (seen_cmd) return r.fail("duplicate field `cmd`");
      seen_cmd = true;
      if (r.peek() != json::Token::string) {
        r.invalid_type("a string");
        r.place_error();
        return false;
      }
      if (!r.read_string(out.cmd)) return false;
      continue;
    }
    // The key's view lives only until the reader unescapes the next string.
    std::string name(key);
    nlohmann::json value;
    if (!r.read_any(value)) return false;
    // A repeated parameter replaces the earlier one: `{"cmd":"x","a":1,"a":2}` leaves `a` as 2,
    // while a second `cmd` fails the whole request.
    out.params[std::move(name)] = std::move(value);
  }
  if (!seen_cmd) return r.fail("missing field `cmd`");
  return true;
}

}  // namespace

Request Request::make(std::string cmd) {
  return Request{std::move(cmd)};
}

Request Request::param_string(std::string key, std::string value) && {
  params[key] = std::move(value);
  return std::move(*this);
}

Request Request::param_bool(std::string key, bool value) && {
  params[key] = value;
  return std::move(*this);
}

// The pointer leads into `params` and must not outlive a change to it. A member holding JSON null
// still gives a pointer; only an absent one gives nullptr.
const nlohmann::json* Request::raw(std::string_view key) const {
  const auto found = params.find(key);
  return found == params.end() ? nullptr : &*found;
}

// A value of another type counts as absent: for `{"path":5}`, `str("path")` is nullopt.
std::optional<std::string> Request::str(std::string_view key) const {
  const nlohmann::json* value = raw(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> Request::boolean(std::string_view key) const {
  const nlohmann::json* value = raw(key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

Expected<Request, json::DecodeError> Request::from_json(std::string_view line) {
  json::Reader r(line);
  Request out;
  // `finish` runs only after the object was read, so an earlier error is the one taken.
  if (!read_request(r, out) || !r.finish()) return unexpected(r.take_error());
  return out;
}

// `params` must not hold `cmd`: the line would carry it twice and `from_json` would refuse it.
std::string Request::to_line() const {
  json::Writer w;
  w.begin_object();
  w.key("cmd");
  w.string(cmd);
  for (const auto& [key, value] : params.items()) {
    w.key(key);
    w.any(value);
  }
  w.end_object();
  std::string line = w.take();
  line += '\n';
  return line;
}

models::Response from_error(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::server:
      return models::Response::failure(error.human(), error.detail().code,
                                       error.detail().retry_after_s);
    case ErrorKind::network: {
      // The failure's own text may name hosts and proxies: it goes to the log only.
      log_warn(log::ipc, fmt::format("сеть: {}", error.text()));
      if (error.untrusted_certificate())
        return models::Response::failure(std::string(kUntrustedText), "tls_untrusted");
      return models::Response::failure(std::string(kNoNetworkText), "network");
    }
    default:
      return models::Response::failure(error.human());
  }
}

}  // namespace sk::service::ipc
