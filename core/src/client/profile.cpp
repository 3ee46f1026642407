// The signed-in account's profile and usage, and the reading of this device's server record.

#include "models/profile.h"
#include "client/api_client.h"
#include "client/record_body.h"
#include "models/device.h"

namespace sk::client {

Task<Result<models::Me>> ApiClient::me() {
  auto url = this->url({"me"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await get_record<models::Me>(*this, std::move(*url), true);
}

Task<Result<nlohmann::json>> ApiClient::usage() {
  auto url = this->url({"me", "usage"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await get_value(std::move(*url), true);
}

Task<Result<models::Device>> decode_device_body(transport::HttpResponse& response) {
  co_return co_await read_record<models::Device>(response);
}

}  // namespace sk::client
