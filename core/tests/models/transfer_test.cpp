/*
 * Checks the records and request bodies used for uploads and node changes. Server answers, Upload
 * and BlockAck, are decoded from object and array forms, with refusals compared by exact message.
 * Both carry lists of ByteRange, which is_held then searches for a block. In the other direction,
 * the body builders turn arguments into JSON whose keys come out sorted and whose unset values are
 * left out.
 */
#include "models/transfer.h"

#include <gtest/gtest.h>

#include "support/decode.h"

#include "base/json.h"

namespace sk::models {
namespace {

TEST(Upload, ReadsObjectAndArrayForms) {
  // The received list mixes both forms of a range, an object and a two-element array, and the two
  // may stand side by side.
  auto u = json::from_json<Upload>(
      R"({"upload_id":"u1","block_size":4194304,"parallel":4,"client_upload_key":"k",)"
      R"("received":[{"start":0,"end":10},[10,20]],"expires_at":"2024-05-01T10:00:00+03:00"})");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->upload_id, "u1");
  EXPECT_EQ(u->block_size, 4194304u);
  EXPECT_EQ(u->parallel, 4u);
  EXPECT_EQ(u->received, (std::vector<ByteRange>{{0, 10}, {10, 20}}));
  // 10:00 at +03:00 is 07:00 UTC.
  EXPECT_EQ(u->expires_at, Timestamp::from_civil(2024, 5, 1, 7, 0, 0));

  // 18446744073709551615 is 2^64 - 1, the largest block_size that fits. A time with a space and no
  // offset is accepted here and read as UTC, and a missing received list becomes an empty one.
  auto bare = json::from_json<Upload>(
      R"({"upload_id":"u1","block_size":18446744073709551615,"parallel":0,"expires_at":"2024-05-01 07:00:00"})");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_TRUE(bare->received.empty());
  // In the array form the empty list has to be written out, because the time comes after it and is
  // found by position.
  EXPECT_EQ(*json::from_json<Upload>(R"(["u1",18446744073709551615,0,[],"2024-05-01T07:00:00Z"])"),
            *bare);
}

TEST(Upload, Errors) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // A received list may be left out but may not be null. 4294967296 is 2^32, one more than a u32
  // holds, so parallel refuses it while block_size, a u64, would take it. Errors from inside a
  // range surface unchanged, so their messages name ByteRange or its field, not Upload.
  const Case cases[] = {
      {R"({"upload_id":"u","block_size":1,"parallel":1,"received":null,"expires_at":"2024-05-01T07:00:00Z"})",
       "invalid type: null, expected a sequence"},
      {R"({"upload_id":"u","block_size":1,"parallel":4294967296,"expires_at":"2024-05-01T07:00:00Z"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"upload_id":"u","block_size":1,"parallel":1})", "missing field `expires_at`"},
      {R"({"block_size":1})", "missing field `upload_id`"},
      {R"({"upload_id":"u","block_size":1,"parallel":1,"expires_at":"soon"})",
       "время не разобралось: soon"},
      {R"({"upload_id":"u","block_size":1,"parallel":1,"received":[[1]],"expires_at":"2024-05-01T07:00:00Z"})",
       "invalid length 1, expected struct ByteRange with 2 elements"},
      {R"({"upload_id":"u","block_size":1,"parallel":1,"received":[{"end":1}],"expires_at":"2024-05-01T07:00:00Z"})",
       "missing field `start`"},
      {R"({"upload_id":"u","block_size":1,"parallel":1,"received":[5],"expires_at":"2024-05-01T07:00:00Z"})",
       "invalid type: integer `5`, expected struct ByteRange"},
      // The missing time is one place past the defaulted list.
      {R"(["u",1,1])", "invalid length 4, expected struct Upload with 5 elements"},
      {R"(["u",1])", "invalid length 2, expected struct Upload with 5 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::decode_message<Upload>(c.input), c.message) << c.input;
}

TEST(BlockAck, EmptyFormsGiveTheEmptyList) {
  // The only field has a default, so an empty object, an empty array and an object with just
  // unknown keys all decode to no ranges.
  for (std::string_view input : {"{}", "[]", R"({"other":[1]})", R"({"received":[]})"}) {
    auto ack = json::from_json<BlockAck>(input);
    ASSERT_TRUE(ack) << input;
    EXPECT_TRUE(ack->received.empty()) << input;
  }
  // The outer brackets are the record, the next ones its list and the innermost a single range.
  EXPECT_EQ(json::from_json<BlockAck>(R"([[[0,5]]])")->received, (std::vector<ByteRange>{{0, 5}}));
  EXPECT_EQ(test::decode_message<BlockAck>(""), "EOF while parsing a value");
  EXPECT_EQ(test::decode_message<BlockAck>("5"),
            "invalid type: integer `5`, expected struct BlockAck");
  // The first list fills the only field, so the second one is left over.
  EXPECT_EQ(test::decode_message<BlockAck>("[[],[]]"), "trailing characters");
}

TEST(ByteRange, BlockIsHeldOnlyInsideOneRange) {
  // The ranges touch at 100 but are not joined: 50 to 150 is refused although both ends are
  // covered. 150 to 201 fails because it runs one past the end, and an empty list holds nothing.
  const std::vector<ByteRange> received{{0, 100}, {100, 200}};
  EXPECT_TRUE(is_held(received, 0, 100));
  EXPECT_TRUE(is_held(received, 120, 200));
  EXPECT_FALSE(is_held(received, 50, 150));  // covered only by both together
  EXPECT_FALSE(is_held(received, 150, 201));
  EXPECT_FALSE(is_held({}, 0, 1));
}

TEST(RequestBodies, KeysInByteOrderWithoutNulls) {
  UploadStart start;
  start.parent_id = "p";
  start.name = "отчёт.txt";
  start.size = 12;
  start.modified_at = Timestamp::from_civil(2024, 5, 1, 7, 0, 0, 500000000);
  start.client_upload_key = "k";
  start.sha256 = std::string(64, 'a');
  // The keys are sorted by name, not written in the order they were set, and node_id and
  // on_conflict are absent because they were not set. The time is written with +00:00, and
  // Cyrillic text stays as it is, without escapes.
  EXPECT_EQ(json::dump(upload_start_body(start)),
            R"({"client_upload_key":"k","modified_at":"2024-05-01T07:00:00.500+00:00",)"
            R"("name":"отчёт.txt","parent_id":"p","sha256":")" +
                std::string(64, 'a') + R"(","size":12})");

