/*
 * Decodes the policy a server sends and checks its values, its refusals and the answer written by
 * ipc_json::policy. The policy is a record of optional settings, some of them records with
 * defaults of their own, so a setting that was not sent can be told from one set to false or zero.
 * Refused texts are compared by message through test::decode_message, accepted ones by field or by
 * the dumped answer. A full policy is also written and read back, which ties the two sides
 * together.
 */
#include "models/policy.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/decode.h"

#include "base/json.h"

namespace sk::models {
namespace {

// The decode error's message, or "ok".
std::string answer_of(std::string_view input) {
  // Decodes the text and dumps the answer built from it. A text that does not decode marks the
  // running test as failed and gives an empty string, so the caller can still go on with its
  // comparison.
  auto r = json::from_json<Policy>(input);
  EXPECT_TRUE(r) << r.error().text();
  return r ? json::dump(ipc_json::policy(*r)) : "";
}

// Shared by the tables for the nested records and for the policy itself; a message of "ok" stands
// for a text that decodes.
struct Case {
  std::string_view input;
  std::string_view message;
};

TEST(PolicyParts, ValuesAndRefusals) {
  // Optional members take null, while lists, plain flags and plain strings must be left out to get
  // their default. Numbers are held to their width: 4294967295 is the largest u32 and passes, one
  // more is refused. Days are checked just as u8, so 8 and 255 pass and 256 does not. Keys are
  // matched by case, so "Start" is an unknown key and its number is never checked against a
  // string.
  const Case cases[] = {
      {R"({"upload":{"forbidden_names":null}})", "invalid type: null, expected a sequence"},
      {R"({"upload":{"forbidden_extensions":["a",1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"upload":{"parallel":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"upload":{"parallel":4294967295}})", "ok"},
      {R"({"upload":{"max_file_size":null,"block_size":null,"parallel":null}})", "ok"},
      {R"({"conditional_access":{"restricted":null}})", "invalid type: null, expected a boolean"},
      {R"({"conditional_access":{"mode":null}})", "ok"},
      {R"({"work_hours":{"days":[0,8,255]}})", "ok"},
      {R"({"work_hours":{"days":[256]}})", "invalid value: integer `256`, expected u8"},
      {R"({"work_hours":{"days":[-1]}})", "invalid value: integer `-1`, expected u8"},
      {R"({"work_hours":{"days":[1.5]}})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"work_hours":{"days":null}})", "invalid type: null, expected a sequence"},
      {R"({"work_hours":{"start":null}})", "invalid type: null, expected a string"},
      {R"({"work_hours":"9-18"})", "invalid type: string \"9-18\", expected struct WorkHours"},
      {R"({"office":{"mobile":"true"}})", "invalid type: string \"true\", expected a boolean"},
      {R"({"upload":5})", "invalid type: integer `5`, expected struct UploadPolicy"},
      {R"({"conditional_access":true})",
       "invalid type: boolean `true`, expected struct ConditionalAccess"},
      {R"({"office":"x"})", "invalid type: string \"x\", expected struct OfficePolicy"},
      {R"({"device_compliance":1.5})",
       "invalid type: floating point `1.5`, expected struct DeviceCompliance"},
      {R"({"device_compliance":{"files_blocked":null,"files_blocked":true}})",
       "duplicate field `files_blocked`"},
      {R"({"office":[true,[],[],1]})", "trailing characters"},
      {R"({"work_hours":{"Start":5,"extra":{"a":[1]}}})", "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::decode_message<Policy>(c.input), c.message) << c.input;
}

TEST(PolicyParts, EmptyObjectAndEmptyArrayGiveTheDefaults) {
  for (std::string_view input : {R"({"upload":{}})", R"({"upload":[]})"}) {
    auto p = json::from_json<Policy>(input);
    ASSERT_TRUE(p) << p.error().text();
    // An empty record is present with its defaults, which differs from an upload that was not sent
    // at all.
    ASSERT_TRUE(p->upload) << input;
    EXPECT_EQ(*p->upload, UploadPolicy{}) << input;
  }
  // Times of day are kept as the strings they came in, so "soon" is accepted, and a repeated
  // "docx" stays twice in the list. Code that uses these values has to do its own checking.
  auto p = json::from_json<Policy>(
      R"({"conditional_access":{"mode":"deny"},"work_hours":{"days":[1,2,3,4,5],"start":"09:00","end":"soon"},"office":{"view":["docx","docx"]}})");
  ASSERT_TRUE(p) << p.error().text();
  // Setting the mode does not touch restricted, which stays at its default of false.
  EXPECT_FALSE(p->conditional_access->restricted);
  EXPECT_EQ(p->conditional_access->mode, "deny");
  EXPECT_EQ(p->work_hours->days, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(p->work_hours->start, "09:00");
  EXPECT_EQ(p->work_hours->end, "soon");
  EXPECT_FALSE(p->work_hours->outside);
  EXPECT_EQ(p->office->view, (std::vector<std::string>{"docx", "docx"}));
}

TEST(PolicyParts, PositionalFormsFillTheRestWithDefaults) {
  // The first two positions are app_version and min_app_version. The null skips the first, and the
  // rest of the record is not given.
  auto p = json::from_json<Policy>(R"({"device_compliance":[null,"1.2"]})");
  ASSERT_TRUE(p) << p.error().text();
  DeviceCompliance expected;
  expected.min_app_version = "1.2";
  EXPECT_EQ(p->device_compliance, expected);

  // Reuses p, so the earlier policy is replaced whole. The array gives days and start; end is a
  // plain string and falls back to an empty one.
  p = json::from_json<Policy>(R"({"work_hours":[[6,7],"10:00"]})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->work_hours->days, (std::vector<std::uint8_t>{6, 7}));
  EXPECT_EQ(p->work_hours->start, "10:00");
  EXPECT_EQ(p->work_hours->end, "");
}

TEST(Policy, EmptyObjectHoldsNothing) {
  // White space around the object is allowed, and a policy with nothing in it is valid rather than
  // an error.
  auto p = json::from_json<Policy>(" {}\n");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, Policy{});
  EXPECT_EQ(*json::from_json<Policy>("[]"), Policy{});
}

TEST(Policy, ValuesAndRefusals) {
  // The policy has 21 positions, so the array of 22 nulls has one too many, though null suits each
  // position by itself. mfa takes any JSON, whether a string, an array or null, but its key may
  // still appear just once. "Sync_Allowed" and "WIPE" differ in case from the fields and are
  // skipped with whatever they hold.
  const Case cases[] = {
      {R"({"mass_delete_threshold":null})", "ok"},
      {R"({"sync_allowed":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"sync_allowed":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"max_cache_mb":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"max_cache_mb":512.0})", "invalid type: floating point `512.0`, expected u64"},
      {R"({"max_cache_mb":"512"})", "invalid type: string \"512\", expected u64"},
      {R"({"min_app_version":1})", "invalid type: integer `1`, expected a string"},
      {R"({"wipe":false,"x":1,"wipe":true})", "duplicate field `wipe`"},
      {R"({"upload":null,"upload":{}})", "duplicate field `upload`"},
      {R"({"mfa":null,"mfa":null})", "duplicate field `mfa`"},
      {R"({"quota":5,"Sync_Allowed":"no","WIPE":[1,{"a":null}]})", "ok"},
      {R"({"mfa":"sms"})", "ok"},
      {R"({"mfa":[1,2.5,{"b":true}]})", "ok"},
      {"null", "invalid type: null, expected struct Policy"},
      {R"("policy")", "invalid type: string \"policy\", expected struct Policy"},
      {"", "EOF while parsing a value"},
      {"{} {}", "trailing characters"},
      {"[null,null,null,null,null,null,null,null,null,null,null,"
       "null,null,null,null,null,null,null,null,null,null,null]",
       "trailing characters"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::decode_message<Policy>(c.input), c.message) << c.input;
  // The position is that of the colon after the second key, at byte 21, so the duplicate is
  // refused before its value is read.
  EXPECT_EQ(json::from_json<Policy>(R"({"wipe":false,"wipe":true})").error().text(),
            "duplicate field `wipe` at line 1 column 21");
}

TEST(Policy, FieldsReadAsGiven) {
  // Zero is kept as a threshold of its own and not taken for unset. Modes and dates are not
  // checked against known values: "Both" and "not a time" are held as they stand.
  auto p = json::from_json<Policy>(
      R"({"mass_delete_threshold":0,"sync_mode":"Both","mfa":{"required":true,"reverify_days":30},"device_expires_at":"not a time","report_interval_s":5})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->mass_delete_threshold, 0u);
  EXPECT_EQ(p->sync_mode, "Both");
  // mfa is held as JSON, so it is compared by its dump and not by members.
  EXPECT_EQ(json::dump(*p->mfa), R"({"required":true,"reverify_days":30})");
  EXPECT_EQ(p->device_expires_at, "not a time");
  EXPECT_EQ(p->report_interval_s, 5u);

  // The first three positions are sync_allowed, mount_allowed and offline_allowed. Comparing whole
  // records shows that the others stay unset.
  p = json::from_json<Policy>("[true, false, true]");
  ASSERT_TRUE(p) << p.error().text();
  Policy expected;
  expected.sync_allowed = true;
  expected.mount_allowed = false;
  expected.offline_allowed = true;
  EXPECT_EQ(*p, expected);
}

TEST(Policy, CacheBoundInBytesSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Sets just the megabyte bound, where an empty optional stands for no bound.
  auto bytes = [](std::optional<std::uint64_t> mb) {
    Policy p;
    p.max_cache_mb = mb;
    return p.max_cache_bytes();
  };
  // No bound stays no bound, while 0 is a real bound of zero bytes; a caller must not treat the
  // two alike.
  EXPECT_EQ(bytes(std::nullopt), std::nullopt);
  EXPECT_EQ(bytes(0), 0u);
  EXPECT_EQ(bytes(512), 512ull << 20);
  // A megabyte is 2^20 bytes, so kMax >> 20, or 2^44 - 1, is the largest count that still fits and
  // gives 2^64 - 2^20 exactly.
  EXPECT_EQ(bytes(kMax >> 20), (kMax >> 20) << 20);
  // One more would be 2^64 bytes, which wraps to 0 in a u64 and would turn a huge bound into none
  // of the cache at all. The result is held at the largest value instead.
  EXPECT_EQ(bytes((kMax >> 20) + 1), kMax);
  EXPECT_EQ(bytes(kMax), kMax);
}

TEST(PolicyAnswer, EmptyPolicyHasThirteenNullKeys) {
  // These thirteen keys are written even when unset. The other eight, such as mfa, office and
  // work_hours, appear only when the policy holds them.
  EXPECT_EQ(answer_of("{}"),
            R"({"bandwidth_limit_kbps":null,"mass_delete_threshold":null,"max_cache_mb":null,)"
            R"("mcp_allowed":null,"min_app_version":null,"mount_allowed":null,)"
            R"("offline_allowed":null,"report_interval_s":null,"require_device_lock":null,)"
            R"("sync_allowed":null,"transformed_cache_ttl_s":null,"upload":null,"wipe":null})");
}

TEST(PolicyAnswer, NestedObjectsCarryEveryKey) {
  // Dumps one member of the answer, so each nested record can be compared without the keys around
  // it. The key must be one the answer has for that input.
  auto nested = [](std::string_view input, const char* key) {
    auto p = json::from_json<Policy>(input);
    EXPECT_TRUE(p) << p.error().text();
    return p ? json::dump(ipc_json::policy(*p)[key]) : "";
  };
  // Once a nested record is present, its unset members are written too: null for optional ones,
  // and an empty list, an empty string or false for the others.
  EXPECT_EQ(nested(R"({"upload":{}})", "upload"),
            R"({"block_size":null,"forbidden_extensions":[],"forbidden_names":[],)"
            R"("max_file_size":null,"parallel":null})");
  EXPECT_EQ(nested(R"({"upload":{"parallel":4294967295}})", "upload"),
            R"({"block_size":null,"forbidden_extensions":[],"forbidden_names":[],)"
            R"("max_file_size":null,"parallel":4294967295})");
  EXPECT_EQ(nested(R"({"conditional_access":{}})", "conditional_access"),
            R"({"block_download":false,"mode":null,"reasons":[],"restricted":false})");
  // The days keep their order and repeats; they are neither sorted nor made unique.
  EXPECT_EQ(nested(R"({"work_hours":{"days":[5,1,5]}})", "work_hours"),
            R"({"days":[5,1,5],"end":"","outside":null,"start":"","timezone":null})");
  EXPECT_EQ(nested(R"({"office":{}})", "office"), R"({"edit":[],"mobile":false,"view":[]})");
  EXPECT_EQ(nested(R"({"device_compliance":{}})", "device_compliance"),
            R"({"app_version":null,"app_version_ok":null,"disk_encryption":null,)"
            R"("disk_encryption_required":null,"files_blocked":null,"min_app_version":null})");
  // Inside free-form JSON a repeated key is no error: the last z wins and the 1 is gone. Keys are
  // sorted at both depths, so a comes before c.
  EXPECT_EQ(nested(R"({"mfa":{"z":1,"b":[],"z":{"c":2,"a":"Ключ"}}})", "mfa"),
            R"({"b":[],"z":{"a":"Ключ","c":2}})");
}

TEST(PolicyAnswer, FullPolicyInByteOrderReadsBackEqual) {
  // The keys are given in reverse of the sorted order, so the order of the answer cannot be taken
  // over from the input. Each of the 21 fields has a value, and false and an empty edit list are
  // among them.
  constexpr std::string_view kFull =
      R"({"work_hours":{"days":[1,2],"start":"09:00","end":"18:00","outside":"read_only","timezone":"Europe/Moscow"},)"
      R"("wipe":false,"upload":{"max_file_size":1073741824,"forbidden_extensions":[".exe"],"forbidden_names":["Thumbs.db"],"block_size":4194304,"parallel":4},)"
      R"("transformed_cache_ttl_s":600,"sync_mode":"download_only","sync_allowed":true,"require_device_lock":true,)"
      R"("report_interval_s":300,"offline_grace_s":86400,"offline_allowed":false,)"
      R"("office":{"mobile":true,"view":["docx"],"edit":[]},"mount_allowed":true,"min_app_version":"0.1.90",)"
      R"("mfa":{"step_up_url":"https://s/\"up\""},"mcp_allowed":false,"max_cache_mb":2048,"mass_delete_threshold":50,)"
      R"("device_expires_at":"2025-01-01T00:00:00Z",)"
      R"("device_compliance":{"app_version":"0.1.95","min_app_version":"0.1.90","app_version_ok":true,"disk_encryption":"on","disk_encryption_required":false,"files_blocked":false},)"
      R"("conditional_access":{"restricted":true,"mode":"step_up","reasons":["нет шифрования"],"block_download":true},)"
      R"("bandwidth_limit_kbps":1000})";
  auto held = json::from_json<Policy>(kFull);
  ASSERT_TRUE(held) << held.error().text();
  std::string written = json::dump(ipc_json::policy(*held));

  auto object = json::parse_any(written);
  ASSERT_TRUE(object) << object.error().text();
  // Names are gathered one by one so that the comparison covers their order as well as their
  // presence.
  std::vector<std::string> keys;
  for (auto& [k, v] : object->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bandwidth_limit_kbps",
                                            "conditional_access",
                                            "device_compliance",
                                            "device_expires_at",
                                            "mass_delete_threshold",
                                            "max_cache_mb",
                                            "mcp_allowed",
                                            "mfa",
                                            "min_app_version",
                                            "mount_allowed",
                                            "office",
                                            "offline_allowed",
                                            "offline_grace_s",
                                            "report_interval_s",
                                            "require_device_lock",
                                            "sync_allowed",
                                            "sync_mode",
                                            "transformed_cache_ttl_s",
                                            "upload",
                                            "wipe",
                                            "work_hours"}));
  EXPECT_NE(written.find(R"("step_up_url":"https://s/\"up\"")"), std::string::npos);
  EXPECT_NE(written.find(R"("reasons":["нет шифрования"])"), std::string::npos);

  // Equality after a second decode covers the values that the list of keys above does not look at.
  auto back = json::from_json<Policy>(written);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *held);
}

}  // namespace
}  // namespace sk::models
