#include "webdav/mount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/mount_tools.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "webdav/gvfs.h"

namespace sk::webdav::mount_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The near misses in the tests are built around this port and path: 52818 differs in the last
// digit, while 5281 and /Sk are mere prefixes of them.
constexpr std::string_view kUrl = "http://127.0.0.1:52817/Skerry/";
constexpr std::string_view kLine =
    "http://127.0.0.1:52817/Skerry/ on /Users/u/Skerry (webdav, nodev, noexec, nosuid, mounted "
    "by u)";

// A file that is missing reads as an empty string, just like an empty file, so tests that care
// about the difference ask fs::exists instead.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next line runs. The parent folder must exist already.
void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

using Tools = test::FakeMountTools;

TEST(MountTable, FindsTheUrlsMountPoint) {
  struct Case {
    std::string table;
    std::string url;
    std::optional<std::string> point;
  };
  const std::string other = "/dev/disk1s1 on / (apfs, local, journaled)\n";
  // Each table is what the mount tool would print. The point is the text between "on" and the
  // bracketed options with outer spaces trimmed, so a folder name may hold spaces itself, as "Dis
  // k" does; a line without "on" gives nothing.
  const std::vector<Case> cases = {
      {other + std::string(kLine) + "\n", std::string(kUrl), "/Users/u/Skerry"},
      // Without the scheme, and the URL given without its trailing "/".
      {"127.0.0.1:52817/Skerry/ on /Users/u/Skerry (webdav, nodev)\n",
       "http://127.0.0.1:52817/Skerry", "/Users/u/Skerry"},
      {"http://127.0.0.1:52817/Skerry/ on  /Users/u/Dis k  (webdav)", std::string(kUrl),
       "/Users/u/Dis k"},
      // Another port of the same volume.
      {"http://127.0.0.1:52818/Skerry/ on /Users/u/Skerry (webdav)\n", std::string(kUrl), {}},
      // A longer port or path that starts the same way is another server.
      {std::string(kLine) + "\n", "http://127.0.0.1:5281/", {}},
      {std::string(kLine) + "\n", "http://127.0.0.1:52817/Sk/", {}},
      {"http://127.0.0.1:52817/Skerry/ mounted (webdav)\n", std::string(kUrl), {}},
      {"", std::string(kUrl), {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mount_table::find_url(c.table, c.url), c.point) << c.table << " | " << c.url;

  // The point has to match whole and the file system has to be webdav: "/Users/u/Skerr" is only a
  // prefix of the mounted path, and "/" is mounted but as apfs.
  EXPECT_TRUE(mount_table::has_webdav_at(other + std::string(kLine), "/Users/u/Skerry"));
  EXPECT_FALSE(mount_table::has_webdav_at(kLine, "/Users/u/Skerr"));
  EXPECT_FALSE(mount_table::has_webdav_at(other, "/"));
}

TEST(MountTable, IsReadFromTheMountTool) {
  Tools tools;
  // The \xff byte is not valid UTF-8. It turns into U+FFFD in that one path, and the lines after
  // it are still found.
  tools.set("table",
            "http://127.0.0.1:1/y/ on /Users/u/\xff (webdav)\n" + std::string(kLine) + "\n");
  EXPECT_EQ(mount_point(kUrl, tools.paths), "/Users/u/Skerry");
  EXPECT_EQ(mount_point("http://127.0.0.1:1/y", tools.paths), "/Users/u/\uFFFD");
  EXPECT_EQ(mount_point("http://127.0.0.1:1/x/", tools.paths), std::nullopt);
  EXPECT_TRUE(webdav_mounted_at("/Users/u/Skerry", tools.paths));
  EXPECT_FALSE(webdav_mounted_at("/Users/u/Skerr", tools.paths));

  // A table that cannot be read is an empty one.
  tools.paths.mount = (tools / "missing").string();
  EXPECT_EQ(mount_point(kUrl, tools.paths), std::nullopt);
  EXPECT_FALSE(webdav_mounted_at("/Users/u/Skerry", tools.paths));
}

TEST(PreparePoint, MakesAMissingFolderAndAcceptsAnEmptyOne) {
  test::TempDir dir("sk-mount");
  const auto point = dir / "a" / "b" / "Skerry";
  ASSERT_TRUE(prepare_point(point));
  EXPECT_TRUE(fs::is_directory(point));
  // A second call on the folder just made has to succeed, since a mount may be repeated at the
  // same point.
  auto again = prepare_point(point);
  EXPECT_TRUE(again) << again.error().display();
}

TEST(PreparePoint, RefusesAFolderWithEntriesAndWhatIsNoFolder) {
  test::TempDir dir("sk-mount");
  for (const std::string entry : {".DS_Store", "file", "sub/"}) {
    // The first three characters give each entry a folder of its own: p.DS, pfil and psub. A
    // hidden file counts as content just as a plain one does.
    const auto point = dir / ("p" + entry.substr(0, 3));
    fs::create_directories(point);
    if (entry.ends_with('/'))
      fs::create_directory(point / entry);
    else
      write(point / entry, "");
    auto prepared = prepare_point(point);
    ASSERT_FALSE(prepared) << entry;
    EXPECT_EQ(prepared.error().display(),
              "папка " + point.string() + " не пуста: выберите другую точку монтирования");
  }

  // A plain file at the point is told apart from a folder with entries by the kind of error: io
  // here, against the "not empty" text above.
  write(dir / "plain", "x");
  auto file = prepare_point(dir / "plain");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), ErrorKind::io);

  // A parent that cannot be made is an Io error too.
  auto under_file = prepare_point(dir / "plain" / "sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), ErrorKind::io);
}

class Mount : public ::testing::Test {
 protected:
  Result<std::string> mount(const fs::path& point, std::string label = "Skerry",
                            std::string user = "skerry", std::string password = "Pw-0_9.x") {
    // The lookup of a name before :: considers only namespaces and types, so this member function
    // does not hide the namespace mount.
    return runtime.run(mount::mount(std::string(kUrl), std::move(user), std::move(password), point,
                                    std::move(label), tools.paths));
  }
  // The table line the mounter leaves once it has mounted at `point`.
  void mounted_at(const fs::path& point) {
    tools.set("table", std::string(kUrl) + " on " + point.string() + " (webdav, nodev)\n");
  }

  client::test::Runtime runtime;
  Tools tools;
};

TEST_F(Mount, UrlAlreadyMountedGivesItsPointAndTouchesNothing) {
  tools.set("table", std::string(kLine) + "\n");
  // The asked point differs from the one in the table, which shows that the existing mount wins:
  // its path is returned, the asked folder is not made, and the only tool run is the one that
  // lists mounts.
  const auto asked = tools / "elsewhere";
  auto mounted = mount(asked);
  ASSERT_TRUE(mounted) << mounted.error().display();
  EXPECT_EQ(*mounted, "/Users/u/Skerry");
  EXPECT_FALSE(fs::exists(asked));
  EXPECT_EQ(tools.calls(), "mount\n");
}

TEST_F(Mount, WritesTheScriptToExpectAndFindsTheVolumeAfterSomeChecks) {
  const auto point = tools / "Skerry Drive";
  mounted_at(point);
  tools.set("table_from", "4");  // the first look, then two more before it shows
  // The label also tests the cleaning of the volume name: colon, brackets and braces disappear and
  // the double space shrinks, leaving "Диск Компания тест" in the script below.
  auto mounted = mount(point, "Диск: [Компания]  {тест}", "skerry", "S3cr-et_pw.x");
  ASSERT_TRUE(mounted) << mounted.error().display();
  EXPECT_EQ(*mounted, point.string());
  EXPECT_TRUE(fs::is_directory(point));
  EXPECT_EQ(tools.calls(), "mount\nexpect\nmount\nmount\nmount\n");

  // The values stand in Tcl braces, where $ and [ ] are not substituted. Backslash escapes are not
  // expanded there either, so the \r in this C++ literal is a real carriage return byte in the
  // script. The last two lines hand the mounter's own exit status on as that of expect: it is item
  // 3 of the list that wait returns.
  EXPECT_EQ(tools.get("script"),
            "set timeout 50\n"
            "spawn /sbin/mount_webdav -i -S -v {Диск Компания тест} "
            "{http://127.0.0.1:52817/Skerry/} {" +
                point.string() +
                "}\n"
                "expect {\n"
                "-nocase -re {user ?name:} { send {skerry\r}; exp_continue }\n"
                "-nocase -re {password:} { send {S3cr-et_pw.x\r}; exp_continue }\n"
                "eof { }\n"
                "timeout { exit 75 }\n"
                "}\n"
                "catch wait result\n"
                "exit [lindex $result 3]\n");
  // The secret goes through standard input only.
  EXPECT_EQ(tools.get("expect_argv"), "-\n");
  EXPECT_EQ(tools.get("expect_env").find("S3cr-et_pw.x"), std::string::npos);
}

TEST_F(Mount, VolumeNameFallsBackToTheFolderName) {
  const auto point = tools / "Мой диск";
  mounted_at(point);
  // The volume must not show at the first look, or the mount would count as already there and no
  // script would be written.
  tools.set("table_from", "2");
  // Nothing of this label survives the cleaning, so the folder's name is used instead.
  ASSERT_TRUE(mount(point, " /// "));
  EXPECT_NE(tools.get("script").find("-v {Мой диск} {http"), std::string::npos)
      << tools.get("script");
}

TEST_F(Mount, UnsafeValuesAreRefusedBeforeAnyToolRuns) {
  struct Case {
    std::string point_name;
    std::string user;
    std::string password;
    std::string text;  // empty: the refusal of a script value, naming it
  };
  const std::string credentials = "учётные данные диска содержат недопустимые символы";
  // Credentials are held to a stricter rule than paths: a space or a non-ASCII letter is refused
  // in them, while other tests mount at "Skerry Drive" and "Мой диск". The path cases hold
  // characters that could close a brace, start a substitution or begin a new command in Tcl.
  const std::vector<Case> cases = {
      {"Skerry", "skerry", "pw}x", credentials},
      {"Skerry", "skerry", "pw x", credentials},
      {"Skerry", "sk erry", "pw", credentials},
      {"Skerry", "skérry", "pw", credentials},
      {"Skerry", "skerry", "pw\r", credentials},
      {"Sk}erry", "skerry", "pw", ""},
      {"Sk{erry", "skerry", "pw", ""},
      {"Sk[exec]", "skerry", "pw", ""},
      {"Sk$HOME", "skerry", "pw", ""},
      {"Sk\\", "skerry", "pw", ""},
      {"Sk\"q", "skerry", "pw", ""},
      {"Sk;x", "skerry", "pw", ""},
      {"Sk\nexit 0", "skerry", "pw", ""},
  };
  for (const auto& c : cases) {
    const auto point = tools / c.point_name;
    // An empty label: the folder's name becomes the volume name as well.
    auto mounted = mount(point, "", c.user, c.password);
    ASSERT_FALSE(mounted) << c.point_name << " " << c.user << " " << c.password;
    EXPECT_EQ(mounted.error().kind(), ErrorKind::message);
    if (c.text.empty())
      EXPECT_EQ(
          mounted.error().display(),
          "адрес, точка монтирования или имя тома содержит недопустимый символ: " + point.string());
    else
      EXPECT_EQ(mounted.error().display(), c.text);
    // The refusal comes before the folder is prepared, so a bad name leaves nothing on disk.
    EXPECT_FALSE(fs::exists(point)) << c.point_name;
  }
  // One set of tools serves all the cases, so a missing record here means that none of them ran a
  // tool, not even for the first look at the mount table.
  EXPECT_FALSE(fs::exists(tools / "calls"));

  // The URL goes into the script too.
  auto url = runtime.run(
      mount::mount("http://127.0.0.1:1/x}/", "skerry", "pw", tools / "p", "Skerry", tools.paths));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().display(),
            "адрес, точка монтирования или имя тома содержит недопустимый символ: "
            "http://127.0.0.1:1/x}/");
  EXPECT_FALSE(fs::exists(tools / "calls"));
}

