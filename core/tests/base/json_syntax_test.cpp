/*
 * Feeds small JSON texts to the parser and checks which error comes out and where, then checks
 * what values hold after reading and how they are written back. Malformed input goes through
 * parse_any(), whose error text carries the line and column, and most such cases sit in one
 * parameter table. Two tests drive a Reader by hand instead, to hold skipping an unwanted value to
 * the same messages as reading it, but without the nesting limit. The writer tests compare exact
 * output bytes, so a change in escaping, key order or number format shows up here.
 */
#include "base/json.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace sk::json {
namespace {

// Folds both outcomes into one string, so a table row can expect success and failure alike.
std::string error_of(std::string_view input) {
  auto v = parse_any(input);
  return v ? std::string("ok") : v.error().text();
}

// One row of the table. The name becomes part of the test's name, so it must be unique among the
// rows and hold only letters, digits and underscores.
struct SyntaxCase {
  const char* name;  // the test's, what the input is
  std::string input;
  // The word "ok" stands here for input that has to parse.
  std::string error;  // full text with position
};

// Needs no state of its own. The plain TESTs named Syntax further down do not run on this class;
// they only share the name, and the table's tests are listed under Documents/Syntax.
class Syntax : public testing::TestWithParam<SyntaxCase> {};

TEST_P(Syntax, ReportsTheErrorAtItsPosition) {
  EXPECT_EQ(error_of(GetParam().input), GetParam().error) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Documents, Syntax,
    testing::Values(
        SyntaxCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"OnlySpaces", "   ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"TextAfterTheValue", "{} x", "trailing characters at line 1 column 4"},
        SyntaxCase{"SpacesAndLinesAfterTheValue", "{}  \n\n", "ok"},
        SyntaxCase{"TextOnTheNextLine", "[1]\n  x", "trailing characters at line 2 column 3"},
        SyntaxCase{"ByteOrderMark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        SyntaxCase{"FormFeedAfterTheValue", "{}\f", "trailing characters at line 1 column 3"},
        SyntaxCase{"UnclosedList", "[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"UnclosedObject", "{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"ObjectEndsAfterKey", "{\"a\"",
                   "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"ObjectEndsAfterValue", "{\"a\":1",
                   "EOF while parsing an object at line 1 column 6"},
        // Where the next key is due, the end is a missing value.
        SyntaxCase{"ObjectEndsAfterComma", "{\"a\":1,",
                   "EOF while parsing a value at line 1 column 7"},
        SyntaxCase{"ObjectEndsOnTheLineAfterComma", "{\"a\":1,\n  ",
                   "EOF while parsing a value at line 2 column 2"},
        SyntaxCase{"NestedObjectEndsAfterComma", "{\"a\":{\"b\":1,",
                   "EOF while parsing a value at line 1 column 12"},
        SyntaxCase{"UnclosedString", "\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"ListWithoutComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"ObjectWithoutColon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"ObjectWithoutComma", "{\"a\":1 \"b\":2}",
                   "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"MisspelledTrue", "[tru]", "expected ident at line 1 column 5"},
        SyntaxCase{"TruncatedNull", "nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"MisspelledFalse", "[fals3]", "expected ident at line 1 column 6"},
        SyntaxCase{"NumberWithoutLeadingDigit", ".5", "expected value at line 1 column 1"},
        SyntaxCase{"TrailingCommaInList", "[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"TrailingCommaInObject", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        // Whatever stands where a member is due and is not a string is a wrong key.
        SyntaxCase{"NumberAsKey", "{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"BareWordAsKey", "{a:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"SingleQuotedKey", "{ 'a':2}", "key must be a string at line 1 column 3"},
        SyntaxCase{"MissingKey", "{:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"BracketWhereKeyIsDue", "{\"a\":1,]", "key must be a string at line 1 column 8"},
        SyntaxCase{"TrailingCommaAndSpaceInObject", "{\"a\":1, }",
                   "trailing comma at line 1 column 9"},
        SyntaxCase{"UnknownEscape", "\"\\x\"", "invalid escape at line 1 column 3"},
        // Four characters after "\u" that are not all hex digits name the first bad one; fewer
        // than four before the end leave the string unfinished.
        SyntaxCase{"NonHexDigitInUnicodeEscape", "\"\\u12x4\"",
                   "invalid escape at line 1 column 6"},
        SyntaxCase{"ShortUnicodeEscapeInList", "[\"\\u12\"]", "invalid escape at line 1 column 7"},
        SyntaxCase{"ShortUnicodeEscapeAtTheEnd", "\"\\u12\"",
                   "EOF while parsing a string at line 1 column 6"},
        SyntaxCase{"UnicodeEscapeCutOff", "\"\\u", "EOF while parsing a string at line 1 column 3"},
        SyntaxCase{"SurrogatePairCutOff", "\"\\uD83D\\uDE0",
                   "EOF while parsing a string at line 1 column 12"},
        SyntaxCase{"SurrogatePairWithNonHexDigits", "\"\\uD83D\\uDEZZ\"",
                   "invalid escape at line 1 column 12"},
        SyntaxCase{"LoneLeadingSurrogate", "\"\\uD800\"",
                   "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"LeadingSurrogateBeforeNonSurrogate", "\"\\uD800\\u0041\"",
                   "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"LoneTrailingSurrogate", "\"\\uDC00\"",
                   "invalid unicode code point at line 1 column 7"},
        SyntaxCase{"InvalidUtf8Byte", "\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"TruncatedUtf8Sequence", "\"\xC3\"",
                   "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"Utf8EncodedSurrogate", "\"\xED\xA0\x80\"",
                   "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"LineFeedInString", "\"a\nb\"",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                   "column 0"},
        SyntaxCase{"LeadingZero", "01", "invalid number at line 1 column 2"},
        SyntaxCase{"LoneMinus", "-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"MinusBeforeLetter", "-a", "invalid number at line 1 column 2"},
        SyntaxCase{"NoDigitAfterPoint", "1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"PointBeforeExponent", "1.e5", "invalid number at line 1 column 3"},
        SyntaxCase{"NoDigitInExponent", "1e+", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"NumberOutOfRange", "1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"TinyNumberReads", "1e-400", "ok"},
        SyntaxCase{"SurrogatePairAndAccentRead", "\"\\ud83d\\ude00 \\u00e9\"", "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

// Values skipped under an undeclared key must be well-formed too, and fail with the same texts.
TEST(Syntax, SkippedValuesFailLikeReadOnes) {
  // No value here may be valid JSON, since the loop needs an error from each to compare with.
  for (std::string value : {"[1 2]",       "{\"a\" 1}",   "{\"a\":1 \"b\":2}",
                            "[tru]",       "[1,]",        "{\"a\":1,}",
                            "{1:2}",       "{a:2}",       "\"\\x\"",
                            "\"\\u12\"",   "\"\\uD800\"", "\"\\uDC00\"",
                            "\"\xFF\"",    "01",          "-a",
                            "1e400",       "[[[",         "{\"a\":",
                            ".5",          "{\"a\":1,",   "{\"a\":1",
                            "{\"a\":1,x}", "\"\\u12x4\"", "\"\\u1"}) {
    // Reading the value by itself gives the message that skipping it has to repeat.
    auto expected = parse_any(value);
    ASSERT_FALSE(expected);
    std::string input = "{\"undeclared\":" + value;
    Reader r(input);
    // These calls have to come in this order: they take the reader through the opening brace and
    // the key, so that skip_value() starts at the value itself.
    ASSERT_EQ(r.peek(), Token::object);
    ASSERT_TRUE(r.begin_object());
    bool more;
    std::string_view key;
    ASSERT_TRUE(r.next_member(true, more, key));
    EXPECT_FALSE(r.skip_value());
    // Only the message is compared, not the position: the prefix is 14 bytes long, so columns
    // differ between the two inputs.
    EXPECT_EQ(r.error().message, expected.error().message) << value;
  }
}

TEST(Syntax, NestingLimitCountsOpenContainers) {
  // For example, nested(3) gives [[[]]].
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_any(nested(127)));
  // The 128th opening bracket is refused as soon as it is met, so the column equals the depth and
  // no closing bracket has been read yet.
  EXPECT_EQ(parse_any(nested(128)).error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(Syntax, SkipHasNoNestingLimit) {
  // Far beyond the 127 levels parse_any() accepts. A skip that called itself once per bracket
  // would need 100000 nested calls here.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Reader r(deep);
  EXPECT_TRUE(r.skip_value());
  // The skip must also have stopped in the right place, behind the last closing bracket, for
  // finish() to succeed.
  EXPECT_TRUE(r.finish());
}

TEST(AnyValue, KeepsNumbersAndTheLastOfRepeatedKeys) {
  // The large number is the greatest 64-bit unsigned value, which a double could not hold exactly.
  // The key a comes twice with values of different kinds, so a merge of the two would be noticed.
  auto v = parse_any(R"({"b":[1,-2,1.5,18446744073709551615,1e2],"a":1,"a":{"x":null}})");
  ASSERT_TRUE(v);
  // The library's is_number_integer() is true for unsigned numbers as well, so the narrower
  // question is asked here.
  EXPECT_TRUE((*v)["b"][0].is_number_unsigned());
  EXPECT_TRUE((*v)["b"][1].is_number_integer());
  EXPECT_TRUE((*v)["b"][2].is_number_float());
  // Keys come out sorted, not in input order. 1e2 was read as a float because of its exponent, and
  // is written as 100.0 to stay one.
  EXPECT_EQ(dump(*v), R"({"a":{"x":null},"b":[1,-2,1.5,18446744073709551615,100.0]})");
}

// A long plain run is stepped over a word at a time: whatever ends it must be seen at any place.
TEST(Syntax, StringRunsEndWhereverTheirEndFalls) {
  // Twenty places in a row cover each offset within an eight-byte word at least twice.
  for (std::size_t at = 0; at < 20; ++at) {
    // The two fillers together are 19 bytes long, so only the place of the middle part changes.
    // Their different letters would show bytes that got moved or lost.
    const std::string before(at, 'a'), after(19 - at, 'b');
    const auto text = [&](std::string_view middle) {
      return parse_any("\"" + before + std::string(middle) + after + "\"");
    };
    // The middle is a backslash and a quote: two bytes of JSON that read back as one, and a quote
    // that must not end the string.
    const auto read = text("\\\"");
    ASSERT_TRUE(read) << at;
    EXPECT_EQ(read->get<std::string>(), before + "\"" + after) << at;
    // With its single backslash this is a C++ escape, not a JSON one: the text holds the two UTF-8
    // bytes of the letter, which must pass although they are not ASCII.
    const auto wide = text("\u00e9");
    ASSERT_TRUE(wide) << at;
    EXPECT_EQ(wide->get<std::string>(), before + "\u00e9" + after) << at;
    // The opening quote is column 1 and the filler follows, so the bad byte is at column 2 when at
    // is 0 and at column 21 when it is 19.
    const auto column = std::to_string(at + 2);
    EXPECT_EQ(error_of("\"" + before + "\x01" + after + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  column)
        << at;
    EXPECT_EQ(error_of("\"" + before + "\xFF" + after + "\""),
              "invalid unicode code point at line 1 column " + column)
        << at;
    // Without a closing quote the input is the opening quote and the filler, at + 1 bytes in all.
    EXPECT_EQ(error_of("\"" + before),
              "EOF while parsing a string at line 1 column " + std::to_string(at + 1))
        << at;
  }
}

TEST(Writer, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  std::string text = "q\" b\\ s/ \b\t\n\f\r \x01\x1f \x7f Привет";
  EXPECT_EQ(dump(nlohmann::json(text)),
            "\"q\\\" b\\\\ s/ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f Привет\"");
}

// Plain bytes are stepped over a word at a time: a byte to escape must be seen at any place, and
// the bytes that go as they are stay whole around it.
TEST(Writer, EscapesWhereverTheByteFalls) {
  // Built by length, because a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  // Both sides of the limit are here: 0x1f is the last control character to be escaped and the
  // space, 0x20, the first byte that is not.
  const std::pair<std::string, std::string> kBytes[] = {
      {nul, "\\u0000"}, {"\"", "\\\""}, {"\\", "\\\\"},   {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},
      {"\n", "\\n"},    {" ", " "},     {"\x7f", "\x7f"}, {"é", "é"}};
  for (std::size_t at = 0; at < 20; ++at)
    for (const auto& [byte, written] : kBytes) {
      const std::string before(at, 'a'), after(19 - at, 'b');
      std::string out;
      // The byte is put in twice, once at the moving place and once at the very end, so the tail
      // left over after the last full word is tested too.
      write_escaped(out, before + byte + after + byte);
      EXPECT_EQ(out, "\"" + before + written + after + written + "\"") << at << ' ' << written;
    }
}

TEST(Writer, BuiltObjectsSortKeysAndReplaceRepeatedOnes) {
  nlohmann::json reply;
  // Set before ok but written after it: the object sorts its keys.
  reply["result"] = nlohmann::json::object();
  reply["ok"] = false;
  reply["ok"] = true;
  EXPECT_EQ(dump(reply), R"({"ok":true,"result":{}})");
}

TEST(Writer, NumbersKeepTheirKind) {
  // The list holds no key and value pairs, so the library makes it an array.
  nlohmann::json v = {1.0, 0.5, -3, std::uint64_t{18446744073709551615u}, 1e300, -0.0};
  // A whole float keeps its .0 and negative zero its sign, so reading the text again gives floats
  // and not integers.
  EXPECT_EQ(dump(v), "[1.0,0.5,-3,18446744073709551615,1e+300,-0.0]");
  // JSON has no form for a value that is not a number, so null takes its place.
  EXPECT_EQ(dump(nlohmann::json(std::nan(""))), "null");
}

}  // namespace
}  // namespace sk::json
