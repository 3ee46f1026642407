/*
 * Checks that replacing a file through a temporary part gives the target the new text and mode,
 * touches nothing a link points to, and keeps the old target on failure. Each case works in its
 * own temporary folder, with a "victim" file standing for what must not change.
 */
#include "base/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace sk::files {
namespace {

namespace fs = std::filesystem;
using sk::test::read_file;
using sk::test::write_file;

// Uses lstat, so a link is described itself and not its target. The mask keeps the setuid, setgid
// and sticky bits as well as the permissions, and 0 stands for a path that cannot be examined.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Whatever stands at the part's fixed name is replaced, never written through: a link there
// (planted by whoever may write in the folder) leaves its target as it was.
TEST(ReplaceWhole, WhatStandsAtThePartNameIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    // Puts something at the part's name before the call. The victim is the file a planted link may
    // point to.
    std::function<void(const fs::path& part, const fs::path& victim)> plant;
  };
  const std::vector<Case> cases{
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"link to a file",
       [](const fs::path& part, const fs::path& victim) { fs::create_symlink(victim, part); }},
      {"link to nothing yet",
       [](const fs::path& part, const fs::path& victim) {
         // The link's target does not exist, so opening the part through it for writing would
         // create "planted"; the last check looks for that.
         fs::create_symlink(victim.parent_path() / "planted", part);
       }},
      {"a part left behind, open to all",
       [](const fs::path& part, const fs::path&) {
         // The old part is longer than the new text and open to all, so reusing it could leave
         // trailing bytes or the wide mode on the target.
         write_file(part, "an older and much longer part");
         fs::permissions(part, fs::perms::all);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sk::test::TempDir dir("sk-files");
    const fs::path victim = dir / "victim" / "file";
    write_file(victim, "the victim's own bytes");
    const fs::path target = dir / "shared" / "unit.service";
    const fs::path part = target.string() + ".part";
    // The folder must exist before the case plants anything in it.
    fs::create_directories(target.parent_path());
    c.plant(part, victim);

    auto replaced = replace_whole(part, target, "new text", 0600);
    ASSERT_TRUE(replaced) << replaced.error().human();
    EXPECT_EQ(read_file(target), "new text");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(fs::is_symlink(target));
    // The status is taken without following links, so a dangling link left at the part's name
    // would still count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    EXPECT_EQ(read_file(victim), "the victim's own bytes");
    EXPECT_FALSE(fs::exists(dir / "victim" / "planted"));
  }
}

TEST(ReplaceWhole, AFailureLeavesTheOldTarget) {
  sk::test::TempDir dir("sk-files");
  const fs::path target = dir / "settings.json";
  write_file(target, "old");
  // A folder at the part's name cannot be removed as a file.
  fs::create_directories(dir / "settings.json.part" / "inside");
  // The folder at the part's name has another one inside, so a plain removal fails for it even
  // where empty folders may be removed.
  EXPECT_FALSE(replace_whole(dir / "settings.json.part", target, "new", 0600));
  EXPECT_EQ(read_file(target), "old");
}

}  // namespace
}  // namespace sk::files
