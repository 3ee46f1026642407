/*
 * Reads JSON by pulling tokens straight from the input text, and writes it by appending compact
 * text to a string. A caller of the Reader peeks to learn what comes next, then calls the matching
 * read, looping over containers with next_element or next_member. Those calls return false on
 * failure, and the Reader keeps the first error, so callers just pass the false up. The Writer
 * keeps one comma flag for each open container, so values, keys and ends must be written in
 * document order.
 */
#include "base/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"

namespace sk::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kTrailingComma = "trailing comma";

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller must keep surrogates and values above 0x10FFFF out, as nothing is checked here.
// U+20AC takes the three-byte branch: 0xE0 | 0x02, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

std::string DecodeError::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// `f` must be finite, since the layout depends on finding the `e`. The digits are taken without
// their point, and the exponent says where it goes: 1500 is 1.5e+03, so digits 15 and whole 4 give
// 1500.0.
std::string render_fraction(double f) {
  // The shortest digits come from the scientific form; they are then laid out in plain decimal.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc{} ? static_cast<std::size_t>(end - buf) : 0);
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  const int whole = exponent + 1;  // digits before the decimal point
  // 0.0025 is 2.5e-03: whole is -2, so two zeros go between the point and 25.
  if (whole <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-whole), '0') + digits;
  } else if (static_cast<std::size_t>(whole) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(whole) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(whole)) + "." +
           digits.substr(static_cast<std::size_t>(whole));
  }
  return out;
}

std::string Reader::describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::negative_int:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::fraction:
      break;
  }
  return fmt::format("floating point `{}`", render_fraction(n.f));
}

// --- failure state

bool Reader::fail_at(std::size_t consumed, std::string message) {
  // The first error stays and later ones are dropped. The result is false in either case, so a
  // caller can return the call itself.
  if (error_) return false;
  // The line and column are counted once asked for: a reader of text that arrives in pieces
  // fails at the end of each piece and drops that error.
  error_ = DecodeError{std::move(message), Position{}};
  uncounted_ = consumed;
  return false;
}

void Reader::count_position() const {
  if (uncounted_ == std::string_view::npos) return;
  const std::string_view before = in_.substr(0, uncounted_);
  Position& p = *error_->position;
  p.line += static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t feed = before.rfind('\n');
  // Columns count bytes, not characters, from the last line feed. When `[1,` and a line feed are
  // followed by a wrong `x`, uncounted_ is 5 and the feed is at 3, which gives column 1.
  p.column = feed == std::string_view::npos ? uncounted_ : uncounted_ - feed - 1;
  uncounted_ = std::string_view::npos;
}

bool Reader::fail(std::string message) {
  return fail_at(pos_, std::move(message));
}

bool Reader::fail_here(std::string_view message) {
  // Counts the offending byte as consumed, so that the column names it: in `[x` pos_ is 1 and the
  // column is 2. At the end there is no byte to add.
  return fail_at(at_end() ? pos_ : pos_ + 1, std::string(message));
}

bool Reader::fail_eof(std::string_view message) {
  return fail_at(pos_, std::string(message));
}

bool Reader::fail_unpositioned(std::string message) {
  if (!error_) error_ = DecodeError{std::move(message), std::nullopt};
  return false;
}

void Reader::place_error() {
  // Gives an error raised without a position the reader's present one. error_ must be emptied
  // first, because fail_at ignores a new error while one is held.
  if (error_ && !error_->position) {
    std::string message = std::move(error_->message);
    error_.reset();
    fail(std::move(message));
  }
}

// Reads the wrong value in order to name it, so the error sits after the value, and a value that
// is itself malformed reports its own syntax error instead. Of an array or object only the opening
// bracket is read.
bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Token::end:
      return fail_eof(kEofValue);
    case Token::null:
      if (!read_null()) return false;
      found = "null";
      break;
    case Token::boolean: {
      bool b;
      if (!read_bool(b)) return false;
      found = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::number: {
      Number n;
      if (!parse_number(n)) return false;
      found = describe(n);
      break;
    }
    case Token::string: {
      std::string_view s;
      if (!read_string_view(s)) return false;
      found = "string " + debug_quoted(s);
      break;
    }
    case Token::array:
      ++pos_;
      found = "sequence";
      break;
    case Token::object:
      ++pos_;
      found = "map";
      break;
    case Token::other:
      return fail_here(kExpectedValue);
  }
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Reader::expected_value() {
  if (peek() == Token::end) return fail_eof(kEofValue);
  return fail_here(kExpectedValue);
}

