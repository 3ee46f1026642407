/*
 * Checks how two small cache key records are read from and written to JSON, and how a grace
 * deadline is computed. Each record is read from an object or an array and written as an object in
 * declared order. Bad input is compared by its message alone, without the position. The deadline
 * arithmetic must clamp at the int64 maximum rather than wrap.
 */
#include "models/cache_key.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "support/decode.h"

namespace sk::models {
namespace {

TEST(Wrapped, ReadsAnyKeyOrderAndWritesDeclaredOrder) {
  auto w = json::from_json<Wrapped>(R"({"ct":"C","extra":[1],"fp":"F","nonce":"N"})");
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(json::to_json(*w), R"({"fp":"F","nonce":"N","ct":"C"})");
  // The array form has no names, so its values must stand in declared order: fp, nonce, ct.
  EXPECT_EQ(*json::from_json<Wrapped>(R"(["F","N","C"])"), *w);

  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // A short array reports its length, but a fourth element is reported as trailing characters.
  const Case cases[] = {
      {R"({"fp":"F","nonce":"N","nonce":"M","ct":"C"})", "duplicate field `nonce`"},
      {R"({"fp":"F","nonce":"N"})", "missing field `ct`"},
      {R"(["F","N"])", "invalid length 2, expected struct Wrapped with 3 elements"},
      {R"({"fp":"F","nonce":null,"ct":"C"})", "invalid type: null, expected a string"},
      {R"(["F","N","C","D"])", "trailing characters"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::decode_message<Wrapped>(c.input), c.message) << c.input;
}

TEST(Grace, UntilIsASignedCount) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const Grace g{"key", kMax};
  const std::string text = json::to_json(g);
  EXPECT_EQ(text, R"({"key":"key","until":9223372036854775807})");
  EXPECT_EQ(*json::from_json<Grace>(text), g);
  EXPECT_EQ(json::from_json<Grace>(R"({"key":"k","until":-5})")->until, -5);
  EXPECT_EQ(json::to_json(Grace{"k", -5}), R"({"key":"k","until":-5})");

  struct Case {
    std::string_view input;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"key":"k","until":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"key":"k","until":"100"})", "invalid type: string \"100\", expected i64"},
      {R"({"until":1})", "missing field `key`"},
      {R"(["k"])", "invalid length 1, expected struct Grace with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::decode_message<Grace>(c.input), c.message) << c.input;
}

TEST(Grace, DeadlineSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Plain addition applies while the sum fits: 1,700,000,000 + 86,400 = 1,700,086,400.
  EXPECT_EQ(Grace::until_after(1'700'000'000, 86'400), 1'700'086'400);
  EXPECT_EQ(Grace::until_after(1'700'000'000, kMax), kMax);
  EXPECT_EQ(Grace::until_after(1, std::numeric_limits<std::uint64_t>::max()), kMax);
  EXPECT_EQ(Grace::until_after(kMax, 0), kMax);
  // The delay alone exceeds int64, yet the sum fits: -10 + (kMax + 5) = kMax - 5. Clamping the
  // delay before adding would give kMax - 10.
  EXPECT_EQ(Grace::until_after(-10, static_cast<std::uint64_t>(kMax) + 5), kMax - 5);
}

}  // namespace
}  // namespace sk::models
