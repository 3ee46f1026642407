// Usage events sent in batches.

#include "client/api_client.h"
#include "client/record_body.h"
#include "models/telemetry.h"

namespace sk::client {

Task<Result<models::EventsAccepted>> ApiClient::send_events(
    std::vector<models::TelemetryEvent> events) {
  auto url = this->url({"events"});
  if (!url) co_return unexpected(std::move(url.error()));
  // Built by hand because the answer is decoded into a typed record, while the shared send helpers
  // give raw JSON, a node or nothing. With no timeout set, prepare applies the default of 60
  // seconds.
  ApiRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  request.body = models::event_batch_body(events);
  request.authorized = true;
  auto response = co_await execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  co_return co_await read_record<models::EventsAccepted>(*response);
}

}  // namespace sk::client
