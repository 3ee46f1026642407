#pragma once

// The names of the JSON layer that a header needs to declare a record and its reading: no reader,
// no nlohmann, no fmt. The sources that read or write records include base/json_record.h.

#include "base/expected.h"

namespace sk::json {

struct DecodeError;

template <class T>
using Result = Expected<T, DecodeError>;

struct RecordDesc;

// Specialise with `static const RecordDesc& desc();` to make T a record.
template <class T>
struct RecordTraits;

// Specialise with `static constexpr std::array<std::string_view, N> words;` (in the order of the
// enum's values, which must run from 0) and optionally `static constexpr E catch_all`.
template <class E>
struct WordTraits;

// Specialise for a std::variant with `static constexpr std::string_view name`: the value is read
// whole, then tried against each alternative in order.
template <class V>
struct ChoiceTraits;

}  // namespace sk::json