// --- tokens

void Reader::skip_ws() {
  while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
}

// Skips whitespace but leaves the token, so it can be called again. One byte decides: `nul` counts
// as null here and fails only in read_null.
Token Reader::peek() {
  skip_ws();
  if (at_end()) return Token::end;
  switch (in_[pos_]) {
    case 'n':
      return Token::null;
    case 't':
    case 'f':
      return Token::boolean;
    case '"':
      return Token::string;
    case '[':
      return Token::array;
    case '{':
      return Token::object;
    case '-':
      return Token::number;
    default:
      return is_digit(in_[pos_]) ? Token::number : Token::other;
  }
}

// Checks the letters after the first and not what follows them: in `nullx` the x is left for the
// next call to reject.
bool Reader::parse_ident(std::string_view rest) {
  for (char c : rest) {
    if (at_end()) return fail_eof(kEofValue);
    if (in_[pos_] != c) return fail_here("expected ident");
    ++pos_;
  }
  return true;
}

bool Reader::read_null() {
  ++pos_;
  return parse_ident("ull");
}

bool Reader::read_bool(bool& out) {
  out = in_[pos_] == 't';
  ++pos_;
  return parse_ident(out ? "rue" : "alse");
}

bool Reader::read_number(Number& out) {
  return parse_number(out);
}

// Walks the grammar first, then converts the same span. A whole number that fits becomes an
// unsigned or negative integer; other valid numbers become a double, including integers too large
// for 64 bits such as 18446744073709551616. The reader must stand on a digit or a minus.
bool Reader::parse_number(Number& out) {
  const std::size_t start = pos_;
  const bool negative = in_[pos_] == '-';
  if (negative) ++pos_;

  // At least one digit is required wherever this is called, so `-`, `1.` and `1e` fail.
  auto digits = [&]() -> bool {
    if (at_end()) return fail_eof(kEofValue);
    if (!is_digit(in_[pos_])) return fail_here(kInvalidNumber);
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
    return true;
  };

  const std::size_t int_start = pos_;
  if (!at_end() && in_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(in_[pos_])) return fail_here(kInvalidNumber);
  } else if (!digits()) {
    return false;
  }
  const std::size_t int_end = pos_;
  bool fraction = false;
  long exponent = 0;
  if (!at_end() && in_[pos_] == '.') {
    ++pos_;
    fraction = true;
    if (!digits()) return false;
  }
  if (!at_end() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    fraction = true;
    bool exp_negative = false;
    if (!at_end() && (in_[pos_] == '+' || in_[pos_] == '-')) exp_negative = in_[pos_++] == '-';
    const std::size_t exp_start = pos_;
    if (!digits()) return false;
    // Stops growing at 100000 so that a long run of digits cannot overflow. The result only helps
    // to tell overflow from underflow below; from_chars reads the exponent from the text itself.
    for (std::size_t i = exp_start; i < pos_ && exponent < 100000; ++i)
      exponent = exponent * 10 + (in_[i] - '0');
    if (exp_negative) exponent = -exponent;
  }

  if (!fraction) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(in_.data() + int_start, in_.data() + int_end, v);
    (void)p;
    if (ec == std::errc{}) {
      if (!negative) {
        out.kind = Number::Kind::unsigned_int;
        out.u = v;
        return true;
      }
      // "-0" is a fraction, as is anything below the signed range.
      if (v != 0 && v <= (std::uint64_t{1} << 63)) {
        out.kind = Number::Kind::negative_int;
        // Subtracting from zero as unsigned and then converting also works for 2^63, whose
        // positive value does not fit std::int64_t.
        out.i = static_cast<std::int64_t>(0 - v);
        return true;
      }
    }
  }

  out.kind = Number::Kind::fraction;
  const char* first = in_.data() + start + (negative ? 1 : 0);
  auto [p, ec] = std::from_chars(first, in_.data() + pos_, out.f);
  (void)p;
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as zero.
    std::size_t lead = int_start;
    while (lead < int_end && in_[lead] == '0') ++lead;
    // from_chars gives the same error for both directions, so a rough power of ten decides. 1e400
    // gives 1 + 400, an error; 1e-400 gives 1 - 400, so zero.
    long magnitude = static_cast<long>(int_end - lead) + exponent;
    if (lead == int_end) {
      // With no nonzero digit before the point, the zeros after it count downwards: 0.001e-400
      // gives -400 - 3. Only the sign matters, and out-of-range values lie far enough from 1 for a
      // rough count.
      std::size_t frac = int_end + 1;
      while (frac < in_.size() && in_[frac] == '0') ++frac;
      magnitude = exponent - static_cast<long>(frac - int_end);
    }
    if (magnitude > 0) return fail("number out of range");
    out.f = 0;
  }
  if (negative) out.f = -out.f;
  return true;
}

