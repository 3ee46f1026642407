/*
 * Turns bytes into Base64 text and back, using character strings and reverse tables built at
 * compile time. Each call picks its alphabet, and no mutable state is shared. Encoding maps three
 * bytes to four characters and then handles a tail of one or two bytes. Decoding strips the
 * padding first, then shifts six bits per character into an accumulator and emits a byte whenever
 * eight are there.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace sk::base64 {

namespace {

constexpr std::string_view standard_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::string_view chars_of(Alphabet alphabet) {
  return alphabet == Alphabet::standard ? standard_chars : url_chars;
}

// Character to its six bits; 0xFF for characters outside the alphabet.
constexpr std::array<std::uint8_t, 256> table_of(std::string_view chars) {
  std::array<std::uint8_t, 256> t{};
  // Zero is a real value (the letter A), so unused entries need a marker that six bits cannot
  // reach.
  for (auto& v : t) v = 0xFF;
  for (std::size_t i = 0; i < chars.size(); ++i)
    t[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto standard_table = table_of(standard_chars);
constexpr auto url_table = table_of(url_chars);

}  // namespace

std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  const std::string_view chars = chars_of(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the unsigned casts, a byte of 0x80 or more would sign-extend where char is signed
    // and overwrite its neighbours' bits.
    const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += chars[n >> 18];
    out += chars[(n >> 12) & 63];
    out += chars[(n >> 6) & 63];
    out += chars[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // A single byte 0x4D makes n = 77 << 16, so the indexes are 19 and 16: "TQ", then "==".
  std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
  if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
  out += chars[n >> 18];
  out += chars[(n >> 12) & 63];
  if (rest == 2) out += chars[(n >> 6) & 63];
  if (padding == Padding::required) out.append(3 - rest, '=');
  return out;
}

std::optional<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding) {
  const auto& table = alphabet == Alphabet::standard ? standard_table : url_table;
  if (padding == Padding::required) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" are stripped; a third stays in the text and fails the table lookup.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // A lone last character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const std::uint8_t v = table[static_cast<unsigned char>(c)];
    if (v == 0xFF) return std::nullopt;
    // Older bits fall off the top, which is fine: at most six are still pending here.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over from the last character must be zero, or another text encodes the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace sk::base64
