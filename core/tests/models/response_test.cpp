/*
 * Pins the reply format in both directions: `reply_line` turns a `Response` into one newline-ended
 * JSON line, and `from_json` reads such a line back or refuses it. The expected strings are
 * compared byte for byte, so member order and escaping are part of the check. Refusals are matched
 * together with their line and column.
 */
#include "models/response.h"

#include <string>

#include <gtest/gtest.h>

namespace sk::models {
namespace {

TEST(ReplyLine, SuccessAndFailureMembers) {
  struct Case {
    Response reply;
    std::string_view line;
  };
  // An absent optional member is not written, but a present one is, even when blank: `nullptr`
  // gives `"result":null` and an empty code gives `"code":""`. Keys inside the result come out
  // sorted, so `a` precedes `z`.
  const Case cases[] = {
      {Response::success(nlohmann::json::object()), "{\"ok\":true,\"result\":{}}\n"},
      {Response::success(nullptr), "{\"ok\":true,\"result\":null}\n"},
      {Response::success({{"z", 1}, {"a", {{"c", 2}, {"b", 3}}}}),
       "{\"ok\":true,\"result\":{\"a\":{\"b\":3,\"c\":2},\"z\":1}}\n"},
      {Response::failure("m"), "{\"ok\":false,\"error\":\"m\"}\n"},
      {Response::failure("m", "", std::nullopt), "{\"ok\":false,\"error\":\"m\",\"code\":\"\"}\n"},
      {Response::failure("m", "c", 30),
       "{\"ok\":false,\"error\":\"m\",\"code\":\"c\",\"retry_after_s\":30}\n"},
      // Cyrillic goes out as UTF-8; only quotes, backslashes and control characters are escaped.
      {Response::failure("Нет \"связи\"\nс сервером\t/\x01"),
       "{\"ok\":false,\"error\":\"Нет \\\"связи\\\"\\nс сервером\\t/\\u0001\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_line(c.reply), c.line);
}

TEST(ReplyLine, ReadsBack) {
  for (const auto& reply : {Response::success({{"a", 1}}), Response::failure("ошибка", "c", 5)}) {
    auto back = json::from_json<Response>(reply_line(reply));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, reply);
  }
  // Null in any optional member reads as absent; unknown members are skipped.
  auto nulls = json::from_json<Response>(
      R"({"ok":true,"result":null,"error":null,"code":null,"retry_after_s":null,"x":[1]})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->ok);
  // A null result reads as none, so a success holding null would not compare equal after a round
  // trip.
  EXPECT_FALSE(nulls->result || nulls->error || nulls->code || nulls->retry_after_s);
  auto array = json::from_json<Response>(R"([false,null,"m","c",7])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, Response::failure("m", "c", 7));
}

TEST(ReplyLine, Refusals) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // Columns count from 1: the missing `ok` is noticed at the closing brace, column 13, and the
  // surplus sixth element starts at column 27. A newline after the value is accepted, a second
  // value is not.
  const Case cases[] = {
      {R"({"result":{}})", "missing field `ok` at line 1 column 13"},
      {R"({"ok":1})", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {R"({"ok":false,"retry_after_s":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 30"},
      {R"([true,null,null,null,null,null])", "trailing characters at line 1 column 27"},
      {"{\"ok\":true}\n{", "trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<Response>(c.input);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace sk::models
