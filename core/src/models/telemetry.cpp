/*
 * Turns usage events into the request body that sends them, and holds the field tables for journal
 * lines and for the server's answer to a batch. An event has two written forms here: event_object
 * builds it for the request, while the TelemetryEvent table serves the journal. A field added to
 * the struct has to be added to both, or it is lost in one of them.
 */
#include "models/telemetry.h"

namespace sk::models {

namespace {

Body event_object(const TelemetryEvent& e) {
  Body o;
  o["event_id"] = e.event_id;
  o["ts"] = e.ts;
  o["type"] = e.type;
  // From here on a key appears only when the event has a value. A count of 0 is a value and is
  // sent; an empty optional is not.
  put_present(o, "node_id", e.node_id);
  put_present(o, "name", e.name);
  put_present(o, "bytes", e.bytes);
  put_present(o, "target", e.target);
  put_present(o, "count", e.count);
  put_present(o, "window_s", e.window_s);
  return o;
}

}  // namespace

Body event_batch_body(std::span<const TelemetryEvent> events) {
  // Started as an array so that an empty span still gives {"events":[]}.
  Body list = Body::array();
  for (const auto& e : events) list.push_back(event_object(e));
  Body body;
  body["events"] = std::move(list);
  return body;
}

}  // namespace sk::models

namespace sk::json {

using namespace sk::models;

const RecordDesc& RecordTraits<TelemetryEvent>::desc() {
  // The optional fields may also be left off the end of the positional form.
  static const RecordDesc d{
      "TelemetryEvent",
      {
          required<&TelemetryEvent::event_id>("event_id"),
          required<&TelemetryEvent::ts>("ts"),
          required<&TelemetryEvent::type>("type"),
          defaulted<&TelemetryEvent::node_id>("node_id").omitted_when_none(),
          defaulted<&TelemetryEvent::name>("name").omitted_when_none(),
          defaulted<&TelemetryEvent::bytes>("bytes").omitted_when_none(),
          defaulted<&TelemetryEvent::target>("target").omitted_when_none(),
          defaulted<&TelemetryEvent::count>("count").omitted_when_none(),
          defaulted<&TelemetryEvent::window_s>("window_s").omitted_when_none(),
      }};
  return d;
}

// All three fields are optional, so a rejection that names only the index, or only the event, can
// still be held.
const RecordDesc& RecordTraits<EventRejected>::desc() {
  static const RecordDesc d{"EventRejected",
                            {
                                defaulted<&EventRejected::index>("index"),
                                defaulted<&EventRejected::event_id>("event_id"),
                                defaulted<&EventRejected::reason>("reason"),
                            }};
  return d;
}

// A count missing from the answer stays 0 and a missing list stays empty, so an absent "rejected"
// looks the same as no rejections.
const RecordDesc& RecordTraits<EventsAccepted>::desc() {
  static const RecordDesc d{"EventsAccepted",
                            {
                                defaulted<&EventsAccepted::accepted>("accepted"),
                                defaulted<&EventsAccepted::duplicates>("duplicates"),
                                defaulted<&EventsAccepted::rejected>("rejected"),
                            }};
  return d;
}

}  // namespace sk::json
