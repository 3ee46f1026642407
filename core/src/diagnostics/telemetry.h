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

namespace sk::client {
class ApiClient;
}

namespace sk::telemetry {

inline constexpr std::string_view kFileName = "telemetry.jsonl";
inline constexpr std::uint64_t kDefaultCap = 10000;
// Events per upload request.
inline constexpr std::size_t kBatch = 100;

// What one send of the journal did.
struct FlushSummary {
  std::uint64_t accepted = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t rejected = 0;
  // Lines kept because the server has no events endpoint (404 or 501).
  std::uint64_t left = 0;
};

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
  // Sends the journal in batches, holding the lock throughout. After each batch the server
  // answered, the journal is rewritten without it (rejected events too: they would be refused
  // again), so a crash loses nothing unanswered and resends at most the batch in flight. A server
  // without the endpoint (404, 501) ends the send quietly with the lines kept; any other failure
  // ends it with that error and the batch kept.
  Task<Result<FlushSummary>> flush(client::ApiClient& client);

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
