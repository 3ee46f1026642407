#pragma once

// Strict JSON pull reader and compact writer shared by every record of the core.
//
// Error positions: a decode error carries the line (from 1) and the column, counted in bytes on
// that line, of the last byte the reader had consumed when it failed. The offending byte of a
// syntax error counts as consumed, so the column names it; an input that ends early names the end
// of the last line (an empty input gives column 0); a record-level error (missing or duplicate
// field, invalid length) names the last byte read of that record; a value of the wrong kind names
// the last byte of that value, or the opening bracket of an array or object.
//
// Texts where JSON's grammar leaves a choice: a member that does not open with a double quote is
// "key must be a string" ("trailing comma" when "}" follows a comma); an input that ends where the
// key after a comma is due is "EOF while parsing a value", elsewhere inside an object "EOF while
// parsing an object"; a "\u" escape cut off by the end of the input is "EOF while parsing a
// string", and one whose four characters are not all hexadecimal digits is "invalid escape".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.h"
#include "base/json_fwd.h"

namespace sk::json {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct DecodeError {
  std::string message;
  std::optional<Position> position;

  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string text() const;
};

// A JSON number as the reader classifies it: integers that fit 64 bits keep their sign class,
// everything else (fractions, exponents, out-of-range integers, and "-0") is a fraction.
struct Number {
  enum class Kind { unsigned_int, negative_int, fraction } kind = Kind::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Renders a fraction the way decode errors show it: the shortest decimal digits that read back to
// the same value, never in exponent notation, with ".0" added to whole values.
std::string render_fraction(double f);

enum class Token { end, null, boolean, number, string, array, object, other };

class Reader {
 public:
  // The input is bytes; every string must be valid UTF-8. Text input passes that check by
  // construction.
  explicit Reader(std::string_view input) : in_(input) {}

  static constexpr int kMaxDepth = 127;

  // --- failure state: the first error wins; every reading call returns false after it.
  bool failed() const { return error_.has_value(); }
  const DecodeError& error() const {
    count_position();
    return *error_;
  }
  DecodeError take_error() {
    count_position();
    return std::move(*error_);
  }
  // Fails at the current (consumed) position.
  bool fail(std::string message);
  // Fails with no position; an enclosing record gives it one.
  bool fail_unpositioned(std::string message);
  // Gives a positionless error the current position (used by enclosing records).
  void place_error();
  // Fails with "invalid type: {found}, expected {expected}", consuming a scalar to describe it.
  bool invalid_type(std::string_view expected);
  static std::string describe(const Number& n);
  // Fails with "expected value" at the next byte (or the end-of-input error).
  bool expected_value();

  // --- tokens
  // Skips whitespace and tells what the next value starts with, consuming nothing.
  Token peek();
  std::size_t offset() const { return pos_; }

  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  // Unescapes into a buffer owned by the reader; valid until the next string is read.
  bool read_string_view(std::string_view& out);
  bool read_string(std::string& out);

  // Containers. begin_* count towards the nesting limit; next_* consume separators and report
  // whether another element or member follows; the closing bracket is consumed when they say no.
  bool begin_array();
  bool next_element(bool first, bool& more);
  bool begin_object();
  // Reads the key and the colon of the next member.
  bool next_member(bool first, bool& more, std::string_view& key);
  // After the last expected element of a positional record: the array must close here.
  bool end_positional();
  // After a one-member object: the object must close here.
  bool end_single_member();

  // Skips one well-formed value of any size and depth without recursion.
  bool skip_value();
  // Skips one value like skip_value and gives its text, for reading it later on its own.
  bool capture_value(std::string_view& text);
  // Reads one value as an any-value, within the nesting limit.
  bool read_any(nlohmann::json& out);

  // After the document: only whitespace may follow.
  bool finish();

 private:
  bool at_end() const { return pos_ >= in_.size(); }
  void skip_ws();
  // Fails naming the byte at the current position (which counts as consumed).
  bool fail_here(std::string_view message);
  bool fail_eof(std::string_view message);
  bool enter();
  void leave() { --depth_; }
  bool parse_ident(std::string_view rest);
  bool scan_string(std::string* into, std::string_view* view);
  bool read_hex4(std::uint32_t& cp);
  bool parse_number(Number& out);
  bool read_key(std::string_view* key);
  bool member_comma();
  bool fail_at(std::size_t consumed, std::string message);
  void count_position() const;

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string scratch_;
  mutable std::optional<DecodeError> error_;
  // Where the error lies while its line and column are not counted yet.
  mutable std::size_t uncounted_ = std::string_view::npos;
};

// --- writing
// Compact JSON; texts escape only '"', '\\' and U+0000..U+001F.
class Writer {
 public:
  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

  void null();
  void boolean(bool v);
  void number(std::uint64_t v);
  void number(std::int64_t v);
  void number(double v);
  void string(std::string_view v);
  // A value already written as compact JSON text, taken as it is.
  void raw(std::string_view compact);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  // Objects of an any-value keep their sorted key order.
  void any(const nlohmann::json& v);

 private:
  void separate();
  std::string out_;
  // Per open container: whether the next element needs a comma. A key leaves the flag clear so
  // that its value follows the colon directly.
  std::vector<bool> need_comma_;
  bool after_key_ = false;
};

void write_escaped(std::string& out, std::string_view text);
// A text inside an error message: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view text);
// An any-value (or any object built member by member) in compact form with sorted keys.
std::string dump(const nlohmann::json& v);

// Reads one whole document as an any-value.
Result<nlohmann::json> parse_any(std::string_view input);

}  // namespace sk::json
