/*
 * Defines sample records with their descriptions and then reads and writes JSON through them,
 * comparing values and exact error texts. Each struct has a traits specialisation in sk::json that
 * ties members to keys and says what happens when one is absent. Most tests start from the minimal
 * item, add one member through item_with and compare the resulting message. The order of fields in
 * a description matters: it gives the places of the array form, the order of writing and which
 * missing field is reported first.
 */
#include "base/json_record.h"

#include <string>

#include <gtest/gtest.h>

#include "support/decode.h"

// A small family of records that exercises every reading rule: required, optional and defaulted
// fields, words with and without a catch-all, nested records and lists, any-values, timestamps, a
// record without the positional form, and a choice record.
namespace fixture {

// Has no catch-all, so a word outside the list is an error.
enum class Kind { file, folder };
// The last value is the catch-all: an unlisted word reads as unknown instead of failing.
enum class Mode { on, off, unknown };
// One word, two words and three words are phrased differently in the error text, which is why
// there is an enum of each size.
enum class Single { only };
enum class Trio { red, green, blue };

// Both fields have defaults, so an empty object and an empty array read as no rights at all.
struct Rights {
  bool read = false;
  bool write = false;
};

struct Tag {
  std::optional<std::string> id;
  std::optional<std::string> title;
};

// Shaped like a file record: 33 fields, of which positions 0, 1, 2, 3, 5 and 16 have no default.
struct Item {
  std::string id;
  Kind type{};
  std::string name;
  // Described as optional, not defaulted: an object may leave it out, but an array that ends
  // before its place is refused.
  std::optional<std::string> parent_id;
  std::optional<std::string> storage_id;
  std::string etag;
  std::optional<std::uint64_t> size;
  std::optional<sk::Timestamp> modified_at;
  // These hold places 8 to 14, which puts tags at 15 and can at 16. Adding or removing a field
  // shifts the later places, and the positional test's switch and expected lengths have to follow.
  std::optional<std::string> e0, e1, e2, e3, e4, e5, e6;
  std::vector<Tag> tags;
  Rights can;
  // Holds any JSON value, but a null is read as no value rather than as a stored null.
  std::optional<nlohmann::json> team;
  // The narrow type is there for the range check: 255 fits and 300 is refused.
  std::optional<std::uint8_t> small;
  std::optional<std::int64_t> delta;
  std::optional<std::vector<nlohmann::json>> links;
  std::optional<Mode> mode;
  std::optional<Trio> colour;
  std::optional<Single> single;
  // Not an optional, so absence gives 0 while an explicit null is an error.
  std::uint32_t count = 0;
  // The default is given here and again in the description; keep the two alike.
  std::string label = "none";
  std::optional<bool> flag;
  std::optional<std::string> e7, p0, p1, p2, p3, p4;
};

// The one record here that refuses the array form.
struct Device {
  std::string id;
};

struct Token {
  std::string access_token;
};

struct Step {
  std::string step;
};

struct Stamped {
  // Read with the strict time rules that its description selects.
  sk::Timestamp at;
  // When empty, this field is left out of the written text, while hint is written as null.
  std::optional<std::string> note;
  std::optional<std::string> hint;
};

}  // namespace fixture

