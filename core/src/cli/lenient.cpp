/*
 * Reads fields out of JSON without failing on a missing or mistyped one, and prepares text for
 * display. The readers share one lookup, which yields null when the value is no object or lacks
 * the key; each then checks the type and falls back to an empty text, zero, false, an empty array
 * or no value. The rest works on UTF-8: padding, trimming Unicode spaces and escaping what a
 * terminal could act on.
 */
#include "cli/detail/lenient.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace sk::cli::detail {

namespace {

using nlohmann::json;

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// The result refers into value or to the shared null, so value must outlive it.
const json& member(const json& value, std::string_view key) {
  static const json null;
  if (!value.is_object()) return null;
  const auto found = value.find(key);
  return found == value.end() ? null : *found;
}

std::string text(const json& value, std::string_view key) {
  const auto& m = member(value, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

std::optional<std::string> maybe_text(const json& value, std::string_view key) {
  const auto& m = member(value, key);
  if (!m.is_string()) return std::nullopt;
  return m.get<std::string>();
}

// A negative or fractional number gives 0, just like a missing one: -3 and 2.5 both do.
std::uint64_t count(const json& value, std::string_view key) {
  const auto& m = member(value, key);
  return m.is_number_integer() && m >= 0 ? m.get<std::uint64_t>() : 0;
}

bool flag(const json& value, std::string_view key) {
  const auto& m = member(value, key);
  return m.is_boolean() && m.get<bool>();
}

const json& elements(const json& value, std::string_view key) {
  static const json empty = json::array();
  const auto& m = member(value, key);
  return m.is_array() ? m : empty;
}

std::string pad(std::string value, std::size_t width) {
  std::size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted: "д" is two bytes but one
  // character, so width 3 adds two spaces.
  for (const unsigned char byte : value) chars += (byte & 0xC0) != 0x80;
  if (chars < width) value.append(width - chars, ' ');
  return value;
}

std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = utf8::decode(text.substr(at));
    const std::size_t length = decoded ? decoded->second : 1;
    // A byte that does not decode is kept as a non-space. For "  a b " begin stays 2 and end stops
    // at 5, so the inner space survives.
    if (!decoded || !unicode_space(decoded->first)) {
      if (!seen) begin = at;
      seen = true;
      end = at + length;
    }
    at += length;
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += static_cast<char>(byte);
      ++at;
      continue;
    }
    const auto decoded = utf8::decode(text.substr(at));
    // A byte that does not decode, such as a stray 0xFF, falls through to the switch and becomes
    // \xff.
    if (decoded && decoded->first >= 0x80) {
      // C1 controls: 0x9B alone is CSI to a terminal that takes eight-bit controls.
      if (decoded->first <= 0x9F)
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(decoded->first));
      else
        out.append(text.substr(at, decoded->second));
      at += decoded->second;
      continue;
    }
    switch (byte) {
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
    }
    ++at;
  }
  return out;
}

}  // namespace sk::cli::detail
