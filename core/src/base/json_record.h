#pragma once

// Records are declared once, as a table of fields (key, kind, absence class, default). The table
// drives reading (object and positional forms) and writing in declared order. Kinds are chosen
// from the member's type; a field can name another kind where one type has several JSON forms.
//
//   struct Label { std::optional<std::string> id, title, color; };
//   template <> struct RecordTraits<Label> { static const RecordDesc& desc(); };
//   const RecordDesc& RecordTraits<Label>::desc() {
//     static const RecordDesc d{"Label", {defaulted<&Label::id>("id"), ...}};
//     return d;
//   }

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_fwd.h"
#include "base/time.h"

namespace sk::json {

// What an absent key (or a left-off place of the positional form) does.
enum class Absence {
  required,  // missing-field error; invalid length in the positional form
  // None in an object. In the positional form none when no required field follows, else invalid
  // length: a place before a required one must be given, as null if need be.
  optional,
  defaulted,  // the default (none for optional members) in both forms
};

struct Field {
  std::string_view key;
  Absence absence = Absence::required;
  bool (*read)(Reader&, void* record) = nullptr;
  void (*write)(Writer&, const void* record) = nullptr;
  bool (*is_none)(const void* record) = nullptr;
  std::function<void(void*)> set_default;
  bool omit_when_none = false;
  bool never_write = false;
  // A second key that fills the same field when reading; errors and the writer use `key`.
  std::string_view alias;

  // The writer leaves the key out while the field holds none.
  Field omitted_when_none() const {
    Field f = *this;
    f.omit_when_none = true;
    return f;
  }

  // Read but never written (a secret that must not reach any stored or sent form).
  Field never_written() const {
    Field f = *this;
    f.never_write = true;
    return f;
  }

  // Both keys in one object are a duplicate of `key`.
  Field also_read_as(std::string_view other) const {
    Field f = *this;
    f.alias = other;
    return f;
  }
};

// A key of a record with its field, and its first eight bytes (zeros after a shorter key) as a
// number that sorts as they do: most keys differ from the ones they are held against there.
struct IndexedKey {
  std::string_view key;
  std::size_t field = 0;
  std::uint64_t head = 0;
};

struct RecordDesc {
  RecordDesc(std::string_view name, std::vector<Field> fields, bool positional = true);

