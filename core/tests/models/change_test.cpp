/*
 * Follows a page of changes from server JSON into ChangesPage and on into the IPC answer. Reading
 * is lenient about unknown operation words and absent optional members, but one malformed change
 * refuses the whole page. The answer is built from the decoded page, with sorted keys, times in
 * UTC and null for whatever was absent.
 */
#include "models/change.h"

#include <string>

#include <gtest/gtest.h>

#include "support/decode.h"

#include "base/json.h"

namespace sk::models {
namespace {

// The changes stand under "items" here, the other accepted name for "changes". The four entries
// mix object and array forms, and an operation given as a word or as a single-key map.
TEST(ChangesPage, ReadsChangesUnderEitherKey) {
  auto page = json::from_json<ChangesPage>(R"({"items":[
      {"cursor":"1","op":"moved","node":{"id":"n","type":"file","name":"a","etag":"e","can":{}},
       "node_id":"n","old_parent_id":"p","at":"2024-05-01T10:00:00+03:00"},
      {"cursor":"2","op":"archived"},
      {"cursor":"3","op":{"wipe":null},"node":null,"at":""},
      ["4","deleted"]],
    "cursor":"c9","reset":true,"has_more":false})");
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->changes.size(), 4u);
  const auto& c = page->changes;
  EXPECT_EQ(c[0].op, ChangeOp::moved);
  EXPECT_EQ(c[0].node->id, "n");
  EXPECT_EQ(c[0].old_parent_id, "p");
  // The offset is applied on reading: 10:00 at +03:00 is 07:00 UTC.
  EXPECT_EQ(c[0].at, Timestamp::from_civil(2024, 5, 1, 7, 0, 0));
  EXPECT_EQ(c[1].op, ChangeOp::unknown);
  EXPECT_EQ(c[2].op, ChangeOp::wipe);
  // A null node and an empty time string both read as no value, not as errors.
  EXPECT_FALSE(c[2].node || c[2].at);
  // The two-element array supplies cursor and op; the four members after them stay empty.
  EXPECT_EQ(c[3], (Change{"4", ChangeOp::deleted, {}, {}, {}, {}}));
  EXPECT_EQ(page->cursor, "c9");
  EXPECT_TRUE(page->reset);
  // This needs has_more to be present and false; the EXPECT_FALSE checks below hold when it is
  // absent.
  EXPECT_EQ(page->has_more, false);

  auto bare = json::from_json<ChangesPage>(R"({"cursor":"c","reset":false})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->changes.empty());
  EXPECT_FALSE(bare->has_more);
  auto array = json::from_json<ChangesPage>(R"([[["1","created"]],"c",false])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->changes.size(), 1u);
  EXPECT_FALSE(array->has_more);
}

// A page is read whole or not at all.
TEST(ChangesPage, Refusals) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // Columns count from 1 and show where reading stopped. In the first row null occupies columns 12
  // to 15, so 15 is reported. A missing field is noticed only at the closing brace, which for the
  // inner change without a cursor is column 55. "items" after "changes" is a duplicate because
  // both names fill one field.
  const Case cases[] = {
      {R"({"changes":null,"cursor":"c","reset":true})",
       "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"changes":[],"items":[],"cursor":"c","reset":true})",
       "duplicate field `changes` at line 1 column 22"},
      {R"({"cursor":"c"})", "missing field `reset` at line 1 column 14"},
      {R"({"reset":true})", "missing field `cursor` at line 1 column 14"},
      {R"({"cursor":"c","reset":null})",
       "invalid type: null, expected a boolean at line 1 column 26"},
      {R"({"cursor":"c","reset":false,"changes":[{"cursor":"1","op":"created"},{"cursor":"2","op":5}]})",
       "expected value at line 1 column 89"},
      {R"({"cursor":"c","reset":false,"changes":[{"op":"created"}]})",
       "missing field `cursor` at line 1 column 55"},
      {R"({"cursor":"c","reset":false,"changes":["1"]})",
       "invalid type: string \"1\", expected struct Change at line 1 column 42"},
      {R"({"cursor":"c","reset":false,"changes":[["1"]]})",
       "invalid length 1, expected struct Change with 6 elements at line 1 column 44"},
      {R"({"cursor":"c","reset":false,"changes":[{"cursor":"1","op":{"moved":1}}]})",
       "invalid type: integer `1`, expected unit at line 1 column 68"},
      {R"([[],"c"])",
       "invalid length 2, expected struct ChangesPage with 4 elements at line 1 column 8"},
      {R"([[],"c",true,null,1])", "trailing characters at line 1 column 19"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::decode_text<ChangesPage>(c.input), c.error) << c.input;
}

TEST(ChangesAnswer, EveryChangeCarriesSixKeys) {
  auto page = json::from_json<ChangesPage>(R"({"changes":[
      {"cursor":"1","op":"renamed","node":{"id":"n","type":"folder","name":"a","etag":"e","can":{}},
       "node_id":"n","old_parent_id":"p","at":"2024-05-01T10:00:00.5+03:00"},
      {"cursor":"2","op":"archived"},
      {"cursor":"3","op":"updated","at":"2024-05-01T10:00:00Z"}],
    "cursor":"c9","reset":false})");
  ASSERT_TRUE(page) << page.error().text();
  auto a = ipc_json::changes_page(*page);
  std::string text = json::dump(a);
  // "changes" sorts first, so the fixed tail after it is exactly 46 bytes. The text must be at
  // least that long, or substr throws.
  EXPECT_EQ(text.substr(text.size() - 46), R"(],"cursor":"c9","has_more":null,"reset":false})");
  ASSERT_EQ(a["changes"].size(), 3u);
  EXPECT_EQ(
      json::dump(a["changes"][1]),
      R"({"at":null,"cursor":"2","node":null,"node_id":null,"old_parent_id":null,"op":"unknown"})");
  // Whole seconds are written without a fraction; a half second, as in the first change, gets
  // three digits.
  EXPECT_EQ(a["changes"][2]["at"], "2024-05-01T10:00:00+00:00");
  const auto& first = a["changes"][0];
  EXPECT_EQ(first["at"], "2024-05-01T07:00:00.500+00:00");
  EXPECT_EQ(first["op"], "renamed");
  EXPECT_EQ(first["old_parent_id"], "p");
  // The node in its own answer form.
  EXPECT_EQ(first["node"], ipc_json::node(*page->changes[0].node));

  // Once has_more is set, the answer carries the boolean in place of null.
  page->has_more = true;
  EXPECT_EQ(ipc_json::changes_page(*page)["has_more"], true);
}

}  // namespace
}  // namespace sk::models
