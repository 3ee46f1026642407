/*
 * Covers storage records from decoding to the answer built for the IPC side. Inputs pass through
 * `read_storage` when they should succeed and through `decode_message` when they should fail.
 * Decoding is lenient about unfamiliar kind words and absent optional parts, but strict about
 * types, duplicates and required members. The answer, in contrast, has a fixed set of keys, with
 * null standing for whatever is absent.
 */
#include "models/storage.h"

#include <string>

#include <gtest/gtest.h>

#include "support/decode.h"

#include "base/json.h"

namespace sk::models {
namespace {

// Uses `EXPECT_TRUE` because a fatal assertion cannot be used in a function that returns a value.
// A failed read is reported with its input, and the test goes on with a default `Storage`. The
// error is touched only on failure, since the streamed message is evaluated only then.
Storage read_storage(std::string_view input) {
  auto r = json::from_json<Storage>(input);
  EXPECT_TRUE(r) << input << ": " << r.error().text();
  return r ? *r : Storage{};
}

TEST(StorageRecord, KindWords) {
  struct Case {
    std::string_view kind;
    StorageKind expected;
  };
  // A kind may be a bare word or an object with that word as its key and null as its value.
  // Matching is case-sensitive, and a word that is not recognised becomes `unknown` instead of
  // failing the read.
  const Case cases[] = {
      {R"("personal")", StorageKind::personal},
      {R"("shared_with_me")", StorageKind::shared_with_me},
      {R"({"team":null})", StorageKind::team},
      {R"("external")", StorageKind::external},
      {R"("archive")", StorageKind::unknown},
      {R"("Personal")", StorageKind::unknown},
      {R"("")", StorageKind::unknown},
      {R"({"archive":null})", StorageKind::unknown},
  };
  for (const auto& c : cases) {
    std::string input =
        R"({"id":"s","title":"T","root_id":"r","kind":)" + std::string(c.kind) + "}";
    EXPECT_EQ(read_storage(input).kind, c.expected) << c.kind;
  }
}

TEST(StorageRecord, QuotaAndRights) {
  auto s = read_storage(R"({"id":"s","kind":"team","title":"","root_id":"r","owner":1,"color":"x",
                    "quota":{"used":0,"limit":null},"can":{"read":true}})");
  // A used amount of 0 is a real value, distinct from an absent one, whereas a null limit reads as
  // absent.
  EXPECT_EQ(s.quota, (Quota{0, std::nullopt}));
  EXPECT_EQ(s.can, (Capabilities{.read = true}));
  // An empty quota object gives a present quota with nothing set; a null quota, checked next,
  // gives no quota at all.
  EXPECT_EQ(read_storage(R"({"id":"s","kind":"team","title":"","root_id":"r","quota":{}})").quota,
            Quota{});
  auto none =
      read_storage(R"({"id":"s","kind":"team","title":"","root_id":"r","quota":null,"can":null})");
  EXPECT_FALSE(none.quota || none.can);
  EXPECT_EQ(read_storage(R"(["s","team","T","r"])"),
            (Storage{"s", StorageKind::team, "T", "r", std::nullopt, std::nullopt}));
  EXPECT_EQ(read_storage(R"(["s","team","T","r",[1,2],[true]])").quota, (Quota{1, 2}));
}

TEST(StorageRecord, Refusals) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // Only an unfamiliar word is tolerated as a kind: null and 5 fail outright, and `{"team":1}`
  // fails because the value beside the word must be null. A repeated key is refused even when its
  // first value was null, as with `can`. When `id` and `kind` are both missing, `id` is named.
  const Case cases[] = {
      {R"({"id":"s","title":"T","root_id":"r"})", "missing field `kind`"},
      {R"({"title":"T","root_id":"r"})", "missing field `id`"},
      {R"({"id":"s","kind":"team","title":"T","root_id":null})",
       "invalid type: null, expected a string"},
      {R"({"id":"s","kind":null,"title":"T","root_id":"r"})", "expected value"},
      {R"({"id":"s","kind":5,"title":"T","root_id":"r"})", "expected value"},
      {R"({"id":"s","kind":{"team":1},"title":"T","root_id":"r"})",
       "invalid type: integer `1`, expected unit"},
      {R"({"id":"s","kind":"team","title":"T","root_id":"r","quota":{"used":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"s","kind":"team","title":"T","root_id":"r","quota":{"used":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"s","kind":"team","title":"T","root_id":"r","quota":"1"})",
       "invalid type: string \"1\", expected struct Quota"},
      {R"({"id":"s","kind":"team","title":"T","root_id":"r","quota":{"used":1,"used":2}})",
       "duplicate field `used`"},
      {R"({"id":"s","kind":"team","title":"T","root_id":"r","can":null,"can":{}})",
       "duplicate field `can`"},
      {R"(["s","team","T"])", "invalid length 3, expected struct Storage with 6 elements"},
      {R"(["s","team","T","r",null,null,null])", "trailing characters"},
      {"true", "invalid type: boolean `true`, expected struct Storage"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::decode_message<Storage>(c.input), c.message) << c.input;
  // One bad storage fails the whole list.
  auto list = json::from_json<Page<Storage>>(
      R"({"items":[{"id":"a","kind":"team","title":"T","root_id":"r"},{"id":"b"}]})");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "missing field `kind`");
}

TEST(StorageAnswer, AllSixKeysAlways) {
  auto bare = read_storage(R"({"id":"s","kind":"archive","title":"T","root_id":"r"})");
  // The unfamiliar word `archive` is not carried through; the answer says `unknown`. Keys are
  // sorted here, so `can` comes first although `id` leads the array form.
  EXPECT_EQ(json::dump(ipc_json::storage(bare)),
            R"({"can":null,"id":"s","kind":"unknown","quota":null,"root_id":"r","title":"T"})");
  auto full = read_storage(R"({"id":"s","kind":"personal","title":"Мой диск","root_id":"r",
                       "quota":{"used":5},"can":{"write":true}})");
  auto a = ipc_json::storage(full);
  EXPECT_EQ(json::dump(a["quota"]), R"({"limit":null,"used":5})");
  EXPECT_EQ(a["can"], ipc_json::capabilities(Capabilities{.write = true}));
  EXPECT_EQ(a["title"], "Мой диск");
  // A quota with nothing set still yields both of its keys.
  EXPECT_EQ(json::dump(ipc_json::quota(Quota{})), R"({"limit":null,"used":null})");

  auto list = ipc_json::storage_list({full, bare});
  // Order follows the input, so the full record stays ahead of the bare one.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["kind"], "personal");
  EXPECT_EQ(list[1]["kind"], "unknown");
}

}  // namespace
}  // namespace sk::models
