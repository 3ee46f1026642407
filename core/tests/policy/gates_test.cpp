/*
 * Checks how a policy read from JSON becomes the gates, upload name rules and version message that
 * PolicyState answers with. Most tests are tables pairing a JSON text with the expected answer:
 * state_with builds a state from the text, gates_of gathers the gate answers into one Gates value,
 * and a mismatch prints the JSON behind it. One test sets records directly to show that a set
 * replaces the policy as a whole while snapshots taken earlier keep their contents.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "models/policy.h"
#include "policy/state.h"

namespace sk::policy {
namespace {

// A state holding the policy read from JSON, or none for nullptr.
std::shared_ptr<PolicyState> state_with(const char* policy_json) {
  auto s = std::make_shared<PolicyState>();
  if (policy_json) {
    auto p = json::from_json<models::Policy>(policy_json);
    // A text that does not parse fails the test but does not stop it: the state is returned
    // without a policy, so callers can dereference the pointer either way.
    EXPECT_TRUE(p) << policy_json;
    if (p) s->set(std::move(*p));
  }
  return s;
}

// Holds all nine gate answers so that a row is checked with a single ==. The defaults are what a
// state answers with no policy or with an empty one, which is why Gates{} serves as the expected
// value for both.
struct Gates {
  std::string sync_mode = "both";
  bool files_blocked = false;
  bool sync = true;
  bool upload = true;
  bool offline = true;
  bool mount = true;
  bool mcp = true;
  bool wipe = false;
  // The answer when the policy names no threshold. An explicit 0 is a value of its own and stays
  // 0.
  std::uint64_t threshold = 100;

  friend bool operator==(const Gates&, const Gates&) = default;
  // GoogleTest prints both sides of a failed comparison through this operator; without it a
  // mismatch would show up as raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Gates& g) {
    return os << "mode=" << g.sync_mode << " files_blocked=" << g.files_blocked
              << " sync=" << g.sync << " upload=" << g.upload << " offline=" << g.offline
              << " mount=" << g.mount << " mcp=" << g.mcp << " wipe=" << g.wipe
              << " threshold=" << g.threshold;
  }
};

Gates gates_of(const PolicyState& s) {
  // Filled by position, so the calls must follow the field order of Gates. Most neighbours are
  // bool, and swapping two of them would still compile.
  return {s.sync_mode(),      s.files_blocked(),   s.sync_allowed(),
          s.upload_allowed(), s.offline_allowed(), s.mount_allowed(),
          s.mcp_allowed(),    s.wipe_requested(),  s.mass_delete_threshold()};
}

TEST(PolicyGates, AnswersForEachPolicy) {
  // Each row starts from the unrestricted answers and changes only what the policy restricts.
  const auto with = [](auto change) {
    Gates g;
    change(g);
    return g;
  };
  struct Case {
    const char* policy;
    Gates expected;
  };
  // A null field counts as absent. For conditional_access, the modes read_only and deny close
  // upload, deny even without the restricted flag, while "DENY", step_up or a missing mode leave
  // it open. The largest 64-bit threshold has to come through the JSON reader unchanged.
  const Case cases[] = {
      {nullptr, Gates{}},
      {"{}", Gates{}},
      {R"({"sync_allowed":null,"mount_allowed":true,"wipe":false})", Gates{}},
      {R"({"sync_allowed":false,"sync_mode":"both"})", with([](Gates& g) { g.sync = false; })},
      {R"({"sync_allowed":true,"sync_mode":"none"})", with([](Gates& g) {
         // The mode "none" closes both sync and upload, whereas sync_allowed set to false in the
         // row above closes sync alone.
         g.sync_mode = "none";
         g.sync = false;
         g.upload = false;
       })},
      {R"({"device_compliance":{"files_blocked":true}})", with([](Gates& g) {
         // Blocked files stop sync and offline use, but the upload and mount answers stay true.
         // The app_version_ok verdict in the next row moves no gate at all.
         g.files_blocked = true;
         g.sync = false;
         g.offline = false;
       })},
      {R"({"device_compliance":{"files_blocked":false,"app_version_ok":false}})", Gates{}},
      {R"({"sync_mode":"download_only"})", with([](Gates& g) {
         g.sync_mode = "download_only";
         g.upload = false;
       })},
      {R"({"sync_mode":"upload_only"})", with([](Gates& g) {
         g.sync_mode = "upload_only";
         g.upload = false;
       })},
      {R"({"sync_mode":"Both"})", with([](Gates& g) {
         // Modes are matched by exact case and reported back as written. "Both" is not "both", so
         // upload closes; "NONE" is not "none", so upload closes but sync stays open.
         g.sync_mode = "Both";
         g.upload = false;
       })},
      {R"({"sync_mode":"NONE"})", with([](Gates& g) {
         g.sync_mode = "NONE";
         g.upload = false;
       })},
      {R"({"conditional_access":{"restricted":true,"mode":"read_only"}})",
       with([](Gates& g) { g.upload = false; })},
      {R"({"conditional_access":{"mode":"deny"}})", with([](Gates& g) { g.upload = false; })},
      {R"({"conditional_access":{"restricted":true,"mode":"step_up"}})", Gates{}},
      {R"({"conditional_access":{"restricted":true,"mode":"DENY"}})", Gates{}},
      {R"({"conditional_access":{"restricted":true}})", Gates{}},
      {R"({"mass_delete_threshold":0})", with([](Gates& g) { g.threshold = 0; })},
      {R"({"mass_delete_threshold":18446744073709551615})",
       with([](Gates& g) { g.threshold = UINT64_MAX; })},
      {R"({"mount_allowed":false,"mcp_allowed":false,"offline_allowed":false,"wipe":true})",
       with([](Gates& g) {
         g.mount = false;
         g.mcp = false;
         g.offline = false;
         g.wipe = true;
       })},
  };
  for (const auto& c : cases) {
    const auto s = state_with(c.policy);
    EXPECT_EQ(gates_of(*s), c.expected) << (c.policy ? c.policy : "no policy");
  }
}

TEST(PolicyGates, SetReplacesWholeAndEarlierSnapshotsStay) {
  PolicyState s;
  EXPECT_EQ(s.get(), nullptr);

  models::Policy first;
  first.wipe = true;
  first.mass_delete_threshold = 7;
  s.set(first);
  // Kept across the next set to show that set installs a new record instead of editing the one
  // readers already hold.
  const auto held = s.get();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, first);
  EXPECT_EQ(s.get(), held);  // readers share one record

  models::Policy second;
  second.mount_allowed = false;
  s.set(second);
  EXPECT_EQ(*held, first);  // a kept snapshot is not touched by a later set
  // The second record says nothing about wipe or the threshold, so the answers fall back to false
  // and 100; a merge would have kept true and 7 from the first.
  EXPECT_FALSE(s.wipe_requested());
  EXPECT_EQ(s.mass_delete_threshold(), 100u);
  EXPECT_FALSE(s.mount_allowed());

  s.set(std::nullopt);
  EXPECT_EQ(s.get(), nullptr);
  EXPECT_EQ(gates_of(s), Gates{});
}

// For matching, "" and "." have nothing left once leading dots are dropped, and "..Bat" acts as
// "bat".
constexpr const char* kUploadRules = R"({"upload":{
  "forbidden_extensions":["EXE","tar.gz","",".","..Bat","ФОТО"],
  "forbidden_names":["Thumbs.db","*.tmp","İSTANBUL.TXT"]}})";

// An extension matches, in any case, as an ending that starts with a dot: "a.TAR.GZ" ends in
// ".tar.gz" and is refused, while "a.gz" and "setupexe" pass. A forbidden name must equal the
// whole file name, so "thumbs.db.bak" passes.
TEST(PolicyGates, UploadNameForbidden) {
  struct Case {
    const char* policy;
    std::string_view name;
    bool forbidden;
  };
  // The last two rows turn on Unicode: İ lower-cases to i plus the combining dot U+0307, so a name
  // starting with a plain i is a different one.
  const Case cases[] = {
      {nullptr, "setup.exe", false},
      {"{}", "setup.exe", false},
      {R"({"upload":{}})", "setup.exe", false},
      {kUploadRules, "setup.exe", true},
      {kUploadRules, "Setup.EXE", true},
      {kUploadRules, ".exe", true},
      {kUploadRules, "exe", false},
      {kUploadRules, "setup.exe.txt", false},
      {kUploadRules, "setupexe", false},
      {kUploadRules, "a.TAR.GZ", true},
      {kUploadRules, "a.gz", false},
      {kUploadRules, "run.bat", true},  // leading dots of an entry are dropped
      {kUploadRules, "noext.", false},  // empty entries forbid nothing
      {kUploadRules, "file", false},
      {kUploadRules, "снимок.фото", true},
      {kUploadRules, "THUMBS.DB", true},
      {kUploadRules, "thumbs.db.bak", false},
      {kUploadRules, "*.tmp", true},  // names are literal, not globs
      {kUploadRules, "a.tmp", false},
      {kUploadRules, "i\u0307stanbul.txt", true},  // full lower-casing of İ
      {kUploadRules, "istanbul.txt", false},
  };
  for (const auto& c : cases) {
    const auto s = state_with(c.policy);
    EXPECT_EQ(s->upload_name_forbidden(c.name), c.forbidden)
        << c.name << " under " << (c.policy ? c.policy : "no policy");
  }
}

// Extensions come first, written as globs, then the names unchanged, both in policy order. Leading
// dots go but case stays, so "..Bat" gives "*.Bat". Entries with no text left still take a place:
// "" and "." each give "*.".
TEST(PolicyGates, ForbiddenUploadPatternsKeepCaseAndOrder) {
  using List = std::vector<std::string>;
  EXPECT_EQ(state_with(nullptr)->forbidden_upload_patterns(), List{});
  EXPECT_EQ(state_with("{}")->forbidden_upload_patterns(), List{});
  EXPECT_EQ(state_with(R"({"upload":{}})")->forbidden_upload_patterns(), List{});
  EXPECT_EQ(state_with(kUploadRules)->forbidden_upload_patterns(),
            (List{"*.EXE", "*.tar.gz", "*.", "*.", "*.Bat", "*.ФОТО", "Thumbs.db", "*.tmp",
                  "İSTANBUL.TXT"}));
}

TEST(PolicyGates, AppTooOld) {
  // Expected when the server's verdict comes with a missing or empty minimum. The policy's
  // top-level min_app_version is not borrowed to fill the gap.
  const std::string compliance_fixed =
      "Организация требует более новую версию приложения. Обновите приложение.";
  const auto compliance = [](std::string_view min) {
    // The minimum is quoted exactly as sent, spaces included. The installed version is spelled
    // out, so these texts must change along with the built-in version.
    return "Организация требует версию приложения не ниже " + std::string(min) +
           ", установлена 0.1.95. Обновите приложение.";
  };
  const auto policy = [](std::string_view min) {
    return "Политика требует версию приложения не ниже " + std::string(min) +
           ", установлена 0.1.95. Обновите приложение.";
  };
  struct Case {
    const char* policy;
    std::optional<std::string> message;
  };
  // A false verdict from the server is answered first; a true or absent one still lets the
  // policy's own minimum be compared with 0.1.95. There 0.1.96-rc.1 is higher and 0.1.95-rc.1
  // lower, and build metadata counts too: 0.1.95+build.7 ranks above plain 0.1.95 and gives a
  // message.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"{}", std::nullopt},
      // The server's verdict on this device, without any comparison of ours.
      {R"({"device_compliance":{"app_version_ok":false,"min_app_version":"1.0.0"}})",
       compliance("1.0.0")},
      {R"({"device_compliance":{"app_version_ok":false,"min_app_version":"0.0.1"}})",
       compliance("0.0.1")},
      {R"({"device_compliance":{"app_version_ok":false,"min_app_version":" new "}})",
       compliance(" new ")},
      {R"({"device_compliance":{"app_version_ok":false}})", compliance_fixed},
      {R"({"device_compliance":{"app_version_ok":false,"min_app_version":""}})", compliance_fixed},
      {R"({"device_compliance":{"app_version_ok":false},"min_app_version":"0.0.1"})",
       compliance_fixed},
      {R"({"device_compliance":{"min_app_version":"9.0.0"}})", std::nullopt},
      // The policy's own minimum, compared by precedence.
      {R"({"min_app_version":"0.2.0"})", policy("0.2.0")},
      {R"({"device_compliance":{"app_version_ok":true},"min_app_version":"0.2.0"})",
       policy("0.2.0")},
      {R"({"device_compliance":{},"min_app_version":"0.1.96-rc.1"})", policy("0.1.96-rc.1")},
      {R"({"min_app_version":"0.1.95+build.7"})", policy("0.1.95+build.7")},
      {R"({"min_app_version":"0.1.95"})", std::nullopt},
      {R"({"min_app_version":"0.1.0"})", std::nullopt},
      {R"({"min_app_version":"0.1.95-rc.1"})", std::nullopt},
      {R"({"min_app_version":"0.10.0-alpha"})", policy("0.10.0-alpha")},
      // Not full semantic versions: no message.
      {R"({"min_app_version":"0.2"})", std::nullopt},
      {R"({"min_app_version":"v0.2.0"})", std::nullopt},
      {R"({"min_app_version":" 0.2.0"})", std::nullopt},
      {R"({"min_app_version":"0.2.0 "})", std::nullopt},
      {R"({"min_app_version":"00.2.0"})", std::nullopt},
      {R"({"min_app_version":""})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = state_with(c.policy);
    EXPECT_EQ(s->app_too_old(), c.message) << (c.policy ? c.policy : "no policy");
  }
}

}  // namespace
}  // namespace sk::policy