// An escape cut off by the end of the input is an unfinished string; four characters that are not
// all hexadecimal digits are a wrong escape, named at the first one that is not.
bool Reader::read_hex4(std::uint32_t& cp) {
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return fail_eof(kEofString);
  }
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_value(in_[pos_]);
    if (v < 0) return fail_here(kInvalidEscape);
    ++pos_;
    cp = cp * 16 + static_cast<std::uint32_t>(v);
  }
  return true;
}

namespace {

// kOnes times a byte repeats that byte in the eight places of the word; kHighs picks their top
// bits.
constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;

// The bytes of the word that a written text escapes, each marked by its top bit: a quote, a
// backslash or a control character. The lowest mark is exact (a borrow only runs upwards from a
// marked byte). Texts are mostly runs of other bytes, which this steps over a word at a time.
std::uint64_t escape_marks(std::uint64_t w) {
  // A zero byte borrows on the subtraction and gets its top bit set; ~v drops bytes that had that
  // bit before. The XOR below turns a byte equal to the wanted one into zero.
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // The last term marks control characters the same way: 0x1F - 0x20 wraps to 0xFF and is marked,
  // 0x20 gives 0 and is not, and bytes from 0x80 up are masked out by ~w.
  return has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) |
         ((w - kOnes * 0x20) & ~w & kHighs);
}

// The bytes that end a plain run of a string being read: those and any byte above ASCII, whose
// sequence is checked on its own.
std::uint64_t run_ends(std::uint64_t w) {
  return (w & kHighs) | escape_marks(w);
}

}  // namespace

// Serves three uses: copy into `into`, hand out a view, or only check when both are null. Without
// escapes the view points straight into the input; the first escape switches it to scratch_, which
// the next such string overwrites. The reader must stand on the opening quote and ends up after
// the closing one.
bool Reader::scan_string(std::string* into, std::string_view* view) {
  ++pos_;  // opening quote
  std::size_t run = pos_;
  std::string* buf = nullptr;
  // Appends the plain bytes since the last escape. The first call picks and clears the buffer;
  // when only checking, buf stays null and nothing is stored.
  auto flush = [&] {
    if (into || view) {
      if (!buf) {
        buf = into ? into : &scratch_;
        buf->clear();
      }
      buf->append(in_.data() + run, pos_ - run);
    }
  };
  for (;;) {
    if (at_end()) return fail_eof(kEofString);
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      if (buf) {
        flush();
        if (view) *view = *buf;
      } else if (into) {
        into->assign(in_.data() + run, pos_ - run);
      } else if (view) {
        *view = in_.substr(run, pos_ - run);
      }
      ++pos_;
      return true;
    }
    if (c == '\\') {
      flush();
      ++pos_;
      if (at_end()) return fail_eof(kEofString);
      char e = in_[pos_];
      ++pos_;
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          std::uint32_t cp;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(std::string(kInvalidCodePoint));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u')
              return fail("lone leading surrogate in hex escape");
            pos_ += 2;
            std::uint32_t low;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (buf) append_utf8(*buf, cp);
          break;
        }
        default:
          --pos_;
          return fail_here(kInvalidEscape);
      }
      if (plain && buf) *buf += plain;
      run = pos_;
      continue;
    }
    if (c < 0x20)
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80) {
      ++pos_;
      // Jumps over eight plain bytes at a time; a tail of fewer than eight goes through the outer
      // loop byte by byte. memcpy is used because the word may lie unaligned.
      for (std::uint64_t w; pos_ + 8 <= in_.size(); pos_ += 8) {
        std::memcpy(&w, in_.data() + pos_, 8);
        // In little-endian order bits 0 to 7 belong to the first byte, so a lowest mark in bit 23
        // means that 23 / 8 = 2 plain bytes are passed.
        if (const std::uint64_t ends = run_ends(w)) {
          // Straight to the byte that ends the run, where the bytes lie in memory order.
          if constexpr (std::endian::native == std::endian::little)
            pos_ += static_cast<std::size_t>(std::countr_zero(ends)) / 8;
          break;
        }
      }
      continue;
    }
    std::size_t len = utf8::sequence_length(in_.substr(pos_));
    if (len == 0) return fail_here(kInvalidCodePoint);
    pos_ += len;
  }
}

