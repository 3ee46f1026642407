#include "transport/certs.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/test_certificate.h"

namespace sk::transport {
namespace {

using test::kCertificatePem;

constexpr std::string_view fingerprint =
    "45:D5:20:3E:78:0A:82:0E:3B:C3:1B:48:A9:09:32:28:05:B5:E5:96:A3:47:D5:07:2E:66:66:05:72:A0:"
    "C1:E8";

constexpr std::string_view corrupt = "сертификат в файле повреждён";
constexpr std::string_view no_certificate =
    "в файле нет сертификата: нужен файл .pem, .crt или .cer от ИТ-службы";

std::string body_base64() {
  std::string body(kCertificatePem.substr(28, kCertificatePem.size() - 28 - 26));
  std::erase(body, '\n');
  return body;
}

std::string der() {
  return *base64::decode(body_base64());
}

// The same certificate as another tool would write it: CRLF and 76-character lines.
std::string windows_pem() {
  const std::string body = body_base64();
  std::string out = "Bag Attributes\r\n-----BEGIN CERTIFICATE-----\r\n";
  for (std::size_t at = 0; at < body.size(); at += 76) out += body.substr(at, 76) + "\r\n";
  return out + "-----END CERTIFICATE-----\r\n";
}

TEST(ParseCa, EveryFormOfOneCertificateGivesTheSameTextAndFingerprint) {
  const std::string second =
      "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";  // ignored
  const std::string unicode_spaced = "-----BEGIN CERTIFICATE-----\u00A0" +
                                     body_base64().insert(10, "\u2028 \t") +
                                     "\u3000-----END CERTIFICATE-----";
  const std::string inputs[] = {std::string(kCertificatePem), windows_pem(), der(),
                                std::string(kCertificatePem) + second, "notes\n" + unicode_spaced};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.substr(0, 40));
    const auto parsed = parse_ca(input);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->pem, kCertificatePem);
    EXPECT_EQ(parsed->fingerprint, fingerprint);
    const auto again = parse_ca(parsed->pem);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pem, parsed->pem);
    EXPECT_EQ(again->fingerprint, parsed->fingerprint);
  }
}

TEST(ParseCa, RefusesWithTheTextForWhatIsWrong) {
  const std::string body = body_base64();
  const auto pem = [](std::string b) {
    return "-----BEGIN CERTIFICATE-----\n" + b + "\n-----END CERTIFICATE-----\n";
  };
  std::string unpadded = base64::encode(std::string(70, '\x30'));
  unpadded.resize(unpadded.size() - 1);  // 70 bytes end in "=="; keep one
  struct Case {
    std::string name, input;
    std::string_view error;
  };
  const Case cases[] = {
      {"padding missing", pem(body.substr(0, body.size() - 4) + "PxU"), corrupt},
      {"one of two padding characters", pem(unpadded), corrupt},
      {"stray bits in the last character", pem(body.substr(0, body.size() - 2) + "5="), corrupt},
      {"a character outside the alphabet", pem("MIIB*kTCC"), corrupt},
      {"url alphabet", pem(std::string(88, '-')), corrupt},
      {"too short once decoded", pem(base64::encode("\x30short")), no_certificate},
      {"not a sequence", pem(base64::encode(std::string(80, '\x31'))), no_certificate},
      {"begin without end", "-----BEGIN CERTIFICATE-----\n" + body + "\n", no_certificate},
      {"end before begin", "-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n" + body + "\n",
       no_certificate},
      {"private key",
       "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END "
       "PRIVATE KEY-----\n",
       no_certificate},
      {"plain words", "сертификат от ИТ-службы", no_certificate},
      {"empty", "", no_certificate},
      {"not UTF-8, so read as DER", "\xff" + std::string(kCertificatePem), no_certificate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_ca(c.input);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), ErrorKind::message);
    EXPECT_EQ(parsed.error().display(), c.error);
  }
}

TEST(ParseCa, DerNeedsSixtyFourBytesStartingWithASequence) {
  std::string der63(63, '\x01');
  der63[0] = '\x30';
  EXPECT_FALSE(parse_ca(der63));
  const auto der64 = parse_ca(der63 + '\x01');
  ASSERT_TRUE(der64);
  EXPECT_EQ(der64->pem,
            "-----BEGIN CERTIFICATE-----\n" + base64::encode(der63 + '\x01').substr(0, 64) + "\n" +
                base64::encode(der63 + '\x01').substr(64) + "\n-----END CERTIFICATE-----\n");
  // Text that happens to start with "0" is DER too.
  EXPECT_TRUE(parse_ca("0" + std::string(63, 'x')));
}

TEST(CertFingerprint, UpperCaseHexPairsJoinedByColons) {
  const std::string text = cert_fingerprint("");
  EXPECT_EQ(text,
            "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:"
            "78:52:B8:55");
  EXPECT_EQ(text.size(), 95u);
  EXPECT_EQ(cert_fingerprint(der()), fingerprint);
}

}  // namespace
}  // namespace sk::transport
