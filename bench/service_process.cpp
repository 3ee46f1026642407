#include "service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/crypto.h"
#include "instance/instance.h"
#include "service/ipc.h"

namespace sk::bench {

namespace fs = std::filesystem;

ServiceProcess::ServiceProcess(std::string_view prefix, const char* core,
                               const std::function<void(settings::Settings&)>& adjust,
                               const std::function<void(fake::FakeServer&)>& prepare)
    : core_(core) {
  dir = scratch_root() / (std::string(prefix) + crypto::hex(crypto::random_bytes(4)));
  fake::Options options;
  options.dir = dir / "server";
  server = fake::FakeServer::start(options);
  fake::UserSpec alice;
  alice.login = "alice";
  alice.password = "alice-pass";
  server->add_user(alice);
  if (prepare) prepare(*server);

  const fs::path home = dir / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  auto dirs = instance::InstanceDirs::create("default");
  if (!dirs || !dirs->ensure()) {
    failure = "no instance folder";
    return;
  }
  auto settings = settings::Settings::defaults();
  std::ifstream ca(server->ca_path(), std::ios::binary);
  settings.ca_pem.emplace_back(std::istreambuf_iterator<char>(ca),
                               std::istreambuf_iterator<char>());
  if (adjust) adjust(settings);
  if (!settings.save(*dirs)) {
    failure = "settings not saved";
    return;
  }
  socket = service::ipc::control_socket(dirs->root);
  spawn_core();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(control_ = std::make_unique<LineChannel>(LineChannel::unix_socket(socket)))->open()) {
    if (std::chrono::steady_clock::now() > until) {
      failure = "sk-core serve did not start";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ok(command({{"cmd", "add_storage"}, {"server", server->url()}})) ||
      !ok(command({{"cmd", "login_password"},
                   {"login", "alice"},
                   {"password", "alice-pass"},
                   {"storage_key", instance::storage_key(server->url(), std::nullopt)}})))
    failure = "no sign-in";
}

ServiceProcess::~ServiceProcess() {
  stop_core();
  server.reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

void ServiceProcess::spawn_core() {
  pid_ = ::fork();
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(core_, core_, "serve", "--no-mount", static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

void ServiceProcess::stop_core() {
  control_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

std::optional<double> ServiceProcess::restart() {
  stop_core();
  const auto began = std::chrono::steady_clock::now();
  spawn_core();
  const auto until = began + std::chrono::seconds(30);
  // Asked as often as a client could: the answer's time is what is measured.
  for (;;) {
    control_ = std::make_unique<LineChannel>(LineChannel::unix_socket(socket));
    if (control_->open() && ok(command({{"cmd", "ping"}})))
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::optional<nlohmann::json> ServiceProcess::command(const nlohmann::json& request) {
  const auto reply = control_->round_trip(request.dump());
  if (!reply) return std::nullopt;
  return nlohmann::json::parse(*reply);
}

bool ServiceProcess::ok(const std::optional<nlohmann::json>& reply) {
  return reply && (*reply)["ok"] == true;
}

}  // namespace sk::bench
