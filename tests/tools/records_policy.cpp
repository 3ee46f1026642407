/*
 * Builds the table rows for policy, telemetry and diagnostics records, in the same row form as the
 * node records. The caller finds a row by name and runs it on JSON text.
 */
#include "models/diagnostics.h"
#include "models/policy.h"
#include "models/telemetry.h"
#include "records.h"

namespace sk::tools {

std::vector<RecordEntry> policy_records() {
  using namespace sk::models;
  // Only Policy and Diagnostics bring their own writer; the other rows rely on the form that
  // `entry` gives a type by default.
  return {
      entry<Policy>("Policy", [](const Policy& v) { return json::dump(ipc_json::policy(v)); }),
      entry<OfficePolicy>("OfficePolicy"),
      entry<ConditionalAccess>("ConditionalAccess"),
      entry<WorkHours>("WorkHours"),
      entry<DeviceCompliance>("DeviceCompliance"),
      entry<UploadPolicy>("UploadPolicy"),
      // The journal line's form.
      entry<TelemetryEvent>("TelemetryEvent"),
      entry<EventsAccepted>("EventsAccepted"),
      entry<EventRejected>("EventRejected"),
      entry<Diagnostics>("Diagnostics",
                         [](const Diagnostics& v) { return json::dump(diagnostics_body(v)); }),
  };
}

}  // namespace sk::tools
