#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace sk {

// A point in time in UTC with nanoseconds. Seconds count from 1970-01-01T00:00:00Z on the
// proleptic Gregorian calendar, so every year from 0000 to 9999 fits.
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  static std::optional<Timestamp> from_civil(int year, unsigned month, unsigned day, unsigned hour,
                                             unsigned minute, unsigned second,
                                             std::uint32_t nanos = 0);
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// The system clock's current UTC time.
Timestamp utc_now();

namespace time {

// The forms the server's records use: RFC 3339 (T, t or a space; Z, z or a numeric offset), then
// "YYYY-MM-DDTHH:MM:SS[.f]" and "YYYY-MM-DD HH:MM:SS[.f]" taken as UTC.
std::optional<Timestamp> parse_lenient(std::string_view text);

// RFC 3339 with a zone only, for times the core wrote itself. The error is one of the date-time
// texts ("input is out of range", "premature end of input", ...).
Expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

// "2024-05-01T07:00:00.500+00:00": fraction digits 0, 3, 6 or 9, whichever is exact.
std::string format_offset(Timestamp t);
// The same ending in "Z".
std::string format_z(Timestamp t);

// The HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"); the fraction is dropped.
std::string format_http(Timestamp t);
// An IMF-fixdate; the two obsolete HTTP forms read as none, which conditions treat as absent.
std::optional<Timestamp> parse_http(std::string_view text);
// An RFC 2822 date ("Tue, 1 Jul 2003 10:52:37 +0200", weekday and seconds optional, the obsolete
// zone names too); none for anything else.
std::optional<Timestamp> parse_rfc2822(std::string_view text);
// The UTC day as "01.07.2003".
std::string format_day(Timestamp t);

}  // namespace time
}  // namespace sk
