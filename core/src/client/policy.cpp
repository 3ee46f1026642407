// The organisation's policy for this device, as the server sends it.

#include "models/policy.h"
#include "client/api_client.h"
#include "client/record_body.h"

namespace sk::client {

Task<Result<models::Policy>> ApiClient::policy() {
  auto url = this->url({"policy"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await get_record<models::Policy>(*this, std::move(*url), true, kRecordLimit);
}

}  // namespace sk::client
