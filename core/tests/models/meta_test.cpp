/*
 * Checks the small record of a URL and an optional etag that is kept as JSON next to an image.
 * Records are written with json::to_json in declared order, not sorted, and must read back equal;
 * meta_path gives the place of the record.
 */
#include "models/meta.h"

#include <string>

#include <gtest/gtest.h>

namespace sk::models {
namespace {

TEST(Meta, WrittenInDeclaredOrderAndReadBack) {
  // The quotes are part of the etag's value, so they must survive escaping and reading.
  Meta with_tag{"https://s/icon.png", "\"e1\""};
  EXPECT_EQ(json::to_json(with_tag), R"({"url":"https://s/icon.png","etag":"\"e1\""})");
  Meta without{"https://s/me.jpg", std::nullopt};
  std::string text = json::to_json(without);
  EXPECT_EQ(text, R"({"url":"https://s/me.jpg","etag":null})");
  for (const auto& m : {with_tag, without}) {
    auto back = json::from_json<Meta>(json::to_json(m));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
  }
}

TEST(Meta, Reading) {
  struct Case {
    std::string_view input;
    std::string_view result;  // the record written back, or the error
  };
  // Columns count bytes from 1: the missing url is noticed at the closing brace, byte 12.
  const Case cases[] = {
      {R"({"etag":"e","url":"u","size":1})", R"({"url":"u","etag":"e"})"},
      {R"({"url":"u"})", R"({"url":"u","etag":null})"},
      {R"(["u",null])", R"({"url":"u","etag":null})"},
      {R"({"etag":"e"})", "missing field `url` at line 1 column 12"},
      {"{\"url\":\"\xFF\"}", "invalid unicode code point at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<Meta>(c.input);
    EXPECT_EQ(r ? json::to_json(*r) : r.error().text(), c.result) << c.input;
  }
}

TEST(Meta, KeptBesideTheImage) {
  // An extension is replaced; a name without one gets .json appended.
  EXPECT_EQ(meta_path("/c/logo.png"), "/c/logo.json");
  EXPECT_EQ(meta_path("/c/photo"), "/c/photo.json");
}

}  // namespace
}  // namespace sk::models
