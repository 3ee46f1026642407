// Trust: the system roots file read at every client build, organisation CAs added to it, and the
// rebuild after an unknown issuer.

#include <nlohmann/json.hpp>

#include <boost/asio/use_future.hpp>

#include "fixture.h"

namespace sk::transport::test {
namespace {

constexpr std::string_view warning =
    "сертификат сервера не прошёл проверку: перечитываю корневые сертификаты системы";
constexpr std::string_view untrusted =
    "сеть: сервер предъявил сертификат, которому это устройство не доверяет. Если в организации "
    "свой центр сертификации, добавьте его сертификат в настройках сети (";

// Counts overlapping matches too, as the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class NeverSent : public BodySource {
 public:
  Result<std::size_t> read(std::span<char>) override {
    ++reads;
    return std::size_t{0};
  }
  // Atomic because the test thread loads it while a read would happen on a thread of the runtime.
  std::atomic<int> reads{0};
};

class Trust : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    // Replaces the file that the base SetUp wrote with the fake server's CA, so it has to come
    // after that call.
    write_trust(std::string(unrelated_ca_pem));  // the system does not know the server's CA yet
  }
  // A failed ASSERT leaves just this helper, and the calling test carries on with its next line.
  void expect_untrusted(const Result<Fetched>& answer) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), ErrorKind::network);
    EXPECT_TRUE(answer.error().display().starts_with(untrusted)) << answer.error().display();
    EXPECT_NE(answer.error().text().find("unknown issuer"), std::string::npos);
  }
  ManualClock clock_;
};

TEST_F(Trust, UnknownIssuerRereadsTheRootsAtMostEveryThirtySeconds) {
  auto transport = make(config(), clock_.clock());

  ::testing::internal::CaptureStderr();
  expect_untrusted(fetch(transport, get("me")));  // rebuilt at once, but the roots lack the CA
  trust_fake_ca();
  clock_.advance(std::chrono::seconds(10));
  expect_untrusted(fetch(transport, get("me")));  // too soon to rebuild
  const std::string early = ::testing::internal::GetCapturedStderr();
  // Two failures, one warning: the attempt at 0 s rebuilt the client, the one at 10 s did not.
  EXPECT_EQ(count(early, warning), 1u) << early;

  ::testing::internal::CaptureStderr();
  // 10 s + 20 s puts the clock exactly 30 s after the first rebuild, the earliest moment at which
  // another one is allowed.
  clock_.advance(std::chrono::seconds(20));
  auto resent = fetch(transport, get("me"));  // rebuilt with the CA, and resent
  ASSERT_TRUE(resent) << resent.error().display();
  EXPECT_EQ(resent->status, 200);
  auto later = fetch(transport, get("me"));  // the new client serves on
  ASSERT_TRUE(later) << later.error().display();
  const std::string late = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(late, warning), 1u) << late;
  // Only the resent request and the later one are counted. The attempts that ended in a
  // certificate error broke off in the TLS handshake, before any HTTP request was sent.
  EXPECT_EQ(server_->requests("GET me").size(), 2u);
}

TEST_F(Trust, StreamedBodyIsNotResentButTheClientIsRebuilt) {
  // The transport has to be built before the file changes; otherwise its first client would
  // already know the CA and nothing would fail.
  auto transport = make(config(), clock_.clock());
  trust_fake_ca();  // the rebuild will find the CA
  HttpRequest upload = get("uploads/u1/blocks/0");
  upload.method = "PUT";
  auto source = std::make_shared<NeverSent>();
  upload.body = source;
  upload.body_length = 0;

  ::testing::internal::CaptureStderr();
  expect_untrusted(fetch(transport, upload));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(logged, warning), 1u);
  // A stream can't be assumed to be readable twice, so the transport must report the error instead
  // of sending again. Zero reads here and no requests below show that the body was never started.
  EXPECT_EQ(source->reads.load(), 0);
  EXPECT_TRUE(server_->requests().empty());
  // No time has passed, so only the rebuilt client can serve this.
  EXPECT_TRUE(fetch(transport, get("me")));
}

TEST_F(Trust, ConcurrentFailuresRebuildOnce) {
  auto transport = make(config(), clock_.clock());
  trust_fake_ca();
  ::testing::internal::CaptureStderr();
  // Four requests start on the shared transport without waiting for each other, so several can
  // meet the unknown issuer while the client is being replaced.
  std::vector<std::future<Result<Fetched>>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(boost::asio::co_spawn(
        runtime_.io,
        [&]() -> Task<Result<Fetched>> {
          auto answer = co_await transport->execute(get("me"));
          if (!answer) co_return unexpected(answer.error());
          co_return Fetched{answer->status, {}, {}};
        },
        boost::asio::use_future));
  }
  int served = 0;
  // get() waits for each coroutine, so all four have finished before the captured log is read.
  for (auto& a : answers) served += a.get() ? 1 : 0;
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(logged, warning), 1u) << logged;
  // How many of the four get through depends on timing, so one is all that can be required.
  EXPECT_GE(served, 1);
}

TEST_F(Trust, OrganisationCertificatesAreAddedToTheSystemRoots) {
  const std::string fake_ca = read_file(server_->ca_path());
  TransportConfig with_ca = config();
  with_ca.ca_pem = {std::string(unrelated_ca_pem) + fake_ca};  // one entry, two certificates
  auto trusted = fetch(make(with_ca), get("me"));
  ASSERT_TRUE(trusted) << trusted.error().display();
  EXPECT_EQ(trusted->status, 200);

  TransportConfig other_ca = config();
  other_ca.ca_pem = {std::string(unrelated_ca_pem)};
  expect_untrusted(fetch(make(other_ca), get("me")));

  // The system file still counts when organisation certificates are given.
  write_trust(fake_ca);
  // Only the file differs from the failed attempt above; the new build reads it again and finds
  // the CA there.
  EXPECT_TRUE(fetch(make(other_ca), get("me")));
}

TEST_F(Trust, UnreadableOrganisationCertificateFailsTheBuild) {
  const std::string fake_ca = read_file(server_->ca_path());
  std::string broken = fake_ca;
  // Overwrites the fifth to eighth characters of the first line after the PEM header. The markers
  // stay intact, but "!" is not in the base64 alphabet, so the entry looks like a certificate and
  // cannot be decoded.
  broken.replace(broken.find('\n') + 5, 4, "!!!!");
  for (const std::string& entry : {std::string("не сертификат"), broken, std::string()}) {
    TransportConfig c = config();
    // A good certificate comes first, so one bad entry has to fail the whole build rather than be
    // skipped.
    c.ca_pem = {fake_ca, entry};
    const auto made = make_tls_transport(c, runtime_.executors());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), ErrorKind::network);
    EXPECT_NE(made.error().text().find("сертификат организации"), std::string::npos)
        << made.error().text();
  }
}

}  // namespace
}  // namespace sk::transport::test
