// The drive's Authorization header on arbitrary bytes: the Digest parameter parser and the whole
// check, Basic included. Besides not crashing: parameters written back in quoted form read the
// same, and a correct digest built from the input's own parameters passes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "webdav/auth.h"

namespace {

using namespace std::chrono_literals;
using sk::webdav::Auth;
using sk::webdav::AuthResult;

constexpr std::string_view kPassword = "fuzz-password-0123456789abcdefgh";
const auto kWall = std::chrono::system_clock::time_point(1'700'000'000s);

// Each check moves the clock just past the failure window, so failures never close login and every
// input reaches the full check; a step of an hour overflowed the clock after some 2.5 million
// checks.
std::chrono::steady_clock::time_point g_monotonic{};

Auth& auth() {
  static Auth a(kPassword,
                sk::webdav::AuthClocks{
                    [] { return g_monotonic += Auth::kFailureWindow + 1s; },
                    [] { return kWall; },
                },
                std::string(Auth::kNonceKeySize, 'k'));
  return a;
}

bool plain_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c <= 0x20 || c > 0x7e || c == '=' || c == ',' || c == '"') return false;
  }
  return true;
}

bool quotable(std::string_view s) {
  for (const char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"') return false;
  }
  return true;
}

void check_round_trip(const sk::webdav::DigestParams& params) {
  std::string written;
  for (const auto& [key, value] : params) {
    for (const char c : key) {
      if (c >= 'A' && c <= 'Z') std::abort();  // keys come out lower-cased
    }
    if (!plain_token(key) || !quotable(value)) return;
    if (!written.empty()) written += ", ";
    written += fmt::format("{}=\"{}\"", key, value);
  }
  if (sk::webdav::parse_digest_params(written) != params) std::abort();
}

// A correct credential for the input's nc, cnonce and uri (where the input has them).
void check_valid_passes(const sk::webdav::DigestParams& params) {
  auto get = [&](std::string_view key, std::string_view fallback) {
    const auto it = params.find(key);
    return std::string(it == params.end() ? fallback : std::string_view(it->second));
  };
  const std::string uri = get("uri", "/Skerry/a.txt");
  const std::string nc = get("nc", "00000001");
  const std::string cnonce = get("cnonce", "abc");
  if (uri.empty() || uri.find('?') != std::string::npos || !quotable(uri) || !quotable(nc) ||
      !quotable(cnonce)) {
    return;
  }
  const std::string nonce = auth().new_nonce();
  const std::string ha1 = sk::webdav::md5_hex(fmt::format("skerry:Skerry:{}", kPassword));
  const std::string ha2 = sk::webdav::md5_hex(fmt::format("PROPFIND:{}", uri));
  const std::string response =
      sk::webdav::md5_hex(fmt::format("{}:{}:{}:{}:auth:{}", ha1, nonce, nc, cnonce, ha2));
  const std::string header = fmt::format(
      "Digest username=\"skerry\", realm=\"Skerry\", nonce=\"{}\", uri=\"{}\", qop=auth, "
      "nc=\"{}\", cnonce=\"{}\", response=\"{}\"",
      nonce, uri, nc, cnonce, response);
  if (auth().check(header, "PROPFIND", uri) != AuthResult::pass) std::abort();
  const std::string with_query = uri + "?x=1";
  if (auth().check(header, "PROPFIND", with_query) != AuthResult::pass) std::abort();
  if (auth().check(header, "GET", uri) != AuthResult::unauthorized) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto params = sk::webdav::parse_digest_params(input);
  check_round_trip(params);
  check_valid_passes(params);

  // The input as the whole header, and behind each scheme word.
  for (const std::string& header :
       {std::string(input), "Digest " + std::string(input), "Basic " + std::string(input)}) {
    const AuthResult result = auth().check(header, "PROPFIND", "/Skerry/a.txt?x=1");
    if (result == AuthResult::locked) std::abort();
  }
  return 0;
}