  std::string_view name;
  std::vector<Field> fields;
  bool positional = true;  // whether an array may stand for the object
  // Every key and alias with its field, sorted by key; the first field of a key when several
  // share it.
  std::vector<IndexedKey> by_key;
};

bool read_record(Reader& r, const RecordDesc& d, void* out);
void write_record(Writer& w, const RecordDesc& d, const void* in);
bool read_word(Reader& r, std::span<const std::string_view> words,
               std::optional<std::size_t> catch_all, std::size_t& index);
// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string expected_words(std::span<const std::string_view> words);

// The lenient timestamp readers (required; optional, where null and "" give none), the strict
// reader of times the core stored itself, and the error text of an unreadable timestamp.
inline constexpr std::string_view kTimestampError = "время не разобралось: ";
bool read_timestamp(Reader& r, Timestamp& out);
bool read_opt_timestamp(Reader& r, std::optional<Timestamp>& out);
bool read_stored_time(Reader& r, Timestamp& out);

// --- kinds

template <class T>
struct Kind;

template <>
struct Kind<std::string> {
  static bool read(Reader& r, std::string& out) {
    if (r.peek() != Token::string) return r.invalid_type("a string");
    return r.read_string(out);
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

// A file-system path held as text (the settings file).
struct PathKind {
  static bool read(Reader& r, std::string& out) {
    if (r.peek() != Token::string) return r.invalid_type("path string");
    return r.read_string(out);
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Kind<bool> {
  static bool read(Reader& r, bool& out) {
    if (r.peek() != Token::boolean) return r.invalid_type("a boolean");
    return r.read_bool(out);
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
struct CountName;
template <>
struct CountName<std::uint64_t> {
  static constexpr std::string_view value = "u64";
};
template <>
struct CountName<std::uint32_t> {
  static constexpr std::string_view value = "u32";
};
template <>
struct CountName<std::uint8_t> {
  static constexpr std::string_view value = "u8";
};
template <>
struct CountName<std::int64_t> {
  static constexpr std::string_view value = "i64";
};

template <class T>
requires requires {
  CountName<T>::value;
}
struct Kind<T> {
  static constexpr std::string_view name = CountName<T>::value;
  static bool read(Reader& r, T& out) {
    if (r.peek() != Token::number) return r.invalid_type(name);
    Number n;
    if (!r.read_number(n)) return false;
    switch (n.kind) {
      case Number::Kind::unsigned_int:
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) break;
        out = static_cast<T>(n.u);
        return true;
      case Number::Kind::negative_int:
        if constexpr (std::is_signed_v<T>) {
          out = static_cast<T>(n.i);
          return true;
        }
        break;
      case Number::Kind::fraction:
        return r.fail(fmt::format("invalid type: {}, expected {}", Reader::describe(n), name));
    }
    return r.fail(fmt::format("invalid value: {}, expected {}", Reader::describe(n), name));
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.number(static_cast<std::int64_t>(v));
    else
      w.number(static_cast<std::uint64_t>(v));
  }
};

// Any value: held exactly as received.
template <>
struct Kind<nlohmann::json> {
  static bool read(Reader& r, nlohmann::json& out) { return r.read_any(out); }
  static void write(Writer& w, const nlohmann::json& v) { w.any(v); }
};

template <class T, class K = Kind<T>>
struct ListKind {
  static bool read(Reader& r, std::vector<T>& out) {
    if (r.peek() != Token::array) return r.invalid_type("a sequence");
    if (!r.begin_array()) return false;
    out.clear();
    bool more = true;
    for (bool first = true;; first = false) {
      if (!r.next_element(first, more)) return false;
      if (!more) return true;
      if (!K::read(r, out.emplace_back())) {
        r.place_error();
        return false;
      }
    }
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) K::write(w, item);
    w.end_array();
  }
};

template <class T>
struct Kind<std::vector<T>> : ListKind<T> {};

template <class T, class K = Kind<T>>
struct OptionalKind {
  static bool read(Reader& r, std::optional<T>& out) {
    if (r.peek() == Token::null) {
      out.reset();
      return r.read_null();
    }
    return K::read(r, out.emplace());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      K::write(w, *v);
    else
      w.null();
  }
};

template <class T>
struct Kind<std::optional<T>> : OptionalKind<T> {};

template <class T>
concept Record = requires {
  RecordTraits<T>::desc();
};

template <Record T>
struct Kind<T> {
  static bool read(Reader& r, T& out) { return read_record(r, RecordTraits<T>::desc(), &out); }
  static void write(Writer& w, const T& v) { write_record(w, RecordTraits<T>::desc(), &v); }
};

template <class E>
concept Word = std::is_enum_v<E> && requires {
  WordTraits<E>::words;
};

template <Word E>
struct Kind<E> {
  static bool read(Reader& r, E& out) {
    std::optional<std::size_t> catch_all;
    if constexpr (requires { WordTraits<E>::catch_all; })
      catch_all = static_cast<std::size_t>(WordTraits<E>::catch_all);
    std::size_t index = 0;
    if (!read_word(r, WordTraits<E>::words, catch_all, index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static void write(Writer& w, E v) { w.string(word(v)); }
  static std::string_view word(E v) { return WordTraits<E>::words[static_cast<std::size_t>(v)]; }
};

template <Word E>
std::string_view word_of(E v) {
  return Kind<E>::word(v);
}

// Timestamps of server records; records written in their declared form use the Z form.
template <>
struct Kind<Timestamp> {
  static bool read(Reader& r, Timestamp& out) { return read_timestamp(r, out); }
  static void write(Writer& w, Timestamp v) { w.string(time::format_z(v)); }
};

template <>
struct Kind<std::optional<Timestamp>> {
  static bool read(Reader& r, std::optional<Timestamp>& out) { return read_opt_timestamp(r, out); }
  static void write(Writer& w, const std::optional<Timestamp>& v) {
    if (v)
      w.string(time::format_z(*v));
    else
      w.null();
  }
};

// Times the core stored itself in the Z form.
struct StoredTimeKind {
  static bool read(Reader& r, Timestamp& out) { return read_stored_time(r, out); }
  static void write(Writer& w, Timestamp v) { w.string(time::format_z(v)); }
};

template <class... A>
requires requires {
  ChoiceTraits<std::variant<A...>>::name;
}
struct Kind<std::variant<A...>> {
  using V = std::variant<A...>;
  static bool read(Reader& r, V& out);
  static void write(Writer& w, const V& v) {
    std::visit([&](const auto& alt) { Kind<std::decay_t<decltype(alt)>>::write(w, alt); }, v);
  }
};

// --- whole documents

// Reads exactly one value of T from the input; only whitespace may follow.
template <class T, class K = Kind<T>>
Result<T> from_json(std::string_view input) {
  Reader r(input);
  T out{};
  if (!K::read(r, out) || !r.finish()) return unexpected(r.take_error());
  return out;
}

// Reads T out of a value already parsed, by the same rules; errors carry no position.
template <class T, class K = Kind<T>>
Result<T> from_value(const nlohmann::json& v) {
  auto result = from_json<T, K>(dump(v));
  if (!result) result.error().position.reset();
  return result;
}

template <class T, class K = Kind<T>>
std::string to_json(const T& v) {
  Writer w;
  K::write(w, v);
  return w.take();
}

// Compact JSON text laid out for people: two spaces per level, every member and element on a line
// of its own, ": " after each key; empty arrays and objects stay "[]" and "{}".
std::string indent(std::string_view compact);

template <class... A>
requires requires {
  ChoiceTraits<std::variant<A...>>::name;
}
bool Kind<std::variant<A...>>::read(Reader& r, V& out) {
  nlohmann::json value;
  if (!r.read_any(value)) return false;
  bool matched = false;
  auto attempt = [&]<class Alt>() {
    if (matched) return;
    if (auto alt = from_value<Alt>(value)) {
      out = std::move(*alt);
      matched = true;
    }
  };
  (attempt.template operator()<A>(), ...);
  if (matched) return true;
  return r.fail_unpositioned(
      fmt::format("data did not match any variant of untagged enum {}", ChoiceTraits<V>::name));
}

// --- field declarations

namespace detail {
template <class>
struct Member;
template <class C, class T>
struct Member<T C::*> {
  using Class = C;
  using Type = T;
};
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <auto M, class K>
Field make_field(std::string_view key, Absence absence) {
  using C = typename Member<decltype(M)>::Class;
  using T = typename Member<decltype(M)>::Type;
  Field f;
  f.key = key;
  f.absence = absence;
  f.read = [](Reader& r, void* p) { return K::read(r, static_cast<C*>(p)->*M); };
  f.write = [](Writer& w, const void* p) { K::write(w, static_cast<const C*>(p)->*M); };
  f.is_none = [](const void* p) {
    if constexpr (is_optional<T>)
      return !(static_cast<const C*>(p)->*M).has_value();
    else
      return false;
  };
  if (absence != Absence::required) f.set_default = [](void* p) { static_cast<C*>(p)->*M = T{}; };
  return f;
}
}  // namespace detail

template <auto M>
using MemberType = typename detail::Member<decltype(M)>::Type;

template <auto M, class K = Kind<MemberType<M>>>
Field required(std::string_view key) {
  return detail::make_field<M, K>(key, Absence::required);
}

template <auto M, class K = Kind<MemberType<M>>>
Field optional(std::string_view key) {
  static_assert(detail::is_optional<MemberType<M>>, "an optional field holds a std::optional");
  return detail::make_field<M, K>(key, Absence::optional);
}

// Defaults to the member's empty value: 0, false, "", an empty list, or none.
template <auto M, class K = Kind<MemberType<M>>>
Field defaulted(std::string_view key) {
  return detail::make_field<M, K>(key, Absence::defaulted);
}

template <auto M, class K = Kind<MemberType<M>>>
Field defaulted(std::string_view key, MemberType<M> value) {
  using C = typename detail::Member<decltype(M)>::Class;
  Field f = detail::make_field<M, K>(key, Absence::defaulted);
  f.set_default = [value = std::move(value)](void* p) { static_cast<C*>(p)->*M = value; };
  return f;
}

}  // namespace sk::json
