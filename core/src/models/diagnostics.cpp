/*
 * Builds the self-check's report and turns it into its output forms. `diagnostics_body` and
 * `doctor` fill their objects by hand and share `check_list`, while `diagnostics_text` goes
 * through the record descriptions, which also fix the order of the keys it prints. A member added
 * to the report therefore has to be entered both in the hand-written body and in the description,
 * or the forms drift apart.
 */
#include "models/diagnostics.h"

namespace sk::models {

namespace {

Body check_object(const CheckResult& c) {
  Body o;
  o["id"] = c.id;
  o["status"] = json::word_of(c.status);
  put_present(o, "message", c.message);
  put_present(o, "fixed_by", c.fixed_by);
  return o;
}

Body check_list(const std::vector<CheckResult>& checks) {
  // Made an array up front, so that no checks give [] and not null.
  Body list = Body::array();
  for (const auto& c : checks) list.push_back(check_object(c));
  return list;
}

}  // namespace

// Leaves `queue` and `log_tail` unset; a caller that has them sets them on the returned value,
// else both report forms omit them.
Diagnostics Diagnostics::of_this_device(std::string app_version, std::vector<CheckResult> checks) {
  Diagnostics d;
  d.app_version = std::move(app_version);
  d.platform = platform::current();
  d.os_version = platform::os_version();
  d.checks = std::move(checks);
  return d;
}

Body diagnostics_body(const Diagnostics& d) {
  Body o;
  o["app_version"] = d.app_version;
  o["platform"] = json::word_of(d.platform);
  put_present(o, "os_version", d.os_version);
  o["checks"] = check_list(d.checks);
  // The two counters go together: a queue that is present but empty still sends both zeros, an
  // absent one sends no "queue" key.
  if (d.queue) {
    Body queue;
    queue["uploads_pending"] = d.queue->uploads_pending;
    queue["oldest_pending_s"] = d.queue->oldest_pending_s;
    o["queue"] = std::move(queue);
  }
  put_present(o, "log_tail", d.log_tail);
  return o;
}

std::string diagnostics_text(const Diagnostics& d) {
  return json::indent(json::to_json(d));
}

}  // namespace sk::models

namespace sk::json {

using namespace sk::models;

const RecordDesc& RecordTraits<CheckResult>::desc() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const RecordDesc d{"CheckResult",
                            {
                                required<&CheckResult::id>("id"),
                                required<&CheckResult::status>("status"),
                                defaulted<&CheckResult::message>("message").omitted_when_none(),
                                defaulted<&CheckResult::fixed_by>("fixed_by").omitted_when_none(),
                            }};
  return d;
}

const RecordDesc& RecordTraits<UploadQueue>::desc() {
  static const RecordDesc d{"UploadQueue",
                            {
                                required<&UploadQueue::uploads_pending>("uploads_pending"),
                                required<&UploadQueue::oldest_pending_s>("oldest_pending_s"),
                            }};
  return d;
}

const RecordDesc& RecordTraits<Diagnostics>::desc() {
  static const RecordDesc d{
      "Diagnostics",
      {
          required<&Diagnostics::app_version>("app_version"),
          required<&Diagnostics::platform>("platform"),
          defaulted<&Diagnostics::os_version>("os_version").omitted_when_none(),
          required<&Diagnostics::checks>("checks"),
          defaulted<&Diagnostics::queue>("queue").omitted_when_none(),
          defaulted<&Diagnostics::log_tail>("log_tail").omitted_when_none(),
      }};
  return d;
}

}  // namespace sk::json

namespace sk::ipc_json {

// `overall` is the caller's verdict, not worked out from `checks`.
Answer doctor(const std::vector<models::CheckResult>& checks, models::CheckStatus overall) {
  Answer a;
  a["checks"] = models::check_list(checks);
  a["overall"] = json::word_of(overall);
  return a;
}

}  // namespace sk::ipc_json
