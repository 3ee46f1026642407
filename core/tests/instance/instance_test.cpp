/*
 * Pins down how an instance name becomes a set of private folders, and how the helpers around it
 * treat server addresses, the home folder, relative paths and labels. In the folder tests a
 * TempHome comes first, InstanceDirs::create then turns a name into paths without touching the
 * disk, and ensure makes the folders. The other tests mostly run tables of input and expected
 * output through free functions. Refused names and relative paths are compared by their full
 * message, so a change of wording breaks these tests too.
 */
#include "instance/instance.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace sk::instance {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// A failed stat gives 0, so a missing folder fails the comparison with 0700 instead of passing
// unnoticed. The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray
// one of those would show as well.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(InstanceDirs, AcceptsPlainNamesAndBuildsThePaths) {
  test::TempHome home;
  for (const std::string name : {"default", "s2", "Work-2_test.1", "a.b", "x"}) {
    auto dirs = InstanceDirs::create(name);
    ASSERT_TRUE(dirs) << name << ": " << dirs.error().display();
    EXPECT_EQ(dirs->name, name);
    EXPECT_EQ(dirs->root, home.path() / "Library/Application Support/Skerry" / name);
    // The group container carries no instance name: the same path is expected for all five names.
    EXPECT_EQ(dirs->group_container,
              home.path() / "Library/Group Containers/M4QZT7XW2P.ru.orlenta.skerry");
    EXPECT_FALSE(fs::exists(home.path() / "Library")) << "nothing is made on disk";
  }
}

TEST(InstanceDirs, RefusesNamesThatCouldReachAPathOrScriptUnsafely) {
  test::TempHome home;
  struct Case {
    std::string name;
    // The name as the message shows it: in double quotes, with backslash, quote, newline, tab and
    // NUL escaped, while Cyrillic letters stay readable.
    std::string quoted;
  };
  // One dot inside a name passes in the test above, but two in a row are refused. The s suffix on
  // the NUL case keeps the zero byte; a plain literal would end there and test the harmless word
  // nul. The byte 0xff is not valid UTF-8 and comes out as the replacement character U+FFFD, the
  // three bytes ef bf bd.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {".", R"(".")"},
      {".hidden", R"(".hidden")"},
      {"a/b", R"("a/b")"},
      {"a\\b", R"("a\\b")"},
      {"a..b", R"("a..b")"},
      {"..", R"("..")"},
      {"with space", R"("with space")"},
      {"quote\"d", R"("quote\"d")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\t", R"("tab\t")"},
      {"имя", R"("имя")"},
      {"$HOME", R"("$HOME")"},
      {"a:b", R"("a:b")"},
      {"nul\0"s, R"("nul\0")"},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    auto dirs = InstanceDirs::create(c.name);
    ASSERT_FALSE(dirs) << c.name;
    EXPECT_EQ(dirs.error().kind(), ErrorKind::message);
    EXPECT_EQ(dirs.error().display(), "недопустимое имя инстанса: " + c.quoted);
  }
}

TEST(InstanceDirs, EnsureLeavesEveryFolderOwnerOnlyOnAFreshAndAnExistingTree) {
  test::TempHome home;
  auto dirs = InstanceDirs::create("s2");
  ASSERT_TRUE(dirs);
  const std::vector<fs::path> folders = {dirs->root, dirs->root / "cache", dirs->root / "sync",
                                         dirs->root / "logs", dirs->root / "tmp"};
  // Under mask 022 a folder requested with 0777 ends up as 0755, so finding 0700 proves that
  // ensure sets the mode itself. The mask belongs to the whole process, so it is put back before
  // an assertion can leave the test.
  const mode_t old_mask = ::umask(022);
  auto made = dirs->ensure();
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().display();
  for (const auto& folder : folders) EXPECT_EQ(mode_of(folder), 0700u) << folder;

  // Loosened by someone else, and holding files: closed again, nothing lost.
  for (const auto& folder : folders) fs::permissions(folder, fs::perms(0755));
  std::ofstream(dirs->root / "settings.json") << "{}";
  ASSERT_TRUE(dirs->ensure());
  for (const auto& folder : folders) EXPECT_EQ(mode_of(folder), 0700u) << folder;
  EXPECT_TRUE(fs::exists(dirs->root / "settings.json"));
}