bool Reader::read_string_view(std::string_view& out) {
  return scan_string(nullptr, &out);
}

bool Reader::read_string(std::string& out) {
  return scan_string(&out, nullptr);
}

// --- containers

bool Reader::enter() {
  // The limit bounds the recursion of read_any, and is tested before the bracket is consumed. The
  // matching leave() comes when the closing bracket is read.
  if (depth_ >= kMaxDepth) return fail_here("recursion limit exceeded");
  ++depth_;
  ++pos_;
  return true;
}

bool Reader::begin_array() {
  return enter();
}

bool Reader::begin_object() {
  return enter();
}

// The caller passes `first` as true once, then false, and reads one value whenever `more` comes
// back true. A false result means an error; a closed array gives true with `more` false.
bool Reader::next_element(bool first, bool& more) {
  skip_ws();
  if (at_end()) return fail_eof(kEofList);
  char c = in_[pos_];
  if (c == ']') {
    ++pos_;
    leave();
    more = false;
    return true;
  }
  more = true;
  if (first) return true;
  if (c != ',') return fail_here("expected `,` or `]`");
  ++pos_;
  skip_ws();
  if (!at_end() && in_[pos_] == ']') return fail_here(kTrailingComma);
  return true;
}

// A member is due: whatever does not open a string is a wrong key. With no view the key is only
// scanned (a skipped value).
bool Reader::read_key(std::string_view* key) {
  skip_ws();
  if (at_end()) return fail_eof(kEofObject);
  if (in_[pos_] != '"') return fail_here("key must be a string");
  if (!scan_string(nullptr, key)) return false;
  skip_ws();
  if (at_end()) return fail_eof(kEofObject);
  if (in_[pos_] != ':') return fail_here("expected `:`");
  ++pos_;
  return true;
}

// Consumes the comma between two members: a key is due next, so an end here is a missing value.
bool Reader::member_comma() {
  ++pos_;
  skip_ws();
  if (at_end()) return fail_eof(kEofValue);
  if (in_[pos_] == '}') return fail_here(kTrailingComma);
  return true;
}

// The key may lie in scratch_, so a caller that needs it after reading the value must copy it
// first.
bool Reader::next_member(bool first, bool& more, std::string_view& key) {
  skip_ws();
  if (at_end()) return fail_eof(kEofObject);
  char c = in_[pos_];
  if (c == '}') {
    ++pos_;
    leave();
    more = false;
    return true;
  }
  more = true;
  if (!first) {
    if (c != ',') return fail_here("expected `,` or `}`");
    if (!member_comma()) return false;
  }
  return read_key(&key);
}

// Ends an array whose elements were read by position. After two expected elements `[1,2]` closes,
// `[1,2,]` is a trailing comma and `[1,2,3]` fails on the 3.
bool Reader::end_positional() {
  skip_ws();
  if (at_end()) return fail_eof(kEofList);
  if (in_[pos_] == ']') {
    ++pos_;
    leave();
    return true;
  }
  if (in_[pos_] == ',') {
    ++pos_;
    skip_ws();
    if (!at_end() && in_[pos_] == ']') return fail_here(kTrailingComma);
  }
  return fail_here("trailing characters");
}

