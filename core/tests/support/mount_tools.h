#pragma once

// Stand-ins for the system's mount tools, written as shell scripts into a folder of the test's
// own. Each notes its call in "calls"; what it answers comes from files the test writes:
// - mount: prints "table" from its n-th call on, n from "table_from" (1 when absent);
// - expect: keeps its standard input in "script", its arguments in "expect_argv" and its
//   environment in "expect_env"; waits while "hold" exists; when "mount_on_expect" exists, adds
//   the mount its script asks for to "table", as the system's mounter would; prints "expect_out"
//   and "expect_err"; exits with "expect_code" (0 when absent);
// - diskutil and umount: print "<name>_err" to standard error and exit with "<name>_code".

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/temp_dir.h"
#include "webdav/mount.h"

namespace sk::test {

class FakeMountTools {
 public:
  FakeMountTools() {
    const std::string d = dir_.path().string();
    script("mount", "echo mount >> '" + d + "/calls'\n" +                                    //
                        "n=$(grep -c '^mount$' '" + d + "/calls')\n" +                       //
                        "from=$(cat '" + d + "/table_from' 2>/dev/null || echo 1)\n" +       //
                        "[ \"$n\" -ge \"$from\" ] && cat '" + d + "/table' 2>/dev/null\n" +  //
                        "exit 0\n");
    script("expect",
           "echo expect >> '" + d + "/calls'\n" +                                       //
               "cat > '" + d + "/script'\n" +                                           //
               "printf '%s\\n' \"$@\" > '" + d + "/expect_argv'\n" +                    //
               "env > '" + d + "/expect_env'\n" +                                       //
               "while [ -e '" + d + "/hold' ]; do sleep 0.02; done\n" +                 //
               "[ -e '" + d + "/mount_on_expect' ] && sed -n " +                        //
               "'s/^spawn .* {\\([^}]*\\)} {\\([^}]*\\)} {\\([^}]*\\)}$/\\2 on \\3 " +  //
               "(webdav, nodev, noexec, nosuid, mounted by u)/p' '" + d + "/script' >> '" + d +
               "/table'\n" +  //
               "cat '" + d + "/expect_out' 2>/dev/null\n" + "cat '" + d +
               "/expect_err' >&2 2>/dev/null\n" + "exit $(cat '" + d +
               "/expect_code' 2>/dev/null || echo 0)\n");
    for (const std::string name : {"diskutil", "umount"})
      script(name, "echo \"" + name + " $*\" >> '" + d + "/calls'\n" +  //
                       "cat '" + d + "/" + name + "_err' >&2 2>/dev/null\n" + "exit $(cat '" + d +
                       "/" + name + "_code' 2>/dev/null || echo 0)\n");
    paths.expect = (dir_ / "expect").string();
    paths.mount = (dir_ / "mount").string();
    paths.diskutil = (dir_ / "diskutil").string();
    paths.umount = (dir_ / "umount").string();
    // The system's mounter only: GVfs, where this machine has it, stays out of these tests.
    paths.gio = (dir_ / "no-gio").string();
  }

  std::filesystem::path operator/(const std::filesystem::path& name) const { return dir_ / name; }
  void set(std::string_view file, std::string_view text) const {
    std::ofstream(dir_ / file, std::ios::binary) << text;
  }
  std::string get(std::string_view file) const {
    std::ifstream in(dir_ / file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The tools called so far, one line each.
  std::string calls() const { return get("calls"); }

  webdav::MountTools paths;

 private:
  void script(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" + body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  TempDir dir_{"sk-mount"};
};

}  // namespace sk::test