  // This start names a node instead of a parent and a file name. Its size was not set, yet it is
  // written as 0: size is not among the values that are left out.
  UploadStart content;
  content.node_id = "n";
  content.client_upload_key = "k";
  content.sha256 = "s";
  content.on_conflict = OnConflict::new_version;
  EXPECT_EQ(
      json::dump(upload_start_body(content)),
      R"({"client_upload_key":"k","node_id":"n","on_conflict":"new_version","sha256":"s","size":0})");

  EXPECT_EQ(json::dump(upload_complete_body("s")), R"({"sha256":"s"})");
  EXPECT_EQ(json::dump(folder_create_body("p", "Новая", std::nullopt)),
            R"({"name":"Новая","parent_id":"p"})");
  EXPECT_EQ(json::dump(node_copy_body("p", std::nullopt, OnConflict::rename)),
            R"({"on_conflict":"rename","parent_id":"p"})");
  // Each argument of the update is optional by itself, so a rename sends the name alone and the
  // conflict rule can also go out alone.
  EXPECT_EQ(json::dump(node_update_body(std::nullopt, "b", std::nullopt)), R"({"name":"b"})");
  EXPECT_EQ(json::dump(node_update_body(std::nullopt, std::nullopt, OnConflict::fail)),
            R"({"on_conflict":"fail"})");
  // The counts are files, then bytes, then unsent files kept. A kept count of 0 drops its key,
  // while the removed counts and the error list are written even when they are zero or empty.
  EXPECT_EQ(json::dump(wipe_report_body({}, 3, 4096, 0)),
            R"({"errors":[],"removed_bytes":4096,"removed_files":3})");
  EXPECT_EQ(
      json::dump(wipe_report_body({"нет доступа"}, 0, 0, 2)),
      R"({"errors":["нет доступа"],"kept_unsent_files":2,"removed_bytes":0,"removed_files":0})");
}

}  // namespace
}  // namespace sk::models
