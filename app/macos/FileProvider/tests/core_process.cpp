/*
 * Brings up a signed-in core step by step: the fake server with its user, the container, the
 * instance settings carrying the server's CA, the forked service, and last the storage and login
 * over the control socket. A step that fails puts its text in `failure` and ends the constructor,
 * so a test has to check that field before it relies on the rest. The destructor stops the service
 * before the server it talks to.
 */
#include "core_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "fp_system.h"
#include "instance/instance.h"
#include "instance/settings.h"
#include "service/ipc.h"
#include "sk_mac_bridge.h"
#include "support/hang_limit.h"

namespace skfp::test {

namespace fs = std::filesystem;

CoreProcess::CoreProcess() {
  sk::fake::Options options;
  options.dir = home_.path() / "server";
  server = sk::fake::FakeServer::start(options);
  sk::fake::UserSpec alice;
  alice.login = "alice";
  alice.password = "alice-pass";
  server->add_user(alice);
  storage = server->personal_storage("alice");
  root = server->root_of(storage);

  // The container exists before the service starts, as the host makes it at its launch.
  if (!fp::containerForSecurityApplicationGroup(kGroup)) {
    failure = "no container";
    return;
  }
  auto dirs = sk::instance::InstanceDirs::create("default");
  if (!dirs || !dirs->ensure()) {
    failure = "no instance folder";
    return;
  }
  auto settings = sk::settings::Settings::defaults();
  std::ifstream ca(server->ca_path(), std::ios::binary);
  settings.ca_pem.emplace_back(std::istreambuf_iterator<char>(ca),
                               std::istreambuf_iterator<char>());
  if (!settings.save(*dirs)) {
    failure = "settings not saved";
    return;
  }
  control_ = sk::service::ipc::control_socket(dirs->root);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child's input and output go to /dev/null, while its error stream stays that of the test
    // run. If execl fails, _exit leaves without running the parent's exit handlers in the copy.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execl(SK_CORE_BIN, SK_CORE_BIN, "serve", "--no-mount", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const fs::path extension = home_.container() / "default.sock";
  // Both conditions are needed: the control socket may answer before the extension's own socket
  // exists, and tests connect to the latter.
  if (!app::test::pollFor([&] { return control({{"cmd", "ping"}}) && fs::exists(extension); })) {
    failure = "sk-core serve did not start";
    return;
  }
  const auto ok = [](const std::optional<nlohmann::json>& r) { return r && (*r)["ok"] == true; };
  if (!ok(control({{"cmd", "add_storage"}, {"server", server->url()}})) ||
      !ok(control({{"cmd", "login_password"}, {"login", "alice"}, {"password", "alice-pass"}})))
    failure = "no sign-in";
}

CoreProcess::~CoreProcess() {
  kill();
  server.reset();
}

void CoreProcess::kill() {
  // With a pid of -1 the system call would signal every process the user may signal. The reset to
  // -1 below makes a second kill(), such as the destructor's, do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::optional<nlohmann::json> CoreProcess::control(const nlohmann::json& request) const {
  auto line = SkCoreBridge::exchange(control_, request);
  if (!line) return std::nullopt;
  // With exceptions turned off, a malformed reply becomes a discarded value and is reported as
  // none.
  auto parsed = nlohmann::json::parse(*line, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace skfp::test
