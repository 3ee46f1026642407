/*
 * Converts between seconds since 1970 in UTC, plus nanoseconds, and several text forms: ISO-like
 * timestamps, HTTP dates, mail dates and plain days. The ISO-like parsers share one scanner, which
 * fills a set of fields or names the first fault; those fields then become a timestamp with the
 * zone offset taken out. The HTTP and mail parsers read their own layouts and leave the calendar
 * and clock ranges to the same civil-date conversion. The formatters split the seconds into a day
 * and a time of day, rounding days down so that times before 1970 land on the right date.
 */
#include "base/time.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace sk {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// How a scan can end. Text that stops early is premature, a wrong character is invalid, a number
// outside its range is out_of_range, a day the month lacks is impossible, and text left after the
// zone is trailing.
enum class ScanError { none, invalid, premature, out_of_range, impossible, trailing };

struct Fields {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  char separator = 0;
  bool zoned = false;
  int offset_seconds = 0;
};

// A fixed-width scanner over "YYYY-MM-DD?HH:MM:SS[.f][zone]".
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Reads left to right and stops at the first fault, so the order of the checks decides which one
  // is reported: 2023-02-30 is impossible whatever follows it. The fields are complete only when
  // the result is none.
  ScanError scan(Fields& f) {
    unsigned year = 0;
    if (auto e = number(4, year, 9999); e != ScanError::none) return e;
    f.year = static_cast<int>(year);
    if (auto e = literal("-"); e != ScanError::none) return e;
    if (auto e = number(2, f.month, 12, 1); e != ScanError::none) return e;
    if (auto e = literal("-"); e != ScanError::none) return e;
    if (auto e = number(2, f.day, 31, 1); e != ScanError::none) return e;
    if (!std::chrono::year_month_day(std::chrono::year(f.year), std::chrono::month(f.month),
                                     std::chrono::day(f.day))
             .ok())
      return ScanError::impossible;
    if (auto e = literal("Tt "); e != ScanError::none) return e;
    // The literal has already moved past the separator, so it sits one place back.
    f.separator = s_[i_ - 1];
    if (auto e = number(2, f.hour, 23); e != ScanError::none) return e;
    if (auto e = literal(":"); e != ScanError::none) return e;
    if (auto e = number(2, f.minute, 59); e != ScanError::none) return e;
    if (auto e = literal(":"); e != ScanError::none) return e;
    if (auto e = number(2, f.second, 59); e != ScanError::none) return e;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      std::size_t digits = 0;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
        // Digits after the ninth are read but dropped, which truncates the fraction and keeps it
        // below one second.
        if (digits < 9) f.nanos = f.nanos * 10 + static_cast<std::uint32_t>(s_[i_] - '0');
        ++digits;
        ++i_;
      }
      if (digits == 0) return i_ == s_.size() ? ScanError::premature : ScanError::invalid;
      // Scales a short fraction up to nanoseconds: .25 gives 25 after two digits, and seven more
      // multiplications by ten make it 250000000.
      for (std::size_t d = digits; d < 9; ++d) f.nanos *= 10;
    }
    if (i_ == s_.size()) return ScanError::none;
    char z = s_[i_++];
    if (z == 'Z' || z == 'z') {
      f.zoned = true;
    } else if (z == '+' || z == '-') {
      unsigned oh = 0, om = 0;
      if (auto e = number(2, oh, 23); e != ScanError::none) return e;
      if (auto e = literal(":"); e != ScanError::none) return e;
      if (auto e = number(2, om, 59); e != ScanError::none) return e;
      f.zoned = true;
      // The sign covers hours and minutes together: -05:30 gives -(18000 + 1800) = -19800.
      f.offset_seconds = static_cast<int>(oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
    } else {
      return ScanError::invalid;
    }
    return i_ == s_.size() ? ScanError::none : ScanError::trailing;
  }

 private:
  // Needs exactly `width` digits and checks the range only after reading them all, so a month of
  // 1x is invalid while 13 is out of range.
  ScanError number(int width, unsigned& out, unsigned max, unsigned min = 0) {
    out = 0;
    for (int k = 0; k < width; ++k, ++i_) {
      if (i_ >= s_.size()) return ScanError::premature;
      char c = s_[i_];
      if (c < '0' || c > '9') return ScanError::invalid;
      out = out * 10 + static_cast<unsigned>(c - '0');
    }
    return out < min || out > max ? ScanError::out_of_range : ScanError::none;
  }

  // Accepts one character out of the set, not the whole string, and moves past it.
  ScanError literal(std::string_view any_of) {
    if (i_ >= s_.size()) return ScanError::premature;
    if (any_of.find(s_[i_]) == std::string_view::npos) return ScanError::invalid;
    ++i_;
    return ScanError::none;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Only for fields of a scan that found no fault: its checks cover the ranges from_civil refuses,
// so the optional holds a value. Local time minus the offset is UTC, which may change the date:
// 01:00 at +02:00 becomes 23:00 of the day before.
Timestamp to_timestamp(const Fields& f) {
  auto t = *Timestamp::from_civil(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanos);
  t.seconds -= f.offset_seconds;
  return t;
}

std::string format(Timestamp t, std::string_view zone) {
  std::int64_t days = t.seconds / kSecondsPerDay;
  std::int64_t rem = t.seconds % kSecondsPerDay;
  // Division rounds towards zero, so a negative remainder is moved into the day before: -1 second
  // gives day 0 and remainder -1, then day -1 and 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rem / 3600,
                  rem / 60 % 60, rem % 60);
  // Uses the fewest of 0, 3, 6 or 9 digits that lose nothing: 500000000 becomes .500, 1500000
  // becomes .001500 and 1500 becomes .000001500.
  if (t.nanos % 1000000 == 0) {
    if (t.nanos) out += fmt::format(".{:03}", t.nanos / 1000000);
  } else if (t.nanos % 1000 == 0) {
    out += fmt::format(".{:06}", t.nanos / 1000);
  } else {
    out += fmt::format(".{:09}", t.nanos);
  }
  out += zone;
  return out;
}

}  // namespace

