#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/base64.h"
#include "platform/secrets.h"

#include "webdav/peers/tools.h"

namespace sk::webdav::test {
namespace {

class LockoutTest : public PeerTest {
 protected:
  // The drive's origin: "http://127.0.0.1:PORT".
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(dav_->addr.port); }

  static int challenges(const CurlAnswer& answer) {
    int count = 0;
    std::string lowered = answer.headers;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t at = 0; (at = lowered.find("www-authenticate:", at)) != std::string::npos;
         ++at)
      ++count;
    return count;
  }

  // The drive again, with connections that have not authenticated waiting up to `idle`.
  void restart_drive(std::chrono::milliseconds idle) {
    runtime_.start(dav_->task.stop()).get();
    dav_.reset();
    auto started = run(WebdavServer::start_on(secrets::MemorySecretStore::create(), fs_, "Skerry",
                                              0, runtime_.io.get_executor(), idle));
    ASSERT_TRUE(started) << started.error().display();
    dav_.emplace(std::move(*started));
  }

  void expect_outside_prefix_is_404() {
    for (const std::string path : {"/", "/Other/", "/skerry/", "/Skerr"}) {
      const CurlAnswer answer = curl(Auth::none, {}, origin() + path);
      EXPECT_EQ(answer.status, 404) << path << "\n" << answer.said();
      EXPECT_EQ(challenges(answer), 0) << path << "\n" << answer.said();
    }
  }
};

// A connection to the drive, its reads waiting up to the limit of a hung test; -1 when none.
// System calls only.
int connect_drive(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval limit{sk::test::kHangLimit.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status of one request on a connection of its own, or -1. System calls only: it runs in a
// forked child.
int raw_status(std::uint16_t port, const std::string& request) {
  const int fd = connect_drive(port);
  if (fd < 0) return -1;
  char head[16];
  std::size_t got = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    while (got < 12) {
      const ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (got < 12) return -1;
  return (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
}

// A connection's answer head (status line and fields, up to the blank line) and whether the
// server then closed it; empty when no head came. System calls only: it runs in a forked child.
struct RawAnswer {
  char head[512] = {};
  bool closed = false;
};

RawAnswer raw_answer(int fd, bool then_closed) {
  RawAnswer out;
  std::size_t got = 0;
  while (got + 1 < sizeof out.head) {
    const ssize_t n = ::recv(fd, out.head + got, 1, 0);
    if (n <= 0) break;
    ++got;
    if (got >= 4 && std::memcmp(out.head + got - 4, "\r\n\r\n", 4) == 0) break;
  }
  char byte;
  if (then_closed) out.closed = ::recv(fd, &byte, 1, 0) == 0;
  return out;
}

// Another user holds more connections than the drive serves, each refused once for want of a
// password and then quiet (their wait is long here, so only their places can let anyone else in):
// the owner's PROPFIND is answered all the same. And a connection without a password is closed at
// its second refusal.
TEST_F(LockoutTest, ConnectionsWithoutAPasswordCannotKeepTheOwnerOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "another local user needs root";
  restart_drive(std::chrono::minutes(10));
  put("a.txt", "a");
  const std::string target = storage_url().substr(origin().size());
  const std::string bare =
      "PROPFIND " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\n\r\n";
  constexpr int kHeld = 136;
  const std::uint16_t port = dav_->addr.port;
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Reports how many were refused with 401, and holds them all until told the owner is done.
    ::close(ready[0]);
    ::close(done[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(101);
    unsigned char refused = 0;
    for (int i = 0; i < kHeld; ++i) {
      const int fd = connect_drive(port);
      if (fd < 0) ::_exit(102);
      // Past the server's places an answer may never come: not worth the full wait.
      const timeval shorter{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shorter, sizeof shorter);
      if (::send(fd, bare.data(), bare.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bare.size()))
        ::_exit(103);
      const RawAnswer answer = raw_answer(fd, false);
      if (std::memcmp(answer.head, "HTTP/1.1 401 ", 13) == 0) ++refused;
    }
    if (::write(ready[1], &refused, 1) != 1) ::_exit(104);
    char byte;
    (void)::read(done[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  unsigned char refused = 0;
  ASSERT_EQ(::read(ready[0], &refused, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(refused, kHeld) << "connections the drive never answered";
  for (const Auth auth : {Auth::basic, Auth::digest}) {
    // curl gives up, and the test fails, when no answer comes in time.
    const CurlAnswer listed =
        curl(auth, {"--max-time", "60", "-X", "PROPFIND", "-H", "Depth: 1"}, storage_url());
    EXPECT_EQ(listed.status, 207) << listed.said();
    EXPECT_NE(listed.body.find("a.txt"), std::string::npos) << listed.body;
  }
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's child could not set up";

  const int fd = connect_drive(port);
  ASSERT_GE(fd, 0);
  for (const bool second : {false, true}) {
    ASSERT_EQ(::send(fd, bare.data(), bare.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bare.size()));
    const RawAnswer answer = raw_answer(fd, second);
    const std::string head = answer.head;
    EXPECT_TRUE(head.starts_with("HTTP/1.1 401 ")) << head;
    EXPECT_EQ(head.find("Connection: close") != std::string::npos, second) << head;
    if (second) {
      EXPECT_TRUE(answer.closed) << "the connection stayed open";
    }
  }
  ::close(fd);
}

TEST_F(LockoutTest, AnotherUserCanNeitherCloseLoginWithoutCredentialsNorKeepTheOwnerOut) {
  put("a.txt", "a");
  // Refused without a challenge, and not counted as failed logins.
  expect_outside_prefix_is_404();

  // Another user (where the test may switch to one): many requests without credentials, which
  // count for nothing, then ten wrong passwords inside a minute, which close login.
  const std::string target = storage_url().substr(origin().size());
  const std::string bare = "PROPFIND " + target +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\nConnection: close\r\n\r\n";
  const std::string wrong = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                            base64::encode("skerry:wrong") + "\r\nConnection: close\r\n\r\n";
  std::vector<std::pair<const std::string*, int>> plan;
  for (int i = 0; i < 30; ++i) plan.emplace_back(&bare, 401);
  for (int i = 0; i < 9; ++i) plan.emplace_back(&wrong, 401);
  plan.emplace_back(&wrong, 429);
  plan.emplace_back(&bare, 401);
  const std::uint16_t port = dav_->addr.port;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit status: 0 when every answer was as planned, else 1 + the first that was not.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(255);
    for (std::size_t i = 0; i < plan.size(); ++i)
      if (raw_status(port, *plan[i].first) != plan[i].second) ::_exit(static_cast<int>(1 + i));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the first request answered otherwise, counted from 1";

  // Login is closed to wrong passwords only: the owner's clients get their challenge and get in.
  const CurlAnswer bare_answer = curl(Auth::none, {}, storage_url());
  EXPECT_EQ(bare_answer.status, 401) << bare_answer.said();
  EXPECT_EQ(challenges(bare_answer), 2) << bare_answer.said();
  for (const Auth auth : {Auth::basic, Auth::digest}) {
    const CurlAnswer correct = curl(auth, {}, storage_url() + "a.txt");
    EXPECT_EQ(correct.status, 200) << correct.said();
    EXPECT_EQ(correct.body, "a");
  }
  expect_outside_prefix_is_404();
}

}  // namespace
}  // namespace sk::webdav::test