TEST_F(Mount, FailedMounterReportsItsOwnLinesOnly) {
  // This is what a terminal session echoes: the spawn line, the prompts and even the password.
  // None of it may reach the error text, which is to hold only the mounter's line from standard
  // error.
  tools.set("expect_out",
            "spawn /sbin/mount_webdav -i -S -v {Skerry} {http://127.0.0.1:52817/Skerry/} {/p}\r\n"
            "User name: skerry\r\n"
            "Password:\r\n"
            "echo S3cr-et_pw.x\r\n");
  tools.set("expect_err", "mount_webdav: could not connect to the server\n");
  tools.set("expect_code", "5");
  const auto point = tools / "Skerry";
  auto mounted = mount(point, "Skerry", "skerry", "S3cr-et_pw.x");
  ASSERT_FALSE(mounted);
  EXPECT_EQ(mounted.error().display(),
            "не удалось смонтировать диск (код 5): mount_webdav: could not connect to the server");
}

TEST_F(Mount, MounterThatEndsWithoutTheVolumeOrNeverEndsFails) {
  const auto point = tools / "Skerry";
  auto missing = mount(point);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "mount_webdav завершился, но точка монтирования не найдена");
  // The first look and fifty after the mounter.
  EXPECT_EQ(tools.calls().size(), std::string("mount\nexpect\n").size() + 50 * 6);

  tools.set("hold", "");
  // The bound is shortened so that the test need not wait for the usual one. The error text is
  // fixed and names 60 seconds whatever is set here.
  tools.paths.mount_deadline = 300ms;
  auto slow = mount(point);
  tools.set("expect_code", "0");
  fs::remove(tools / "hold");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().display(), "монтирование не завершилось за 60 секунд");
}