// Empty for a date that does not exist or a part out of range, a leap second of 60 included.
// 1970-01-02 00:00:01 gives 1 * 86400 + 1 = 86401.
std::optional<Timestamp> Timestamp::from_civil(int year, unsigned month, unsigned day,
                                               unsigned hour, unsigned minute, unsigned second,
                                               std::uint32_t nanos) {
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59 || nanos >= 1000000000) return {};
  std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return Timestamp{days * kSecondsPerDay + hour * 3600 + minute * 60 + second, nanos};
}

Timestamp utc_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Rounding down, not towards zero, keeps the nanoseconds from 0 to 999999999 even for a clock
  // set before 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  return Timestamp{seconds.count(),
                   static_cast<std::uint32_t>(std::chrono::nanoseconds(since - seconds).count())};
}

namespace time {

// Text without a zone is taken as UTC, since its offset stays 0.
std::optional<Timestamp> parse_lenient(std::string_view text) {
  Fields f;
  if (Scanner(text).scan(f) != ScanError::none) return {};
  // Without a zone only the two pattern forms apply: upper-case T or one space.
  if (!f.zoned && f.separator == 't') return {};
  return to_timestamp(f);
}

Expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  Fields f;
  switch (Scanner(text).scan(f)) {
    case ScanError::none:
      // The scanner accepts text without a zone, so that case is caught here and reported as text
      // that ended too soon.
      if (!f.zoned) return unexpected(std::string("premature end of input"));
      return to_timestamp(f);
    case ScanError::invalid:
      return unexpected(std::string("input contains invalid characters"));
    case ScanError::premature:
      return unexpected(std::string("premature end of input"));
    case ScanError::out_of_range:
      return unexpected(std::string("input is out of range"));
    case ScanError::impossible:
      return unexpected(std::string("no possible date and time matching input"));
    case ScanError::trailing:
      return unexpected(std::string("trailing input"));
  }
  return unexpected(std::string("bad or unsupported format string"));
}

std::string format_offset(Timestamp t) {
  return format(t, "+00:00");
}

std::string format_z(Timestamp t) {
  return format(t, "Z");
}

namespace {
// Position matters in both tables: weekdays start with Sunday at 0, matching c_encoding, and a
// month's number is its index plus 1.
constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

// Fills 29 characters at fixed places, in UTC; the fraction of a second is dropped.
std::string format_http(Timestamp t) {
  std::int64_t days = t.seconds / kSecondsPerDay;
  std::int64_t rem = t.seconds % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const std::chrono::sys_days day_point{std::chrono::days{days}};
  const std::chrono::year_month_day ymd{day_point};
  const unsigned weekday = std::chrono::weekday(day_point).c_encoding();
  // Written by hand: a listing of a thousand entries formats a thousand of these.
  char out[29];
  auto two = [](char* at, unsigned v) {
    at[0] = static_cast<char>('0' + v / 10 % 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  // A year outside 0 to 9999 would not fit its four places. 1994 is written below as 19 and 94.
  const auto year = static_cast<unsigned>(std::clamp(static_cast<int>(ymd.year()), 0, 9999));
  std::memcpy(out, kWeekdays[weekday].data(), 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, static_cast<unsigned>(ymd.day()));
  out[7] = ' ';
  std::memcpy(out + 8, kMonths[static_cast<unsigned>(ymd.month()) - 1].data(), 3);
  out[11] = ' ';
  two(out + 12, year / 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, static_cast<unsigned>(rem / 3600));
  out[19] = ':';
  two(out + 20, static_cast<unsigned>(rem / 60 % 60));
  out[22] = ':';
  two(out + 23, static_cast<unsigned>(rem % 60));
  std::memcpy(out + 25, " GMT", 4);
  // The array has no terminating NUL, so its length has to be given.
  return std::string(out, sizeof out);
}

// The length is checked first, which keeps the fixed indexes below in bounds. Names must match in
// this exact case, and from_civil refuses values such as 31 February or hour 24.
std::optional<Timestamp> parse_http(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed width, so every field sits at a known place.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return {};
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return {};
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return v;
  };
  const auto weekday = std::find(std::begin(kWeekdays), std::end(kWeekdays), text.substr(0, 3));
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), text.substr(8, 3));
  const auto day = digits(5, 2), year = digits(12, 4), hour = digits(17, 2), minute = digits(20, 2),
             second = digits(23, 2);
  if (weekday == std::end(kWeekdays) || month == std::end(kMonths) || !day || !year || !hour ||
      !minute || !second)
    return {};
  // The weekday is redundant; a wrong one is not worth refusing the date for.
  return Timestamp::from_civil(static_cast<int>(*year),
                               static_cast<unsigned>(month - std::begin(kMonths)) + 1, *day, *hour,
                               *minute, *second);
}

