// What answers at an address: product, versions, tenants, sign-in methods, branding.

#include "models/server_info.h"
#include "client/api_client.h"
#include "client/record_body.h"

namespace sk::client {

Task<Result<models::ServerInfo>> ApiClient::server_info(std::optional<std::string> tenant) {
  auto url = this->url({"server-info"});
  if (!url) co_return unexpected(std::move(url.error()));
  std::string target = tenant ? with_query(std::move(*url), {{"tenant", *tenant}}) : *url;
  co_return co_await get_record<models::ServerInfo>(*this, std::move(target), false, kRecordLimit);
}

}  // namespace sk::client
