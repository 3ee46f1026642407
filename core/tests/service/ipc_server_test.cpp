// "control.sock" of a running service, spoken to byte by byte: framing, replies, refusals.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string_view>

#include <gmock/gmock.h>

#include "service/ipc.h"
#include "service/support/raw_peer.h"
#include "service/support/service_fixture.h"

namespace sk::service::test {
namespace {

class IpcServerTest : public ServiceTest {
 protected:
  void TearDown() override {
    ServiceTest::TearDown();
    // The stop ends the listener: it returns with success then.
    if (serving_.valid()) {
      ASSERT_EQ(serving_.wait_for(sk::test::kHangLimit), std::future_status::ready);
      ASSERT_TRUE(served_.has_value());
      EXPECT_TRUE(*served_) << served_->error().human();
    }
  }

  std::filesystem::path socket_path() const { return ipc::control_socket(dirs_.root); }

  // Starts the service and its control socket, served on a thread of its own as the service
  // serves it; returns once a connection is taken.
  void serve(std::optional<Environment> given = std::nullopt) {
    auto env = given ? *given : environment();
    env.control = control_.io.get_executor();
    ASSERT_TRUE(start(env));
    serving_ = runtime_.start(client::test::Runtime::keep(ipc::serve(service_), served_));
    ASSERT_TRUE(eventually([&] { return RawPeer(socket_path()).connected(); }));
  }