bool Reader::end_single_member() {
  skip_ws();
  if (at_end()) return fail_eof(kEofObject);
  if (in_[pos_] != '}') return fail_here(kExpectedValue);
  ++pos_;
  leave();
  return true;
}

bool Reader::capture_value(std::string_view& text) {
  // Called for its whitespace skipping, so that the text starts on the value's first byte. The
  // view is the input's own text, inner spaces included.
  peek();
  const std::size_t start = pos_;
  if (!skip_value()) return false;
  text = in_.substr(start, pos_ - start);
  return true;
}

bool Reader::skip_value() {
  // Open containers of the skipped value; no nesting limit applies here. Held in a string, which
  // needs no allocation for the shallow values that nearly all are.
  std::string open;
  // One turn reads a value or opens a container. For `[1,{"a":2}]` the stack grows to `[`, then to
  // `[{` with key a already read; after the 2, `}` and `]` each pop one entry, and the empty stack
  // ends the skip.
  for (;;) {
    switch (peek()) {
      case Token::end:
        return fail_eof(kEofValue);
      case Token::null:
        if (!read_null()) return false;
        break;
      case Token::boolean: {
        bool b;
        if (!read_bool(b)) return false;
        break;
      }
      case Token::number: {
        Number n;
        if (!parse_number(n)) return false;
        break;
      }
      case Token::string:
        if (!scan_string(nullptr, nullptr)) return false;
        break;
      case Token::array:
      case Token::object: {
        char bracket = in_[pos_++];
        skip_ws();
        if (at_end()) return fail_eof(bracket == '[' ? kEofList : kEofObject);
        if (in_[pos_] == (bracket == '[' ? ']' : '}')) {
          ++pos_;
          break;
        }
        open.push_back(bracket);
        if (bracket == '{' && !read_key(nullptr)) return false;
        continue;
      }
      case Token::other:
        return fail_here(kExpectedValue);
    }
    // A value ended: close what closes here, or move to the next element or member.
    for (;;) {
      if (open.empty()) return true;
      const bool list = open.back() == '[';
      skip_ws();
      if (at_end()) return fail_eof(list ? kEofList : kEofObject);
      char c = in_[pos_];
      if (c == (list ? ']' : '}')) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c != ',') return fail_here(list ? "expected `,` or `]`" : "expected `,` or `}`");
      if (list) {
        ++pos_;
        skip_ws();
        if (!at_end() && in_[pos_] == ']') return fail_here(kTrailingComma);
      } else if (!member_comma() || !read_key(nullptr)) {
        return false;
      }
      break;
    }
  }
}