// With neither the system's mounter nor GVfs, a mount says why and what still works, and leaves
// no folder behind.
TEST_F(Mount, NothingToMountWithSaysWhyAndMakesNoFolder) {
  // Without expect the system's mounter cannot be driven, which is enough to rule it out here.
  tools.paths.expect = (tools / "missing").string();
  ASSERT_EQ(mounter(tools.paths), Mounter::none);
  const auto point = tools / "Skerry";
  auto absent = mount(point);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().display(),
            "диск не смонтировать: нет ни GVfs (gio и пакет gvfs-backends в сеансе рабочего "
            "стола), ни системных средств монтирования WebDAV; диск доступен по адресу " +
                std::string(kUrl));
  // The choice of mounter is made before the folder is prepared, so the failure leaves the disk as
  // it was.
  EXPECT_FALSE(fs::exists(point));
  EXPECT_FALSE(fs::exists(tools / "calls"));
}

// What GVfs says of its mounts: gio's list, and the names of its FUSE folders.
TEST(GvfsListing, FindsTheDrivesMountAndItsFolder) {
  const std::string list =
      "Drive(0): Disk\n"
      "  Type: GProxyDrive (GProxyVolumeMonitorUDisks2)\n"
      "Mount(0): 127.0.0.1:52818 -> dav://skerry@127.0.0.1:52818/Skerry\n"
      "  Type: GDaemonMount\n"
      "Mount(1): 127.0.0.1:52817 -> dav://skerry@127.0.0.1:52817/Skerry\n"
      "  Type: GDaemonMount\n";
  struct Case {
    std::string url;
    std::optional<std::string> listed;
  };
  // The scheme has to agree as well as host, port and path: http matches dav, so the https URL
  // finds nothing although its port and path are listed. The answer is the location as gio wrote
  // it, user included and without a trailing slash added.
  const std::vector<Case> cases = {
      {std::string(kUrl), "dav://skerry@127.0.0.1:52817/Skerry"},
      {"http://127.0.0.1:52818/Skerry", "dav://skerry@127.0.0.1:52818/Skerry"},
      {"http://127.0.0.1:5281/Skerry/", {}},
      {"http://127.0.0.1:52817/Sk/", {}},
      {"https://127.0.0.1:52817/Skerry/", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(gvfs::listing::lists(list, c.url), c.listed) << c.url;
  // Escapes on either side compare decoded.
  EXPECT_EQ(gvfs::listing::lists("Mount(0): x -> dav://skerry@127.0.0.1:1/Sk%20D/\n",
                                 "http://127.0.0.1:1/Sk D/"),
            "dav://skerry@127.0.0.1:1/Sk%20D/");

  // In the FUSE names the path is the escaped prefix, %2FSkerry for /Skerry. The second entry has
  // the right port and path but is davs, so an http URL must pass it by for the third.
  const std::vector<std::string> names = {
      "dav:host=127.0.0.1,port=52818,ssl=false,user=skerry,prefix=%2FSkerry",
      "davs:host=127.0.0.1,port=52817,ssl=true,user=skerry,prefix=%2FSkerry",
      "dav:host=127.0.0.1,port=52817,ssl=false,user=skerry,prefix=%2FSkerry",
      "sftp:host=127.0.0.1,port=52817",
  };
  EXPECT_EQ(gvfs::listing::fuse_name(names, kUrl), names[2]);
  EXPECT_EQ(gvfs::listing::fuse_name(names, "http://127.0.0.1:52818/Skerry/"), names[0]);
  EXPECT_EQ(gvfs::listing::fuse_name(names, "http://127.0.0.1:52817/Other/"), std::nullopt);
  EXPECT_EQ(gvfs::listing::fuse_name({"dav:host=127.0.0.1,port=9,prefix=%2FSk%20D"},
                                     "http://127.0.0.1:9/Sk%20D/"),
            "dav:host=127.0.0.1,port=9,prefix=%2FSk%20D");
  // To mount, the user goes into the location and the trailing slash of the URL is kept.
  EXPECT_EQ(gvfs::location(kUrl, "skerry"), "dav://skerry@127.0.0.1:52817/Skerry/");
}

TEST(Unmount, TriesDiskutilThenUmountAndRemovesTheEmptyFolder) {
  struct Case {
    std::string diskutil_code;
    std::string umount_code;
    bool leave_a_file;
    std::string calls;
    std::string error;  // empty: success
  };
  // umount is tried only when diskutil fails. A folder with something in it is left alone and the
  // unmount still succeeds; if both tools fail, the text is the trimmed one from diskutil, not
  // that of umount.
  const std::vector<Case> cases = {
      {"0", "0", false, "diskutil unmount {p}\n", ""},
      {"1", "0", false, "diskutil unmount {p}\numount {p}\n", ""},
      {"0", "0", true, "diskutil unmount {p}\n", ""},
      {"1", "2", false, "diskutil unmount {p}\numount {p}\n",
       "не удалось отмонтировать {p}: Unmount of disk failed: busy"},
  };
  client::test::Runtime runtime;
  for (const auto& c : cases) {
    Tools tools;
    const auto point = tools / "Skerry";
    fs::create_directory(point);
    if (c.leave_a_file) write(point / "left", "");
    tools.set("diskutil_code", c.diskutil_code);
    tools.set("diskutil_err", "\n  Unmount of disk failed: busy \n");
    tools.set("umount_err", "umount: not this one\n");
    tools.set("umount_code", c.umount_code);
    auto done = runtime.run(mount::unmount(point.string(), tools.paths));
    // The temporary folder is new for each case, so the table writes {p} for the point and this
    // puts the real path in. Searching from the start again ends because the path itself holds no
    // {p}.
    const auto fill = [&](std::string text) {
      for (auto at = text.find("{p}"); at != std::string::npos; at = text.find("{p}"))
        text.replace(at, 3, point.string());
      return text;
    };
    EXPECT_EQ(tools.calls(), fill(c.calls));
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error().display();
      EXPECT_EQ(fs::exists(point), c.leave_a_file);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().display(), fill(c.error));
      EXPECT_TRUE(fs::exists(point));
    }
  }
}

