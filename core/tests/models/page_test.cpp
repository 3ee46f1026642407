/*
 * Decodes pages of nodes, a list of items and a cursor to the next page, from the object form and
 * from the array form. A page with no cursor is the last one, and missing parts give an empty
 * page. Refusals are compared with their position, as text() gives it.
 */
#include "models/page.h"

#include <string>

#include <gtest/gtest.h>

#include "models/node.h"

namespace sk::models {
namespace {

using NodePage = Page<Node>;

constexpr std::string_view kNode = R"({"id":"n1","type":"file","name":"a","etag":"e","can":{}})";

TEST(Page, EmptyFormsAreALastPageWithoutItems) {
  for (std::string_view input : {"{}", R"({"items":[],"next_cursor":null})", "[]", "[[]]"}) {
    auto p = json::from_json<NodePage>(input);
    ASSERT_TRUE(p) << input << ": " << p.error().text();
    EXPECT_EQ(*p, NodePage{}) << input;
  }
}

TEST(Page, ItemsAndCursorInBothForms) {
  // The cursor comes before the items and an unknown key lies between them, so order does not
  // matter.
  auto object = json::from_json<NodePage>(R"({"next_cursor":"c2","x":1,"items":[)" +
                                          std::string(kNode) + "]}");
  ASSERT_TRUE(object) << object.error().text();
  ASSERT_EQ(object->items.size(), 1u);
  EXPECT_EQ(object->items[0].id, "n1");
  EXPECT_EQ(object->next_cursor, "c2");
  auto array = json::from_json<NodePage>("[[" + std::string(kNode) + "]]");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->items, object->items);
  EXPECT_FALSE(array->next_cursor);
}

TEST(Page, Refusals) {
  struct Case {
    std::string input;
    std::string_view error;
  };
  // Column 78 is the closing brace of the second item: 10 bytes of opening, 56 of the first node,
  // a comma and 11 more. A repeated key is reported at the colon after it, column 33.
  const Case cases[] = {
      {R"({"items":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      // One item that does not read fails the whole page.
      {R"({"items":[)" + std::string(kNode) + R"(,{"id":"n2"}]})",
       "missing field `type` at line 1 column 78"},
      {R"({"next_cursor":"a","next_cursor":"b"})",
       "duplicate field `next_cursor` at line 1 column 33"},
      {R"([[],null,1])", "trailing characters at line 1 column 10"},
      {"1", "invalid type: integer `1`, expected struct Page at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto p = json::from_json<NodePage>(c.input);
    EXPECT_EQ(p ? std::string("ok") : p.error().text(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace sk::models
