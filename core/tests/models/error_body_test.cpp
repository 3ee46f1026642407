/*
 * Checks how the server's error reply is decoded, from the outer wrapper to the detail inside it.
 * The code and message are required; the other members are optional, and unknown keys are skipped.
 * An unfamiliar action word becomes other, so the rest of the error can still be read, whereas a
 * wrong type refuses the whole body.
 */
#include "models/error_body.h"

#include <gtest/gtest.h>

#include "support/decode.h"

namespace sk::models {
namespace {

TEST(ErrorBody, ReadsTheDetail) {
  auto body =
      json::from_json<ErrorBody>(R"({"error":{"code":"c","message":"m","reason":{"x":1}}})");
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->error.code, "c");
  EXPECT_EQ(body->error.message, "m");
  EXPECT_FALSE(body->error.retry_after_s);
  EXPECT_FALSE(body->error.action);
  EXPECT_FALSE(body->error.web_url);
  EXPECT_FALSE(body->error.received);
  // Both levels also accept arrays. ["c","m"] gives just the two required values, and the optional
  // ones after them may be left off.
  EXPECT_EQ(*json::from_json<ErrorBody>(R"([{"code":"c","message":"m"}])"), *body);
  EXPECT_EQ(*json::from_json<ErrorBody>(R"([["c","m"]])"), *body);

  auto full = json::from_json<ErrorBody>(
      R"({"error":{"code":"upload_gap","message":"m","retry_after_s":0,"action":"retry",)"
      R"("web_url":"https://x","received":[[0,5]]}})");
  ASSERT_TRUE(full) << full.error().text();
  // Zero is a real delay and must stay distinct from an absent one, which the first body checks.
  EXPECT_EQ(full->error.retry_after_s, 0u);
  EXPECT_EQ(full->error.action, ErrorAction::retry);
  EXPECT_EQ(full->error.web_url, "https://x");
  // A byte range is read from a two-number array, so [[0,5]] is a list holding one range.
  EXPECT_EQ(full->error.received, (std::vector<ByteRange>{{0, 5}}));
}

TEST(ErrorBody, ActionWords) {
  struct Case {
    std::string_view action;
    std::optional<ErrorAction> expected;
  };
  // Matching is by exact case, and the empty string counts as an unknown word. Only null leaves
  // the action empty. The single-key map form follows the same rule, so "launch" also becomes
  // other.
  const Case cases[] = {
      {R"("retry")", ErrorAction::retry},
      {R"("Retry")", ErrorAction::other},
      {R"("update")", ErrorAction::other},
      {R"("")", ErrorAction::other},
      {R"("contact_admin")", ErrorAction::contact_admin},
      {R"({"open_web":null})", ErrorAction::open_web},
      {R"({"launch":null})", ErrorAction::other},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto body = json::from_json<ErrorBody>(R"({"error":{"code":"c","message":"m","action":)" +
                                           std::string(c.action) + "}}");
    ASSERT_TRUE(body) << c.action << ": " << body.error().text();
    EXPECT_EQ(body->error.action, c.expected) << c.action;
  }
}

TEST(ErrorBody, Errors) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // For retry_after_s, -1 is an invalid value because it is an integer out of range, while 1.5 and
  // "30" are invalid types. A second element in the outer array and stray text after the object
  // both count as trailing characters.
  const Case cases[] = {
      {"{}", "missing field `error`"},
      {R"({"error":{}})", "missing field `code`"},
      {R"({"error":{"code":"c"}})", "missing field `message`"},
      {R"({"error":null})", "invalid type: null, expected struct ErrorDetail"},
      {R"({"error":"boom"})", "invalid type: string \"boom\", expected struct ErrorDetail"},
      {R"({"error":{"code":"c","message":"m","action":5}})", "expected value"},
      {R"({"error":{"code":"c","message":"m","action":{"retry":1}}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"error":{"code":"c","message":"m","retry_after_s":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"error":{"code":"c","message":"m","retry_after_s":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"error":{"code":"c","message":"m","retry_after_s":"30"}})",
       "invalid type: string \"30\", expected u64"},
      {R"({"error":{"code":"c","message":"m","received":{}}})",
       "invalid type: map, expected a sequence"},
      {R"({"error":["c"]})", "invalid length 1, expected struct ErrorDetail with 6 elements"},
      {"[]", "invalid length 0, expected struct ErrorBody with 1 element"},
      {R"([{"code":"c","message":"m"},{"code":"c","message":"m"}])", "trailing characters"},
      {R"({"error":{"code":"c","message":"m"}} x)", "trailing characters"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::decode_message<ErrorBody>(c.input), c.message) << c.input;
}

}  // namespace
}  // namespace sk::models
