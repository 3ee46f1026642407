#include "sync/conflict_name.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace sk::sync::conflict_name_test
