#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "client/api_client.h"
#include "client/api_request.h"
#include "models/login.h"
#include "models/token_request.h"
#include "service/detail/race.h"
#include "service/detail/sign_in.h"
#include "service/service.h"

namespace sk::service {

namespace {

// A server's figure in seconds, at least one; a century stands for "no limit" without overflowing
// the clock.
std::chrono::seconds device_code_seconds(std::uint64_t seconds) {
  constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 60 * 60;
  return std::chrono::seconds(std::clamp<std::uint64_t>(seconds, 1, kCentury));
}

// Polls the token endpoint until the user confirms the code, the code expires or the server
// refuses, and leaves the outcome in `flow`. A service that stops ends it at once, the outcome
// unwritten.
Task<void> device_code_poller(std::shared_ptr<Service> service,
                              std::shared_ptr<StorageRuntime> runtime,
                              std::shared_ptr<LoginFlowState> flow, std::string device_code,
                              std::uint64_t interval, std::uint64_t expires_in,
                              std::uint64_t stop_seen) {
  Notifier& stop = service->stopping();
  const auto deadline = Monotonic::now() + device_code_seconds(expires_in);
  // The pause stays the start answer's, whatever the server says while waiting.
  const auto pause = device_code_seconds(interval);
  const auto request = models::TokenRequest::for_device_code(std::move(device_code));

  std::optional<Result<std::string>> outcome;  // the user's name, or why the sign-in failed
  while (!outcome) {
    auto sleeping = detail::sleep_unless_stopped(stop, stop_seen, pause);
    if (!co_await std::move(sleeping)) co_return;
    {
      // Settled by a sign-in of another method: nothing is left to wait for.
      auto reading = co_await flow->lock.lock();
      if (!reading || !std::holds_alternative<LoginFlowState::Pending>(flow->state)) co_return;
    }
    if (Monotonic::now() >= deadline) {
      outcome = unexpected(Error::signin_incomplete("код устройства истёк"));
      break;
    }
    auto polling = runtime->client->refresh_with(request);
    auto racing = detail::until_stopped(stop, stop_seen, std::move(polling));
    auto answer = co_await std::move(racing);
    if (!answer) co_return;
    if (!*answer) {
      const Error& error = answer->error();
      if (error.is_server_code("authorization_pending") || error.is_server_code("slow_down"))
        continue;
      outcome = unexpected(std::move(answer->error()));
      break;
    }
    // The tokens are stored already; a sign-in the server accepted is completed, not raced.
    auto completing = detail::complete_sign_in(*service, runtime, "device");
    auto me = co_await std::move(completing);
    if (me)
      outcome = me->shown_name();
    else
      outcome = unexpected(std::move(me.error()));
  }

  auto settling = detail::settle_flow(*flow, *outcome);
  co_await std::move(settling);
}

}  // namespace

Task<Result<nlohmann::json>> Service::login_device(std::optional<std::string> key) {
  auto targeting = detail::sign_in_target(*this, std::move(key));
  auto target = co_await std::move(targeting);
  if (!target) co_return unexpected(std::move(target.error()));
  const auto rt = target->runtime;

  auto url = rt->client->url({"auth", "device"});
  if (!url) co_return unexpected(std::move(url.error()));
  client::ApiRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  request.body = models::device_code_start_body(std::move(target->device_name), rt->config.tenant);
  request.answer_limit = client::kRecordLimit;
  auto sending = rt->client->execute(request);
  auto response = co_await std::move(sending);
  if (!response) co_return unexpected(std::move(response.error()));
  auto reading = client::response_text(*response);
  auto text = co_await std::move(reading);
  if (!text) co_return unexpected(std::move(text.error()));
  auto answer = json::from_json<models::DeviceCodeResponse>(*text);
  if (!answer) co_return unexpected(Error::contract(answer.error().text()));

  auto beginning = detail::begin_flow(*this, rt->config.key);
  auto flow = co_await std::move(beginning);
  if (!flow) co_return unexpected(std::move(flow.error()));
  spawn(device_code_poller(shared_from_this(), rt, *flow, answer->device_code, answer->interval,
                           answer->expires_in, stopping().epoch()));
  co_return ipc_json::device_code_start(rt->config.key, std::move(*answer));
}

}  // namespace sk::service
