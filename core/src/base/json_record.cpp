/*
 * Reads and writes records through their field tables without knowing the C++ type: each Field's
 * callbacks cast the void pointer back to it. read_record picks the object or the array form, and
 * both hand each value to the field's own read, which can come back here for a nested record, then
 * fill in what was left out. The first failure stays in the Reader and the reading functions
 * return false at once, so the target may be left partly filled. write_record walks the same table
 * in declared order. The remaining functions lay out compact text, match enum words and read
 * timestamps.
 */
#include "base/json_record.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ranges>

namespace sk::json {

namespace {

// Bounds the fields of one record, since `seen` in read_object_form is a fixed array indexed by
// field place. The constructor does not check a table against it, so raise this before declaring a
// longer one.
constexpr std::size_t kMaxFields = 128;

bool names(const Field& f, std::string_view key) {
  return f.key == key || (!f.alias.empty() && f.alias == key);
}

// The first byte must land in the most significant place for integer order to equal byte order,
// hence the swap on little-endian machines. "id" becomes 0x6964000000000000.
std::uint64_t key_head(std::string_view key) {
  std::uint64_t head = 0;
  if (!key.empty()) std::memcpy(&head, key.data(), std::min<std::size_t>(key.size(), sizeof head));
  if constexpr (std::endian::native == std::endian::little) head = __builtin_bswap64(head);
  return head;
}

// Must order keys exactly as the plain string sort of `by_key` does, or the walk in FieldFinder
// misses entries. Equal heads decide nothing by themselves, so the whole keys are compared then.
bool key_less(const IndexedKey& a, const IndexedKey& b) {
  return a.head != b.head ? a.head < b.head : a.key < b.key;
}

// Keys of eight bytes or less are the same when their heads and sizes are.
bool same_key(const IndexedKey& a, const IndexedKey& b) {
  constexpr std::size_t kHead = sizeof a.head;
  return a.head == b.head && a.key.size() == b.key.size() &&
         (a.key.size() <= kHead || a.key.substr(kHead) == b.key.substr(kHead));
}

// The field of each key of one object. Our own writers send keys in the declared order, so the
// field after the last one found is tried first; a server sends its keys sorted, so the index is
// walked along with them; other orders are searched for.
class FieldFinder {
 public:
  explicit FieldFinder(const RecordDesc& d) : d_(d) {}

  // The field's place, or the field count when the key names none.
  std::size_t find(std::string_view key) {
    const auto& index = d_.by_key;
    // A hit here leaves `at_` where it was. That is harmless, because a later lookup first tests
    // the entry before `at_` against its own key.
    if (next_ < d_.fields.size() && names(d_.fields[next_], key)) return found(next_);
    const IndexedKey held{key, 0, key_head(key)};
    const auto below = [&](std::size_t i) { return key_less(index[i], held); };
    // Every entry before `at_` sorts below the key before; below this one too when it is larger.
    if (at_ == 0 || below(at_ - 1)) {
      while (at_ < index.size() && below(at_)) ++at_;
    } else {
      // The entry just before `at_` is not below the key, so the answer lies in front of `at_`.
      // With index a, c, e and `at_` at 1 after "c", looking up "a" goes back to 0.
      at_ = *std::ranges::partition_point(std::views::iota(std::size_t{0}, at_), below);
    }
    if (at_ < index.size() && same_key(index[at_], held)) return found(index[at_].field);
    return d_.fields.size();
  }

 private:
  std::size_t found(std::size_t i) {
    next_ = i + 1;
    return i;
  }

