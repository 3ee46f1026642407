#include "sync/conflict_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace sk::sync::conflict_name_test {

const Timestamp kAt = *Timestamp::from_civil(2025, 3, 2, 9, 15, 30, 999'000'000);

TEST(ConflictName, StemExtensionAndLabel) {
  struct Case {
    const char* name;
    const char* device;
    unsigned counter;
    const char* copy;
  };
  const Case cases[] = {
      {"report.docx", "Office Mac 2", 1, "report.conflict-Office-Mac-2-20250302-091530.docx"},
      {"photo.jpeg", "Office Mac 2", 1, "photo.conflict-Office-Mac-2-20250302-091530.jpeg"},
      // A leading dot does not start an extension; the last dot does.
      {".profile", "Office Mac 2", 1, ".profile.conflict-Office-Mac-2-20250302-091530"},
      {"archive.tar.gz", "Office Mac 2", 1, "archive.tar.conflict-Office-Mac-2-20250302-091530.gz"},
      {"README", "Office Mac 2", 1, "README.conflict-Office-Mac-2-20250302-091530"},
      // Nothing left of the device name: two hyphens in a row.
      {"report.docx", "!!! --- ...", 1, "report.conflict--20250302-091530.docx"},
      // Letters and digits of any script stay; the rest becomes "-", stripped at the ends.
      {"отчёт.txt", "  Ноутбук Маши (2) ", 1, "отчёт.conflict-Ноутбук-Маши--2-20250302-091530.txt"},
      {"a.txt",
       "x\xff"
       "y",
       1, "a.conflict-x-y-20250302-091530.txt"},
      // A taken name gets a counter before the extension.
      {"report.docx", "Office Mac 2", 2, "report.conflict-Office-Mac-2-20250302-091530-2.docx"},
      {"README", "Office Mac 2", 3, "README.conflict-Office-Mac-2-20250302-091530-3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(conflict_name(c.name, c.device, kAt, c.counter), c.copy) << c.name << " " << c.device;
}

TEST(ConflictName, LabelCutToThirtyTwoCharacters) {
  EXPECT_EQ(device_label(std::string(40, 'a')), std::string(32, 'a'));
  // Characters, not bytes: 40 Cyrillic letters are 80 bytes.
  std::string cyrillic;
  for (int i = 0; i < 40; ++i) cyrillic += "ж";
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "ж";
  EXPECT_EQ(device_label(cyrillic), expected);
  // Stripped first, then cut: the leading hyphens do not use up the length.
  EXPECT_EQ(device_label("---" + std::string(40, 'b')), std::string(32, 'b'));
}

// A copy's name never passes 255 bytes: the stem gives way, whole characters at a time, and the
// mark and the extension stay; an extension too long for the mark gives way too.
TEST(ConflictName, LongNamesShortenToFit) {
  std::string cyrillic;
  for (int i = 0; i < 125; ++i) cyrillic += "д";
  struct Case {
    std::string name;
    unsigned counter;
    std::string ext;  // what the copy must end with
  };
  const std::vector<Case> cases = {
      {std::string(250, 'a') + ".docx", 1, "-20250302-091530.docx"},
      {cyrillic + ".txt", 1, "-20250302-091530.txt"},
      {cyrillic + "д.txt", 12, "-20250302-091530-12.txt"},
      {std::string(255, 'r'), 1, ".conflict-Office-Mac-2-20250302-091530"},
      {"a." + cyrillic + "д", 1, "д"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = conflict_name(c.name, "Office Mac 2", kAt, c.counter);
    EXPECT_LE(copy.size(), 255u);
    EXPECT_GE(copy.size(), 250u);
    EXPECT_TRUE(utf8::valid(copy)) << copy;
    EXPECT_TRUE(copy.ends_with(c.ext)) << copy;
    EXPECT_TRUE(copy.starts_with(c.name.substr(0, 1))) << copy;
    EXPECT_NE(copy.find(".conflict-Office-Mac-2-20250302-091530"), std::string::npos) << copy;
  }
}

}  // namespace sk::sync::conflict_name_test
