/*
 * Checks encoding and strict decoding for the standard and URL alphabets, with and without
 * padding. One test goes both ways over known pairs; the other lists texts that decode must answer
 * with no value.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace sk::base64 {
namespace {

TEST(Base64, RoundTripsTheRfcVectorsInBothAlphabets) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(encode(bytes), text);
    EXPECT_EQ(decode(text), bytes);
    // The same text without its "=" signs is what the unpadded form should give: "Zg==" becomes
    // "Zg". None of these pairs contains a character that differs between the alphabets.
    std::string bare(text);
    std::erase(bare, '=');
    EXPECT_EQ(encode(bytes, Alphabet::url, Padding::none), bare);
    EXPECT_EQ(decode(bare, Alphabet::url, Padding::none), bytes);
  }
  // These bytes split into the six-bit groups 62, 63, 62, 63, exactly the two values whose
  // characters differ between the alphabets.
  const std::string high = "\xfb\xff\xbf";
  EXPECT_EQ(encode(high), "+/+/");
  EXPECT_EQ(encode(high, Alphabet::url), "-_-_");
  EXPECT_EQ(decode("-_-_", Alphabet::url), high);
}

TEST(Base64, RefusesAnythingButTheCanonicalForm) {
  struct Case {
    std::string_view text;
    Alphabet alphabet;
    Padding padding;
  };
  // Stray bits are bits of the last character that belong to no byte. "Zg==" is the letter f with
  // four zero bits left over; "Zh==" has 0001 there, so accepting it would give one byte two
  // spellings. A lone character carries six bits, too few for a byte.
  const Case refused[] = {
      {"Zg", Alphabet::standard, Padding::required},        // padding missing
      {"Zg=", Alphabet::standard, Padding::required},       // one of two
      {"Zm8==", Alphabet::standard, Padding::required},     // too much
      {"Zm9v====", Alphabet::standard, Padding::required},  // padding on a full group
      {"Zh==", Alphabet::standard, Padding::required},      // stray bits
      {"Zm9=", Alphabet::standard, Padding::required},      // stray bits
      {"Zg==Zg==", Alphabet::standard, Padding::required},  // padding inside
      {"Zm9 v", Alphabet::standard, Padding::required},     // white space
      {"-_-_", Alphabet::standard, Padding::required},      // other alphabet
      {"+/+/", Alphabet::url, Padding::required},
      {"Zg==", Alphabet::url, Padding::none},  // padding where none belongs
      {"Z", Alphabet::url, Padding::none},     // a lone character
      {"Zh", Alphabet::url, Padding::none},    // stray bits
  };
  for (const auto& c : refused)
    EXPECT_EQ(decode(c.text, c.alphabet, c.padding), std::nullopt) << c.text;
}

}  // namespace
}  // namespace sk::base64