  const RecordDesc& d_;
  std::size_t next_ = 0;  // the declared field after the last one found
  std::size_t at_ = 0;    // in the index
};

// Members may come in any order and unknown ones are skipped whole. `key` is only valid until the
// reader's next string, so it is resolved to a field place before the value is read.
bool read_object_form(Reader& r, const RecordDesc& d, void* out) {
  if (!r.begin_object()) return false;
  std::array<bool, kMaxFields> seen{};
  bool more = true;
  std::string_view key;
  FieldFinder finder(d);
  for (bool first = true;; first = false) {
    if (!r.next_member(first, more, key)) return false;
    if (!more) break;
    const std::size_t i = finder.find(key);
    if (i == d.fields.size()) {
      if (!r.skip_value()) return false;
      continue;
    }
    // Checked before the value is read, so a repeated key never overwrites the first value. A key
    // and its alias share one place and so count as a repeat.
    if (seen[i]) return r.fail(fmt::format("duplicate field `{}`", d.fields[i].key));
    seen[i] = true;
    if (!d.fields[i].read(r, out)) {
      r.place_error();
      return false;
    }
  }
  // Absent fields are settled only once the object has closed. Required fields have an empty
  // `set_default`, so they must fail before the call below.
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    if (seen[i]) continue;
    const Field& f = d.fields[i];
    if (f.absence == Absence::required) return r.fail(fmt::format("missing field `{}`", f.key));
    f.set_default(out);
  }
  return true;
}

// An optional field may be left off the end of the array: only when no required field follows it.
bool may_leave_off(const RecordDesc& d, std::size_t i) {
  switch (d.fields[i].absence) {
    case Absence::required:
      return false;
    case Absence::defaulted:
      return true;
    case Absence::optional:
      break;
  }
  for (std::size_t j = i + 1; j < d.fields.size(); ++j)
    if (d.fields[j].absence == Absence::required) return false;
  return true;
}

bool read_positional_form(Reader& r, const RecordDesc& d, void* out) {
  if (!r.begin_array()) return false;
  const std::size_t n = d.fields.size();
  bool more = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (!r.next_element(i == 0, more)) return false;
    if (!more) {
      // The length reported is the first place that may not be left off, not the count received.
      // With a required, b defaulted, c required, the input [1] sets b and then fails with length
      // 2; were b optional, it would fail with length 1.
      for (std::size_t j = i; j < n; ++j) {
        const Field& f = d.fields[j];
        if (!may_leave_off(d, j))
          return r.fail(fmt::format("invalid length {}, expected struct {} with {} element{}", j,
                                    d.name, n, n == 1 ? "" : "s"));
        f.set_default(out);
      }
      return true;
    }
    if (!d.fields[i].read(r, out)) {
      r.place_error();
      return false;
    }
  }
  // All declared places are filled, so a further element is an error here, unlike an unknown key
  // in the object form.
  return r.end_positional();
}

}  // namespace

RecordDesc::RecordDesc(std::string_view name, std::vector<Field> fields, bool positional)
    : name(name), fields(std::move(fields)), positional(positional) {
  for (std::size_t i = 0; i < this->fields.size(); ++i) {
    by_key.push_back({this->fields[i].key, i, key_head(this->fields[i].key)});
    if (!this->fields[i].alias.empty())
      by_key.push_back({this->fields[i].alias, i, key_head(this->fields[i].alias)});
  }
  // Stability keeps declared order among equal keys, so a lookup through the index meets the first
  // field that has the key.
  std::ranges::stable_sort(by_key, {}, &IndexedKey::key);
}

// `out` must point to the very type the table was declared for, because the callbacks cast it
// unchecked.
bool read_record(Reader& r, const RecordDesc& d, void* out) {
  Token t = r.peek();
  if (t == Token::object) return read_object_form(r, d, out);
  if (t == Token::array && d.positional) return read_positional_form(r, d, out);
  return r.invalid_type(fmt::format("struct {}", d.name));
}

void write_record(Writer& w, const RecordDesc& d, const void* in) {
  w.begin_object();
  for (const Field& f : d.fields) {
    // `is_none` is false for members that are not std::optional, so omit_when_none has no effect
    // on them.
    if (f.never_write || (f.omit_when_none && f.is_none(in))) continue;
    w.key(f.key);
    f.write(w, in);
  }
  w.end_object();
}

