/*
 * Checks the record table from the outside, through the same lookup by name and the same `run`
 * call that the command line tool uses. Expected texts are compared exactly, so key order, nulls
 * and error positions are part of what is tested.
 */
#include "records.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace sk::tools {
namespace {

// What the tool prints for the named record: the record written back, or the decode error.
std::string run(std::string_view name, std::string_view input) {
  for (const auto& e : all_records()) {
    if (e.name != name) continue;
    auto out = e.run(input);
    return out ? *out : out.error();
  }
  // An unknown name gives a text that matches no expected output, so a row dropped from the table
  // shows up as a failed comparison.
  return "no record " + std::string(name);
}

// Lookup stops at the first row with a matching name, so a second row of that name could never be
// reached.
TEST(RecordsTool, NamesAreUnique) {
  std::set<std::string_view> seen;
  for (const auto& e : all_records()) EXPECT_TRUE(seen.insert(e.name).second) << e.name;
}

// Every form the client reads, lists and pages included.
TEST(RecordsTool, ReadsAndWritesBack) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view output;
  };
  // A record may come as an object or as an array of its fields in order. In the first Node case
  // the last element, `[true]`, sets only `read`, and `[5]` as a quota gives `used` 5 with a null
  // `limit`. Short arrays are not accepted everywhere: three elements for a Storage are an error.
  // Columns count from 1, so `-1` in the last Page<Version> case ends at column 22.
  const Case cases[] = {
      {"Vec<Node>", "[]", "[]"},
      {"Vec<Node>",
       R"([["n1","folder","A",null,"s1","e1",null,null,null,null,null,null,null,)"
       R"(null,null,[],[true]]])",
       R"([{"can":{"create_children":false,"create_shortcut":false,"delete":false,)"
       R"("download":false,"move":false,"offline":false,"public_link":false,"read":true,)"
       R"("rename":false,"share":false,"write":false},"crc32":null,"created_at":null,)"
       R"("etag":"e1","id":"n1","labels":[],"locked_by":null,"mime":null,"modified_at":null,)"
       R"("name":"A","owner":null,"parent_id":null,"sha256":null,"size":null,)"
       R"("storage_id":"s1","type":"folder","version_id":null,"web_url":null}])"},
      {"Vec<Node>", R"({"items":[]})", "invalid type: map, expected a sequence at line 1 column 1"},
      {"Vec<Node>", R"([{"id":"n1","type":"file"}])", "missing field `name` at line 1 column 26"},
      {"Page<Storage>",
       R"({"items":[{"id":"s1","kind":"team","title":"T","root_id":"r","quota":[5]}],)"
       R"("next_cursor":"c2"})",
       R"({"items":[{"can":null,"id":"s1","kind":"team","quota":{"limit":null,"used":5},)"
       R"("root_id":"r","title":"T"}],"next_cursor":"c2"})"},
      {"Page<Storage>", "[]", R"({"items":[],"next_cursor":null})"},
      {"Page<Storage>", R"({"items":[["s1","team","T"]]})",
       "invalid length 3, expected struct Storage with 6 elements at line 1 column 27"},
      {"Page<Version>", R"([[["v1",7],{"number":8,"is_current":true}],"c"])",
       R"({"items":[{"author":null,"created_at":null,"number":7,"sha256":null,"size":null,)"
       R"("title":null,"version_id":"v1"},{"author":null,"created_at":null,"is_current":true,)"
       R"("number":8,"sha256":null,"size":null,"title":null,"version_id":null}],)"
       R"("next_cursor":"c"})"},
      {"Page<Version>", R"({"items":[{"number":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {"LoginMethod", R"(["sso"])",
       R"({"for":[],"id":null,"kind":"sso","sources":[],"title":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.name, c.input), c.output) << c.name << c.input;
}

}  // namespace
}  // namespace sk::tools
