/*
 * Holds a path and a cap, while the calls touch neither: event() returns an error for every type,
 * and the others report success or an empty result at once.
 */
#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB: remove once built
#include "telemetry.h"

namespace sk::telemetry {

Telemetry::Telemetry(std::filesystem::path path, std::uint64_t cap)
    : path_(std::move(path)), cap_(cap) {}

Result<models::TelemetryEvent> Telemetry::event(std::string_view type) {
  return unexpected(Error::message("not built yet"));
}

Result<Ok> Telemetry::validate(const models::TelemetryEvent& event) {
  return Ok{};
}

Task<Result<Ok>> Telemetry::record(models::TelemetryEvent event) {
  co_return Ok{};
}

Task<std::uint64_t> Telemetry::pending() {
  // Stays 0 even after a successful record(), which stores nothing.
  co_return 0;
}

std::vector<std::string> Telemetry::read_lines() const {
  return {};
}

Result<Ok> Telemetry::write_lines(const std::vector<std::string>& lines) const {
  return Ok{};
}

}  // namespace sk::telemetry