TEST(Unmount, ToolThatCannotRunIsAnIoError) {
  client::test::Runtime runtime;
  Tools tools;
  tools.set("diskutil_code", "1");
  tools.paths.umount = (tools / "missing").string();
  // A diskutil that ran and failed leads on to umount, and only the umount that cannot be started
  // makes this an io error.
  auto no_umount = runtime.run(mount::unmount("/x", tools.paths));
  ASSERT_FALSE(no_umount);
  EXPECT_EQ(no_umount.error().kind(), ErrorKind::io);

  tools.paths.diskutil = (tools / "missing").string();
  tools.paths.umount = (tools / "umount").string();
  // A diskutil that cannot be started ends the unmount at once: umount is usable again here, yet
  // the record below shows it was not called.
  auto no_diskutil = runtime.run(mount::unmount("/x", tools.paths));
  ASSERT_FALSE(no_diskutil);
  EXPECT_EQ(no_diskutil.error().kind(), ErrorKind::io);
  EXPECT_EQ(tools.calls(), "diskutil unmount /x\n");  // the first round only
}

}  // namespace sk::webdav::mount_tests

namespace sk::webdav::mount_tests {

// GVfs through a stand-in of gio that notes what it is given, lists what it "mounted" and makes
// the FUSE folder gvfsd-fuse would show; the FUSE root is a plain folder of the test's.
class GvfsMount : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir.path().string();
    const auto gio = dir / "gio";
    std::ofstream(gio) << "#!/bin/sh\n"
                       << "d='" << d << "'\n"
                       << "while [ -e \"$d/hold-$2\" ]; do sleep 0.1; done\n"
                       << "case \"$1 $2\" in\n"
                       << "'mount -l') cat \"$d/list\" 2>/dev/null ;;\n"
                       << "'mount -u') echo \"unmount $3\" >> \"$d/calls\"; : > \"$d/list\"\n"
                       << "  rm -rf \"$d/fuse/\"* ;;\n"
                       << "mount*) printf '%s\\n' \"$@\" > \"$d/argv\"; env > \"$d/env\"\n"
                       << "  cat > \"$d/stdin\"\n"
                       << "  if [ -e \"$d/refuse\" ]; then\n"
                       << "    echo '(gio mount:7): GVFS-WARNING **: 01:02:03: noise' >&2\n"
                       << "    echo \"gio: $2: HTTP Error: Unauthorized\" >&2; exit 2; fi\n"
                       << "  echo \"Mount(0): 127.0.0.1:52817 -> $2\" > \"$d/list\"\n"
                       << "  [ -e \"$d/no-fuse\" ] || mkdir -p \"$d/fuse/" << kFuseName << "\" ;;\n"
                       << "esac\n";
    // The stream was a temporary, so the script is already closed here; Linux refuses to execute a
    // file that is still open for writing.
    fs::permissions(gio, fs::perms::owner_all);
    std::ofstream(dir / "dav.mount") << "[Mount]\nType=dav\n";
    fs::create_directories(dir / "fuse");
    // This path does not exist, which rules out the system's mounter and leaves the choice to
    // GVfs.
    tools.expect = (dir / "no-expect").string();
    tools.gio = gio.string();
    tools.gvfs_dav = (dir / "dav.mount").string();
    tools.gvfs_fuse = (dir / "fuse").string();
    // gio would reach gvfsd on the session bus; the stand-in needs none, but GVfs is only chosen
    // where one is named.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied at once, because the setenv below may invalidate the pointer from getenv. An empty
    // optional records that the variable was not set at all.
    if (bus != nullptr) saved_bus = bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  }
  // The environment belongs to the whole process, so the old state has to come back for the tests
  // that run later, including the state of being unset.
  void TearDown() override {
    if (saved_bus)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus->c_str(), 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  Result<std::string> mount(const std::string& password = "Pw-0_9.x") {
    return runtime.run(
        mount::mount(std::string(kUrl), "skerry", password, link(), "Skerry", tools));
  }
  // SetUp does not make "home", so a mount also has to create the link's parent folder.
  fs::path link() const { return dir / "home" / "Skerry"; }
  fs::path folder() const { return dir / "fuse" / kFuseName; }

  // Must agree with kUrl in scheme, host, port and path, as the mount's folder is found by this
  // name. The slash is escaped to keep it a single path component.
  static constexpr char kFuseName[] =
      "dav:host=127.0.0.1,port=52817,ssl=false,user=skerry,prefix=%2FSkerry";
  client::test::Runtime runtime;
  test::TempDir dir{"sk-gvfs"};
  MountTools tools;
  std::optional<std::string> saved_bus;
};

