/*
 * Converts between raw bytes and the text forms used in URLs, tokens and time stamps, and compares
 * or splits strings. The functions keep no state and work on bytes, not characters. Tokens are
 * random bytes passed through the base64url encoder, and query parsing combines split with
 * percent_decode. The search comparison folds both sides to lower case first, including the
 * two-byte UTF-8 codes of Russian letters, which the plain byte-wise lower does not handle.
 */
#include "text.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace sk::fake {

std::string timestamp(Clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  const int millis = static_cast<int>(ms.count() % 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char out[40];
  const int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string text(out, static_cast<std::size_t>(n));
  // A whole second gets no fraction, while 7 ms is padded to ".007". Finer parts were already cut
  // off by the cast to milliseconds.
  if (millis != 0) {
    std::snprintf(out, sizeof out, ".%03d", millis);
    text += out;
  }
  return text + "Z";
}

// acc collects bits from the right and bits counts those not yet written. Old bits shifted out at
// the top have already been used. "M" (01001101) gives 010011, "T", then the remaining 01.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // Leftover bits are filled with zeros on the right: 01 becomes 010000, "Q", so "M" encodes as
  // "TQ" without padding.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

// Any character outside the alphabet, "=" included, gives no value. Fewer than 8 bits left at the
// end are dropped: "TQ" holds 12 bits, giving "M" and 4 unused ones.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The argument counts random bytes, not characters: 12 bytes give 16 characters and 18 give 24. A
// failing generator throws, so no predictable token is returned.
std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return base64url(raw);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hex digits after it is kept as it stands: "%41" becomes "A", but "%4" and
// "%zz" stay unchanged.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return out;
}

// Splitting happens before decoding, so an encoded %26 or %3D inside a value does not act as a
// separator. "a=1&b&&c=x=y" gives a with "1", b with an empty value and c with "x=y"; repeated
// names are kept in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& part : split(query, '&')) {
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string::npos) {
      pairs.emplace_back(percent_decode(part, true), "");
    } else {
      pairs.emplace_back(percent_decode(std::string_view(part).substr(0, eq), true),
                         percent_decode(std::string_view(part).substr(eq + 1), true));
    }
  }
  return pairs;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

namespace {

// ASCII and the Russian alphabet in lower case: what people type into a search.
std::string fold_case(std::string_view text) {
  std::string out = lower(text);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    auto lead = static_cast<unsigned char>(out[i]);
    auto next = static_cast<unsigned char>(out[i + 1]);
    // Lower-case Russian letters are spread over two lead bytes, hence the separate cases: А (D0
    // 90) becomes D0 B0, but Р (D0 A0) becomes D1 80.
    if (lead == 0xD0 && next >= 0x90 && next <= 0x9F) {  // А..П
      out[i + 1] = static_cast<char>(next + 0x20);
    } else if (lead == 0xD0 && next >= 0xA0 && next <= 0xAF) {  // Р..Я
      out[i] = static_cast<char>(0xD1);
      out[i + 1] = static_cast<char>(next - 0x20);
    } else if (lead == 0xD0 && next == 0x81) {  // Ё
      out[i] = static_cast<char>(0xD1);
      out[i + 1] = static_cast<char>(0x91);
    }
    if (lead >= 0xC0) ++i;  // the continuation byte is done
  }
  return out;
}

}  // namespace

// An empty needle is found in every text.
bool contains_icase(std::string_view text, std::string_view needle) {
  return fold_case(text).find(fold_case(needle)) != std::string::npos;
}

// Always returns at least one part and keeps empty ones: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty string.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace sk::fake
