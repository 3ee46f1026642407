/*
 * Serves a Unix socket from background threads and gives a test a temporary HOME. One thread
 * accepts connections and starts a worker for each, which reads a line, passes the parsed request
 * to the handler and closes the descriptor once the handler returns. The recorded requests are
 * shared under a mutex. Destruction wakes the accepting thread through a pipe and joins the
 * workers, so a handler that does not return holds up the destructor.
 */
#include "scripted_core.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "base/socket_address.h"
#include "sk_mac_bridge.h"

namespace skfp::test {

namespace fs = std::filesystem;

ScriptedCore::ScriptedCore(const fs::path& socket, Handler handler, bool read_first)
    : path_(socket), handler_(std::move(handler)), read_first_(read_first) {
  fs::create_directories(socket.parent_path());
  const sk::SocketAddress address(socket.native());
  if (!address || ::pipe(stop_) != 0) return;
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(socket.c_str());
  if (::bind(fd_, address.get(), address.size()) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    // With -1 listening() reports false, and the destructor does not close the descriptor twice.
    fd_ = -1;
    return;
  }
  acceptor_ = std::thread([this] { serve(); });
}

ScriptedCore::~ScriptedCore() {
  if (stop_[1] >= 0) {
    const char byte = 0;
    (void)!::write(stop_[1], &byte, 1);
  }
  // The accepting thread is joined first because it appends to workers_; after that the list no
  // longer changes.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& worker : workers_) worker.join();
  if (fd_ >= 0) ::close(fd_);
  for (int end : stop_)
    if (end >= 0) ::close(end);
  ::unlink(path_.c_str());
}

void ScriptedCore::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop pipe is checked before accepting, so a connection still pending at shutdown is not
    // taken.
    if (fds[1].revents) return;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ++connections_;
    workers_.emplace_back([this, conn] {
      std::optional<nlohmann::json> request;
      if (read_first_) {
        std::string line;
        char c;
        while (::read(conn, &c, 1) == 1 && c != '\n') line += c;
        // Parsing without exceptions yields a discarded value for bad input; an exception leaving
        // this thread would end the process.
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) {
          request = parsed;
          std::lock_guard lock(mu_);
          requests_.push_back(std::move(parsed));
        }
      }
      handler_(conn, request);
      ::close(conn);
    });
  }
}

std::vector<nlohmann::json> ScriptedCore::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ScriptedCore::send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return, where SIGPIPE would kill the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ScriptedCore::reply(int fd, const nlohmann::json& answer) {
  send_all(fd, answer.dump() + "\n");
}

TestHome::TestHome(std::size_t length) {
  root_ = fs::temp_directory_path() / ("skfp-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(std::random_device{}() % 100000));
  fs::create_directories(root_);
  path_ = root_;
  if (length > root_.native().size() + 1) {
    // The 1 is the separator: length 100 over a 30-byte root gives 69 letters, and 30 + 1 + 69 =
    // 100.
    path_ = root_ / std::string(length - root_.native().size() - 1, 'h');
    fs::create_directories(path_);
  }
  if (const char* home = std::getenv("HOME")) saved_ = home;
  ::setenv("HOME", path_.c_str(), 1);
}

TestHome::~TestHome() {
  if (saved_) ::setenv("HOME", saved_->c_str(), 1);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path TestHome::container() const {
  return path_ / "Library" / "Group Containers" / kGroup;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace skfp::test