namespace sk::json {

template <>
struct WordTraits<fixture::Kind> {
  // The words stand in the order of the enumerators: Kind::folder is 1, and the word at index 1 is
  // "folder".
  static constexpr std::array<std::string_view, 2> words{"file", "folder"};
};
template <>
struct WordTraits<fixture::Mode> {
  static constexpr std::array<std::string_view, 3> words{"on", "off", "unknown"};
  // Without this member an unlisted word such as "archive" would be refused.
  static constexpr fixture::Mode catch_all = fixture::Mode::unknown;
};
template <>
struct WordTraits<fixture::Single> {
  static constexpr std::array<std::string_view, 1> words{"only"};
};
template <>
struct WordTraits<fixture::Trio> {
  static constexpr std::array<std::string_view, 3> words{"red", "green", "blue"};
};

template <>
struct RecordTraits<fixture::Rights> {
  // The description is a local static, built on the first call and shared afterwards, so the
  // returned reference stays valid.
  static const RecordDesc& desc() {
    using fixture::Rights;
    static const RecordDesc d{
        "Rights", {defaulted<&Rights::read>("read"), defaulted<&Rights::write>("write")}};
    return d;
  }
};

template <>
struct RecordTraits<fixture::Tag> {
  static const RecordDesc& desc() {
    using fixture::Tag;
    static const RecordDesc d{"Tag", {defaulted<&Tag::id>("id"), defaulted<&Tag::title>("title")}};
    return d;
  }
};

template <>
struct RecordTraits<fixture::Item> {
  static const RecordDesc& desc() {
    using fixture::Item;
    // The entries must stay in the order of the places that the positional test counts on, from id
    // at 0 to p4 at 32.
    static const RecordDesc d{"Item",
                              {
                                  required<&Item::id>("id"),
                                  required<&Item::type>("type"),
                                  required<&Item::name>("name"),
                                  optional<&Item::parent_id>("parent_id"),
                                  defaulted<&Item::storage_id>("storage_id"),
                                  required<&Item::etag>("etag"),
                                  defaulted<&Item::size>("size"),
                                  defaulted<&Item::modified_at>("modified_at"),
                                  defaulted<&Item::e0>("e0"),
                                  defaulted<&Item::e1>("e1"),
                                  defaulted<&Item::e2>("e2"),
                                  defaulted<&Item::e3>("e3"),
                                  defaulted<&Item::e4>("e4"),
                                  defaulted<&Item::e5>("e5"),
                                  defaulted<&Item::e6>("e6"),
                                  defaulted<&Item::tags>("tags"),
                                  required<&Item::can>("can"),
                                  defaulted<&Item::team>("team"),
                                  defaulted<&Item::small>("small"),
                                  defaulted<&Item::delta>("delta"),
                                  defaulted<&Item::links>("links"),
                                  defaulted<&Item::mode>("mode"),
                                  defaulted<&Item::colour>("colour"),
                                  defaulted<&Item::single>("single"),
                                  defaulted<&Item::count>("count"),
                                  defaulted<&Item::label>("label", "none"),
                                  defaulted<&Item::flag>("flag"),
                                  defaulted<&Item::e7>("e7"),
                                  defaulted<&Item::p0>("p0"),
                                  defaulted<&Item::p1>("p1"),
                                  defaulted<&Item::p2>("p2"),
                                  defaulted<&Item::p3>("p3"),
                                  defaulted<&Item::p4>("p4"),
                              }};
    return d;
  }
};

template <>
struct RecordTraits<fixture::Device> {
  static const RecordDesc& desc() {
    // The final false switches the array form off, so ["d"] is reported as a wrong type instead of
    // being read as an id.
    static const RecordDesc d{"Device", {required<&fixture::Device::id>("id")}, false};
    return d;
  }
};

template <>
struct RecordTraits<fixture::Token> {
  static const RecordDesc& desc() {
    static const RecordDesc d{"Token", {required<&fixture::Token::access_token>("access_token")}};
    return d;
  }
};

template <>
struct RecordTraits<fixture::Step> {
  static const RecordDesc& desc() {
    static const RecordDesc d{"Step", {required<&fixture::Step::step>("step")}};
    return d;
  }
};

template <>
struct RecordTraits<fixture::Stamped> {
  static const RecordDesc& desc() {
    using fixture::Stamped;
    // The time kind is named explicitly for the first field, and only note is marked to be left
    // out when empty.
    static const RecordDesc d{
        "Stamped",
        {required<&Stamped::at, StoredTimeKind>("at"),
         defaulted<&Stamped::note>("note").omitted_when_none(), defaulted<&Stamped::hint>("hint")}};
    return d;
  }
};

using Outcome = std::variant<fixture::Token, fixture::Step>;
template <>
struct ChoiceTraits<Outcome> {
  // This name appears in the error when no alternative fits.
  static constexpr std::string_view name = "LoginOutcome";
};

namespace {

using fixture::Item;

// Holds exactly the fields an object must have. The rights may be empty because their own fields
// have defaults.
constexpr std::string_view kMinimal =
    R"({"id":"n1","type":"file","name":"a.txt","etag":"e1","can":{}})";

// The minimal item with one member added, or replaced where the key is already there.
std::string item_with(std::string_view member) {
  // Built as text so that the new member keeps its exact spelling; writing it out from a parsed
  // value would lose the difference between 1e3 and 1000.0. It is parsed only to learn its keys,
  // so it must be valid JSON and may hold several members.
  auto j = nlohmann::json::parse(kMinimal);
  auto added = nlohmann::json::parse("{" + std::string(member) + "}");
  std::string s = "{";
  for (auto& [k, v] : j.items()) {
    // A key that is being replaced is skipped, or the result would fail as a duplicate. For
    // "type":5 the kept members are can, etag, id and name, followed by the new type.
    if (added.contains(k)) continue;
    s += "\"" + k + "\":" + v.dump() + ",";
  }
  return s + std::string(member) + "}";
}

// Gives "ok" or the full error text with its position.
std::string item_error(std::string_view input) {
  return test::decode_text<Item>(input);
}

// Only the message: positions are covered by the syntax tests.
std::string item_message(std::string_view member) {
  auto r = from_json<Item>(item_with(member));
  return r ? std::string("ok") : r.error().message;
}

// Absent fields become no value, an empty list, zero or the declared default, depending on how the
// field is described.
TEST(RecordObject, AbsentFieldsTakeTheirClass) {
  auto item = from_json<Item>(kMinimal);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->id, "n1");
  EXPECT_EQ(item->type, fixture::Kind::file);
  EXPECT_FALSE(item->parent_id);
  EXPECT_FALSE(item->size);
  EXPECT_TRUE(item->tags.empty());
  EXPECT_FALSE(item->can.read);
  EXPECT_EQ(item->label, "none");
  EXPECT_EQ(item->count, 0u);
}

TEST(RecordObject, FieldErrors) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // With several fields missing, the first in declared order is named, at the closing brace. A
  // duplicate is reported at the colon after the second key, and a null first value still counts
  // as seen. An undeclared key's value is skipped but must still be well formed.
  const Case cases[] = {
      {R"({"id":"n1","type":"file","name":"a"})", "missing field `etag` at line 1 column 36"},
      {R"({"id":"n1","type":"file","can":{}})", "missing field `name` at line 1 column 34"},
      // Refused before the second value is read, so its malformed text is never seen.
      {R"({"id":"a","id":tru})", "duplicate field `id` at line 1 column 15"},
      {R"({"parent_id":null,"parent_id":"b"})", "duplicate field `parent_id` at line 1 column 30"},
      {R"({"etag":"e","id":"a","name":"b","id":"c"})", "duplicate field `id` at line 1 column 37"},
      {R"({"id":"n1","type":"file","name":"a","etag":"e","can":null})",
       "invalid type: null, expected struct Rights at line 1 column 57"},
      {"5", "invalid type: integer `5`, expected struct Item at line 1 column 1"},
      {R"({"id":"n1","zzz":tru})", "expected ident at line 1 column 21"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":{"a":1}})", "invalid type: map, expected a string at line 1 column 7"},
      {R"({"tags":[[1]]})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      // Syntax texts where the grammar leaves a choice, read and skipped alike.
      {R"({"id":"n1",name:"a"})", "key must be a string at line 1 column 12"},
      {R"({"zzz":{"a":1,'b':2}})", "key must be a string at line 1 column 15"},
      {R"({"id":"n1",)", "EOF while parsing a value at line 1 column 11"},
      {R"({"zzz":{"a":1,)", "EOF while parsing a value at line 1 column 14"},
      {R"({"id":"n1")", "EOF while parsing an object at line 1 column 10"},
      {R"({"id":"\u00e"})", "invalid escape at line 1 column 13"},
      {R"({"zzz":"\u00zz"})", "invalid escape at line 1 column 13"},
      {R"({"id":"\u00e)", "EOF while parsing a string at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(item_error(c.input), c.error) << c.input;
}

TEST(RecordObject, KeysInAnyOrderFindTheirFields) {
  // Sorted keys, as a server's map writes them, and the declared order backwards; then sorted
  // runs broken by undeclared keys, a smaller key and an escaped one.
  for (const std::string_view text :
       {R"({"can":{"write":true},"etag":"e","id":"n1","name":"a","size":7,"type":"folder"})",
        R"({"size":7,"etag":"e","name":"a","type":"folder","id":"n1","can":{"write":true}})",
        R"({"zz":1,"\u0069d":"n1","aa":[2],"type":"folder","can":{"write":true},"name":"a",)"
        R"("zz2":null,"etag":"e","size":7})"}) {
    // All three spellings must give the same item. In the last one the key is written with an
    // escape for its first letter, so keys have to be compared after unescaping.
    auto item = from_json<Item>(text);
    ASSERT_TRUE(item) << text << ": " << item.error().text();
    EXPECT_EQ(item->id, "n1");
    EXPECT_EQ(item->type, fixture::Kind::folder);
    EXPECT_EQ(item->name, "a");
    EXPECT_EQ(item->etag, "e");
    EXPECT_EQ(item->size, 7u);
    EXPECT_TRUE(item->can.write);
  }
}

TEST(RecordObject, UndeclaredKeysAreSkippedWhateverTheyHold) {
  // A thousand levels are fine in a skipped value; the nesting limit below applies to a value that
  // is kept.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(item_message(R"("kind":"x","zzz":{"a":[1,2,{"b":null}]},"deep":)" + deep), "ok");
  // Read as a record that does not declare "id", both members are skipped.
  EXPECT_EQ(test::decode_text<fixture::Rights>(R"({"id": "a", "id": "b"})"), "ok");
}

TEST(RecordObject, AnyValueNestingLimitIncludesTheRecord) {
  auto nested = [](int depth) {
    return "\"team\":" + std::string(depth, '[') + std::string(depth, ']');
  };
  // The record itself counts as one level: 126 arrays make 127 levels, which pass, and 127 arrays
  // make 128, which do not.
  EXPECT_EQ(item_message(nested(126)), "ok");
  EXPECT_EQ(item_message(nested(127)), "recursion limit exceeded");
  auto item = from_json<Item>(item_with(nested(2)));
  ASSERT_TRUE(item);
  EXPECT_EQ(dump(*item->team), "[[]]");
  EXPECT_FALSE(from_json<Item>(item_with("\"team\":null"))->team);
}

TEST(Counts, RangesAndFoundTexts) {
  struct Case {
    std::string_view member;
    std::string_view message;
  };
  // An integer that does not fit is an invalid value, while a number of another form is an invalid
  // type. One above the largest u64 no longer fits an integer and is reported as floating point,
  // as is -0. Null is accepted only where the member is an optional.
  const Case cases[] = {
      {R"("size":18446744073709551615)", "ok"},
      {R"("size":null)", "ok"},
      {R"("size":1.0)", "invalid type: floating point `1.0`, expected u64"},
      {R"("size":1e3)", "invalid type: floating point `1000.0`, expected u64"},
      {R"("size":-0)", "invalid type: floating point `-0.0`, expected u64"},
      {R"("size":"1")", "invalid type: string \"1\", expected u64"},
      {R"("size":"a\"b\n")", "invalid type: string \"a\\\"b\\n\", expected u64"},
      {R"("size":true)", "invalid type: boolean `true`, expected u64"},
      {R"("size":[1])", "invalid type: sequence, expected u64"},
      {R"("size":-1)", "invalid value: integer `-1`, expected u64"},
      {R"("size":18446744073709551616)",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"("small":255)", "ok"},
      {R"("small":300)", "invalid value: integer `300`, expected u8"},
      {R"("count":4294967296)", "invalid value: integer `4294967296`, expected u32"},
      {R"("count":null)", "invalid type: null, expected u32"},
      {R"("delta":-9223372036854775808)", "ok"},
      {R"("delta":9223372036854775808)",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("delta":-9223372036854775809)",
       "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {R"("flag":1)", "invalid type: integer `1`, expected a boolean"},
      {R"("tags":null)", "invalid type: null, expected a sequence"},
      {R"("tags":[null])", "invalid type: null, expected struct Tag"},
      {R"("links":null)", "ok"},
      {R"("links":[1,"x",{}])", "ok"},
      {R"("label":null)", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(item_message(c.member), c.message) << c.member;
  // The smallest i64 has no positive counterpart in the type, so reading the digits first and
  // negating afterwards would overflow.
  EXPECT_EQ(*from_json<Item>(item_with(R"("delta":-9223372036854775808)"))->delta, INT64_MIN);
}

TEST(Words, MatchExactlyOrFailWithTheList) {
  struct Case {
    std::string_view member;
    std::string_view message;
  };
  // A word may also be written as an object with that one key and a null value. A second key, an
  // empty object or another kind of value is refused, and the match is case-sensitive. The
  // catch-all works in both spellings.
  const Case cases[] = {
      {R"("type":"File")", "unknown variant `File`, expected `file` or `folder`"},
      {R"("type":{"folder":null})", "ok"},
      {R"("type":{"folder":1})", "invalid type: integer `1`, expected unit"},
      {R"("type":{"disk":null})", "unknown variant `disk`, expected `file` or `folder`"},
      {R"("type":{})", "expected value"},
      {R"("type":{"file":null,"x":null})", "expected value"},
      {R"("type":5)", "expected value"},
      {R"("type":null)", "expected value"},
      {R"("single":"other")", "unknown variant `other`, expected `only`"},
      {R"("colour":"pink")", "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
      {R"("colour":null)", "ok"},
      {R"("mode":"archive")", "ok"},
      {R"("mode":{"archive":null})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(item_message(c.member), c.message) << c.member;
  EXPECT_EQ(from_json<Item>(item_with(R"("type":{"folder":null})"))->type, fixture::Kind::folder);
  EXPECT_EQ(from_json<Item>(item_with(R"("mode":"archive")"))->mode, fixture::Mode::unknown);
}

TEST(RecordPositional, LeftOffPlacesAndTheCountRule) {
  // Builds an array of n elements, each in a form that the field at its place accepts, so that
  // only the length can be wrong.
  auto array_of = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
      if (i) s += ",";
      switch (i) {
        case 0:
        case 2:
        case 5:
        // The label at place 25 needs a string because it refuses null.
        case 25:
          s += "\"x\"";
          break;
        case 1:
          s += "\"folder\"";
          break;
        case 15:
          s += "[]";
          break;
        case 16:
          // The rights are themselves given as an array with its second place left off, so read is
          // true and write keeps its default.
          s += "[true]";
          break;
        case 24:
          // Place 24 is the count, which refuses null.
          s += "7";
          break;
        default:
          // The remaining places hold optionals, for which null is valid.
          s += "null";
      }
    }
    return s + "]";
  };
  // The name at place 2 is the first one missing, and column 14 is the closing bracket.
  EXPECT_EQ(item_error(array_of(2)),
            "invalid length 2, expected struct Item with 33 elements at line 1 column 14");
  // Four elements give a length of 5 in the error: place 4 has a default and is filled in, and
  // reading stops at the etag, at place 5.
  EXPECT_EQ(from_json<Item>(array_of(4)).error().message,
            "invalid length 5, expected struct Item with 33 elements");
  EXPECT_EQ(from_json<Item>(array_of(16)).error().message,
            "invalid length 16, expected struct Item with 33 elements");
  // Seventeen is the shortest array that reads, since nothing after place 16 is required.
  auto item = from_json<Item>(array_of(17));
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->type, fixture::Kind::folder);
  EXPECT_TRUE(item->can.read);
  EXPECT_EQ(item->label, "none");
  EXPECT_TRUE(from_json<Item>(array_of(33)));
  // The record stops after its 33 places, so a further element is reported as trailing characters,
  // but a lone comma before the bracket has its own message.
  EXPECT_EQ(from_json<Item>(array_of(34)).error().message, "trailing characters");
  std::string comma = array_of(33);
  comma.insert(comma.size() - 1, ",");
  EXPECT_EQ(from_json<Item>(comma).error().message, "trailing comma");
  EXPECT_EQ(test::decode_text<fixture::Rights>("[]"), "ok");
  EXPECT_EQ(test::decode_text<fixture::Device>("[\"d\"]"),
            "invalid type: sequence, expected struct Device at line 1 column 1");
}

TEST(Choice, TakesTheFirstAlternativeThatReads) {
  // Both alternatives could read this, as each skips the other's key. The order of the variant's
  // types decides, so Token wins.
  auto both = from_json<Outcome>(R"({"access_token":"a","step":"otp"})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->index(), 0u);
  auto step = from_json<Outcome>(R"({"step":"otp"})");
  ASSERT_TRUE(step);
  EXPECT_EQ(std::get<fixture::Step>(*step).step, "otp");
  // As a whole document the error has no position.
  EXPECT_EQ(test::decode_text<Outcome>(R"({"x":1})"),
            "data did not match any variant of untagged enum LoginOutcome");
  // The choice itself succeeds here; the error concerns the rest of the document, at the x in
  // column 14.
  EXPECT_EQ(test::decode_text<Outcome>(R"({"step":"a"} x)"),
            "trailing characters at line 1 column 14");
}

TEST(Choice, NestedFailureTakesThePositionOfItsContainer) {
  // Column 21 is the closing brace of the second element, the one that fits no alternative.
  EXPECT_EQ((test::decode_text<std::vector<Outcome>>(R"([{"step":"a"},{"x":1}])")),
            "data did not match any variant of untagged enum LoginOutcome at line 1 column 21");
}

TEST(FromValue, SameRulesWithoutPosition) {
  // The size is a floating point value in the tree, so it is refused just as 1.0 is in text. There
  // is no text to point into, hence no line or column.
  nlohmann::json v = {{"id", "n1"},
                      {"type", "file"},
                      {"name", "a"},
                      {"etag", "e"},
                      {"can", nlohmann::json::object()},
                      {"size", 1.0}};
  auto r = from_value<Item>(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid type: floating point `1.0`, expected u64");
}

TEST(RecordWriter, DeclaredOrderAndLeftOutNones) {
  // The last argument is in nanoseconds: 500000000 is half a second, written as .500.
  fixture::Stamped s{*Timestamp::from_civil(2024, 5, 1, 7, 0, 0, 500000000), std::nullopt,
                     std::nullopt};
  // Both optionals are empty, yet only hint appears, as null.
  EXPECT_EQ(to_json(s), R"({"at":"2024-05-01T07:00:00.500Z","hint":null})");
  s.note = "n";
  auto text = to_json(s);
  EXPECT_EQ(text, R"({"at":"2024-05-01T07:00:00.500Z","note":"n","hint":null})");
  // Reading the written text back must give the same instant, fraction included.
  auto back = from_json<fixture::Stamped>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at, s.at);
}

TEST(StoredTime, StrictFormAndTexts) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // An offset is required, so a time without one ends too early. A space may stand in for the T,
  // since that case fails only at its end, but an X may not. Month 13 is out of range by itself,
  // whereas February 30 has valid parts that make no date.
  const Case cases[] = {
      {R"({"at":"2024-05-01T07:00:00Z"})", "ok"},
      {R"({"at":"2024-05-01T10:00:00+03:00"})", "ok"},
      {R"({"at":"2024-05-01T07:00:00"})", "premature end of input"},
      {R"({"at":"2024-05-01 07:00"})", "premature end of input"},
      {R"({"at":"2024-13-01T07:00:00Z"})", "input is out of range"},
      {R"({"at":"2024-02-30T07:00:00Z"})", "no possible date and time matching input"},
      {R"({"at":"2024-05-01X07:00:00Z"})", "input contains invalid characters"},
      {R"({"at":"2024-05-01T07:00:00Zjunk"})", "trailing input"},
      {R"({"at":1})",
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
  };
  for (const auto& c : cases) {
    auto r = from_json<fixture::Stamped>(c.input);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.message) << c.input;
  }
}

TEST(Indent, LaysOutStructureAndLeavesTextsAlone) {
  // Empty lists and objects stay on one line. The brackets, comma, colon and escaped quote inside
  // the string must not be taken for structure.
  EXPECT_EQ(indent(R"({"a":[],"b":{},"c":[1,{"d":"x,y:[z]{\"}"}],"e":null})"),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": \"x,y:[z]{\\\"}\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": null\n"
            "}");
  // The string ends in an escaped backslash, so the quote after it closes the string. Taking that
  // quote for an escaped one would swallow the comma and the 5 as text.
  EXPECT_EQ(indent(R"(["a\\",5])"), "[\n  \"a\\\\\",\n  5\n]");
  EXPECT_EQ(indent("[]"), "[]");
}

}  // namespace
}  // namespace sk::json
