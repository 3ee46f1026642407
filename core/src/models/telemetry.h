#pragma once

// Usage events: one `TelemetryEvent` per line of the telemetry journal (written in declared order
// with json::to_json, optional fields left out), sent to the server in batches, and the server's
// answer to a batch.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "models/request_body.h"

namespace sk::models {

struct TelemetryEvent {
  std::string event_id;
  // Kept as text: a journal line is read without parsing the time or checking the type word.
  std::string ts;
  std::string type;
  std::optional<std::string> node_id;
  std::optional<std::string> name;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> target;
  std::optional<std::uint64_t> count;
  std::optional<std::uint64_t> window_s;
  friend bool operator==(const TelemetryEvent&, const TelemetryEvent&) = default;
};

struct EventRejected {
  std::optional<std::uint64_t> index;
  std::optional<std::string> event_id;
  std::optional<std::string> reason;
  friend bool operator==(const EventRejected&, const EventRejected&) = default;
};

struct EventsAccepted {
  std::uint64_t accepted = 0;
  std::uint64_t duplicates = 0;
  std::vector<EventRejected> rejected;
  friend bool operator==(const EventsAccepted&, const EventsAccepted&) = default;
};

// The body that sends events: {"events":[...]} in journal order.
Body event_batch_body(std::span<const TelemetryEvent> events);

}  // namespace sk::models

namespace sk::json {

template <>
struct RecordTraits<models::TelemetryEvent> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::EventRejected> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::EventsAccepted> {
  static const RecordDesc& desc();
};

}  // namespace sk::json
