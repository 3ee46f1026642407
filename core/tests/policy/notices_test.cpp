/*
 * Checks the notices that PolicyState derives from a policy at a given moment: their text, kind,
 * level, optional action and link, and their order. Tables of JSON go through notices_of with one
 * fixed time, and whole lists are compared, so a surplus notice fails as surely as a missing one.
 * The fixture pins the time zone of the process because expiry dates are shown in local time.
 */
#include <cstdlib>
#include <ctime>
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

// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// PolicyNotice and outside the unnamed one below.
void PrintTo(const PolicyNotice& n, std::ostream* os) {
  *os << "{" << n.kind << ", " << n.level << ", \"" << n.text << "\"";
  if (n.action) *os << ", " << *n.action;
  if (n.url) *os << ", " << *n.url;
  *os << "}";
}

namespace {

// Moscow time (three hours east of UTC, no summer time) for the process, as a POSIX rule so that
// no zone database is needed; the previous setting comes back at the end.
class FixedZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before setenv runs, since that call may invalidate the pointer from getenv. An empty
    // optional records that TZ was not set at all.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // POSIX offsets count westward, so the minus sign puts the zone east of UTC: 07:00 UTC reads
    // as 10:00.
    setenv("TZ", "MSK-3", 1);
    // Makes the C library take up the new TZ now; localtime_r, for one, is not required to reread
    // it.
    tzset();
  }
  void TearDown() override {
    // A variable that was unset is removed again, because an empty TZ is not the same as none.
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Uses a fresh state for each call, so no policy carries over between rows. If the JSON does not
// parse, the failure is recorded and the notices of a state without a policy are returned.
std::vector<PolicyNotice> notices_of(const char* policy_json, Timestamp now) {
  PolicyState s;
  if (policy_json) {
    auto p = json::from_json<models::Policy>(policy_json);
    EXPECT_TRUE(p) << policy_json;
    if (p) s.set(std::move(*p));
  }
  return s.notices(now);
}

// Takes the fields in reading order and puts them into the struct's order, with the link second.
// Kind, level and action are passed as views; the callers give literals, which outlive the notice.
PolicyNotice notice(std::string text, std::string_view kind, std::string_view level,
                    std::optional<std::string_view> action = {},
                    std::optional<std::string> url = {}) {
  return {std::move(text), std::move(url), kind, level, action};
}

// Built before a fixture has set the zone, so the civil time has to be taken as UTC whatever the
// machine's own zone is.
const Timestamp kNow = *Timestamp::from_civil(2024, 5, 1, 7, 0, 0);

struct Case {
  const char* policy;
  std::vector<PolicyNotice> expected;
};

// A mismatch does not end the loop, so one run reports the failing rows together.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(notices_of(c.policy, kNow), c.expected) << (c.policy ? c.policy : "no policy");
}

using PolicyNotices = FixedZone;

