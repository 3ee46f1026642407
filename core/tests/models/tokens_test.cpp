/*
 * Checks how token answers are parsed and how the stored copy is written back to JSON. TokenSet is
 * read from the server's object or from a positional array, and its failures are compared by exact
 * message. StoredTokens wraps such a set with the time it was obtained and an optional device id.
 * The path runs from JSON text to a set, into a stored record, out to text and back, and the cache
 * key must drop out on the way.
 */
#include "models/tokens.h"

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace sk::models {
namespace {

// Success becomes the text "ok", so an input that parses by mistake shows up as a plain mismatch
// against the expected message.
std::string error_of(std::string_view input) {
  auto r = TokenSet::from_json(input);
  return r ? std::string("ok") : r.error().message;
}

TEST(TokenSet, ReadsTheTokenAnswer) {
  // The last key, scope, has no field in the set: unknown keys are skipped, not refused.
  auto set = TokenSet::from_json(
      R"({"access_token":"A","refresh_token":"R","token_type":"Bearer","expires_in":3600,)"
      R"("tenant":"acme","cache_key":"K","scope":["x"]})");
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->access_token, "A");
  EXPECT_EQ(set->refresh_token, "R");
  EXPECT_EQ(set->token_type, "Bearer");
  EXPECT_EQ(set->expires_in, 3600u);
  EXPECT_EQ(set->tenant, "acme");
  EXPECT_EQ(set->cache_key, "K");

  // An explicit null for tenant and cache_key leaves them unset, and an expires_in of 0 is a valid
  // value.
  auto bare = TokenSet::from_json(
      R"({"access_token":"A","refresh_token":"R","token_type":"t","expires_in":0,)"
      R"("tenant":null,"cache_key":null})");
  ASSERT_TRUE(bare);
  // The positional form follows the field order, and the two optional fields at the end may be
  // left out: four elements are enough.
  EXPECT_EQ(*bare, *TokenSet::from_json(R"(["A","R","t",0])"));
  EXPECT_FALSE(bare->tenant);
  EXPECT_FALSE(bare->cache_key);
}

TEST(TokenSet, Errors) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // When several fields are absent the first in field order is named: the second input lacks both
  // access_token and expires_in, and access_token is reported. A wrong sign is an invalid value,
  // while a fraction or a quoted number is an invalid type. The array length message counts all 6
  // fields, optional ones included; a seventh element is reported as trailing characters.
  const Case cases[] = {
      {R"({"access_token":"A","token_type":"t","expires_in":1})", "missing field `refresh_token`"},
      {R"({"refresh_token":"R","token_type":"t"})", "missing field `access_token`"},
      {R"({"access_token":"A","refresh_token":"R","token_type":"t","expires_in":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"access_token":"A","refresh_token":"R","token_type":"t","expires_in":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"access_token":"A","refresh_token":"R","token_type":"t","expires_in":"3600"})",
       "invalid type: string \"3600\", expected u64"},
      {R"({"access_token":null,"refresh_token":"R","token_type":"t","expires_in":1})",
       "invalid type: null, expected a string"},
      {R"(["A","R","t"])", "invalid length 3, expected struct TokenSet with 6 elements"},
      {R"(["A","R","t",1,null,null,null])", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.message) << c.input;
}

TEST(StoredTokens, NeverWritesTheCacheKeyAndWritesTheZForm) {
  auto set = TokenSet::from_json(
      R"({"access_token":"A","refresh_token":"R","token_type":"Bearer","expires_in":60,)"
      R"("cache_key":"secret-key"})");
  ASSERT_TRUE(set);
  // The set still holds the cache key here, so its absence from the text below is the writer's
  // doing.
  StoredTokens stored{*set, *Timestamp::from_civil(2025, 3, 1, 10, 20, 30), std::nullopt};
  const std::string text = json::to_json(stored);
  // An unset tenant or device_id is written as null, but cache_key gets no key at all, not even a
  // null one.
  EXPECT_EQ(text, R"({"set":{"access_token":"A","refresh_token":"R","token_type":"Bearer",)"
                  R"("expires_in":60,"tenant":null},"obtained_at":"2025-03-01T10:20:30Z",)"
                  R"("device_id":null})");
  EXPECT_EQ(text.find("secret-key"), std::string::npos);
  // The declared form of the set alone leaves it out too.
  EXPECT_EQ(json::to_json(*set).find("cache_key"), std::string::npos);

  auto back = StoredTokens::from_json(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_FALSE(back->set.cache_key);
  EXPECT_EQ(back->obtained_at, stored.obtained_at);

  // Half a second is 500000000 ns and is written as three digits, .500; a whole second above has
  // no fraction.
  stored.obtained_at.nanos = 500000000;
  stored.device_id = "d1";
  EXPECT_NE(
      json::to_json(stored).find(R"("obtained_at":"2025-03-01T10:20:30.500Z","device_id":"d1")"),
      std::string::npos);
}

TEST(StoredTokens, ReadsTheTimeStrictly) {
  const std::string set =
      R"({"access_token":"A","refresh_token":"R","token_type":"t","expires_in":1})";
  // 13:20:30 at +03:00 is 10:20:30 UTC. The offset is not kept: the record is written again with
  // Z. A missing device_id reads as unset.
  auto stored = StoredTokens::from_json(R"({"set":)" + set +
                                        R"(,"obtained_at":"2025-03-01T13:20:30+03:00"})");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->obtained_at, *Timestamp::from_civil(2025, 3, 1, 10, 20, 30));
  EXPECT_FALSE(stored->device_id);
  EXPECT_NE(json::to_json(*stored).find(R"("obtained_at":"2025-03-01T10:20:30Z")"),
            std::string::npos);

  auto positional = StoredTokens::from_json("[" + set + R"(,"2025-03-01T10:20:30Z"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, *stored);

  struct Case {
    // An owned string, because the inputs are joined at run time and a view would be left pointing
    // at a destroyed temporary.
    std::string input;
    std::string_view message;
  };
  // An error inside the nested set comes out with its own message, without naming the outer field,
  // as the last case shows.
  const Case cases[] = {
      {R"({"set":)" + set + R"(,"obtained_at":1})",
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
      {R"({"set":)" + set + R"(,"obtained_at":"2025-03-01"})", "premature end of input"},
      // The lenient server forms are not accepted for a time the core wrote.
      {R"({"set":)" + set + R"(,"obtained_at":"2025-03-01T10:20:30"})", "premature end of input"},
      {R"({"obtained_at":"2025-03-01T10:20:30Z"})", "missing field `set`"},
      {R"({"set":)" + set + "}", "missing field `obtained_at`"},
      {"[" + set + "]", "invalid length 1, expected struct StoredTokens with 3 elements"},
      {R"({"set":{"access_token":"A"},"obtained_at":"2025-03-01T10:20:30Z"})",
       "missing field `refresh_token`"},
  };
  for (const auto& c : cases) {
    auto r = StoredTokens::from_json(c.input);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.message) << c.input;
  }
}

}  // namespace
}  // namespace sk::models