TEST_F(GvfsMount, PasswordOnStandardInputOnlyFolderAndLinkThenUnmountThroughTheLink) {
  ASSERT_EQ(mounter(tools), Mounter::gvfs);
  auto mounted = mount();
  ASSERT_TRUE(mounted) << mounted.error().display();
  EXPECT_EQ(*mounted, folder().string());
  EXPECT_EQ(read(dir / "argv"), "mount\ndav://skerry@127.0.0.1:52817/Skerry/\n");
  EXPECT_EQ(read(dir / "stdin"), "Pw-0_9.x\n");
  EXPECT_EQ(read(dir / "env").find("Pw-0_9.x"), std::string::npos);
  ASSERT_TRUE(fs::is_symlink(link()));
  EXPECT_EQ(fs::read_symlink(link()), folder());
  EXPECT_EQ(mount_point(kUrl, tools), folder().string());
  // The link counts as mounted because it leads to the mount's folder, though gio's list knows
  // nothing of it.
  EXPECT_TRUE(webdav_mounted_at(link(), tools));
  EXPECT_FALSE(webdav_mounted_at(dir / "elsewhere", tools));

  // Mounted already: the same folder, gio not asked to mount again.
  fs::remove(dir / "stdin");
  auto again = mount();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, folder().string());
  EXPECT_FALSE(fs::exists(dir / "stdin"));

  ASSERT_TRUE(runtime.run(mount::unmount(link().string(), tools)));
  // gio gets the folder the link points to, not the link's own path.
  EXPECT_EQ(read(dir / "calls"), "unmount " + folder().string() + "\n");
  // symlink_status looks at the link itself. A plain fs::exists would follow it to the removed
  // folder and report false even if the link were left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  EXPECT_EQ(mount_point(kUrl, tools), std::nullopt);
}

