#pragma once

// Recording stand-ins for launchctl and systemctl, written as shell scripts into a folder of the
// test's own. Each call appends its arguments, joined by blanks, as one line of "calls". The verb
// is the first argument (the one after "--user" for systemctl); the n-th call of a verb exits with
// line n of "<verb>.codes" (its last line once the lines run out; 0 without the file) and prints
// "<verb>.out" and, on standard error, "<verb>.err".

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/launch_agent.h"
#include "support/temp_dir.h"

namespace sk::test {

class FakeLaunchTools {
 public:
  FakeLaunchTools() {
    const std::string d = dir_.path().string();
    const std::string body =
        "d='" + d + "'\n" +                               //
        "printf '%s\\n' \"$*\" >> \"$d/calls\"\n" +       //
        "verb=$1; [ \"$verb\" = --user ] && verb=$2\n" +  //
        "n=$(( $(cat \"$d/n.$verb\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$d/n.$verb\"\n" +
        "code=$(sed -n \"${n}p\" \"$d/$verb.codes\" 2>/dev/null)\n" +                 //
        "[ -z \"$code\" ] && code=$(tail -n 1 \"$d/$verb.codes\" 2>/dev/null)\n" +    //
        "cat \"$d/$verb.out\" 2>/dev/null; cat \"$d/$verb.err\" >&2 2>/dev/null\n" +  //
        "exit ${code:-0}\n";
    script("launchctl", body);
    script("systemctl", body);
    tools.launchctl = (dir_ / "launchctl").string();
    tools.systemctl = (dir_ / "systemctl").string();
  }

  // The folder that holds both tools.
  const std::filesystem::path& folder() const { return dir_.path(); }
  void set(std::string_view file, std::string_view text) const {
    std::ofstream(dir_ / file, std::ios::binary) << text;
  }
  // The calls so far, one per line.
  std::vector<std::string> calls() const {
    std::ifstream in(dir_ / "calls", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  launch::Tools tools;

 private:
  void script(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" + body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  TempDir dir_{"sk-launch"};
};

}  // namespace sk::test
