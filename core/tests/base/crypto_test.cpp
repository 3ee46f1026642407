/*
 * Checks digests, checksums, random identifiers and AES-GCM sealing against known values and
 * against altered input. The cipher tests seal once and then change one ingredient at a time, so
 * each refusal has a single cause.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace sk::crypto {
namespace {

TEST(Digests, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding the text in pieces must give the digest of the whole, wherever the cuts fall.
  Sha256 pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.finish_hex(), sha256_hex("abc"));

  EXPECT_EQ(crc32_hex(crc32("123456789")), "cbf43926");
  // The second argument is the checksum so far, which lets a long input be summed in parts.
  EXPECT_EQ(crc32_hex(crc32("6789", crc32("12345"))), "cbf43926");
  EXPECT_EQ(crc32_hex(crc32("")), "00000000");
  // The text is eight digits wide, with leading zeros kept.
  EXPECT_EQ(crc32_hex(0x00ab), "000000ab");
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // string at once.
  EXPECT_EQ(hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Uuid, Version4Form) {
  // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, which marks
  // the variant.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto u = uuid_v4();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(AesGcm, SealsAndRefusesEveryAlteration) {
  EXPECT_FALSE(AesGcm::create(std::string(31, 'k')));
  const auto cipher = AesGcm::create(std::string(32, 'k'));
  ASSERT_TRUE(cipher);
  const std::string nonce(12, 'n');
  const auto sealed = cipher->seal(nonce, "v1", "plain text");
  ASSERT_TRUE(sealed);
  // The ciphertext is as long as the plain text, here 10 bytes, and the tag is added to it.
  EXPECT_EQ(sealed->size(), 10 + AesGcm::tag_size);
  EXPECT_EQ(cipher->open(nonce, "v1", *sealed), "plain text");

  auto flipped = *sealed;
  flipped[3] ^= 1;
  EXPECT_FALSE(cipher->open(nonce, "v1", flipped));
  EXPECT_FALSE(cipher->open(nonce, "v2", *sealed));
  EXPECT_FALSE(cipher->open(std::string(12, 'm'), "v1", *sealed));
  EXPECT_FALSE(AesGcm::create(std::string(32, 'j'))->open(nonce, "v1", *sealed));
  // Fifteen bytes are fewer than the 16-byte tag alone, so this must be refused before any length
  // is worked out by subtraction.
  EXPECT_FALSE(cipher->open(nonce, "v1", sealed->substr(0, 15)));

  std::string into(10, '\0');
  EXPECT_TRUE(cipher->open_into(nonce, "v1", *sealed, into));
  EXPECT_EQ(into, "plain text");
  EXPECT_FALSE(cipher->open_into(nonce, "v1", flipped, into));
  // The output buffer must have exactly the length of the plain text; 9 bytes for a 10-byte text
  // is refused.
  std::string wrong_size(9, '\0');
  EXPECT_FALSE(cipher->open_into(nonce, "v1", *sealed, wrong_size));

  const auto empty = cipher->seal(nonce, "", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(cipher->open(nonce, "", *empty), "");
}

// NIST GCM test case 14 (AES-256, zero key, zero nonce, one zero block).
TEST(AesGcm, NistVector) {
  const auto cipher = AesGcm::create(std::string(32, '\0'));
  const auto sealed = cipher->seal(std::string(12, '\0'), "", std::string(16, '\0'));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex(*sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

}  // namespace
}  // namespace sk::crypto
