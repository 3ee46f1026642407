/*
 * Runs a program as a second process and reads its output line by line through a pipe, so that a
 * test can wait for what the child reports. The pid is held until the child is reaped. The client
 * builder is for the child's side.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/file_secret_store.h"

extern char** environ;

namespace sk::client::test {

ChildProcess::ChildProcess(std::vector<std::string> args) {
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copy that dup2 makes on
  // standard output does not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  out_ = fds[0];
  // posix_spawn returns its error code. The destructor does not run after a throw here, so the
  // read end is closed by hand.
  if (rc != 0) {
    pid_ = -1;
    ::close(out_);
    throw std::runtime_error("posix_spawn");
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill();
  ::close(out_);
}

std::string ChildProcess::line() {
  std::string text;
  // One byte at a time, so that what follows the newline stays in the pipe for the next call.
  char c;
  while (::read(out_, &c, 1) == 1 && c != '\n') text += c;
  return text;
}

int ChildProcess::wait() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the pid may be reused; -1 stops the destructor from signalling it.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> ChildProcess::kill() {
  ::kill(pid_, SIGKILL);
  wait();
  std::vector<std::string> lines;
  for (std::string l = line(); !l.empty(); l = line()) lines.push_back(l);
  return lines;
}

Result<std::shared_ptr<ApiClient>> stored_sign_in_client(Runtime& runtime, const std::string& url,
                                                         const std::string& ca_file,
                                                         const std::string& store_dir) {
  transport::TransportConfig config;
  config.system_roots = ca_file;
  config.proxy = transport::ProxyNone{};
  auto made = ApiClient::create(url, platform::Platform::linux,
                                std::make_shared<FileSecretStore>(store_dir), "tokens:test", config,
                                runtime.executors());
  if (!made) return made;
  auto loaded = runtime.run((*made)->load_tokens());
  if (!loaded) return unexpected(std::move(loaded.error()));
  return made;
}

}  // namespace sk::client::test