std::string indent(std::string_view compact) {
  std::string out;
  std::size_t depth = 0;
  auto new_line = [&] {
    out += '\n';
    out.append(2 * depth, ' ');
  };
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '[':
      case '{':
        out += c;
        // Relies on compact input, where the closing bracket of an empty container follows
        // directly. Both are written at once and `depth` stays as it was: {"a":[]} puts "a": [] on
        // one indented line.
        if (i + 1 < compact.size() && (compact[i + 1] == ']' || compact[i + 1] == '}')) {
          out += compact[++i];
        } else {
          ++depth;
          new_line();
        }
        break;
      case ']':
      case '}':
        // `depth` is unsigned, so the brackets of the input must balance or it wraps round.
        --depth;
        new_line();
        out += c;
        break;
      case ',':
        out += c;
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string expected_words(std::span<const std::string_view> words) {
  if (words.size() == 1) return fmt::format("`{}`", words[0]);
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", words[i]);
  }
  return out;
}

bool read_word(Reader& r, std::span<const std::string_view> words,
               std::optional<std::size_t> catch_all, std::size_t& index) {
  auto match = [&](std::string_view word) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) {
        index = i;
        return true;
      }
    }
    // With a catch-all, an unknown word is accepted and its text is dropped, so writing the value
    // back gives the catch-all's own word.
    if (catch_all) {
      index = *catch_all;
      return true;
    }
    return r.fail(fmt::format("unknown variant `{}`, expected {}", word, expected_words(words)));
  };
  switch (r.peek()) {
    case Token::string: {
      std::string_view word;
      return r.read_string_view(word) && match(word);
    }
    case Token::object: {
      // {"word": null} names the word too.
      if (!r.begin_object()) return false;
      bool more = true;
      std::string_view key;
      if (!r.next_member(true, more, key)) return false;
      // An empty object names no word.
      if (!more) return r.fail("expected value");
      if (!match(key)) return false;
      // The word is matched first, so an unknown one is reported ahead of a wrong value. Anything
      // but null after it fails, and so does a second member.
      if (r.peek() != Token::null) return r.invalid_type("unit");
      return r.read_null() && r.end_single_member();
    }
    default:
      return r.expected_value();
  }
}

bool read_timestamp(Reader& r, Timestamp& out) {
  if (r.peek() != Token::string) return r.invalid_type("a string");
  std::string_view text;
  if (!r.read_string_view(text)) return false;
  auto t = time::parse_lenient(text);
  // The message quotes the text as received, copied because `text` is only a view into the reader.
  if (!t) return r.fail(std::string(kTimestampError) + std::string(text));
  out = *t;
  return true;
}

bool read_opt_timestamp(Reader& r, std::optional<Timestamp>& out) {
  switch (r.peek()) {
    case Token::null:
      out.reset();
      return r.read_null();
    case Token::string: {
      std::string_view text;
      if (!r.read_string_view(text)) return false;
      // The empty string has to be caught before parsing to count as none; other unreadable text
      // is still an error.
      if (text.empty()) {
        out.reset();
        return true;
      }
      auto t = time::parse_lenient(text);
      if (!t) return r.fail(std::string(kTimestampError) + std::string(text));
      out = *t;
      return true;
    }
    default:
      return r.invalid_type("a string");
  }
}

bool read_stored_time(Reader& r, Timestamp& out) {
  if (r.peek() != Token::string)
    return r.invalid_type("an RFC 3339 formatted date and time string");
  std::string_view text;
  if (!r.read_string_view(text)) return false;
  // Unlike the lenient readers, this one passes on the parser's own error text and does not quote
  // the input.
  auto t = time::parse_rfc3339(text);
  if (!t) return r.fail(t.error());
  out = *t;
  return true;
}

}  // namespace sk::json
