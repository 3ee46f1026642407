/*
 * Starts the processes a service benchmark needs and talks to them over line channels.
 * ServerProcess runs a server program and collects the address and sign-in details it prints
 * before "ready". ServiceProcess prepares a home folder and settings under a scratch folder,
 * spawns the core program and signs in over its control socket, against a server started in this
 * process or one described by a Remote. From then on command exchanges JSON lines and restart
 * times a new start. A constructor reports trouble through `failure`, to be checked before sending
 * commands.
 */
#include "service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace sk::bench {

namespace fs = std::filesystem;

ServerProcess::ServerProcess(const char* program, const std::filesystem::path& dir) {
  const auto child = start_with_output(
      {program, "--seed", "demo", "--control", "--dir", (dir / "server").string()}, true);
  if (child.pid < 0) {
    failure = std::string(program) + " did not start";
    return;
  }
  pid_ = child.pid;
  channel_ = std::make_unique<LineChannel>(child.in, child.out);
  std::optional<std::string> line;
  // The 30 s limit applies to each line, not to the whole start. The loop ends with `line` holding
  // "ready", or empty when the program ended or went silent, which is how the check below tells
  // the two apart.
  while ((line = channel_->next_line(30 * 1000)) && *line != "ready") {
    const auto value = [&](std::string_view key) -> std::optional<std::string> {
      if (!line->starts_with(key)) return std::nullopt;
      return line->substr(key.size());
    };
    if (auto v = value("url: ")) remote.url = *v;
    if (auto v = value("ca: ")) remote.ca = *v;
    if (auto v = value("login: ")) remote.login = *v;
    if (auto v = value("password: ")) remote.password = *v;
  }
  if (!line) failure = "sk-fakeserver ended or stalled before it was ready";
}

ServerProcess::~ServerProcess() {
  channel_.reset();  // the end of its input stops it
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

std::optional<std::string> ServerProcess::control(const nlohmann::json& line) {
  // There is no channel when the program did not start.
  if (!channel_) return std::nullopt;
  return channel_->round_trip(line.dump());
}

ServiceProcess::ServiceProcess(std::string_view prefix, const char* core,
                               const std::function<void(settings::Settings&)>& adjust,
                               const std::function<void(fake::FakeServer&)>& prepare)
    : core_(core) {
  // Four random bytes give eight hex digits, so runs side by side get folders of their own.
  dir = scratch_root() / (std::string(prefix) + crypto::hex(crypto::random_bytes(4)));
  fake::Options options;
  options.dir = dir / "server";
  server = fake::FakeServer::start(options);
  fake::UserSpec alice;
  alice.login = "alice";
  alice.password = "alice-pass";
  server->add_user(alice);
  // Runs before the core is spawned, so whatever it puts on the server is there at the first
  // sign-in.
  if (prepare) prepare(*server);
  start({server->url(), server->ca_path(), alice.login, alice.password}, adjust);
}

ServiceProcess::ServiceProcess(std::string_view prefix, const char* core, const Remote& remote)
    : core_(core) {
  dir = scratch_root() / (std::string(prefix) + crypto::hex(crypto::random_bytes(4)));
  start(remote, {});
}

void ServiceProcess::start(const Remote& remote,
                           const std::function<void(settings::Settings&)>& adjust) {
  const fs::path home = dir / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  auto dirs = instance::InstanceDirs::create("default");
  if (!dirs || !dirs->ensure()) {
    failure = "no instance folder";
    return;
  }
  auto settings = settings::Settings::defaults();
  std::ifstream ca(remote.ca, std::ios::binary);
  settings.ca_pem.emplace_back(std::istreambuf_iterator<char>(ca),
                               std::istreambuf_iterator<char>());
  // Called after the defaults and the certificate are in place, so it can change either, and
  // before the save, since the core is spawned only afterwards.
  if (adjust) adjust(settings);
  if (!settings.save(*dirs)) {
    failure = "settings not saved";
    return;
  }
  socket = service::ipc::control_socket(dirs->root);
  spawn_core();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The socket accepts connections only once the core listens, so each try makes a new channel;
  // the first that opens stays in control_ for the commands that follow.
  while (!(control_ = std::make_unique<LineChannel>(LineChannel::unix_socket(socket)))->open()) {
    if (std::chrono::steady_clock::now() > until) {
      failure = "sk-core serve did not start";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The storage is added first because the sign-in names it by its key; if adding fails, no
  // sign-in is tried.
  if (!ok(command({{"cmd", "add_storage"}, {"server", remote.url}})) ||
      !ok(command({{"cmd", "login_password"},
                   {"login", remote.login},
                   {"password", remote.password},
                   {"storage_key", instance::storage_key(remote.url, std::nullopt)}})))
    failure = "no sign-in";
}

ServiceProcess::~ServiceProcess() {
  // The core is stopped while its server and folder still exist. The error code keeps a failed
  // removal from throwing out of the destructor.
  stop_core();
  server.reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

void ServiceProcess::spawn_core() {
  // Spawned, not forked: a fork copies the page tables of this process, fake server and all, and
  // a restart would time that copy (tens of milliseconds once the pairs are synced).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened for reading and writing because descriptors 1 and 2 become copies of it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  std::string program(core_);
  std::string serve("serve");
  std::string no_mount("--no-mount");
  char* argv[] = {program.data(), serve.data(), no_mount.data(), nullptr};
  // The child gets HOME as start set it, through environ. No PATH search is made, so core_ must be
  // a path; on failure pid_ is -1 and stop_core has nothing to signal.
  if (::posix_spawn(&pid_, core_, &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

void ServiceProcess::stop_core() {
  control_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
  }
  // Makes a second call harmless, such as the destructor's after a restart whose spawn failed.
  pid_ = -1;
}

std::optional<double> ServiceProcess::restart() {
  stop_core();
  // Taken after the old process is gone, so its shutdown is not counted but the spawning is.
  const auto began = std::chrono::steady_clock::now();
  spawn_core();
  const auto until = began + std::chrono::seconds(30);
  // Asked as often as a client could: the answer's time is what is measured.
  for (;;) {
    control_ = std::make_unique<LineChannel>(LineChannel::unix_socket(socket));
    if (control_->open() && ok(command({{"cmd", "ping"}})))
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Giving up leaves the spawned process running; the next stop_core ends it.
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::optional<nlohmann::json> ServiceProcess::command(const nlohmann::json& request) {
  const auto reply = control_->round_trip(request.dump());
  if (!reply) return std::nullopt;
  // A reply that is not valid JSON throws here; none is given only when the exchange itself
  // failed.
  return nlohmann::json::parse(*reply);
}

bool ServiceProcess::ok(const std::optional<nlohmann::json>& reply) {
  return reply && (*reply)["ok"] == true;
}

}  // namespace sk::bench
