/*
 * Checks how timestamps are read and written in several notations: a lenient ISO form, JSON
 * strings, HTTP dates, mail dates and a plain day. The readers turn an offset into UTC, so the
 * expected values are in UTC whatever zone the text names, and they are compared either as
 * formatted text or as seconds since 1970. Text outside the accepted forms must fail, and so must
 * impossible dates such as 30 February, which are not carried over into the next month.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace sk {
namespace {

struct LenientCase {
  const char* name;  // the test's, what the text is
  std::string_view text;
  std::string_view offset_form;  // empty: no form matches
};

class Lenient : public testing::TestWithParam<LenientCase> {};

TEST_P(Lenient, ReadsTheAcceptedFormsOnly) {
  auto t = time::parse_lenient(GetParam().text);
  // An empty offset_form marks a text that must be refused; otherwise it is the same moment
  // written in UTC.
  if (GetParam().offset_form.empty()) {
    EXPECT_FALSE(t) << GetParam().text;
  } else {
    ASSERT_TRUE(t) << GetParam().text;
    EXPECT_EQ(time::format_offset(*t), GetParam().offset_form);
  }
}

// The offset is subtracted to get UTC: 01:30 at -02:30 is 04:00, and 00:30 on 1 March 2024 at
// +01:00 is 23:30 on 29 February. A tenth fraction digit is dropped. A lower-case t is taken in
// the row with a zone and refused in the one without. The lambda turns each name into the test's
// suffix, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, Lenient,
    testing::Values(
        LenientCase{"OffsetAhead", "2024-05-01T10:00:00+03:00", "2024-05-01T07:00:00+00:00"},
        LenientCase{"OffsetBehindWithHalfHour", "2024-05-01T01:30:00-02:30",
                    "2024-05-01T04:00:00+00:00"},
        LenientCase{"ZuluSuffix", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00+00:00"},
        LenientCase{"LowerCaseTAndZ", "2024-05-01t10:00:00z", "2024-05-01T10:00:00+00:00"},
        LenientCase{"NoOffsetIsUtc", "2024-05-01T10:00:00", "2024-05-01T10:00:00+00:00"},
        LenientCase{"SpaceAndFraction", "2024-05-01 10:00:00.5", "2024-05-01T10:00:00.500+00:00"},
        LenientCase{"SpaceAndOffset", "2024-05-01 10:00:00+03:00", "2024-05-01T07:00:00+00:00"},
        LenientCase{"FractionCutToNanoseconds", "2024-05-01T10:00:00.1234567891",
                    "2024-05-01T10:00:00.123456789+00:00"},
        LenientCase{"Microseconds", "2024-05-01T10:00:00.000001Z",
                    "2024-05-01T10:00:00.000001+00:00"},
        LenientCase{"OffsetIntoLeapDay", "2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00+00:00"},
        LenientCase{"YearOne", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
        LenientCase{"DateOnly", "2024-05-01", ""}, LenientCase{"NoSeconds", "2024-05-01T10:00", ""},
        LenientCase{"OffsetWithoutColon", "2024-05-01T10:00:00+0300", ""},
        LenientCase{"OffsetOf24Hours", "2024-05-01T10:00:00+24:00", ""},
        LenientCase{"LowerCaseTWithoutZone", "2024-05-01t10:00:00", ""},
        LenientCase{"February30", "2024-02-30T10:00:00Z", ""},
        LenientCase{"February29OfACommonYear", "2023-02-29T10:00:00", ""},
        LenientCase{"Month13", "2024-13-01T10:00:00", ""},
        LenientCase{"Hour24", "2024-05-01T24:00:00", ""},
        LenientCase{"Minute60", "2024-05-01T10:60:00", ""},
        LenientCase{"PointWithoutFraction", "2024-05-01T10:00:00.", ""},
        LenientCase{"LeadingSpace", " 2024-05-01T10:00:00Z", ""},
        LenientCase{"TwoSpaces", "2024-05-01  10:00:00", ""}, LenientCase{"EmptyText", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeWriters, FractionDigitsAreMinimal) {
  // Digits come in groups of three, as few groups as hold the value: 0 writes no fraction,
  // 500000000 writes .500, 120000 writes .000120 and 1 needs all nine. Trailing zeros inside a
  // group stay.
  auto at = [](std::uint32_t nanos) { return *Timestamp::from_civil(2024, 5, 1, 10, 0, 0, nanos); };
  EXPECT_EQ(time::format_offset(at(0)), "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(time::format_z(at(500000000)), "2024-05-01T10:00:00.500Z");
  EXPECT_EQ(time::format_z(at(1000)), "2024-05-01T10:00:00.000001Z");
  EXPECT_EQ(time::format_z(at(1)), "2024-05-01T10:00:00.000000001Z");
  EXPECT_EQ(time::format_z(at(120000)), "2024-05-01T10:00:00.000120Z");
  // One second before 1970 has a negative count and must still come out as the last second of the
  // day before.
  EXPECT_EQ(time::format_z(*Timestamp::from_civil(1969, 12, 31, 23, 59, 59)),
            "1969-12-31T23:59:59Z");
}

TEST(TimestampReaders, JsonValues) {
  using json::from_json;
  using Opt = std::optional<Timestamp>;
  // Gives the time or the error text as one string, so that good and bad input are compared in the
  // same way.
  auto required = [](std::string_view in) {
    auto r = from_json<Timestamp>(in);
    return r ? time::format_offset(*r) : r.error().text();
  };
  auto optional = [](std::string_view in) {
    auto r = from_json<Opt>(in);
    // Three outcomes: an error, a time, or a successful read that holds no time.
    return !r ? r.error().text() : *r ? time::format_offset(**r) : std::string("none");
  };
  EXPECT_EQ(required(R"("2024-05-01T10:00:00+03:00")"), "2024-05-01T07:00:00+00:00");
  // A required time refuses the empty string, which the optional one below reads as none. The two
  // spaces in the message enclose the empty text.
  EXPECT_EQ(required(R"("")"), "время не разобралось:  at line 1 column 2");
  // The column is that of the closing quote: ten characters and two quotes make 12.
  EXPECT_EQ(required(R"("2024-05-01")"), "время не разобралось: 2024-05-01 at line 1 column 12");
  EXPECT_EQ(required(R"("2024-05-01T10:00")"),
            "время не разобралось: 2024-05-01T10:00 at line 1 column 18");
  EXPECT_EQ(required("42"), "invalid type: integer `42`, expected a string at line 1 column 2");
  EXPECT_EQ(required("null"), "invalid type: null, expected a string at line 1 column 4");
  EXPECT_EQ(optional(R"("")"), "none");
  EXPECT_EQ(optional("null"), "none");
  // Only null and the empty string count as none; a value of the wrong type stays an error.
  EXPECT_EQ(optional("42"), "invalid type: integer `42`, expected a string at line 1 column 2");
  EXPECT_EQ(optional(R"("2024-05-01 10:00:00.5")"), "2024-05-01T10:00:00.500+00:00");
  // The text is shown as read, escapes undone.
  EXPECT_EQ(optional(R"("a\"b")"), "время не разобралось: a\"b at line 1 column 6");
}

TEST(HttpDates, WriteAndReadTheFixedForm) {
  const struct {
    Timestamp at;
    std::string_view text;
  } cases[] = {
      {*Timestamp::from_civil(1994, 11, 6, 8, 49, 37, 900000000), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {Timestamp{}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {*Timestamp::from_civil(1969, 12, 31, 23, 59, 59), "Wed, 31 Dec 1969 23:59:59 GMT"},
      {*Timestamp::from_civil(2024, 2, 29, 23, 0, 5), "Thu, 29 Feb 2024 23:00:05 GMT"},
  };
  for (const auto& c : cases) {
    // The form has no fraction, so the first case, at 37.9 seconds, is written as 37 and not
    // rounded up. That is why only the seconds are compared with the original and nanos must read
    // back as 0.
    EXPECT_EQ(time::format_http(c.at), c.text);
    const auto back = time::parse_http(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->seconds, c.at.seconds) << c.text;
    EXPECT_EQ(back->nanos, 0u);
  }
  // Just one form is read: the two older layouts, a zone other than GMT, a day without its leading
  // zero, an unknown month, hour 24 and 31 February all fail.
  for (std::string_view bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                               "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                               "Sun, 06 Nox 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT",
                               "Sun, 6 Nov 1994 08:49:37 GMT", ""})
    EXPECT_FALSE(time::parse_http(bad)) << bad;
}

TEST(MailDates, ReadTheFormsOfRfc2822) {
  const auto at = [](int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
    return Timestamp::from_civil(y, mo, d, h, mi, s)->seconds;
  };
  // 10:52:37 at +0200 is 08:52:37 UTC, and 10:52 at -0130 is 12:22 with the missing seconds taken
  // as 0. The year 97 is read as 1997, and EST lies five hours behind, so 09:55:06 becomes
  // 14:55:06. Extra spaces are skipped.
  const struct {
    std::string_view text;
    std::int64_t seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", at(1994, 11, 6, 8, 49, 37)},
      {"Tue, 1 Jul 2003 10:52:37 +0200", at(2003, 7, 1, 8, 52, 37)},
      {"1 Jul 2003 10:52 -0130", at(2003, 7, 1, 12, 22, 0)},
      {"Fri, 21 Nov 97 09:55:06 EST", at(1997, 11, 21, 14, 55, 6)},
      {"  Thu,  01 Jan  1970 00:00:00   UT", 0},
  };
  for (const auto& c : cases) {
    const auto read = time::parse_rfc2822(c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(read->seconds, c.seconds) << c.text;
  }
  // The weekday may be left out, but if given it needs its short form and a comma. The zone is
  // required: UT and GMT are known words, UTC is not, and a numeric offset needs all four digits.
  for (std::string_view bad :
       {"", "Sun 06 Nov 1994 08:49:37 GMT", "Sunday, 06 Nov 1994 08:49:37 GMT",
        "06 Nov 1994 08:49:37", "06 Nov 1994 8:49:37 GMT", "31 Feb 1994 08:49:37 GMT",
        "06 Nov 1994 08:49:37 +02", "06 Nov 1994 08:49:37 UTC", "2024-01-01T00:00:00Z"})
    EXPECT_FALSE(time::parse_rfc2822(bad)) << bad;
}

TEST(MailDates, DayOfTheUtcCalendar) {
  EXPECT_EQ(time::format_day(*Timestamp::from_civil(2003, 7, 1, 23, 59, 59)), "01.07.2003");
  // Second -1 belongs to the last day of 1969; a division that rounds towards zero would put it on
  // 1 January 1970.
  EXPECT_EQ(time::format_day(Timestamp{-1, 0}), "31.12.1969");
}

}  // namespace
}  // namespace sk
