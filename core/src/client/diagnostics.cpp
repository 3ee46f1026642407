// The self-check's report to the server.

#include "models/diagnostics.h"
#include "client/api_client.h"

namespace sk::client {

Task<Result<Ok>> ApiClient::send_diagnostics(const models::Diagnostics& report) {
  auto url = this->url({"diagnostics"});
  if (!url) co_return unexpected(std::move(url.error()));
  // The answer's body is not read: an accepted status gives Ok, and anything else reaches the
  // caller as the error from execute.
  auto sending = send_for_unit("POST", std::move(*url), models::diagnostics_body(report), true);
  co_return co_await std::move(sending);
}

}  // namespace sk::client
