/*
 * Checks strict semantic version parsing, the ordering of parsed versions and the version built
 * into the app. Accepted texts must come back unchanged from text(), refused ones must give no
 * value, and ordering is tested over one ascending list.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/version.h"

namespace sk::version {
namespace {

TEST(SemVer, ReadsOnlyStrictVersions) {
  const char* valid[] = {
      "0.0.0",
      "1.2.3",
      "10.20.30",
      "1.2.3-x-y-z.--",
      "1.0.0-0.3.7",
      "1.0.0-alpha.0valid",
      "1.0.0-rc.1+build.1",
      "1.0.0+20130313144700",
      "1.0.0+001.-",
      "18446744073709551615.0.0",
  };
  for (const char* text : valid) {
    const auto v = parse_semver(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->text(), text);
  }
  const auto v = parse_semver("1.22.333-beta.4+exp.sha.5114f85");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (SemVer{1, 22, 333, "beta.4", "exp.sha.5114f85"}));

  // The last number is one above the largest unsigned 64-bit value and must be refused, not
  // wrapped to 0; the valid list holds that largest value. The entry before it starts with a
  // full-width digit, which does not count as a digit here.
  const char* invalid[] = {
      "",          "1",          "1.2",
      "1.2.3.4",   "v1.2.3",     " 1.2.3",
      "1.2.3 ",    "01.2.3",     "1.02.3",
      "1.2.03",    "1.2.3-",     "1.2.3+",
      "1.2.3-01",  "1.2.3-a..b", "1.2.3-a.",
      "1.2.3-a_b", "1.2.3+a+b",  "1.2.3+a..b",
      "1..3",      "-1.2.3",     "1.2.-3",
      "1.2.3-+b",  "+1.2.3",     "1.2.x",
      "1.2.3\n",   "１.2.3",     "18446744073709551616.0.0",
  };
  for (const char* text : invalid) EXPECT_FALSE(parse_semver(text)) << text;
}

TEST(SemVer, PrecedenceFollowsTheStandardList) {
  // Strictly ascending: numbers, pre-release identifiers (numeric by value, below alphanumeric,
  // which compare as ASCII; more identifiers rank higher), a release above its pre-releases,
  // build metadata only between otherwise equal versions.
  const std::vector<std::string> ascending = {
      "0.9.99",         "1.0.0-2",      "1.0.0-11",      "1.0.0-99999999999999999999999",
      "1.0.0-Z",        "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",     "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0-rc.1+zzz", "1.0.0",        "1.0.0+1",       "1.0.0+01",
      "1.0.0+2",        "1.0.0+10",     "1.0.0+10.0",    "1.0.0+A",
      "1.0.0+a",        "1.0.1-0",      "1.0.1",         "1.1.0",
      "1.10.0",         "2.0.0",        "10.0.0",        "18446744073709551615.0.0",
  };
  // Compares each pair in both directions, with the index order as the expected result. Equality
  // is therefore allowed only for an entry with itself, so even 1.0.0+1 and 1.0.0+01 must differ.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    const auto a = parse_semver(ascending[i]);
    ASSERT_TRUE(a) << ascending[i];
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const auto b = parse_semver(ascending[j]);
      ASSERT_TRUE(b) << ascending[j];
      EXPECT_EQ(*a <=> *b, i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(SemVer, AppVersionIsTheBuiltInText) {
  // These numbers must be updated with the built-in version; the next check ties them to kText.
  EXPECT_EQ(app_semver(), (SemVer{0, 1, 95, "", ""}));
  EXPECT_EQ(app_semver().text(), kText);
}

}  // namespace
}  // namespace sk::version
