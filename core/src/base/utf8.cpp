/*
 * Checks, decodes, cuts, repairs, lower-cases and composes text held as UTF-8 bytes. One validator
 * at the bottom, `sequence`, decides what is well-formed, and `decode`, `valid`, `lossy` and
 * `to_lower` rest on it, so they agree on which bytes are bad. `prefix` and `fit_bytes` look only
 * at continuation bits and do not validate. Character categories, case mappings and composition
 * come from utf8proc. Nothing is shared between calls, and the two cutting functions return views
 * into the caller's text, which must outlive them.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <utf8proc.h>

namespace sk::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the front, or 0; `valid` counts how many bytes form
// the longest prefix that could still start one (the part one U+FFFD replaces).
std::size_t sequence(std::string_view s, std::size_t& valid) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so callers must pass at least one byte.
  const unsigned char lead = b(0);
  // Stays at least 1 even on failure, which keeps the loop in `lossy` moving forward.
  valid = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Narrowed for four lead bytes: after E0 and F0 a lower second byte would be an overlong form,
  // after ED a higher one a surrogate (ED A0 80 would be U+D800), after F4 a higher one a value
  // past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= s.size()) return 0;
    const unsigned char c = b(i);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    // For E2 82 41 this reaches 2 before 41 fails the range test, so E2 82 is one ill-formed part
    // and 41 is read afresh.
    valid = i + 1;
  }
  return length;
}

// Word-break MidLetter, MidNumLet and Single_Quote, which count as case-ignorable.
bool is_mid_word(char32_t c) {
  switch (c) {
    case 0x27:
    case 0x2E:
    case 0x3A:
    case 0xB7:
    case 0x387:
    case 0x55F:
    case 0x5F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      return false;
  }
}

bool is_case_ignorable(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return is_mid_word(c);
  }
}

// Letters with a case, and anything else that has a case mapping (circled letters and the like).
bool is_cased(char32_t c) {
  const auto i = static_cast<utf8proc_int32_t>(c);
  switch (utf8proc_category(i)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      // U+24B6 has a symbol category but lowers to U+24D0, so the mapping decides here.
      return utf8proc_tolower(i) != i || utf8proc_toupper(i) != i;
  }
}

// One decoded character, or a byte that is not part of a well-formed sequence.
struct Unit {
  char32_t cp;
  bool well_formed;
};

// Whether, skipping case-ignorable characters from `from` in steps of `step`, the next one is
// cased.
bool cased_beyond(const std::vector<Unit>& units, std::ptrdiff_t from, std::ptrdiff_t step) {
  // The index is signed because callers pass -1 or the size when the character stands at an edge;
  // the loop then does not run and the answer is false.
  for (std::ptrdiff_t i = from; i >= 0 && i < static_cast<std::ptrdiff_t>(units.size());
       i += step) {
    const Unit& u = units[static_cast<std::size_t>(i)];
    if (!u.well_formed) return false;
    // The ignorable test comes first, so a character that is both ignorable and cased, such as
    // U+0345, is skipped.
    if (!is_case_ignorable(u.cp)) return is_cased(u.cp);
  }
  return false;
}

}  // namespace

std::size_t sequence_length(std::string_view bytes) {
  std::size_t ignored = 0;
  return bytes.empty() ? 0 : sequence(bytes, ignored);
}

std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view bytes) {
  const std::size_t n = sequence_length(bytes);
  if (n == 0) return std::nullopt;
  // Indexed by the sequence length; each mask strips the length marker from the lead byte. C3 A9
  // gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<unsigned char>(bytes[0]) & kLeadMask[n];
  for (std::size_t i = 1; i < n; ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  return std::pair{cp, n};
}

bool valid(std::string_view bytes) {
  while (!bytes.empty()) {
    // Runs of ASCII, most of any answer, eight bytes at a time.
    std::size_t ascii = 0;
    for (std::uint64_t word = 0; ascii + 8 <= bytes.size(); ascii += 8) {
      // Copied rather than read through a cast pointer, since the bytes may not be aligned.
      std::memcpy(&word, bytes.data() + ascii, 8);
      // Tests the top bit of all eight bytes at once, so byte order does not matter; the byte loop
      // below then finds the exact end of the run.
      if (word & 0x8080808080808080ull) break;
    }
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    bytes.remove_prefix(ascii);
    if (bytes.empty()) break;
    const std::size_t n = sequence_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// Combining marks are outside these categories, so a decomposed "é" is a letter followed by a
// character that is not alphanumeric.
bool alphanumeric(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::string lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: one bad byte becomes three, so the result can outgrow the input.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t valid = 0;
    if (const std::size_t n = sequence(bytes, valid)) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(valid);
    }
  }
  return out;
}

// Counts code points, not visible characters: a base letter and its combining accent take two.
std::string_view prefix(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (; at < text.size() && count > 0; --count) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

std::string_view fit_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // `text[at]` is the first byte left out; while it is a continuation byte the cut lies inside a
  // character. For 61 C3 A9 and a limit of 2, it steps back from A9 to C3 and keeps only 61.
  std::size_t at = max_bytes;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return text.substr(0, at);
}

std::string to_lower(std::string_view text) {
  // Decoded up front because the sigma rule looks both backwards and forwards from a character.
  std::vector<Unit> units;
  units.reserve(text.size());
  for (std::string_view rest = text; !rest.empty();) {
    if (auto d = decode(rest)) {
      units.push_back({d->first, true});
      rest.remove_prefix(d->second);
    } else {
      // Holds the raw byte, not a code point; `well_formed` tells the output loop to copy it back
      // unchanged.
      units.push_back({static_cast<unsigned char>(rest[0]), false});
      rest.remove_prefix(1);
    }
  }
  std::string out;
  out.reserve(text.size());
  const auto put = [&](char32_t c) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    const auto at = static_cast<std::ptrdiff_t>(i);
    if (!u.well_formed) {
      out.push_back(static_cast<char>(u.cp));
    } else if (u.cp == U'\u0130') {  // the one unconditional mapping to two characters
      // `utf8proc_tolower` returns a single code point, so this pair has to be written out by
      // hand.
      put(U'i');
      put(U'\u0307');
    } else if (u.cp == U'\u03A3' && cased_beyond(units, at - 1, -1) &&
               !cased_beyond(units, at + 1, 1)) {
      // Final form: a cased letter before and none after, ignoring marks and punctuation such as a
      // full stop. A sigma standing alone has nothing before it and becomes the ordinary σ.
      put(U'\u03C2');
    } else {
      put(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(u.cp))));
    }
  }
  return out;
}

std::string nfc(std::string_view text) {
  utf8proc_uint8_t* out = nullptr;
  // The length is passed and no null-termination option is set, so zero bytes inside the text do
  // not end it.
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                              static_cast<utf8proc_ssize_t>(text.size()), &out,
                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // A negative result is an error code, as for invalid UTF-8, and leaves no buffer to free.
  if (n < 0) return std::string(text);
  std::string composed(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  // utf8proc allocates the result with malloc and leaves it to the caller, so it is released once
  // copied.
  std::free(out);
  return composed;
}

}  // namespace sk::utf8
