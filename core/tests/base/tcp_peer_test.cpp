// The owner of a loopback connection's other end, looked up in the kernel's socket tables, over
// IPv4 and IPv6, for a connection of our own user and one of another user.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/tcp_peer.h"

namespace sk {
namespace {

constexpr uid_t kOtherUser = 65534;

struct Family {
  const char* name;
  int family;
  const char* address;
};

// A listener on the loopback address of the family, on a free port; -1 when the family has none.
int loopback_listener(const Family& f, sockaddr_storage& at, socklen_t& size) {
  at = {};
  if (f.family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(at);
    v4.sin_family = AF_INET;
    ::inet_pton(AF_INET, f.address, &v4.sin_addr);
    size = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(at);
    v6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, f.address, &v6.sin6_addr);
    size = sizeof v6;
  }
  const int fd = ::socket(f.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // A child that never connects fails the accept instead of holding the test.
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

TEST(TcpPeer, NamesTheOwnerOfTheOtherEnd) {
  const std::vector<Family> families = {{"IPv4", AF_INET, "127.0.0.1"}, {"IPv6", AF_INET6, "::1"}};
  std::vector<uid_t> users = {::geteuid()};
  if (::geteuid() == 0) users.push_back(kOtherUser);
  for (const auto& f : families) {
    sockaddr_storage at{};
    socklen_t size = 0;
    const int listener = loopback_listener(f, at, size);
    if (listener < 0) {
      ADD_FAILURE() << f.name << ": no loopback listener: " << std::strerror(errno);
      continue;
    }
    for (const uid_t user : users) {
      SCOPED_TRACE(std::string(f.name) + " uid " + std::to_string(user));
      int hold[2];
      ASSERT_EQ(::pipe(hold), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // System calls only: connect as the user and hold the connection until told.
        ::close(hold[1]);
        if (user != ::geteuid() && (::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(2);
        const int fd = ::socket(f.family, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), size) != 0) ::_exit(3);
        char byte;
        (void)::read(hold[0], &byte, 1);
        ::_exit(0);
      }
      ::close(hold[0]);
      const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      EXPECT_GE(accepted, 0) << std::strerror(errno);
      if (accepted >= 0) {
        const auto owner = tcp_peer_uid(accepted);
        EXPECT_TRUE(owner) << owner.error().human();
        if (owner) {
          EXPECT_EQ(*owner, user);
        }
      }
      ::close(hold[1]);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      if (accepted >= 0) ::close(accepted);
    }
    // Not a connection at all.
    EXPECT_FALSE(tcp_peer_uid(listener));
    ::close(listener);
  }
}

// Another user's client that sent its request and closed before the lookup: what the kernel keeps
// of its socket names that user, or the lookup fails; it never passes for ours.
TEST(TcpPeer, AClosedPeerIsNotTakenForAnyUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "another local user needs root";
  const Family v4{"IPv4", AF_INET, "127.0.0.1"};
  sockaddr_storage at{};
  socklen_t size = 0;
  const int listener = loopback_listener(v4, at, size);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), size) != 0) ::_exit(3);
    if (::send(fd, "GET /cb HTTP/1.1\r\n\r\n", 22, MSG_NOSIGNAL) != 22) ::_exit(4);
    ::close(fd);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0) << std::strerror(errno);
  const auto owner = tcp_peer_uid(accepted);
  if (owner) {
    EXPECT_EQ(*owner, kOtherUser);
  }
  ::close(accepted);
  ::close(listener);
}

}  // namespace
}  // namespace sk
