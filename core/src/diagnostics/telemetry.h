#pragma once

// The usage-event journal "telemetry.jsonl": events are appended one compact JSON line each, at
// most `cap` lines (the oldest go first), and wait there for a later send. One journal per
// service, shared; its operations take turns on the journal's own lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "base/error.h"
#include "models/telemetry.h"

namespace sk::telemetry {

inline constexpr std::string_view kFileName = "telemetry.jsonl";
inline constexpr std::uint64_t kDefaultCap = 10000;

class Telemetry {
 public:
  // Touches no file; the journal's file work runs on `blocking`.
  Telemetry(std::filesystem::path path, std::uint64_t cap, boost::asio::any_io_executor blocking);

  // A new event of a known type with a fresh id and the current time; other fields empty.
  static Result<models::TelemetryEvent> event(std::string_view type);
  // The type's rule: "событие {type}: {reason}".
  static Result<Ok> validate(const models::TelemetryEvent& event);

  // Checks the event and appends it (names cut to 255 characters); at the cap the oldest lines
  // go.
  Task<Result<Ok>> record(models::TelemetryEvent event);
  // Events waiting in the journal.
  Task<std::uint64_t> pending();

  const std::filesystem::path& path() const { return path_; }

 private:
  // Both with the lock held.
  std::vector<std::string> read_lines() const;
  Result<Ok> write_lines(const std::vector<std::string>& lines) const;

  const std::filesystem::path path_;
  const std::uint64_t cap_;
  const boost::asio::any_io_executor blocking_;
  AsyncMutex mu_;
  std::optional<std::uint64_t> count_;  // under mu_; none until known
};

}  // namespace sk::telemetry