// Takes an optional weekday, then day, month, year, time and zone, separated by blanks. The
// weekday must be a known name but is not compared with the date.
std::optional<Timestamp> parse_rfc2822(std::string_view text) {
  // Split at runs of blanks; a comma ends the weekday, and a colon separates the time's parts.
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == ' ' || text[at] == '\t') {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  if (!words.empty() && words[0].back() == ',') {
    if (words[0].size() != 4 || std::find(std::begin(kWeekdays), std::end(kWeekdays),
                                          words[0].substr(0, 3)) == std::end(kWeekdays))
      return {};
    words.erase(words.begin());
  }
  // Exactly five words must remain, so a missing zone or a trailing comment is refused.
  if (words.size() != 5) return {};
  auto number = [](std::string_view s, std::size_t min,
                   std::size_t max) -> std::optional<unsigned> {
    if (s.size() < min || s.size() > max) return {};
    unsigned v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return {};
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
  };
  const auto day = number(words[0], 1, 2);
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), words[1]);
  // The value alone does not tell how many digits were written, so the word's length picks the
  // century below: 49 becomes 2049, 50 becomes 1950 and 103 becomes 2003.
  auto year = number(words[2], 2, 4);
  if (!day || month == std::end(kMonths) || !year) return {};
  // Two- and three-digit years as RFC 2822's obsolete syntax reads them.
  if (words[2].size() == 2)
    *year += *year < 50 ? 2000 : 1900;
  else if (words[2].size() == 3)
    *year += 1900;

  const std::string_view clock = words[3];
  // Only HH:MM or HH:MM:SS can fit, and the size has to be known before the colons are looked up
  // by index.
  if (clock.size() != 5 && clock.size() != 8) return {};
  if (clock[2] != ':' || (clock.size() == 8 && clock[5] != ':')) return {};
  const auto hour = number(clock.substr(0, 2), 2, 2), minute = number(clock.substr(3, 2), 2, 2);
  // Seconds left out count as a present 0, so the check below refuses only seconds that are not
  // digits.
  const auto second = clock.size() == 8 ? number(clock.substr(6, 2), 2, 2) : 0u;
  if (!hour || !minute || !second) return {};

  int offset = 0;
  const std::string_view zone = words[4];
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    const auto hh = number(zone.substr(1, 2), 2, 2), mm = number(zone.substr(3, 2), 2, 2);
    if (!hh || !mm || *mm > 59) return {};
    offset = static_cast<int>(*hh * 3600 + *mm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    static constexpr std::pair<std::string_view, int> kZones[] = {
        {"UT", 0},   {"GMT", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4}, {"CST", -6},
        {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    const auto* named = std::find_if(std::begin(kZones), std::end(kZones),
                                     [&](const auto& z) { return z.first == zone; });
    if (named == std::end(kZones)) return {};
    // Named zones hold whole hours: EST is -5, so -18000 seconds, and subtracting that below turns
    // 12:00 EST into 17:00 UTC.
    offset = named->second * 3600;
  }
  auto t = Timestamp::from_civil(static_cast<int>(*year),
                                 static_cast<unsigned>(month - std::begin(kMonths)) + 1, *day,
                                 *hour, *minute, *second);
  // The numbers were checked for digits and width only; a day the month lacks or an hour of 24 is
  // refused here.
  if (!t) return {};
  t->seconds -= offset;
  return t;
}

// The day is the UTC one, rounded down as in the other formatters: -1 second gives 31.12.1969, not
// 01.01.1970.
std::string format_day(Timestamp t) {
  std::int64_t days = t.seconds / kSecondsPerDay;
  if (t.seconds % kSecondsPerDay < 0) --days;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return fmt::format("{:02}.{:02}.{:04}", static_cast<unsigned>(ymd.day()),
                     static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()));
}

}  // namespace time
}  // namespace sk
