/*
 * Checks which device kind goes with which platform, and that the build under test calls itself
 * Linux, with an OS version made of that word and the machine name that uname gives.
 */
#include "base/platform.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace sk::platform {
namespace {

TEST(Platform, DeviceKindFollowsThePlatform) {
  struct Case {
    Platform platform;
    std::string_view kind;
  };
  const Case cases[] = {
      {Platform::macos, "desktop"}, {Platform::windows, "desktop"}, {Platform::linux, "desktop"},
      {Platform::ios, "mobile"},    {Platform::android, "mobile"},  {Platform::zoreru, "zoreru"},
  };
  // The enum value goes out as an int, so a failing row can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(device_kind(c.platform), c.kind) << int(c.platform);
}

TEST(Platform, ThisBuildReportsLinuxAndTheMachine) {
  EXPECT_EQ(json::word_of(current()), "linux");
  EXPECT_EQ(device_kind(current()), "desktop");
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(os_version(), std::string("linux ") + u.machine);
}

}  // namespace
}  // namespace sk::platform