  client::test::Runtime control_;
  std::future<void> serving_;
  std::optional<Result<Ok>> served_;
};

TEST_F(IpcServerTest, RepliesInOrderAcrossFramingsAndSkipsBlankLines) {
  serve();
  RawPeer peer(socket_path());
  ASSERT_TRUE(peer.connected());
  // One write: CRLF, a blank line, white space only (with a no-break space), a malformed request,
  // then a request in LF form.
  ASSERT_TRUE(peer.send(
      "{\"cmd\":\"no_such\"}\r\n\n  \t\xC2\xA0\n{\"cmd\":5}\n{\"x\":1,  \"cmd\" : \"other\"}\n"));
  EXPECT_EQ(peer.line(), R"({"ok":false,"error":"неизвестная команда no_such"})");
  EXPECT_EQ(
      peer.line(),
      R"({"ok":false,"error":"запрос не разобрался: invalid type: integer `5`, expected a string at line 1 column 8"})");
  EXPECT_EQ(peer.line(), R"({"ok":false,"error":"неизвестная команда other"})");
  // An argument error reaches the client as its text alone, without a code.
  ASSERT_TRUE(peer.send("{\"cmd\":\"pair_remove\",\"id\":5}\n"));
  EXPECT_EQ(peer.line(), R"({"ok":false,"error":"нужен id"})");
  // Still open and answering after the failures.
  ASSERT_TRUE(peer.send("{\"cmd\":\"ping\"}\n"));
  const auto pong = peer.line();
  ASSERT_TRUE(pong);
  EXPECT_TRUE(pong->starts_with(R"({"ok":true,"result":{)")) << *pong;
}

TEST_F(IpcServerTest, LastLineWithoutFeedIsAnsweredAfterTheWritingSideCloses) {
  serve();
  RawPeer peer(socket_path());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.send("{\"cmd\":\"first\"}\n{\"cmd\":\"last\"}"));
  peer.shut_write();
  EXPECT_EQ(peer.line(), R"({"ok":false,"error":"неизвестная команда first"})");
  EXPECT_EQ(peer.line(), R"({"ok":false,"error":"неизвестная команда last"})");
  EXPECT_TRUE(peer.at_end());
}

TEST_F(IpcServerTest, InvalidUtf8OrAnEndlessLineEndsTheConnectionWithoutReply) {
  serve();
  const std::string endless(16u * 1024 * 1024 + 1, ' ');
  for (const std::string& bytes :
       {std::string("{\"cmd\":\"bad\xFF\"}\n{\"cmd\":\"after\"}\n"), endless}) {
    RawPeer peer(socket_path());
    ASSERT_TRUE(peer.connected());
    // The service may close while the bytes are still on their way.
    (void)peer.send(bytes);
    EXPECT_TRUE(peer.at_end()) << bytes.size();
  }
  // Other connections go on.
  RawPeer other(socket_path());
  ASSERT_TRUE(other.send("{\"cmd\":\"after\"}\n"));
  EXPECT_EQ(other.line(), R"({"ok":false,"error":"неизвестная команда after"})");
}

TEST_F(IpcServerTest, ConnectionsAreServedSideBySide) {
  serve();
  // The first connection stays open and idle while the second is answered.
  RawPeer idle(socket_path());
  ASSERT_TRUE(idle.send("{\"cmd\":"));
  RawPeer busy(socket_path());
  ASSERT_TRUE(busy.send("{\"cmd\":\"one\"}\n"));
  EXPECT_EQ(busy.line(), R"({"ok":false,"error":"неизвестная команда one"})");
  ASSERT_TRUE(idle.send("\"two\"}\n"));
  EXPECT_EQ(idle.line(), R"({"ok":false,"error":"неизвестная команда two"})");
}

TEST_F(IpcServerTest, TheStopEndsConnectionsLeftOpen) {
  serve();
  // One in the middle of a request, one kept open after its reply, and one taken while the
  // others wait.
  RawPeer halfway(socket_path());
  ASSERT_TRUE(halfway.send("{\"cmd\":"));
  RawPeer answered(socket_path());
  ASSERT_TRUE(answered.send("{\"cmd\":\"ping\"}\n"));
  EXPECT_THAT(answered.line(), testing::Optional(testing::HasSubstr(R"("pong":true)")));
  RawPeer silent(socket_path());
  ASSERT_TRUE(silent.connected());
  auto stopping = runtime_.start(service_->shutdown());
  ASSERT_EQ(stopping.wait_for(sk::test::kHangLimit), std::future_status::ready)
      << "the stop waits for the open connections";
  service_.reset();
  // Each peer meets the end of its stream.
  for (RawPeer* peer : {&halfway, &answered, &silent}) EXPECT_EQ(peer->line(), std::nullopt);
}

TEST_F(IpcServerTest, StaleSocketFileIsReplacedByAPrivateSocket) {
  std::filesystem::create_directories(dirs_.root);
  write_file(socket_path(), "left by an earlier run");
  // The mode is right from the start, whatever the umask lets through.
  const mode_t old_mask = ::umask(0);
  serve();
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(IpcServerTest, ABindThatFailsIsTheListenersErrorWithItsPath) {
  // A folder with something in it cannot be removed, and nothing binds over it.
  write_file(socket_path() / "inside", "x");
  ASSERT_TRUE(start());
  auto served = run(ipc::serve(service_));
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().human(),
            "сокет " + socket_path().string() + ": ввод-вывод: Address already in use");
}

TEST_F(IpcServerTest, AnotherUsersConnectionIsClosedWithoutReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  serve();
  // Only the peer check stands in the way: the file and its folder let anyone in.
  ASSERT_EQ(::chmod(socket_path().c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dirs_.root.c_str(), 0711), 0);
  const std::string folder = dirs_.root.string();
  const std::filesystem::path relative = "control.sock";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // System calls only from here on. 2: could not connect; 0: closed without a reply.
    if (::chdir(folder.c_str()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = RawPeer::connect_to(relative);
    if (fd < 0) ::_exit(2);
    const char request[] = "{\"cmd\":\"ping\"}\n";
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) ::_exit(0);
    char byte;
    ::_exit(::recv(fd, &byte, 1, 0) <= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The owner is still served.
  RawPeer owner(socket_path());
  ASSERT_TRUE(owner.send("{\"cmd\":\"mine\"}\n"));
  EXPECT_EQ(owner.line(), R"({"ok":false,"error":"неизвестная команда mine"})");
}

TEST_F(IpcServerTest, AnAcceptOutOfDescriptorsWaitsAndTheConnectionIsServedOnceTheyFree) {
  serve();
  // The drive's connections of another user can use up the process's descriptors; the control
  // socket must outlast that.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd"))
    ++open_now;
  // The peer's socket and address are made first: a descriptor freed for them later could go to
  // any thread (a deep path's address holds its folder open).
  RawPeer peer = RawPeer::adopt(RawPeer::open_socket());
  ASSERT_TRUE(peer.connected()) << "no socket";
  const SocketAddress address(socket_path().native());
  ASSERT_TRUE(address);
  rlimit low = saved;
  low.rlim_cur = open_now + 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  // The service has no descriptor left to accept the peer with.
  const bool connected = peer.connect(address) && peer.send("{\"cmd\":\"later\"}\n");
  // Today's fault ended the listener at the first failed accept, at once.
  const bool ended = serving_.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  EXPECT_FALSE(ended) << "the control socket stopped";
  EXPECT_EQ(peer.line(), R"({"ok":false,"error":"неизвестная команда later"})");
}

TEST_F(IpcServerTest, PingAndStatusAreAnsweredWhileACommandHoldsTheIoThread) {
  // The wipe's first step holds the test's one io thread until the test lets it go, then cuts the
  // wipe short.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto env = environment();
  env.wipe_step = [&entered, released](std::string_view step) -> Result<Ok> {
    if (step == "drive") {
      entered.set_value();
      released.wait();
    }
    return unexpected(Error::message("cut short"));
  };
  struct Release {
    std::promise<void>& release;
    ~Release() { release.set_value(); }
  };
  serve(env);
  RawPeer busy(socket_path());
  {
    const Release letting_go{release};
    ASSERT_TRUE(busy.send("{\"cmd\":\"wipe_test\"}\n"));
    ASSERT_EQ(entered.get_future().wait_for(sk::test::kHangLimit), std::future_status::ready);
    RawPeer other(socket_path());
    ASSERT_TRUE(other.send("{\"cmd\":\"ping\"}\n{\"cmd\":\"status\"}\n"));
    for (const char* name : {"ping", "status"}) {
      const auto reply = other.line();
      ASSERT_TRUE(reply) << name << " was not answered";
      EXPECT_TRUE(reply->starts_with(R"({"ok":true,"result":{)")) << *reply;
    }
  }
  EXPECT_EQ(busy.line(), R"({"ok":false,"error":"cut short"})");
}

TEST_F(IpcServerTest, ClientCallsAndPingsTheService) {
  EXPECT_FALSE(run(ipc::ping(socket_path())));
  serve();
  EXPECT_TRUE(run(ipc::ping(socket_path())));
  auto connection = run(ipc::connect(socket_path()));
  ASSERT_TRUE(connection) << connection.error().human();
  // One connection carries several calls, one after the other.
  for (const char* name : {"no_such", "other"}) {
    auto answer = run(ipc::call(*connection, ipc::Request::make(name)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), ErrorKind::message);
    EXPECT_EQ(answer.error().human(), fmt::format("неизвестная команда {}", name));
  }
}

TEST_F(IpcServerTest, FailuresAreLoggedAsWarningsAndPingsOnlyAtDebug) {
  serve();
  RawPeer peer(socket_path());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(peer.send("{\"cmd\":\"ping\"}\n{\"cmd\":\"no_such\"}\n"));
  ASSERT_TRUE(peer.line());
  ASSERT_TRUE(peer.line());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       "WARN.*sk_core::service::ipc.*команда no_such: ошибка за [0-9]+ мс: "
                       "неизвестная команда no_such"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("команда ping")));
}

}  // namespace
}  // namespace sk::service::test
