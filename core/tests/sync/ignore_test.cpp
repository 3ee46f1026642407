/*
 * Checks which relative paths an IgnoreSet matches and what becomes of a mask it cannot parse. The
 * tables show that a path matches as soon as one of its components, split at slashes, matches a
 * mask, and that the built-in masks stay in force beside the given ones. The path tests build one
 * set and pass it with a table to expect_paths, while the syntax and bad-mask tests build a new
 * set for each row. No state is shared between tests, so their order does not matter.
 */
#include "sync/ignore.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sk::sync {
namespace {

// One row of a path table; matched is the verdict for the whole path, so a hit on a parent folder
// counts as well as one on the last name.
struct PathCase {
  std::string path;
  bool matched;
};

// EXPECT rather than ASSERT lets the rows after a failed one still run. The path is printed
// because the source line is the same for every row.
void expect_paths(const IgnoreSet& set, const std::vector<PathCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(set.matches(c.path), c.matched) << c.path;
}

// A set built without masks still holds the built-in ones. Near misses pin case and position:
// film.mkv.part matches by its end but a.part.mkv does not, and deep/er/still.tmp/inside matches
// only through its folder still.tmp.
TEST(IgnoreSet, BuiltinMasksCatchJunkAtAnyDepthAndOnlyInTheirCase) {
  expect_paths(IgnoreSet(), {
                                {"a/.DS_Store", true},
                                {".Trashes/x/y", true},
                                {"docs/~$report.docx", true},
                                {"docs/report.docx", false},
                                {"Desktop.ini", false},
                                {"thumbs.db", false},
                                {"x/Thumbs.db", true},
                                {"._photo.jpg", true},
                                {"film.mkv.part", true},
                                {"a.part.mkv", false},
                                {"dl/setup.exe.crdownload", true},
                                {".~lock.report.odt#", true},
                                {".fseventsd/0000", true},
                                {"notes.txt", false},
                                {"deep/er/still.tmp/inside", true},
                            });
}

TEST(IgnoreSet, UserMaskMatchesWholeComponentsOnly) {
  const IgnoreSet set({"node_modules", "log"});
  expect_paths(set, {
                        {"web/node_modules/pkg/index.js", true},
                        {"node_modules", true},
                        {"web/node_modules2/a", false},
                        {"web/my_node_modules", false},
                        {"catalog", false},
                        {"logs/x", false},
                        {"a/log", true},
                    });
}

TEST(IgnoreSet, EmptyAndDotComponentsAreNeverTested) {
  // "*" and "{,x}" would match anything, even an empty name, were they tested.
  const IgnoreSet set({"*", "{,x}"});
  // The last row shows that a dot component is passed over without ending the search: in "./a" the
  // name a is still tested, and "*" matches it.
  expect_paths(set, {
                        {"", false},
                        {".", false},
                        {"..", false},
                        {"./..", false},
                        {"/", false},
                        {"//./", false},
                        {"./a", true},
                    });
}

// Whole names, starts and ends in ASCII are tested on the bytes; the other masks by the
// automaton. Both must read a name the same way, whatever bytes stand beside the ASCII part.
TEST(IgnoreSet, SimpleAndOtherMasksTogether) {
  // build is a whole name, tmp_* a start and *.bak an end, all in ASCII; a*z, отчёт* and
  // [0-9]*.log fall to the automaton.
  const IgnoreSet set({"build", "tmp_*", "*.bak", "a*z", "отчёт*", "[0-9]*.log"});
  // In "tmp_" and ".bak" the star stands for nothing; in the \xff rows it has to take a byte that
  // is not valid UTF-8.
  expect_paths(set, {
                        {"x/build", true},
                        {"build2", false},
                        {"tmp_", true},
                        {"tmp_\xff", true},
                        {"tmp", false},
                        {"файл.bak", true},
                        {"\xff.bak", true},
                        {".bak", true},
                        {"x.bak.old", false},
                        {"abcz", true},
                        {"az", true},
                        {"za", false},
                        {"отчёт за май", true},
                        {"мой отчёт", false},
                        {"7.log", true},
                        {"x.log", false},
                        {"notes.txt", false},
                    });
}

TEST(IgnoreSet, GlobSyntax) {
  struct Case {
    std::string mask;
    std::string name;
    bool matched;
  };
  // C++ escaping comes first, so "[\\]]" is the mask [\]]. A closing bracket right after [ or [!
  // is an ordinary member, as is a dash at either edge of the class. Nested braces multiply out:
  // x{a,b{c,d}}y accepts xay, xbcy and xbdy, hence not xby.
  const Case cases[] = {
      {"?", "a", true},
      {"?", "я", true},  // one character, not one byte
      {"?", "ab", false},
      {"a*c", "ac", true},
      {"a*c", "abbbc", true},
      {"a*c", "abcd", false},
      {"a**b", "ab", true},
      {"*", ".hidden", true},
      {"[abc].txt", "b.txt", true},
      {"[abc].txt", "d.txt", false},
      {"[abc].txt", "ab.txt", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "cx", false},
      {"[!a]", "я", true},
      {"[а-я]", "ж", true},
      {"[а-я]", "z", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[a-]", "b", false},
      {"[\\]]", "]", true},
      {"{a,b}.c", "a.c", true},
      {"{a,b}.c", "b.c", true},
      {"{a,b}.c", "c.c", false},
      {"{a,b}.c", "{a,b}.c", false},
      {"x{a,b{c,d}}y", "xay", true},
      {"x{a,b{c,d}}y", "xbdy", true},
      {"x{a,b{c,d}}y", "xby", false},
      {"{a,}z", "z", true},
      {"{a,}z", "az", true},
      {"{*.jpg,[0-9]?}", "p.jpg", true},
      {"{*.jpg,[0-9]?}", "7z", true},
      {"{*.jpg,[0-9]?}", "z7", false},
      {"a,b", "a,b", true},
      {"\\*.bak", "*.bak", true},
      {"\\*.bak", "old.bak", false},
      {"\\[x\\]", "[x]", true},
      {"\\{a\\}", "{a}", true},
      {"Report.*", "report.doc", false},
      {"*.BAK", "old.bak", false},
      {"a\xFF?",
       "a\xFF"
       "b",
       true},  // ill-formed bytes match themselves
      {"a\xFF", "a\xFE", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IgnoreSet({c.mask}).matches(c.name), c.matched) << c.mask << " ~ " << c.name;
  }
}

TEST(IgnoreSet, BadMaskIsSkippedWithOneWarningAndTheOthersStillApply) {
  struct Case {
    std::string mask;
    std::string message;
  };
  // "[]" counts as unclosed because its bracket is taken as a member. In "{a,{b}" the one closing
  // brace ends the inner group, leaving the outer open. "[a\\" is reported for its trailing
  // backslash, not for the open bracket.
  const Case cases[] = {
      {"[", "не закрыта квадратная скобка"},
      {"[]", "не закрыта квадратная скобка"},
      {"[!a", "не закрыта квадратная скобка"},
      {"{a,b", "не закрыта фигурная скобка"},
      {"{a,{b}", "не закрыта фигурная скобка"},
      {"a}", "закрывающая фигурная скобка без открывающей"},
      {"abc\\", "обратная косая черта в конце маски"},
      {"[a\\", "обратная косая черта в конце маски"},
      {"[z-a]", "диапазон z-a пуст"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // The bad mask sits between two good ones, so both those before it and those after it are
    // shown to survive.
    const IgnoreSet set({"*.bak", c.mask, "cache"});
    const std::string log = test::without_times(::testing::internal::GetCapturedStderr());
    // Comparing the whole output makes a second warning fail the row just as a missing one does.
    EXPECT_EQ(log,
              " WARN sk_core::sync::ignore: маска " + c.mask + " пропущена: " + c.message + "\n");
    EXPECT_TRUE(set.matches("old.bak")) << c.mask;
    EXPECT_TRUE(set.matches("a/cache/b")) << c.mask;
    EXPECT_TRUE(set.matches(".DS_Store")) << c.mask;
    // A bad mask must have no partial effect: "{a,b" read leniently could match the name a.
    EXPECT_FALSE(set.matches("a")) << c.mask;
  }
}

}  // namespace
}  // namespace sk::sync
