/*
 * Takes one certificate out of user input, rewrites it as evenly wrapped PEM and computes its
 * fingerprint. The DER bytes are found first, then checked by size and leading byte, and only then
 * encoded and hashed. Since both results derive from the DER, a certificate gives the same text
 * and fingerprint whether it came as PEM or DER.
 */
#include "transport/certs.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/base64.h"
#include "base/utf8.h"
#include "transport/white_space.h"

namespace sk::transport {

namespace {

constexpr std::string_view begin_marker = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view end_marker = "-----END CERTIFICATE-----";
constexpr std::size_t line_length = 64;

// The DER inside the first PEM block, or the whole input when there is no complete block.
Result<std::string> der_candidate(std::string_view input) {
  // Input that is not valid UTF-8 cannot be PEM text, so it goes on as binary DER.
  if (!utf8::valid(input)) return std::string(input);
  const auto begin = input.find(begin_marker);
  if (begin == std::string_view::npos) return std::string(input);
  const auto body_start = begin + begin_marker.size();
  // Searching from the body's start skips an END line that stands before the BEGIN line.
  const auto end = input.find(end_marker, body_start);
  if (end == std::string_view::npos) return std::string(input);
  auto der = base64::decode(strip_white_space(input.substr(body_start, end - body_start)));
  if (!der) return unexpected(Error::message("сертификат в файле повреждён"));
  return std::move(*der);
}

}  // namespace

Result<ParsedCa> parse_ca(std::string_view input) {
  auto der = der_candidate(input);
  if (!der) return unexpected(der.error());
  // An ASN.1 SEQUENCE of some size; real parsing is left to the TLS layer.
  if (der->size() < 64 || static_cast<unsigned char>((*der)[0]) != 0x30)
    return unexpected(
        Error::message("в файле нет сертификата: нужен файл .pem, .crt или .cer от ИТ-службы"));

  const std::string base64 = base64::encode(*der);
  ParsedCa parsed;
  parsed.pem.reserve(base64.size() + base64.size() / line_length + 64);
  parsed.pem.append(begin_marker).push_back('\n');
  // The last line may be shorter: 900 bytes of DER make 1200 characters, 18 full lines and one of
  // 48.
  for (std::size_t at = 0; at < base64.size(); at += line_length)
    parsed.pem.append(base64, at, line_length).push_back('\n');
  parsed.pem.append(end_marker).push_back('\n');
  parsed.fingerprint = cert_fingerprint(*der);
  return parsed;
}

std::string cert_fingerprint(std::string_view der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  std::string text;
  for (const unsigned char byte : digest) {
    if (!text.empty()) text += ':';
    // Two digits per byte keep a leading zero, so 10 gives "0A" and the text has 95 characters.
    text += fmt::format("{:02X}", byte);
  }
  return text;
}

}  // namespace sk::transport
