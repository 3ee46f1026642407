/*
 * Turns the outcome of a sync cycle into telemetry events and sends the queued ones to the server.
 * telemetry_sync builds its events first and then records them one by one, while flush_telemetry
 * sends what is queued through a signed-in client. Neither hands an error to its caller: trouble
 * with recording or sending ends in the log.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "client/api_client.h"
#include "diagnostics/telemetry.h"
#include "models/telemetry.h"
#include "service/service.h"
#include "sync/types.h"

namespace sk::service {

namespace {

constexpr std::uint64_t kMaxWindow = 86400;
constexpr std::uint32_t kMaxConflictEvents = 20;

// A total of the cycle; none when the journal would not take it.
std::optional<models::TelemetryEvent> total(std::string_view type, std::uint64_t count,
                                            std::uint64_t window) {
  auto event = telemetry::Telemetry::event(type);
  if (!event) return std::nullopt;
  event->count = count;
  event->window_s = window;
  return std::move(*event);
}

}  // namespace

Task<void> Service::telemetry_sync(const sync::CycleReport& report, Monotonic::time_point started) {
  // Whole seconds the cycle took, at least one, at most a day.
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Monotonic::now() - started);
  // A negative duration would wrap to a huge number when made unsigned, so it counts as 0.
  const std::uint64_t seconds = took.count() > 0 ? static_cast<std::uint64_t>(took.count()) : 0;
  // A cycle of 0.4 s is cut to 0 and raised to 1; one of 100000 s is lowered to 86400.
  const std::uint64_t window = std::clamp<std::uint64_t>(seconds, 1, kMaxWindow);

  std::vector<models::TelemetryEvent> events;
  if (report.downloaded > 0) {
    if (auto e = total("sync_add", report.downloaded, window)) events.push_back(std::move(*e));
  }
  // The first operand is widened so that the sum is made in 64 bits and two large counters cannot
  // wrap.
  const std::uint64_t deleted = std::uint64_t{report.deleted_local} + report.deleted_remote;
  if (deleted > 0) {
    if (auto e = total("sync_delete", deleted, window)) events.push_back(std::move(*e));
  }
  // One event for each conflict up to the cap: 35 conflicts give 20 events.
  for (std::uint32_t i = 0; i < std::min(report.conflicts, kMaxConflictEvents); ++i) {
    if (auto e = telemetry::Telemetry::event("conflict")) events.push_back(std::move(*e));
  }

  for (auto& event : events) {
    auto recording = telemetry->record(std::move(event));
    auto recorded = co_await std::move(recording);
    // A refused event does not keep the following ones from being recorded.
    if (!recorded) {
      log_warn(log::telemetry,
               fmt::format("телеметрия: событие не записано: {}", recorded.error().human()));
    }
  }
}

Task<void> Service::flush_telemetry() {
  auto finding = runtime(std::nullopt);
  auto found = co_await std::move(finding);
  if (!found) co_return;
  const std::shared_ptr<client::ApiClient> client = (*found)->client;
  auto checking = client->has_tokens();
  // Signed out, nothing is sent and flush is not called.
  if (!co_await std::move(checking)) co_return;
  auto flushing = telemetry->flush(*client);
  auto flushed = co_await std::move(flushing);
  if (!flushed) {
    log_debug(log::telemetry,
              fmt::format("телеметрия: отправка позже: {}", flushed.error().human()));
  }
}

}  // namespace sk::service
