#include "base/utf8.h"

#include <gtest/gtest.h>

namespace sk::utf8 {
namespace {

TEST(Utf8, LossyReplacesEachIllFormedPartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain Привет", "plain Привет"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // a cut-off sequence is one replacement
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xC0\xAF", r + r},                  // overlong lead
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + r},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy(c.bytes), c.text);
}

// Runs of ASCII are skipped eight bytes at a time: whatever follows a run, wherever it falls
// against those eight bytes, is still judged.
TEST(Utf8, ValidJudgesEveryByteAfterRunsOfAscii) {
  const std::string_view pieces[] = {"\xFF", "\xC0\xAF", "\xED\xA0\x80",    "\xE2\x82", "\x80",
                                     "é",    "€",        "\xF0\x9F\x98\x80"};
  for (const std::string_view piece : pieces) {
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string bytes(at, 'a');
      bytes += piece;
      bytes += std::string(20 - at, 'z');
      SCOPED_TRACE(::testing::Message() << "at " << at << ": " << bytes);
      // Well-formed exactly when the lossy reading changes nothing.
      EXPECT_EQ(valid(bytes), lossy(bytes) == bytes);
    }
  }
  EXPECT_TRUE(valid(""));
  EXPECT_TRUE(valid(std::string(64, 'a')));
}

// Letters and numbers of every script; marks, punctuation, symbols, spaces and controls are not.
TEST(Utf8, AlphanumericIsEveryLetterAndNumber) {
  const char32_t yes[] = {U'a', U'Z', U'я', U'Ё', U'ǅ', U'ʰ', U'中', U'7', U'٣', U'Ⅻ', U'½'};
  const char32_t no[] = {U'-', U'_', U'.',  U' ',          U'\u00A0', U'\u0301',
                         U'€', U'+', U'\n', U'\U0001F600', U'\uFFFD'};
  for (const char32_t c : yes) EXPECT_TRUE(alphanumeric(c)) << std::uint32_t(c);
  for (const char32_t c : no) EXPECT_FALSE(alphanumeric(c)) << std::uint32_t(c);
}

TEST(Utf8, PrefixCountsCharacters) {
  EXPECT_EQ(prefix("абв", 2), "аб");
  EXPECT_EQ(prefix("ab", 5), "ab");
  EXPECT_EQ(prefix("a😀b", 2), "a😀");
  EXPECT_EQ(prefix("abc", 0), "");
}

TEST(Utf8, ToLowerIsFullUnicodeLowerCasing) {
  struct Case {
    std::string_view text;
    std::string_view lower;
  };
  const Case cases[] = {
      {"Setup.EXE", "setup.exe"},
      {"ÄRGER ПРИВЕТ Ǆ ǅ ẞ", "ärger привет ǆ ǆ ß"},
      {"İSTANBUL", "i\u0307stanbul"},  // the one mapping that grows by a character
      // Σ ends a word only after a cased letter and before none; "." and "'" are skipped over.
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ ΣΑ", "οδος σα"},
      {"Σ", "σ"},
      {"ΑΣ.TXT", "ασ.txt"},
      {"ΑΣ.", "ας."},
      {"'Σ", "'σ"},
      {"ΑΣ\u0301Β", "ασ\u0301β"},
      {"a\xFF"
       "B\xE2\x82",
       "a\xFF"
       "b\xE2\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
}

TEST(Utf8, NfcComposesAndKeepsIllFormedBytes) {
  struct Case {
    std::string_view text;
    std::string_view composed;
  };
  const Case cases[] = {
      {"cafe\xCC\x81", "caf\xC3\xA9"},   // e and U+0301
      {"caf\xC3\xA9", "caf\xC3\xA9"},    // already composed
      {"\xD0\x98\xCC\x86", "\xD0\x99"},  // И and U+0306 become Й
      {"\xEF\xAC\x81", "\xEF\xAC\x81"},  // the ligature fi is no canonical pair
      {"", ""},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
      {"e\xCC\x81\xFF", "e\xCC\x81\xFF"},  // not UTF-8: left as it is
  };
  for (const auto& c : cases) EXPECT_EQ(nfc(c.text), c.composed) << c.text;
}

}  // namespace
}  // namespace sk::utf8
