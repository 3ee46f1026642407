// Usage events from the interface, and sending the journal on request.

#include <memory>
#include <utility>

#include "client/api_client.h"
#include "diagnostics/telemetry.h"
#include "service/commands.h"
#include "service/service.h"

namespace sk::service::commands {

Reply telemetry_event(Service& service, const ipc::Request& request) {
  // A missing type is passed on as empty text, so event() judges both cases and its error is the
  // reply.
  auto event = telemetry::Telemetry::event(request.str("type").value_or(""));
  if (!event) co_return unexpected(std::move(event.error()));
  event->node_id = request.str("node_id");
  event->name = request.str("name");
  event->target = request.str("target");
  // Only a whole number that is not negative is a size; anything else counts as absent.
  if (const auto* bytes = request.raw("bytes");
      bytes && bytes->is_number_integer() &&
      (bytes->is_number_unsigned() || bytes->get<std::int64_t>() >= 0)) {
    // The unsigned test comes first because a value above the signed range would read as negative:
    // 18446744073709551615 would become -1. A 3.0 is no integer to the parser and is dropped.
    event->bytes = bytes->get<std::uint64_t>();
  }
  auto recording = service.telemetry->record(std::move(*event));
  if (auto recorded = co_await std::move(recording); !recorded) {
    co_return unexpected(std::move(recorded.error()));
  }
  // Sending runs on its own and is not awaited, so its failure does not fail this command. The
  // count below may still include events that are just being sent.
  service.spawn(service.flush_telemetry());
  auto counting = service.telemetry->pending();
  const std::uint64_t queued = co_await std::move(counting);
  co_return nlohmann::json{{"queued", queued}};
}

Reply telemetry_flush(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  // The flush gets a plain reference, so this copy of the pointer keeps the client alive until it
  // ends.
  const std::shared_ptr<client::ApiClient> client = (*runtime)->client;
  auto flushing = service.telemetry->flush(*client);
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return unexpected(std::move(flushed.error()));
  co_return nlohmann::json{{"accepted", flushed->accepted},
                           {"duplicates", flushed->duplicates},
                           {"rejected", flushed->rejected},
                           {"left", flushed->left}};
}

}  // namespace sk::service::commands
