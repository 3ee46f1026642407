// Sign-in and storage commands: most hand their parameters to one service operation and answer
// with its result; the web sign-in requests are answered here.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "client/api_client.h"
#include "models/login_request.h"
#include "service/commands.h"
#include "service/service.h"

namespace sk::service::commands {

namespace {

constexpr char kNeedUrlOrCode[] = "нужен url или code";
constexpr char kNeedApprove[] = "нужен approve";
constexpr char kNoId[] = "нет id";
// The placeholder takes "подтверждён" or "отклонён", so one format serves both verdicts of
// login_request_decide.
constexpr char kWebSignIn[] = "вход в веб без пароля: {}";

// A text that must be present (an empty one counts), else "нужен {key}".
Result<std::string> signin_text(const ipc::Request& request, std::string_view key) {
  // The message names the missing parameter: for the key "server" the caller reads "нужен server".
  // The key is the wire name of the parameter, so renaming one changes the text too.
  return required(request, key, fmt::format("нужен {}", key));
}

}  // namespace

// Without "server" the command ends before the service is asked for anything. The tenant is
// optional and is handed on as it came, absent or not.
Reply add_storage(Service& service, const ipc::Request& request) {
  auto server = signin_text(request, "server");
  if (!server) co_return unexpected(std::move(server.error()));
  auto adding = service.add_storage(std::move(*server), request.str("tenant"));
  co_return co_await std::move(adding);
}

Reply remove_storage(Service& service, const ipc::Request& request) {
  auto removing = service.remove_storage(request.str("storage_key"));
  auto removed = co_await std::move(removing);
  co_return ok_or(removed);
}

// The login is checked before the password, so a request lacking both is told of the login alone.
// The storage key and the tenant are passed on unchecked.
Reply login_password(Service& service, const ipc::Request& request) {
  auto login = signin_text(request, "login");
  if (!login) co_return unexpected(std::move(login.error()));
  auto password = signin_text(request, "password");
  if (!password) co_return unexpected(std::move(password.error()));
  auto signing_in = service.login_password(std::move(*login), std::move(*password),
                                           request.str("storage_key"), request.str("tenant"));
  co_return co_await std::move(signing_in);
}

// Answers a sign-in that needs a second step: both the challenge and the code must be present
// before the service is called.
Reply login_mfa(Service& service, const ipc::Request& request) {
  auto challenge = signin_text(request, "challenge");
  if (!challenge) co_return unexpected(std::move(challenge.error()));
  auto code = signin_text(request, "code");
  if (!code) co_return unexpected(std::move(code.error()));
  auto signing_in =
      service.login_mfa(std::move(*challenge), std::move(*code), request.str("storage_key"));
  co_return co_await std::move(signing_in);
}

Reply login_pair(Service& service, const ipc::Request& request) {
  // An empty link is still the link: the code is read only without one.
  auto text = request.str("url");
  if (!text) text = request.str("code");
  // Reached only when both parameters are absent. With an empty "url" and a filled "code" the
  // empty link is what goes to the service, and the code is ignored.
  if (!text) co_return unexpected(Error::message(kNeedUrlOrCode));
  auto signing_in = service.login_pair(std::move(*text), request.str("storage_key"));
  co_return co_await std::move(signing_in);
}

Reply login_device(Service& service, const ipc::Request& request) {
  auto starting = service.login_device(request.str("storage_key"));
  co_return co_await std::move(starting);
}

Reply login_browser(Service& service, const ipc::Request& request) {
  // The arguments go by position and share one type, so a swap would still compile. Here the
  // provider comes before the url, while login_app below takes the url before the provider.
  auto starting = service.login_browser(request.str("storage_key"), request.str("provider"),
                                        request.str("url"));
  co_return co_await std::move(starting);
}

Reply login_app(Service& service, const ipc::Request& request) {
  auto starting =
      service.login_app(request.str("storage_key"), request.str("url"), request.str("provider"));
  co_return co_await std::move(starting);
}

// No storage key is read here: the callback address is all that the service receives from this
// request.
Reply login_app_finish(Service& service, const ipc::Request& request) {
  auto callback = signin_text(request, "callback_url");
  if (!callback) co_return unexpected(std::move(callback.error()));
  auto finishing = service.login_app_finish(std::move(*callback));
  co_return co_await std::move(finishing);
}

Reply login_status(Service& service, const ipc::Request&) {
  auto reading = service.login_status();
  co_return co_await std::move(reading);
}

Reply login_methods(Service& service, const ipc::Request& request) {
  auto reading = service.login_methods(request.str("storage_key"));
  co_return co_await std::move(reading);
}

Reply logout(Service& service, const ipc::Request& request) {
  auto signing_out = service.logout(request.str("storage_key"));
  auto signed_out = co_await std::move(signing_out);
  co_return ok_or(signed_out);
}

Reply list_remote(Service& service, const ipc::Request& request) {
  auto listing = service.list_remote(request.str("storage_key"), request.str("folder_id"));
  co_return co_await std::move(listing);
}

Reply login_requests(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto asking = (*runtime)->client->login_requests();
  auto requests = co_await std::move(asking);
  // The second argument tells an empty list from a server that answered (true) apart from one that
  // lacks the feature (false).
  if (requests) co_return ipc_json::login_requests(std::move(*requests), true);
  // A server without the feature, rather than a failure.
  const auto status = requests.error().status();
  // Only these two statuses become an empty list with the flag false. A 500, for instance, goes
  // back as the error itself.
  if (status == 404 || status == 501) co_return ipc_json::login_requests({}, false);
  co_return unexpected(std::move(requests.error()));
}

// The storage, the id and the verdict are all checked before the server is called, so an
// incomplete request decides nothing.
Reply login_request_decide(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto id = required(request, "id", kNoId);
  if (!id) co_return unexpected(std::move(id.error()));
  const auto approve = request.boolean("approve");
  // This tests whether the parameter is present, not what it says: "approve": false passes on and
  // rejects the sign-in. Treating a missing value as false would turn a malformed request into a
  // rejection.
  if (!approve) co_return unexpected(Error::message(kNeedApprove));

  auto deciding = (*runtime)->client->decide_login_request(std::move(*id), *approve);
  auto decided = co_await std::move(deciding);
  if (decided) {
    // Logged only once the server has accepted the decision. The "gone" answer below leaves no
    // such line, since this device decided nothing.
    log_info(log::service, fmt::format(kWebSignIn, *approve ? "подтверждён" : "отклонён"));
    co_return nlohmann::json{{"result", "done"}};
  }
  // The request expired or was decided elsewhere: not a failure of this device.
  const auto status = decided.error().status();
  // The code from the server's error goes along with "gone", so the caller can still tell why.
  // Other statuses fall through to the plain error.
  if (status == 404 || status == 409)
    co_return nlohmann::json{{"result", "gone"}, {"code", decided.error().detail().code}};
  co_return unexpected(std::move(decided.error()));
}

}  // namespace sk::service::commands
