/*
 * Checks the stored favorites entry and the IPC answers built from it. An entry is written with
 * all eight keys, using null for absent values, and must read back equal. For the listing, each
 * entry is paired with a full path, which replaces the stored relative file. The sync summary is a
 * separate answer made of counters and error texts.
 */
#include "models/favorites.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace sk::favorites {
namespace {

// Values are positional: id, name, etag, sha256, size, modified_at, mime, file. Reordering the
// fields of Entry would break both samples.
const Entry kFull{
    "n1",          "Отчёт.pdf", "e1", "ab", 10, "2024-05-01T07:00:00+00:00", "application/pdf",
    "n1/Отчёт.pdf"};
const Entry kBare{"n2", "a", "e2", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "n2/a"};

TEST(FavoritesEntry, DeclaredFormAndReadingBack) {
  EXPECT_EQ(json::to_json(kBare),
            R"({"id":"n2","name":"a","etag":"e2","sha256":null,"size":null,"modified_at":null,)"
            R"("mime":null,"file":"n2/a"})");
  for (const auto& e : {kFull, kBare}) {
    auto back = json::from_json<Entry>(json::to_json(e));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, e);
  }
  // The optional keys may be missing; the array form gives all eight values.
  EXPECT_EQ(*json::from_json<Entry>(R"({"file":"n2/a","id":"n2","name":"a","etag":"e2","x":1})"),
            kBare);
  EXPECT_EQ(*json::from_json<Entry>(R"(["n2","a","e2",null,null,null,null,"n2/a"])"), kBare);
  // Whitespace around the elements of a list is accepted.
  auto list = json::from_json<std::vector<Entry>>("[\n  " + json::to_json(kFull) + "\n]");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->front(), kFull);
}

TEST(FavoritesEntry, Refusals) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // Array input must have all eight values because the required file comes last; seven are refused
  // even though the four before it may be null. With a repeated id, the duplicate is reported
  // before the missing name.
  const Case cases[] = {
      {R"({"id":"n","name":"a","etag":"e"})", "missing field `file`"},
      {R"({"id":"n","name":"a","etag":"e","file":"f","size":"1"})",
       "invalid type: string \"1\", expected u64"},
      {R"({"id":"n","id":"m"})", "duplicate field `id`"},
      {R"(["n","a","e"])", "invalid length 3, expected struct Entry with 8 elements"},
      {R"(["n","a","e",null,null,null,null])",
       "invalid length 7, expected struct Entry with 8 elements"},
      {R"(["n","a","e",null,null,null,null,"f",1])", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<Entry>(c.input);
    // Accepted input yields "ok", which matches no expected message, so a wrongly accepted case
    // fails the comparison.
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.message) << c.input;
  }
}

TEST(FavoritesAnswer, ListEntriesCarryEightKeys) {
  auto a = ipc_json::dir_entries({{kFull, "/fav/s/n1/Отчёт.pdf"}, {kBare, "/fav/s/n2/a"}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(json::dump(*a), R"([{"etag":"e1","id":"n1","mime":"application/pdf",)"
                            R"("modified_at":"2024-05-01T07:00:00+00:00","name":"Отчёт.pdf",)"
                            R"("path":"/fav/s/n1/Отчёт.pdf","sha256":"ab","size":10},)"
                            R"({"etag":"e2","id":"n2","mime":null,"modified_at":null,"name":"a",)"
                            R"("path":"/fav/s/n2/a","sha256":null,"size":null}])");
  EXPECT_EQ(json::dump(*ipc_json::dir_entries({})), "[]");
  // A path that is not UTF-8 fails the answer instead of sending it garbled.
  auto bad = ipc_json::dir_entries({{kBare, std::string("/fav/\xFF")}});
  // One bad path fails the whole list, so the caller must check the result before using it.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ipc_json::kPathNotUtf8);
}

TEST(FavoritesAnswer, PassSummary) {
  FavoritesSummary s{.files = 3,
                     .bytes = 1024,
                     .downloaded = 2,
                     .removed = 1,
                     .folders = 4,
                     .denied = 5,
                     .errors = {"a.txt: нет связи"}};
  auto a = ipc_json::sync_summary(s);
  // The summary is an ordinary answer object that a caller can extend; the added "on" is sorted in
  // between "folders" and "removed".
  a["on"] = true;
  EXPECT_EQ(json::dump(a),
            R"({"bytes":1024,"denied":5,"downloaded":2,"errors":["a.txt: нет связи"],)"
            R"("files":3,"folders":4,"on":true,"removed":1})");
  // A default summary writes zeros and an empty error list, never null or missing keys.
  EXPECT_EQ(json::dump(ipc_json::sync_summary({})),
            R"({"bytes":0,"denied":0,"downloaded":0,"errors":[],"files":0,"folders":0,)"
            R"("removed":0})");
}

}  // namespace
}  // namespace sk::favorites
