// A stand-in for the core's executable in the launcher's tests. Every run appends its arguments to
// the file $SK_STANDIN_LOG, one line, tab-separated. "service install" exits with
// $SK_STANDIN_INSTALL_EXIT (default 0) and, with $SK_STANDIN_INSTALL_SERVES=1, leaves a server
// running as a service manager would; "serve" is that server: it answers "ping" and "status" with
// the version $SK_STANDIN_VERSION (default 0.1.95) on the instance's control socket until it gets
// "quit". Anything else prints its arguments to standard output, "err" to standard error and exits
// with $SK_STANDIN_EXIT (default 0).

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/socket_address.h"

namespace {

std::string env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

void record(const std::string& line) {
  const std::string path = env("SK_STANDIN_LOG", "");
  if (path.empty()) return;
  if (FILE* file = std::fopen(path.c_str(), "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

void makeDirs(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at)
    if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), 0700);
}

// Serves the control socket until "quit".
int serve(const std::string& instance) {
  const std::string dir = env("HOME", "") + "/Library/Application Support/Skerry/" + instance;
  makeDirs(dir);
  const std::string path = dir + "/control.sock";
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sk::SocketAddress address(path);
  if (!address || ::bind(listener, address.get(), address.size()) != 0 ||
      ::listen(listener, 16) != 0)
    return 3;
  record("served\t" + std::to_string(::getpid()));
  const std::string version = env("SK_STANDIN_VERSION", "0.1.95");
  for (;;) {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    std::string request;
    char buffer[4096];
    while (request.find('\n') == std::string::npos) {
      const ssize_t n = ::read(connection, buffer, sizeof(buffer));
      if (n <= 0) break;
      request.append(buffer, size_t(n));
    }
    std::string reply = "{\"ok\":false,\"error\":\"неизвестная команда\"}\n";
    const bool quit = request.find("\"cmd\":\"quit\"") != std::string::npos;
    if (request.find("\"cmd\":\"ping\"") != std::string::npos)
      reply = "{\"ok\":true,\"result\":{\"pong\":true,\"version\":\"" + version + "\"}}\n";
    else if (request.find("\"cmd\":\"status\"") != std::string::npos)
      reply = "{\"ok\":true,\"result\":{\"version\":\"" + version + "\"}}\n";
    else if (quit)
      reply = "{\"ok\":true,\"result\":null}\n";
    (void)!::write(connection, reply.data(), reply.size());
    ::close(connection);
    if (quit) {
      ::unlink(path.c_str());
      return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string line;
  for (const auto& arg : args) line += (line.empty() ? "" : "\t") + arg;
  record(line);
  std::string instance = "default";
  if (args.size() >= 2 && args[0] == "--instance") {
    instance = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args == std::vector<std::string>{"serve"}) return serve(instance);
  if (args == std::vector<std::string>{"service", "install"}) {
    const int code = std::atoi(env("SK_STANDIN_INSTALL_EXIT", "0").c_str());
    if (env("SK_STANDIN_INSTALL_SERVES", "0") == "1" && ::fork() == 0) {
      ::setsid();
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      std::exit(serve(instance));
    }
    return code;
  }
  std::printf("%s\n", line.c_str());
  std::fprintf(stderr, "err\n");
  return std::atoi(env("SK_STANDIN_EXIT", "0").c_str());
}
