// sk-core on a launch agent of the test's choosing: `launch_host launchd|systemd <tool folder>
// <sk-core arguments...>` runs the command line's entry with that backend and with the
// "launchctl" and "systemctl" of the folder in place of the system's.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: launch_host launchd|systemd <tool folder> <arguments...>\n", stderr);
    return 2;
  }
  sk::cli::LaunchSetup launch;
  if (std::string_view(argv[1]) == "launchd") launch.backend = sk::launch::launchd_agent;
  launch.tools.launchctl = std::string(argv[2]) + "/launchctl";
  launch.tools.systemctl = std::string(argv[2]) + "/systemctl";
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + 3, argv + argc);
  args.push_back(nullptr);
  sk::cli::entry(static_cast<int>(args.size()) - 1, args.data(), std::move(launch));
}