TEST_F(GvfsMount, WhatIsAtTheMountPointDecidesTheLink) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> put;
    bool linked;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, true},
      {"an empty folder", [](const fs::path& at) { fs::create_directories(at); }, true},
      {"a link of an earlier mount",
       [this](const fs::path& at) {
         // The target does not exist, but it lies under the FUSE root, which marks the link as one
         // of an earlier mount that may be replaced. The user's link in the last case leads
         // outside that root and is kept.
         fs::create_directory_symlink(dir / "fuse" / "dav:host=127.0.0.1,port=1", at);
       },
       true},
      {"the user's folder",
       [](const fs::path& at) {
         fs::create_directories(at);
         write(at / "mine.txt", "mine");
       },
       false},
      {"the user's link",
       [this](const fs::path& at) { fs::create_directory_symlink(dir.path(), at); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // remove_all deletes a link without following it, so clearing "home" does not touch the FUSE
    // folder that the previous case's link points to.
    fs::remove_all(dir / "home", ignored);
    fs::remove(dir / "list", ignored);
    fs::create_directories(dir / "home");
    c.put(link());
    auto mounted = mount();
    ASSERT_TRUE(mounted) << mounted.error().display();
    // The mount succeeds in every case with the FUSE folder as its result; what stands at the
    // point decides only whether a link is made.
    EXPECT_EQ(*mounted, folder().string());
    // read_symlink throws on what is not a link, so is_symlink has to be asked first.
    EXPECT_EQ(fs::is_symlink(link()) && fs::read_symlink(link()) == folder(), c.linked);
    if (!c.linked) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(link())));
    }
  }
}

