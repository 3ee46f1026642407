/*
 * Decodes lists of login requests from JSON text and compares the IPC answer built from them byte
 * for byte. Items may come as objects or as arrays; the decoded items go to
 * ipc_json::login_requests with a supported flag, and come out as objects with sorted keys.
 * Refused inputs are compared by message alone, through test::decode_message.
 */
#include "models/login_request.h"

#include <gtest/gtest.h>

#include "support/decode.h"

#include "base/json.h"

namespace sk::models {
namespace {

TEST(LoginRequests, AnswerPassesTheServerTextsOn) {
  // The second item is in the array form, whose positions are id, code, created_at, expires_at, ip
  // and user_agent. It stops after four, so the last two are answered as null. The times stay
  // plain strings, which is why "вчера" passes.
  auto list = json::from_json<LoginRequests>(
      R"({"items":[{"id":"r1","code":"42","created_at":"вчера","expires_at":"2024-05-01 10:00",)"
      R"("ip":"203.0.113.5","user_agent":"Firefox","extra":1},["r2","7","a","b"]],"next":null})");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0].created_at, "вчера");
  EXPECT_EQ(json::dump(ipc_json::login_requests(list->items, true)),
            R"({"items":[{"code":"42","created_at":"вчера","expires_at":"2024-05-01 10:00",)"
            R"("id":"r1","ip":"203.0.113.5","user_agent":"Firefox"},)"
            R"({"code":"7","created_at":"a","expires_at":"b","id":"r2","ip":null,)"
            R"("user_agent":null}],"supported":true})");
}

TEST(LoginRequests, EmptyAndUnsupported) {
  // "[[]]" is the array form with an empty list in the position of items.
  for (std::string_view input : {"{}", "[]", "[[]]", R"({"items":[]})"}) {
    auto list = json::from_json<LoginRequests>(input);
    ASSERT_TRUE(list) << input;
    EXPECT_TRUE(list->items.empty()) << input;
  }
  EXPECT_EQ(json::dump(ipc_json::login_requests({}, true)), R"({"items":[],"supported":true})");
  EXPECT_EQ(json::dump(ipc_json::login_requests({}, false)), R"({"items":[],"supported":false})");
}

TEST(LoginRequests, Errors) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // Items may be left out but not null, and one bad item fails the whole list, as {} does after a
  // good one.
  const Case cases[] = {
      {R"({"items":null})", "invalid type: null, expected a sequence"},
      {R"({"items":[],"items":[]})", "duplicate field `items`"},
      {R"({"items":[{"id":"r","code":"c","created_at":"a"}]})", "missing field `expires_at`"},
      {R"({"items":[{"id":"r","code":"c","created_at":"a","expires_at":"b"},{}]})",
       "missing field `id`"},
      {R"({"items":[["r","c","a"]]})",
       "invalid length 3, expected struct LoginRequest with 6 elements"},
      {R"({"items":[{"id":"r","code":"c","created_at":5,"expires_at":"b"}]})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::decode_message<LoginRequests>(c.input), c.message) << c.input;
}

}  // namespace
}  // namespace sk::models