TEST(InstanceDirs, EnsureStopsAtTheFirstFolderItCannotMake) {
  test::TempHome home;
  auto dirs = InstanceDirs::create("default");
  ASSERT_TRUE(dirs);
  fs::create_directories(dirs->root);
  // A regular file under the name of a folder blocks that one step of ensure while the rest of the
  // tree could still be made.
  std::ofstream(dirs->root / "sync") << "a file where a folder belongs";
  auto made = dirs->ensure();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), ErrorKind::io);
  // Fixes the order of work: cache comes before sync, logs and tmp after it. What was made before
  // the failure stays in place; there is no rollback.
  EXPECT_TRUE(fs::is_directory(dirs->root / "cache"));
  EXPECT_FALSE(fs::exists(dirs->root / "logs"));
  EXPECT_FALSE(fs::exists(dirs->root / "tmp"));
}

TEST(StorageKey, KeysTheHostOrTheWholeAddressAndTheTenant) {
  struct Case {
    std::string server;
    std::optional<std::string> tenant;
    std::string key;
  };
  // The host is lower-cased and characters such as the dot become "-", so port 8443 and tenant
  // "Sales" give files-example-com, then -8443, then -sales. Replacement counts characters, not
  // bytes: "Отдел" has five letters in ten bytes and yields five dashes after the separating one.
  // Brackets of an IPv6 host are replaced too, which is why a port after one follows two dashes.
  const std::vector<Case> cases = {
      {"https://files.example.com", std::nullopt, "files-example-com"},
      // Path, scheme, user and the case of the host do not change the key, nor does the scheme's
      // default port.
      {"https://Files.Example.COM/some/path?q=1", std::nullopt, "files-example-com"},
      {"http://files.example.com/", std::nullopt, "files-example-com"},
      {"https://user:pw@files.example.com", std::nullopt, "files-example-com"},
      {"https://files.example.com:443/", std::nullopt, "files-example-com"},
      {"http://files.example.com:80", std::nullopt, "files-example-com"},
      // Any other port follows the host, before the tenant.
      {"https://Files.Example.COM:8443/some/path?q=1", std::nullopt, "files-example-com-8443"},
      {"https://files.example.com:80", std::nullopt, "files-example-com-80"},
      {"https://files.example.com:8443", "Sales", "files-example-com-8443-sales"},
      // A tenant, even an empty one, adds "-" and itself with the same replacement.
      {"https://files.example.com", "", "files-example-com-"},
      {"https://files.example.com", "Sales Team", "files-example-com-sales-team"},
      {"https://files.example.com", "Отдел", "files-example-com------"},
      // Without a scheme "host:port" reads as a scheme with no host: the whole text counts.
      {"files.example.com:8443", std::nullopt, "files-example-com-8443"},
      {"files.example.com", std::nullopt, "files-example-com"},
      {"not a url", std::nullopt, "not-a-url"},
      {"", std::nullopt, ""},
      // An internationalised host: its ASCII form with a scheme, one "-" per character without.
      {"https://ПРИМЕР.рф", std::nullopt, "xn--e1afmkfd-xn--p1ai"},
      {"https://пример.рф/путь", "t", "xn--e1afmkfd-xn--p1ai-t"},
      {"пример.рф", std::nullopt, "---------"},
      {"https://[2001:DB8::1]", std::nullopt, "-2001-db8--1-"},
      {"https://[2001:DB8::1]:8443", std::nullopt, "-2001-db8--1--8443"},
      {"https://127.0.0.1:9000", std::nullopt, "127-0-0-1-9000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(storage_key(c.server, c.tenant), c.key) << c.server << " " << c.tenant.value_or("-");
}

TEST(HomeDir, FollowsHomeAndFallsBackToTheUserDatabase) {
  test::TempHome home;
  EXPECT_EQ(home_dir(), home.path());
  ::unsetenv("HOME");
  // With HOME gone the result depends on the account running the test, so the check asks merely
  // for some non-empty path.
  const auto fallback = home_dir();
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->empty());
}

TEST(DefaultMountPoint, IsTheNameInTheHomeFolder) {
  test::TempHome home;
  auto point = default_mount_point("Skerry Drive");
  ASSERT_TRUE(point) << point.error().display();
  EXPECT_EQ(*point, home.path() / "Skerry Drive");
}

// What counts is a component that is exactly "..". Longer names such as "..." or "..a" are
// ordinary, empty and "." components are harmless, and a backslash is no separator, so the last
// path is a single odd name.
TEST(CheckRelativePath, AcceptsOrdinaryNamesDotsAndDoubledSeparators) {
  for (const std::string path :
       {"a", "a/b/c", "./a", "a/./b", "a/.", ".", "a//b", "a/", "...", "..a", "a..", "a/..b/c",
        ".hidden/x", "имя с пробелом/файл.txt", "a\\..\\b"}) {
    auto checked = check_relative_path(path);
    EXPECT_TRUE(checked) << path << ": " << checked.error().display();
  }
}

TEST(CheckRelativePath, RefusesPathsThatLeaveTheFolderOrHoldNul) {
  struct Case {
    std::string path;
    std::string text;
  };
  // The check goes by components, not by where the path ends up: "a/../b" would stay inside the
  // folder and is refused all the same. The NUL message leaves the path out, unlike the other one.
  const std::vector<Case> cases = {
      {"..", "путь выходит за пределы папки: .."},
      {"../a", "путь выходит за пределы папки: ../a"},
      {"a/..", "путь выходит за пределы папки: a/.."},
      {"a/../b", "путь выходит за пределы папки: a/../b"},
      {"a//../b", "путь выходит за пределы папки: a//../b"},
      {"/a", "путь выходит за пределы папки: /a"},
      {"/", "путь выходит за пределы папки: /"},
      {"//a", "путь выходит за пределы папки: //a"},
      {"a\0b"s, "путь содержит NUL"},
      {"a/b\0"s, "путь содержит NUL"},
      {"\0"s, "путь содержит NUL"},
  };
  for (const auto& c : cases) {
    auto checked = check_relative_path(c.path);
    ASSERT_FALSE(checked) << c.path;
    EXPECT_EQ(checked.error().kind(), ErrorKind::message) << c.path;
    EXPECT_EQ(checked.error().display(), c.text) << c.path;
  }
}

TEST(CleanLabel, KeepsWordsOfASafeShortLabel) {
  struct Case {
    std::string label;
    std::optional<std::string> cleaned;
  };
  // Unwanted characters act as spaces, runs of spaces shrink to one and the ends are trimmed. The
  // limit is 40 characters, and trimming follows the cut: 39 x and " yz" are cut after the space,
  // which then goes, leaving 39. With 38 x and " Ёж" the cut falls right after "Ё", a two-byte
  // letter counted once. If nothing remains, the result is nullopt rather than an empty label.
  const std::vector<Case> cases = {
      {"Skerry", "Skerry"},
      {"Диск: [Компания]   {тест}", "Диск Компания тест"},
      {"a\"b$c/d:e\\f", "a b c d e f"},
      {"\ttab\x7f\u00a0nbsp\u3000ideo\u0085", "tab nbsp ideo"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {std::string(39, 'x').append(" yz"), std::string(39, 'x')},
      {std::string(38, 'x').append(" Ёж"), std::string(38, 'x').append(" Ё")},
      {"///", std::nullopt},
      {" \n ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_label(c.label), c.cleaned) << c.label;
}

}  // namespace
}  // namespace sk::instance
