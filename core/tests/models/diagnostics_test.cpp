/*
 * Checks the diagnostics report in its three written forms: a compact request body with sorted
 * keys, indented text in declared order, and the doctor answer for IPC. Two sample reports, one
 * with every member filled and one nearly empty, run through the forms. Absent optional members
 * are left out everywhere, but an empty list of checks is still written. Reports must also survive
 * a round trip through JSON unchanged.
 */
#include "models/diagnostics.h"

#include <sys/utsname.h>

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace sk::models {
namespace {

// One check lacks message and fixed_by and the other has both, so a single sample covers omission
// inside the list too. The log lines hold a quote and a tab to exercise escaping.
Diagnostics full() {
  Diagnostics d;
  d.app_version = "0.1.95";
  d.platform = platform::Platform::linux;
  d.os_version = "linux x86_64";
  d.checks = {{"server", CheckStatus::ok, std::nullopt, std::nullopt},
              {"cache", CheckStatus::fixed, "индекс повреждён", "пересоздан"}};
  d.queue = UploadQueue{3, 120};
  d.log_tail = std::vector<std::string>{"строка \"1\"", "line\t2"};
  return d;
}

// The platform is macos whatever the host, which shows that the writers use the stored field
// rather than asking the system.
Diagnostics bare() {
  Diagnostics d;
  d.app_version = "0.1.95";
  d.platform = platform::Platform::macos;
  return d;
}

TEST(Diagnostics, BodyInByteOrderWithAbsentMembersLeftOut) {
  EXPECT_EQ(
      json::dump(diagnostics_body(full())),
      R"({"app_version":"0.1.95","checks":[{"id":"server","status":"ok"},)"
      R"({"fixed_by":"пересоздан","id":"cache","message":"индекс повреждён","status":"fixed"}],)"
      R"("log_tail":["строка \"1\"","line\t2"],"os_version":"linux x86_64","platform":"linux",)"
      R"("queue":{"oldest_pending_s":120,"uploads_pending":3}})");
  EXPECT_EQ(json::dump(diagnostics_body(bare())),
            R"({"app_version":"0.1.95","checks":[],"platform":"macos"})");
}

TEST(Diagnostics, CommandLineFormInDeclaredOrder) {
  EXPECT_EQ(diagnostics_text(bare()),
            "{\n"
            "  \"app_version\": \"0.1.95\",\n"
            "  \"platform\": \"macos\",\n"
            "  \"checks\": []\n"
            "}");
  EXPECT_EQ(diagnostics_text(full()),
            "{\n"
            "  \"app_version\": \"0.1.95\",\n"
            "  \"platform\": \"linux\",\n"
            "  \"os_version\": \"linux x86_64\",\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"id\": \"server\",\n"
            "      \"status\": \"ok\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"cache\",\n"
            "      \"status\": \"fixed\",\n"
            "      \"message\": \"индекс повреждён\",\n"
            "      \"fixed_by\": \"пересоздан\"\n"
            "    }\n"
            "  ],\n"
            "  \"queue\": {\n"
            "    \"uploads_pending\": 3,\n"
            "    \"oldest_pending_s\": 120\n"
            "  },\n"
            "  \"log_tail\": [\n"
            "    \"строка \\\"1\\\"\",\n"
            "    \"line\\t2\"\n"
            "  ]\n"
            "}");
}

// The overall status is passed in, not derived from the checks: ok and fixed checks come out
// beside "warn", and an empty list beside "fail".
TEST(Diagnostics, DoctorAnswer) {
  EXPECT_EQ(json::dump(ipc_json::doctor(full().checks, CheckStatus::warn)),
            R"({"checks":[{"id":"server","status":"ok"},{"fixed_by":"пересоздан","id":"cache",)"
            R"("message":"индекс повреждён","status":"fixed"}],"overall":"warn"})");
  EXPECT_EQ(json::dump(ipc_json::doctor({}, CheckStatus::fail)),
            R"({"checks":[],"overall":"fail"})");
}

TEST(Diagnostics, ThisDeviceAndReadingBack) {
  // The expected OS string is the word "linux" plus the machine name from uname, so the test
  // depends on a Linux host.
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  Diagnostics d = Diagnostics::of_this_device("0.1.95", {{"x", CheckStatus::warn, "m", {}}});
  EXPECT_EQ(json::word_of(d.platform), "linux");
  EXPECT_EQ(d.os_version, "linux " + std::string(u.machine));

  // Members left out in writing must read back as empty optionals for the comparison to hold.
  for (const Diagnostics& v : {full(), bare(), d}) {
    auto back = json::from_json<Diagnostics>(json::to_json(v));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, v);
  }
  // Check statuses match by exact case with no fallback, so "OK" is refused.
  auto wrong = json::from_json<Diagnostics>(
      R"({"app_version":"1","platform":"linux","checks":[{"id":"a","status":"OK"}]})");
  EXPECT_EQ(wrong.error().message,
            "unknown variant `OK`, expected one of `ok`, `warn`, `fail`, `fixed`");
}

}  // namespace
}  // namespace sk::models