bool Reader::read_any(nlohmann::json& out) {
  switch (peek()) {
    case Token::end:
      return fail_eof(kEofValue);
    case Token::null:
      out = nullptr;
      return read_null();
    case Token::boolean: {
      bool b;
      if (!read_bool(b)) return false;
      out = b;
      return true;
    }
    case Token::number: {
      Number n;
      if (!parse_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::unsigned_int:
          // The three kinds stay distinct in the json value, so Writer::any can write each back as
          // the same kind.
          out = n.u;
          break;
        case Number::Kind::negative_int:
          out = n.i;
          break;
        case Number::Kind::fraction:
          out = n.f;
          break;
      }
      return true;
    }
    case Token::string: {
      std::string s;
      if (!read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case Token::array: {
      if (!begin_array()) return false;
      out = nlohmann::json::array();
      bool more = true;
      for (bool first = true;; first = false) {
        if (!next_element(first, more)) return false;
        if (!more) return true;
        nlohmann::json item;
        if (!read_any(item)) return false;
        out.push_back(std::move(item));
      }
    }
    case Token::object: {
      if (!begin_object()) return false;
      out = nlohmann::json::object();
      bool more = true;
      std::string_view key;
      for (bool first = true;; first = false) {
        if (!next_member(first, more, key)) return false;
        if (!more) return true;
        // Copied because reading the value may overwrite scratch_, where the key may lie.
        std::string name(key);
        nlohmann::json item;
        if (!read_any(item)) return false;
        out[std::move(name)] = std::move(item);  // a repeated key keeps its last value
      }
    }
    case Token::other:
      return fail_here(kExpectedValue);
  }
  return false;
}

// Needed after the last value: the reads stop where the value ends, so `1 2` would pass without
// this.
bool Reader::finish() {
  if (failed()) return false;
  skip_ws();
  if (!at_end()) return fail_here("trailing characters");
  return true;
}

Result<nlohmann::json> parse_any(std::string_view input) {
  Reader r(input);
  nlohmann::json v;
  if (!r.read_any(v) || !r.finish()) return unexpected(r.take_error());
  return v;
}

// --- writing

void write_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes from 0x80 up are copied unchecked, so the text must already be UTF-8 for the output to
  // be valid JSON.
  const auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; };
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    if constexpr (std::endian::native == std::endian::little) {
      // A word at a time over bytes that go as they are, straight to the first that does not.
      if (i + 8 <= text.size()) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        const std::uint64_t marks = escape_marks(w);
        if (!marks) {
          i += 8;
          continue;
        }
        i += static_cast<std::size_t>(std::countr_zero(marks)) / 8;
      }
    }
    auto c = static_cast<unsigned char>(text[i]);
    if (plain(c)) {
      ++i;
      continue;
    }
    // Copies the run of plain bytes in one piece, then starts the next run after this byte: `ab"c`
    // gives ab, then the escaped quote, and c with the last append.
    out.append(text.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// Called before a value or key. need_comma_ holds one flag per open container, false until its
// first item. In `{"a":1,"b":2}` key a sets the flag without a comma, 1 follows its key and adds
// none, and key b adds one. At the top level the stack is empty and nothing is written.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_.empty()) return;
  if (need_comma_.back()) out_ += ',';
  need_comma_.back() = true;
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
}

void Writer::number(std::uint64_t v) {
  separate();
  out_ += fmt::format_int(v).str();
}

void Writer::number(std::int64_t v) {
  separate();
  out_ += fmt::format_int(v).str();
}

// Fractions stay fractions: the shortest text that reads back, with ".0" added to whole values.
// JSON has no form for NaN or infinity; they are written as null.
void Writer::number(double v) {
  // Must come before separate, as null() calls it too; calling it twice would write an extra comma
  // inside a container.
  if (!std::isfinite(v)) return null();
  separate();
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out_ += text;
  // 3 becomes 3.0, while 1e+30 already reads back as a fraction through its e.
  if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
}

void Writer::string(std::string_view v) {
  separate();
  write_escaped(out_, v);
}

// The text goes in unchecked and must be one complete value, such as capture_value returns.
void Writer::raw(std::string_view compact) {
  separate();
  out_ += compact;
}

void Writer::begin_object() {
  separate();
  out_ += '{';
  need_comma_.push_back(false);
}

void Writer::key(std::string_view k) {
  separate();
  write_escaped(out_, k);
  out_ += ':';
  after_key_ = true;
}

void Writer::end_object() {
  // Needs a matching begin_object, since pop_back on an empty stack is undefined. The parent's
  // flag was already set when this object began.
  out_ += '}';
  need_comma_.pop_back();
}

void Writer::begin_array() {
  separate();
  out_ += '[';
  need_comma_.push_back(false);
}

void Writer::end_array() {
  out_ += ']';
  need_comma_.pop_back();
}

// Recurses as deep as the value nests. Objects come out in nlohmann's sorted key order, not in the
// order they were read; binary and discarded values have no JSON form and become null.
void Writer::any(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean:
      return boolean(v.get<bool>());
    case T::number_integer:
      return number(v.get<std::int64_t>());
    case T::number_unsigned:
      return number(v.get<std::uint64_t>());
    case T::number_float:
      return number(v.get<double>());
    case T::string:
      return string(v.get_ref<const std::string&>());
    case T::array:
      begin_array();
      for (const auto& item : v) any(item);
      return end_array();
    case T::object:
      begin_object();
      for (const auto& [k, item] : v.items()) {
        key(k);
        any(item);
      }
      return end_object();
    case T::null:
    case T::binary:
    case T::discarded:
      return null();
  }
}

std::string dump(const nlohmann::json& v) {
  Writer w;
  w.any(v);
  return w.take();
}

}  // namespace sk::json