// The restricted flag is the switch: when it is false, even the mode deny produces nothing. When
// it is true, deny blocks, step_up asks for confirmation, and read_only or a missing mode gives
// the view-only text. Reasons follow a colon, joined by semicolons: ["a","b c"] ends the text with
// ": a; b c", and an empty list adds nothing.
TEST_F(PolicyNotices, AccessAndReadOnly) {
  const std::string read_only =
      "Режим «только просмотр»: изменения с этого устройства не отправляются";
  const std::string disk =
      "Организация требует шифрование диска, а на этом устройстве оно не включено. Файлы не "
      "скачиваются и не хранятся на устройстве. Включите FileVault (Системные настройки, "
      "Конфиденциальность и безопасность) или обратитесь к администратору.";
  // The step-up link needs mfa to be an object with a text step_up_url. A number there, or mfa
  // given as a plain string, costs the notice its action and link, but the policy still parses. In
  // the last row blocked files replace the read-only notice.
  check({
      {nullptr, {}},
      {R"({"sync_allowed":true,"mount_allowed":true,"sync_mode":"both",
           "conditional_access":{"restricted":false,"mode":"deny"},"mfa":{}})",
       {}},
      {R"({"conditional_access":{"restricted":true,"mode":"deny","reasons":["a","b c"]}})",
       {notice("Доступ с этого устройства закрыт: a; b c", "conditional_access", "block")}},
      {R"({"conditional_access":{"restricted":true,"mode":"step_up"},
           "mfa":{"step_up_url":"https://idp.example/confirm?x=1"}})",
       {notice("Подтвердите устройство в браузере, чтобы продолжить работу", "conditional_access",
               "warn", "open_url", "https://idp.example/confirm?x=1")}},
      {R"({"conditional_access":{"restricted":true,"mode":"step_up","reasons":["mfa"]},
           "mfa":{"step_up_url":5}})",
       {notice("Подтвердите устройство в браузере, чтобы продолжить работу: mfa",
               "conditional_access", "warn")}},
      {R"({"conditional_access":{"restricted":true,"mode":"step_up"},
           "mfa":"https://idp.example/confirm"})",
       {notice("Подтвердите устройство в браузере, чтобы продолжить работу", "conditional_access",
               "warn")}},
      {R"({"conditional_access":{"restricted":true,"reasons":[]}})",
       {notice("Можно только просматривать файлы, изменения не отправляются", "conditional_access",
               "warn")}},
      // A restricted device gets the access notice alone, even in download-only mode.
      {R"({"sync_mode":"download_only",
           "conditional_access":{"restricted":true,"mode":"read_only","reasons":["x"]}})",
       {notice("Можно только просматривать файлы, изменения не отправляются: x",
               "conditional_access", "warn")}},
      {R"({"sync_mode":"download_only","conditional_access":{"restricted":false}})",
       {notice(read_only, "read_only", "warn")}},
      {R"({"sync_mode":"download_only"})", {notice(read_only, "read_only", "warn")}},
      {R"({"sync_mode":"download_only","device_compliance":{"files_blocked":true}})",
       {notice(disk, "disk_encryption", "block")}},
  });
}

// Days run from 1 for Monday to 7 for Sunday and are sorted without repeats: [5,1,3,3] reads пн,
// ср, пт. Exactly 6 and 7, exactly 1 to 5, and all seven or none have phrases of their own; with
// an extra 8 the seven names are listed instead. Start and end are shown as given, without
// parsing, and only the exact text "read_only" selects the view-only ending.
TEST_F(PolicyNotices, WorkHours) {
  const auto hours = [](std::string text) { return notice(std::move(text), "work_hours", "info"); };
  check({
      {R"({"work_hours":{"days":[5,1,3,3],"start":"09:00","end":"18:00",
           "timezone":"Europe/Moscow","outside":"read_only"}})",
       {hours("Приложение работает пн, ср, пт с 09:00 до 18:00 (Europe/Moscow); вне этих часов "
              "— только просмотр")}},
      {R"({"work_hours":{"days":[7,6],"start":"10","end":"16","outside":"deny"}})",
       {hours("Приложение работает по выходным с 10 до 16; вне этих часов доступ закрыт")}},
      {R"({"work_hours":{"days":[1,2,3,4,5,5],"start":"8:00","end":"17:00"}})",
       {hours("Приложение работает по будням с 8:00 до 17:00; вне этих часов доступ закрыт")}},
      {R"({"work_hours":{"days":[0,9],"start":"9","end":"17","outside":"READ_ONLY"}})",
       {hours("Приложение работает  с 9 до 17; вне этих часов доступ закрыт")}},
      {R"({"work_hours":{"days":[],"start":"a","end":"b"}})",
       {hours("Приложение работает каждый день с a до b; вне этих часов доступ закрыт")}},
      {R"({"work_hours":{"days":[7,6,5,4,3,2,1],"start":"a","end":"b"}})",
       {hours("Приложение работает каждый день с a до b; вне этих часов доступ закрыт")}},
      {R"({"work_hours":{"days":[1,2,3,4,5,6,7,8],"start":"a","end":"b"}})",
       {hours("Приложение работает пн, вт, ср, чт, пт, сб, вс с a до b; вне этих часов доступ "
              "закрыт")}},
      {R"({"work_hours":{"days":[7,1,6],"start":"a","end":"b"}})",
       {hours("Приложение работает пн, сб, вс с a до b; вне этих часов доступ закрыт")}},
  });
}

