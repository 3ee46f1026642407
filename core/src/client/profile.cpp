// The signed-in account's profile and usage, the web sign-ins waiting for this device, and the
// reading of this device's server record.

#include "models/profile.h"
#include "client/api_client.h"
#include "client/record_body.h"
#include "models/device.h"
#include "models/login_request.h"

namespace sk::client {

Task<Result<models::Me>> ApiClient::me() {
  auto url = this->url({"me"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await get_record<models::Me>(*this, std::move(*url), true, kRecordLimit);
}

Task<Result<nlohmann::json>> ApiClient::usage() {
  auto url = this->url({"me", "usage"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await get_value(std::move(*url), true);
}

// Passes no limit, unlike me, so the answer is bounded by the transport alone. The wrapper record
// is needed just for reading; its items are moved out and returned.
Task<Result<std::vector<models::LoginRequest>>> ApiClient::login_requests() {
  auto url = this->url({"login-requests"});
  if (!url) co_return unexpected(std::move(url.error()));
  auto got = co_await get_record<models::LoginRequests>(*this, std::move(*url), true);
  if (!got) co_return unexpected(std::move(got.error()));
  co_return std::move(got->items);
}

// The decision is the last path segment, login-requests/r1/approve or login-requests/r1/deny, and
// the request has no body.
Task<Result<Ok>> ApiClient::decide_login_request(std::string request_id, bool approve) {
  auto url = this->url({"login-requests", id(request_id), approve ? "approve" : "deny"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_for_unit("POST", std::move(*url), std::nullopt, true);
}

// A free function for a response that was fetched elsewhere. It holds the response by reference,
// so the caller must keep it alive until the task has finished.
Task<Result<models::Device>> decode_device_body(transport::HttpResponse& response) {
  co_return co_await read_record<models::Device>(response);
}

}  // namespace sk::client
