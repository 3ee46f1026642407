#pragma once

// A signed-in service of a benchmark's own, as a user's machine runs it: the fake server with the
// user "alice", a home folder whose instance "default" trusts the server's CA, `sk-core serve` as
// a process of its own, and a storage added and signed in over its control socket. The service
// keeps its sign-in in the keyring: the benchmark runs under scripts/with-keyring.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "instance/settings.h"
#include "process.h"
#include "skfake/fake_server.h"

namespace sk::bench {

// A fake server the service signs in to, and the user it signs in as.
struct Remote {
  std::string url;
  std::filesystem::path ca;
  std::string login;
  std::string password;
};

// sk-fakeserver as a process of its own with the demo data set, driven through its standard
// input (--control); it stops when this ends.
class ServerProcess {
 public:
  ServerProcess(const char* program, const std::filesystem::path& dir);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The server's answer to one control line; none when it could not be asked.
  std::optional<std::string> control(const nlohmann::json& line);

  Remote remote;                       // the demo user
  std::optional<std::string> failure;  // what did not come up

 private:
  pid_t pid_ = -1;
  std::unique_ptr<LineChannel> channel_;
};

class ServiceProcess {
 public:
  // `prefix` names the scratch folder (kept short: the control socket's path lies deep below it
  // and must fit a socket address); `adjust` changes the settings before the service starts,
  // `prepare` the server before the service signs in.
  ServiceProcess(std::string_view prefix, const char* core,
                 const std::function<void(settings::Settings&)>& adjust = {},
                 const std::function<void(fake::FakeServer&)>& prepare = {});
  // Signed in to a server of its own process instead (`server` stays empty).
  ServiceProcess(std::string_view prefix, const char* core, const Remote& remote);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // One request over the kept control connection; none when it fails.
  std::optional<nlohmann::json> command(const nlohmann::json& request);
  static bool ok(const std::optional<nlohmann::json>& reply);
  pid_t pid() const { return pid_; }
  // Stops the service and starts it again in the same home: the seconds from starting the process
  // to its first answered "ping"; none when it does not answer within 30 s.
  std::optional<double> restart();

  std::filesystem::path dir;  // the scratch folder, removed at the end
  std::filesystem::path socket;
  std::unique_ptr<fake::FakeServer> server;
  std::optional<std::string> failure;  // what did not come up

 private:
  void start(const Remote& remote, const std::function<void(settings::Settings&)>& adjust);
  void spawn_core();
  void stop_core();

  const char* core_;
  pid_t pid_ = -1;
  std::unique_ptr<LineChannel> control_;
};

}  // namespace sk::bench