// The notice appears up to three days ahead, limit included: exactly 72 hours gives one, a second
// more gives none. A date already past still gives one.
TEST_F(PolicyNotices, DeviceExpiry) {
  // Now is 2024-05-01 07:00 UTC; the date is shown in Moscow time.
  const auto expires = [](std::string when) {
    return notice(
        "Подключение этого устройства истекает " + when + ": после этого нужно будет войти заново",
        "device_expires", "warn");
  };
  // Offsets are converted before display: 23:30 at -05:00 on 3 May is 04:30 UTC on 4 May, shown as
  // 07:30. Lower-case t and z are accepted, but a space as separator, a missing offset or a bare
  // number yields no notice.
  check({
      {R"({"device_expires_at":"2024-05-04T07:00:00Z"})", {expires("04.05.2024 10:00")}},
      {R"({"device_expires_at":"2024-05-04T07:00:01Z"})", {}},
      {R"({"device_expires_at":"2024-05-03T23:30:00-05:00"})", {expires("04.05.2024 07:30")}},
      {R"({"device_expires_at":"2024-04-01T00:00:00+02:00"})", {expires("01.04.2024 01:00")}},
      {R"({"device_expires_at":"2024-05-02t07:00:00z"})", {expires("02.05.2024 10:00")}},
      {R"({"device_expires_at":"2024-05-02 07:00:00Z"})", {}},
      {R"({"device_expires_at":"2024-05-02T07:00:00"})", {}},
      {R"({"device_expires_at":"1714633200"})", {}},
      {R"({"device_expires_at":""})", {}},
  });
}

TEST_F(PolicyNotices, ComeInFixedOrder) {
  // The keys stand in another order than the expected kinds, so the order cannot come from the
  // input. Six conditions give five notices because download_only adds nothing beside the disk and
  // access notices.
  const char* everything = R"({
    "device_expires_at":"2024-05-02T12:15:00+03:00",
    "work_hours":{"days":[1],"start":"9","end":"18"},
    "sync_mode":"download_only",
    "conditional_access":{"restricted":true,"mode":"step_up"},
    "mfa":{"step_up_url":"https://idp.example/s"},
    "device_compliance":{"files_blocked":true,"app_version_ok":false,"min_app_version":"1.0.0"}})";
  const auto got = notices_of(everything, kNow);
  std::vector<std::string_view> kinds;
  for (const auto& n : got) kinds.push_back(n.kind);
  EXPECT_EQ(kinds,
            (std::vector<std::string_view>{"app_version", "disk_encryption", "conditional_access",
                                           "work_hours", "device_expires"}));
  // Stops the test on a wrong size, as the indexes below would otherwise read past the end.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], notice("Организация требует версию приложения не ниже 1.0.0, установлена "
                           "0.1.95. Обновите приложение.",
                           "app_version", "block", "update_app"));
  EXPECT_EQ(got[4].text,
            "Подключение этого устройства истекает 02.05.2024 12:15: после этого нужно будет "
            "войти заново");

  // The policy's own minimum gives the other version text, with the same action.
  const auto older = notices_of(R"({"min_app_version":"1.2.3"})", kNow);
  EXPECT_EQ(older, (std::vector<PolicyNotice>{notice(
                       "Политика требует версию приложения не ниже 1.2.3, установлена 0.1.95. "
                       "Обновите приложение.",
                       "app_version", "block", "update_app")}));
}

}  // namespace
}  // namespace sk::policy
