/*
 * Decodes a user profile from an empty object, an empty array and a full object, and shows that a
 * member of the wrong type fails the whole read.
 */
#include "models/profile.h"

#include <gtest/gtest.h>

namespace sk::models {
namespace {

TEST(Me, EveryFieldMayBeAbsent) {
  auto me = json::from_json<Me>("{}");
  ASSERT_TRUE(me);
  EXPECT_EQ(*me, Me{});
  EXPECT_EQ(*json::from_json<Me>("[]"), Me{});
  auto full = json::from_json<Me>(
      R"({"user_id":"u","login":"ivan","display_name":"Иван","email":"i@x","tenant":"acme",)"
      R"("has_2fa":true,"avatar_url":"https://x/a"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->has_2fa, true);
  EXPECT_EQ(full->shown_name(), "Иван");
  auto bad = json::from_json<Me>(R"({"has_2fa":"yes"})");
  ASSERT_FALSE(bad);
  // `message` holds the reason alone, without the position that `text()` adds.
  EXPECT_EQ(bad.error().message, "invalid type: string \"yes\", expected a boolean");
}

}  // namespace
}  // namespace sk::models
