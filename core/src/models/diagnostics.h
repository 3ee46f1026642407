#pragma once

// The self-check's report and its three forms: the body sent to the server, the command line's
// indented form, and the "doctor" answer. In every form an absent member is left out, never null.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/platform.h"
#include "models/answer.h"
#include "models/request_body.h"

namespace sk::models {

// The words are the only form in which a status leaves the core (json::word_of).
enum class CheckStatus { ok, warn, fail, fixed };

struct CheckResult {
  std::string id;
  CheckStatus status{};
  std::optional<std::string> message;
  // What was done to repair the fault.
  std::optional<std::string> fixed_by;
  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

struct UploadQueue {
  std::uint64_t uploads_pending = 0;
  std::uint64_t oldest_pending_s = 0;
  friend bool operator==(const UploadQueue&, const UploadQueue&) = default;
};

struct Diagnostics {
  std::string app_version;
  platform::Platform platform{};
  std::optional<std::string> os_version;
  std::vector<CheckResult> checks;
  std::optional<UploadQueue> queue;
  // The last lines of the service log.
  std::optional<std::vector<std::string>> log_tail;

  // Platform and operating system from the platform module.
  static Diagnostics of_this_device(std::string app_version, std::vector<CheckResult> checks);
  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

// The report sent to the server: keys in byte order at every level.
Body diagnostics_body(const Diagnostics& d);
// The command line's form: declared order, indented.
std::string diagnostics_text(const Diagnostics& d);

}  // namespace sk::models

namespace sk::json {

template <>
struct WordTraits<models::CheckStatus> {
  static constexpr std::array<std::string_view, 4> words{"ok", "warn", "fail", "fixed"};
};
template <>
struct RecordTraits<models::CheckResult> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::UploadQueue> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::Diagnostics> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

namespace sk::ipc_json {

// The "doctor" answer: {"checks":[...],"overall":word}.
Answer doctor(const std::vector<models::CheckResult>& checks, models::CheckStatus overall);

}  // namespace sk::ipc_json
