/*
 * Checks the JSON answers sent over IPC by dumping each one and comparing the whole text. Value
 * makers turn C++ values into JSON, with an empty optional becoming null, and the results are
 * assigned to keys or gathered into lists. Keys come out sorted, while lists keep their input
 * order.
 */
#include "models/answer.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace sk::ipc_json {
namespace {

TEST(Answer, KeysComeOutInByteOrderAndTheLastPutWins) {
  Answer a;
  a["size"] = count(3);
  a["node_id"] = text("n");
  // A prefix sorts before the longer key, so "node" precedes "node_id" whichever was put first.
  a["node"] = text(std::nullopt);
  a["name"] = "x";
  a["name"] = "y";
  EXPECT_EQ(json::dump(a), R"({"name":"y","node":null,"node_id":"n","size":3})");
}

TEST(Answer, ValueMakers) {
  auto t = Timestamp::from_civil(2024, 5, 1, 7, 0, 0, 500000000);
  EXPECT_EQ(json::dump(timestamp(t)), R"("2024-05-01T07:00:00.500+00:00")");
  EXPECT_EQ(json::dump(timestamp(std::nullopt)), "null");
  EXPECT_EQ(json::dump(flag(std::nullopt)), "null");
  EXPECT_EQ(json::dump(texts({})), "[]");
  EXPECT_EQ(json::dump(texts({"a", "б"})), R"(["a","б"])");
  EXPECT_EQ(json::dump(*path("/tmp/Отчёт.txt")), R"("/tmp/Отчёт.txt")");
  // The byte 0xFF cannot occur in UTF-8, so path returns an error instead of a value.
  EXPECT_EQ(path(std::string("/tmp/\xFF")).error(), kPathNotUtf8);
}

TEST(Answer, ListOfAnswerValuesKeepsOrder) {
  std::vector<int> v{3, 1, 2};
  EXPECT_EQ(json::dump(list(v, [](int i) { return count(i * 10); })), "[30,10,20]");
  EXPECT_EQ(json::dump(list(std::vector<int>{}, [](int i) { return count(i); })), "[]");
}

}  // namespace
}  // namespace sk::ipc_json