TEST_F(GvfsMount, RefusalsSayGiosOwnWordsAndAMountWithoutFuseIsItsLocation) {
  write(dir / "refuse", "");
  auto refused = mount("S3cr-et_pw.x");
  ASSERT_FALSE(refused);
  // Standard error held two lines. The GVFS-WARNING one is dropped as noise and the line gio wrote
  // about the failure is kept, along with its exit code 2.
  EXPECT_EQ(refused.error().display(),
            "не удалось смонтировать диск (код 2): gio: dav://skerry@127.0.0.1:52817/Skerry/: "
            "HTTP Error: Unauthorized");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  // A password that a line of standard input could not carry is refused before gio runs.
  fs::remove(dir / "argv");
  auto odd = mount("two\nlines");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().display(), "учётные данные диска содержат недопустимые символы");
  EXPECT_FALSE(fs::exists(dir / "argv"));

  fs::remove(dir / "refuse");
  write(dir / "no-fuse", "");
  auto mounted = mount();
  ASSERT_TRUE(mounted) << mounted.error().display();
  // With no FUSE folder there is no path to link to, so the result is the dav location itself, and
  // a later look has to give the same one.
  EXPECT_EQ(*mounted, "dav://skerry@127.0.0.1:52817/Skerry/");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  EXPECT_EQ(mount_point(kUrl, tools), *mounted);
}

// A gio that never answers holds neither a status's look nor the service's stop past the bound.
TEST_F(GvfsMount, GioThatHangsIsGivenUpAtTheDeadline) {
  auto mounted = mount();
  ASSERT_TRUE(mounted) << mounted.error().display();
  // With no FUSE root to search, the look at the mount has to ask gio for its list, which is the
  // call held up below.
  tools.gvfs_fuse = (dir / "no-fuse-root").string();
  tools.mount_deadline = std::chrono::milliseconds(300);
  write(dir / "hold--l", "");
  EXPECT_EQ(mount_point(kUrl, tools), std::nullopt);
  write(dir / "hold--u", "");
  auto unmounted = runtime.run(mount::unmount(*mounted, tools));
  ASSERT_FALSE(unmounted);
  // Running out of time has its own text in place of an exit code and the tool's words.
  EXPECT_EQ(unmounted.error().display(),
            "не удалось отмонтировать " + *mounted + ": gio не ответил вовремя");
  fs::remove(dir / "hold--l");
  fs::remove(dir / "hold--u");
}

}  // namespace sk::webdav::mount_tests
