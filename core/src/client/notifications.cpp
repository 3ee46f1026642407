// The user's notifications and the web office's sessions on a file.

#include <string>
#include <string_view>

#include "client/api_client.h"
#include "client/api_request.h"
#include "client/record_body.h"
#include "models/office_session.h"
#include "models/request_body.h"

namespace sk::client {

namespace {

// The reader's message without the texts it quotes: an address found where the record was expected
// would otherwise show in the error, token and all.
std::string without_quoted(std::string_view message) {
  // Copies the text outside double quotes and replaces each quoted part with one marker: got
  // "a\"b" at 3 becomes got "…" at 3. If a quote is never closed, the rest of the message is
  // dropped.
  std::string out;
  bool quoted = false;
  bool escaped = false;
  for (const char c : message) {
    if (quoted) {
      // The escape is tested first so that an escaped quote does not end the quoted part;
      // otherwise the b in "a\"b" would reach the output.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
      // Written at the opening quote, so an unclosed or empty quoted part leaves the marker too.
      out += "\"…\"";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

Task<Result<nlohmann::json>> ApiClient::notifications() {
  std::string url = this->url({"notifications"}).value();
  co_return co_await get_value(std::move(url), true);
}

Task<Result<nlohmann::json>> ApiClient::mark_notifications_read(std::vector<std::string> ids,
                                                                bool all) {
  std::string url = this->url({"notifications", "read"}).value();
  models::Body body = models::Body::object();
  // The body has either all or ids, never both: when all is true, the ids passed in are ignored.
  // With all false and no ids, an empty list is sent.
  if (all)
    body["all"] = true;
  else
    body["ids"] = std::move(ids);
  co_return co_await send_for_value("POST", std::move(url), std::move(body));
}

Task<Result<models::OfficeSession>> ApiClient::office_session(std::string node_id,
                                                              std::string mode) {
  auto url = this->url({"nodes", id(node_id), "office-session"});
  if (!url) co_return unexpected(std::move(url.error()));
  ApiRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  models::Body body{{"mode", std::move(mode)}};
  request.body = std::move(body);
  request.authorized = true;
  auto response = co_await execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  auto session = co_await read_record<models::OfficeSession>(*response);
  // read_record copies the JSON reader's message into a contract error, and that message can quote
  // the answer. The error is rebuilt with the same kind and a cleaned text; errors of other kinds
  // pass unchanged.
  if (!session && session.error().kind() == ErrorKind::contract)
    co_return unexpected(Error::contract(without_quoted(session.error().text())));
  co_return session;
}

}  // namespace sk::client
