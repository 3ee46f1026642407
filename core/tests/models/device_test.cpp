/*
 * Checks how a device record is read from flat JSON, written back, and turned into a registration
 * request. The registration members sit at the top level beside the device's own, though in C++
 * they form a nested struct. Registration values are set aside while the object is read and
 * decoded at its end, which decides both the order of errors and the positions they name. The
 * request body leaves absent members out, whereas the written record shows them as null.
 */
#include "models/device.h"

#include <gtest/gtest.h>

#include "support/decode.h"

#include "base/json.h"

namespace sk::models {
namespace {

// The closing brace is left off on purpose: device_with appends further members and then closes
// the object.
constexpr std::string_view kMinimalDevice =
    R"({"platform":"linux","name":"Мой ноутбук","app_version":"0.1.95","os_version":"linux x86_64")";

// The comma is added only when members follow, since a trailing comma before the brace would be
// invalid JSON and fail every test that passes an empty string.
std::string device_with(std::string_view members) {
  std::string s(kMinimalDevice);
  if (!members.empty()) s += ",";
  return s + std::string(members) + "}";
}

TEST(Device, ReadsTheFourRequiredKeysAlone) {
  auto d = json::from_json<Device>(device_with(""));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->registration.platform, Platform::linux);
  EXPECT_EQ(d->registration.name, "Мой ноутбук");
  EXPECT_EQ(d->registration.os_version, "linux x86_64");
  EXPECT_FALSE(d->device_id);
  EXPECT_FALSE(d->status);
  EXPECT_FALSE(d->registered_at);
  EXPECT_FALSE(d->last_seen_at);
  EXPECT_FALSE(d->registration.install_id);
  EXPECT_FALSE(d->registration.push);
}

// The unknown key "zzz" appears twice with different values and is skipped both times. The
// platform is given as a map whose single key is the word; an empty map is accepted as its value,
// like null.
TEST(Device, ReadsEveryMember) {
  auto d = json::from_json<Device>(
      R"({"device_id":"d1","status":"revoked","registered_at":"2024-05-01 10:00:00",)"
      R"("last_seen_at":"","zzz":[1,{"a":true}],"install_id":"i1",)"
      R"("push":["apns","t"],"platform":{"macos":{}},"name":"n","app_version":"v",)"
      R"("os_version":"o","zzz":null})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->device_id, "d1");
  EXPECT_EQ(d->status, DeviceStatus::revoked);
  // A time with a space for the T and no offset is accepted and taken as UTC.
  EXPECT_EQ(d->registered_at, Timestamp::from_civil(2024, 5, 1, 10, 0, 0));
  EXPECT_FALSE(d->last_seen_at);
  EXPECT_EQ(d->registration.platform, Platform::macos);
  EXPECT_EQ(d->registration.install_id, "i1");
  EXPECT_EQ(d->registration.push, (PushToken{"apns", "t"}));
  // In object form the push keys may come in either order; the array form is always provider, then
  // token.
  EXPECT_EQ(*json::from_json<Device>(device_with(R"("push":{"token":"t","provider":"apns"})")),
            *json::from_json<Device>(device_with(R"("push":["apns","t"])")));
}

TEST(Device, StatusWords) {
  struct Case {
    std::string_view member;
    std::optional<DeviceStatus> status;
  };
  // Words match by exact case, so "Active" is as unknown as "frozen", and both become other
  // instead of failing. Null is different: it leaves the status empty.
  const Case cases[] = {
      {R"("status":"active")", DeviceStatus::active},
      {R"("status":"wipe_pending")", DeviceStatus::wipe_pending},
      {R"("status":"wiped")", DeviceStatus::wiped},
      {R"("status":"Active")", DeviceStatus::other},
      {R"("status":"frozen")", DeviceStatus::other},
      {R"("status":{"revoked":null})", DeviceStatus::revoked},
      {R"("status":{"frozen":null})", DeviceStatus::other},
      {R"("status":null)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = json::from_json<Device>(device_with(c.member));
    ASSERT_TRUE(d) << c.member << ": " << d.error().text();
    EXPECT_EQ(d->status, c.status) << c.member;
  }
  // The leniency covers unknown words only; a number still refuses the record.
  EXPECT_EQ(test::decode_message<Device>(device_with(R"("status":5)")), "expected value");
}

TEST(Device, Errors) {
  // Unlike status, platform has no fallback value, so an unknown word is an error that lists the
  // accepted ones.
  constexpr std::string_view kPlatforms =
      "one of `macos`, `windows`, `linux`, `ios`, `android`, `zoreru`";
  struct Case {
    std::string input;
    std::string message;
  };
  // Skipped values must still be valid JSON, hence the failure inside "zzz". When several members
  // are missing, the first in declared order is named, so platform comes before name. In push, a
  // wrong element type is reported before a wrong length: [1,"b","c"] complains about the 1, while
  // ["a","b","c"] complains about the count. A whole device has no array form.
  const Case cases[] = {
      {R"({"platform":"linux","app_version":"v","os_version":"o"})", "missing field `name`"},
      {R"({"app_version":"v","os_version":"o"})", "missing field `platform`"},
      // Refused before the second value is read.
      {device_with(R"("platform":"Linux")"), "duplicate field `platform`"},
      {device_with(R"("zzz":[tru])"), "expected ident"},
      {R"({"platform":"Linux","name":"n","app_version":"v","os_version":"o"})",
       "unknown variant `Linux`, expected " + std::string(kPlatforms)},
      {R"({"platform":{"beos":null},"name":"n","app_version":"v","os_version":"o"})",
       "unknown variant `beos`, expected " + std::string(kPlatforms)},
      {R"({"platform":5,"name":"n","app_version":"v","os_version":"o"})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"platform":null,"name":"n","app_version":"v","os_version":"o"})",
       "invalid type: null, expected string or map"},
      {R"({"platform":{},"name":"n","app_version":"v","os_version":"o"})",
       "invalid value: map, expected map with a single key"},
      {R"({"platform":{"linux":null,"macos":null},"name":"n","app_version":"v","os_version":"o"})",
       "invalid value: map, expected map with a single key"},
      {R"({"platform":{"linux":1},"name":"n","app_version":"v","os_version":"o"})",
       "invalid type: integer `1`, expected unit"},
      {R"({"platform":{"linux":{"a":null}},"name":"n","app_version":"v","os_version":"o"})",
       "invalid type: map, expected unit"},
      {device_with(R"("name":"again")"), "duplicate field `name`"},
      {device_with(R"("device_id":"a","device_id":tru)"), "duplicate field `device_id`"},
      {device_with(R"("install_id":5)"), "invalid type: integer `5`, expected a string"},
      {device_with(R"("push":{"provider":"apns"})"), "missing field `token`"},
      {device_with(R"("push":{})"), "missing field `provider`"},
      {device_with(R"("push":["apns"])"),
       "invalid length 1, expected struct PushToken with 2 elements"},
      {device_with(R"("push":["a","b","c"])"), "invalid length 3, expected 2 elements in sequence"},
      {device_with(R"("push":[1,"b","c"])"), "invalid type: integer `1`, expected a string"},
      {device_with(R"("push":"apns")"), "invalid type: string \"apns\", expected struct PushToken"},
      {device_with(R"("registered_at":"2024-05-01")"), "время не разобралось: 2024-05-01"},
      {R"(["linux","n","v","o"])", "invalid type: sequence, expected struct Device"},
      {device_with("") + " x", "trailing characters"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::decode_message<Device>(c.input), c.message) << c.input;
}

TEST(Device, SetAsideErrorsNameTheEndOfTheObject) {
  EXPECT_EQ(test::decode_text<Device>(R"({"name":5,"platform":"linux",)"
                                      "\n"
                                      R"("app_version":"v","os_version":"o"})"),
            "invalid type: integer `5`, expected a string at line 2 column 35");
  EXPECT_EQ(test::decode_text<Device>(R"({"name":"n"})"),
            "missing field `platform` at line 1 column 12");
  // Own members fail where they stand.
  EXPECT_EQ(test::decode_text<Device>(R"({"device_id":5,"name":"n"})"),
            "invalid type: integer `5`, expected a string at line 1 column 14");
  // Undeclared keys given twice are dropped without error.
  EXPECT_EQ(test::decode_text<Device>(device_with(R"("x":1,"x":2)")), "ok");
}

// The expected body spells out "linux", so this test passes only when run on Linux.
TEST(Device, RegistrationBodyOfThisDevice) {
  auto reg = DeviceRegistration::of_this_device("ноутбук", "0.1.95", "inst-1");
  EXPECT_EQ(reg.platform, platform::current());
  EXPECT_EQ(json::dump(registration_body(reg)),
            R"({"app_version":"0.1.95","install_id":"inst-1","name":"ноутбук","os_version":")" +
                platform::os_version() + R"(","platform":"linux"})");
  // With install_id reset its key disappears from the body instead of turning into null, and push
  // appears as a nested object.
  reg.install_id.reset();
  reg.push = PushToken{"apns", "t"};
  EXPECT_EQ(json::dump(registration_body(reg)),
            R"({"app_version":"0.1.95","name":"ноутбук","os_version":")" + platform::os_version() +
                R"(","platform":"linux","push":{"provider":"apns","token":"t"}})");
}

// Writing loses the unknown status word: "frozen" was read as other and comes out as "other". The
// time is normalised as well, from 10:00 at +03:00 to 07:00 with a Z suffix, not the +00:00 used
// in IPC answers.
TEST(Device, WrittenFlatInDeclaredOrder) {
  auto d = json::from_json<Device>(
      device_with(R"("status":"frozen","last_seen_at":"2024-05-01T10:00:00+03:00")"));
  ASSERT_TRUE(d);
  EXPECT_EQ(json::to_json(*d),
            R"({"device_id":null,"status":"other","registered_at":null,)"
            R"("last_seen_at":"2024-05-01T07:00:00Z","platform":"linux","name":"Мой ноутбук",)"
            R"("app_version":"0.1.95","os_version":"linux x86_64","install_id":null,"push":null})");
}

}  // namespace
}  // namespace sk::models
