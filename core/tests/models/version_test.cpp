/*
 * Checks a file version on its way from the server's JSON to the JSON answer built by
 * ipc_json::version. Reading accepts a record with any of its fields absent and keeps absence
 * apart from zero and false. Writing then shows some absent fields as null and leaves others out.
 * The two small helpers chain these steps, so a test can go from input text to answer text in one
 * call.
 */
#include "models/version.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "models/page.h"

namespace sk::models {
namespace {

// Input that does not parse fails the test but still returns an empty Version, so the checks after
// it run without touching a missing value.
Version read_version(std::string_view input) {
  auto r = json::from_json<Version>(input);
  EXPECT_TRUE(r) << input << ": " << r.error().text();
  return r ? *r : Version{};
}

std::string version_answer(std::string_view input) {
  return json::dump(ipc_json::version(read_version(input)));
}

TEST(VersionRecord, NothingIsRequiredAndNothingDefaultsToAValue) {
  EXPECT_EQ(read_version("{}"), Version{});
  EXPECT_EQ(read_version("[]"), Version{});
  // A number of 0 and an is_current of false are real values and stay set. The unknown comment and
  // node_id keys are skipped.
  auto v =
      read_version(R"({"version_id":"v1","number":0,"size":12,"created_at":"2024-05-01 10:00:00",
                    "author":"a","title":"t","sha256":"h","author_name":"Анна","is_current":false,
                    "comment":"x","node_id":"n"})");
  EXPECT_EQ(v.number, 0u);
  EXPECT_EQ(v.is_current, false);
  EXPECT_EQ(v.created_at, Timestamp::from_civil(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(v.author_name, "Анна");
  // An empty string for the time counts as absent, just like null; it is not a time that fails to
  // parse.
  auto nulls =
      read_version(R"({"version_id":null,"number":null,"created_at":"","is_current":null})");
  EXPECT_EQ(nulls, Version{});
  // A short array fills the fields from the front and leaves the rest unset.
  auto array = read_version(R"(["v",7])");
  EXPECT_EQ(array.version_id, "v");
  EXPECT_EQ(array.number, 7u);
  EXPECT_FALSE(array.size);
}

TEST(VersionRecord, Refusals) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // 3.0 is refused although it is a whole number, because it is written as a floating point one. A
  // repeated key is refused even when its first value was null. The array of ten nulls is one
  // longer than the record's nine fields.
  const Case cases[] = {
      {R"({"number":3.0})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"is_current":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"author":5})", "invalid type: integer `5`, expected a string"},
      {R"({"created_at":"вчера"})", "время не разобралось: вчера"},
      {R"({"created_at":null,"created_at":"2024-05-01T10:00:00Z"})",
       "duplicate field `created_at`"},
      {R"([null,null,null,null,null,null,null,null,null,null])", "trailing characters"},
      {R"("v1")", "invalid type: string \"v1\", expected struct Version"},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<Version>(c.input);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.message) << c.input;
  }
  // One bad version fails the whole page.
  EXPECT_FALSE(json::from_json<Page<Version>>(R"({"items":[{},{"size":-1}]})"));
}

TEST(VersionAnswer, NullsAndLeftOutKeys) {
  // Seven keys are written even when they have no value, as null. The other two, author_name and
  // is_current, appear only when they are set: a false is_current is written, a null author_name
  // is not.
  EXPECT_EQ(version_answer("{}"),
            R"({"author":null,"created_at":null,"number":null,"sha256":null,"size":null,)"
            R"("title":null,"version_id":null})");
  EXPECT_EQ(version_answer(R"({"author_name":null,"is_current":false})"),
            R"({"author":null,"created_at":null,"is_current":false,"number":null,"sha256":null,)"
            R"("size":null,"title":null,"version_id":null})");
  EXPECT_EQ(version_answer(R"({"version_id":"v","number":3,"size":0,"author":"a","title":"t",)"
                           R"("sha256":"h","author_name":"Анна","is_current":true,)"
                           R"("created_at":"2024-05-01T10:00:00+03:00"})"),
            R"({"author":"a","author_name":"Анна","created_at":"2024-05-01T07:00:00+00:00",)"
            R"("is_current":true,"number":3,"sha256":"h","size":0,"title":"t","version_id":"v"})");
  struct Case {
    std::string_view at;
    std::string_view written;
  };
  // The fraction is padded to a whole group of digits: .25 becomes .250, while a single nanosecond
  // needs all nine.
  const Case times[] = {
      {"2024-05-01T10:00:00.25Z", "2024-05-01T10:00:00.250+00:00"},
      {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000001+00:00"},
  };
  for (const auto& t : times)
    EXPECT_EQ(ipc_json::version(
                  read_version(R"({"created_at":")" + std::string(t.at) + "\"}"))["created_at"],
              t.written);
}

TEST(VersionAnswer, ListKeepsTheServersOrder) {
  // The higher number comes first, so an answer sorted by number would fail here.
  std::vector<Version> versions{read_version(R"({"number":2})"), read_version(R"({"number":1})")};
  auto a = ipc_json::version(versions);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["number"], 2);
  EXPECT_EQ(a[1]["number"], 1);
  EXPECT_EQ(json::dump(ipc_json::version(std::vector<Version>{})), "[]");
}

}  // namespace
}  // namespace sk::models
