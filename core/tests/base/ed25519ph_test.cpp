#include "base/ed25519ph.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "skfake/update_signer.h"

namespace sk::crypto::ed25519ph {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

Prehash prehash_of(std::string_view message) {
  Sha512 h;
  h.update(message);
  return h.finish();
}

std::string flip(std::string s, std::size_t bit) {
  s[bit / 8] = static_cast<char>(s[bit / 8] ^ (1 << (bit % 8)));
  return s;
}

// RFC 8032, section 7.3 (empty context).
const std::string kRfcSeed =
    unhex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
const std::string kRfcKey =
    unhex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
const std::string kRfcSignature = unhex(
    "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
    "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406");

// Nineteen bytes, as the update signatures use.
const std::string kContext = "skerry-update-v1-ph";

TEST(Ed25519ph, RfcVectorAndSignerAgree) {
  EXPECT_TRUE(verify(kRfcKey, "", prehash_of("abc"), kRfcSignature));
  // The test signer gives the RFC's bytes, so what it signs with a context can be trusted too.
  EXPECT_EQ(fake::ed25519_public_key(kRfcSeed), kRfcKey);
  EXPECT_EQ(fake::ed25519ph_sign(kRfcSeed, "", "abc"), kRfcSignature);
  // The same signature under a context is another statement.
  EXPECT_FALSE(verify(kRfcKey, kContext, prehash_of("abc"), kRfcSignature));
}

TEST(Ed25519ph, WithContextEveryFlippedBitFails) {
  ASSERT_EQ(kContext.size(), 19u);
  const std::string message = "Skerry-0.1.96.dmg contents";
  const std::string signature = fake::ed25519ph_sign(kRfcSeed, kContext, message);
  // As the RFC's own reference code (its section 6, in Python) signs it.
  EXPECT_EQ(hex(signature),
            "9bb05f9a90936109dd7300aad67a336431b725753ecb01de355b883051acf05d"
            "a39bc9d06266c42dd8ca94edd435ee2b6962d08abc7061b778ce71e2606ff406");
  ASSERT_TRUE(verify(kRfcKey, kContext, prehash_of(message), signature));

  for (std::size_t bit = 0; bit < signature.size() * 8; ++bit)
    EXPECT_FALSE(verify(kRfcKey, kContext, prehash_of(message), flip(signature, bit)))
        << "signature bit " << bit;
  for (std::size_t bit = 0; bit < message.size() * 8; ++bit)
    EXPECT_FALSE(verify(kRfcKey, kContext, prehash_of(flip(message, bit)), signature))
        << "message bit " << bit;
  for (std::size_t bit = 0; bit < kRfcKey.size() * 8; ++bit)
    EXPECT_FALSE(verify(flip(kRfcKey, bit), kContext, prehash_of(message), signature))
        << "key bit " << bit;
  for (std::size_t bit = 0; bit < kContext.size() * 8; ++bit)
    EXPECT_FALSE(verify(kRfcKey, flip(kContext, bit), prehash_of(message), signature))
        << "context bit " << bit;
  EXPECT_FALSE(verify(kRfcKey, kContext.substr(1), prehash_of(message), signature));
  EXPECT_FALSE(verify(kRfcKey, kContext + "x", prehash_of(message), signature));
}

TEST(Ed25519ph, RefusesMalformedInputs) {
  const auto ph = prehash_of("abc");
  // S + L verifies by the group law but is not the reduced scalar: a second signature of the same
  // message must not exist.
  std::string s_plus_l = kRfcSignature;
  const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(s_plus_l[32 + i]) + order[i] + carry;
    s_plus_l[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  EXPECT_FALSE(verify(kRfcKey, "", ph, s_plus_l));

  EXPECT_FALSE(verify(kRfcKey, "", ph, kRfcSignature.substr(0, 63)));
  EXPECT_FALSE(verify(kRfcKey, "", ph, kRfcSignature + '\0'));
  EXPECT_FALSE(verify(kRfcKey.substr(0, 31), "", ph, kRfcSignature));
  EXPECT_FALSE(verify(kRfcKey, std::string(256, 'c'), ph, kRfcSignature));

  EXPECT_TRUE(valid_public_key(kRfcKey));
  // The neutral element (small order) and a y that is not on the curve.
  EXPECT_FALSE(valid_public_key(unhex("01" + std::string(62, '0'))));
  EXPECT_FALSE(valid_public_key(std::string(32, '\xff')));
  EXPECT_FALSE(valid_public_key(""));
}

}  // namespace
}  // namespace sk::crypto::ed25519ph
