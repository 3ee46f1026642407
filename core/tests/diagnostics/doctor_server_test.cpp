// The server checks against the fake server over TLS: every check, and each early end.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/api_request.h"
#include "diagnostics/doctor.h"
#include "diagnostics/support/check_lines.h"
#include "integration/fixture.h"
#include "models/device.h"
#include "policy/version.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

namespace sk::doctor {
namespace {

using client::test::kAlice;
using Json = nlohmann::json;
using V = std::vector<std::string>;

using test::lines;

// A port of this machine where nothing listens.
std::uint16_t closed_port() {
  // sin_port stays zero from the value-initialisation, so bind picks a free port and getsockname
  // reads back which one. The socket never listens and is closed before the return, so a connect
  // to that port is refused at once instead of hanging, which the "Connection refused" line relies
  // on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname takes the size of the buffer through this variable and then writes the used length
  // back, so it has to be set before the call.
  socklen_t size = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  // The kernel fills the port in network byte order; callers put it into URLs as a host number.
  return ntohs(a.sin_port);
}

// Fixture that pins both clocks: the one the checks read (now_) and the Date header the server
// sends. That makes each line of a report predictable to the second. A full run of a signed-in,
// registered device gives eight lines in a fixed order, and the tests index into it: 0 network, 1
// tls, 2 server_info, 3 clock, 4 app_version, 5 token, 6 policy, 7 device.
class ServerChecks : public client::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Read once and then held still, so that the time a test takes never adds to the measured
    // skew.
    now_ = utc_now();
    // Every answer of server-info carries a Date five seconds behind the test's clock.
    date(Timestamp{now_.seconds - 5, 0});
  }

  void date(Timestamp at) {
    // Steps of an earlier call go first, so that a test can set a new Date halfway through.
    server_->clear_scripts();
    // One step is used up by each server-info request. 32 is more than a test here asks for; past
    // the end the server would answer without a Date and the clock line would turn into a warning.
    std::vector<fake::Step> steps(32,
                                  fake::Step::pass().with_header("Date", time::format_http(at)));
    server_->script("GET server-info", std::move(steps));
  }

  DoctorReport check(std::shared_ptr<client::ApiClient> client,
                     std::optional<std::string> tenant = std::nullopt) {
    // The clock goes in as a function that reads now_ when it is called, so a test may change now_
    // between two runs. Capturing this is fine because run returns only when the check has
    // finished.
    return run(check_server(std::move(client), std::move(tenant), [this] { return now_; }));
  }
  V check_lines() { return lines(check(client_).checks); }
  // The checks after the clock and version ones.
  V signed_in_lines() {
    // The first five lines are network, tls, server_info, clock and app_version. A run that ended
    // earlier gives an empty list here instead of an iterator past the end.
    const V all = check_lines();
    return all.size() > 5 ? V(all.begin() + 5, all.end()) : V{};
  }

  // Signs alice in and registers this device, as a sign-in of the service does.
  std::string sign_in_with_device() {
    // The order matters: registering is an authorized request and needs the sign-in first, and the
    // id from its answer has to be given to the client before the checks run. The id is returned
    // so that a test can change this device's status at the server.
    sign_in();
    client::ApiRequest request;
    request.method = "POST";
    request.url = client_->url({"devices"}).value();
    request.body = models::registration_body(
        models::DeviceRegistration::of_this_device("test device", "0.1.95", "install-1"));
    request.authorized = true;
    auto response = run(client_->execute(request));
    // EXPECT and not ASSERT, because a failed ASSERT can only return from a void function.
    EXPECT_TRUE(response) << response.error().human();
    auto device = run(client::decode_device_body(*response));
    EXPECT_TRUE(device) << device.error().human();
    EXPECT_TRUE(run(client_->set_device_id(*device->device_id)));
    return *device->device_id;
  }

  std::string ok_prefix_network() const {
    return fmt::format("network ok Сервер 127.0.0.1:{} отвечает", server_->port());
  }
  // The five lines before the sign-in ones when all is well. The skew of 5 seconds comes from the
  // Date that SetUp scripts, now_.seconds - 5; a fraction of a second in now_ does not show.
  V ok_head() const {
    return {ok_prefix_network(), "tls ok TLS установлен, сертификат сервера доверенный",
            "server_info ok Skerry 1.19.0, контракт 1.0",
            "clock ok Часы совпадают с сервером (расхождение 5 с)",
            "app_version ok Версия 0.1.95 не ниже требуемой 0.1.0"};
  }
  static V joined(V head, const V& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  }

  // The time the checks take as now. Tests change its nanos to probe the rounding of the skew.
  Timestamp now_;
};

// The reference run: eight ok lines, and beside them the server information and the policy
// themselves in the report, for callers that need more than the texts.
TEST_F(ServerChecks, EveryCheckPassesForASignedInRegisteredDevice) {
  sign_in_with_device();
  const auto report = check(client_);
  EXPECT_EQ(lines(report.checks),
            joined(ok_head(), {"token ok Вход действует: Алиса", "policy ok Политика получена",
                               "device ok Устройство test device"}));
  ASSERT_TRUE(report.server_info);
  EXPECT_EQ(report.server_info->server_version, "1.19.0");
  EXPECT_TRUE(report.policy);
  EXPECT_EQ(report.overall(), CheckStatus::ok);

  // The tenant goes with the server-info request.
  server_->clear_requests();
  // The requests of the first run were cleared, so the count below belongs to this run alone and
  // also shows that one run asks for server-info once.
  check(client_, "acme.example");
  const auto asked = server_->requests("GET server-info");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "tenant=acme.example");
}

TEST_F(ServerChecks, UnreachableHostEndsAtTheNetwork) {
  const std::uint16_t port = closed_port();
  const std::string refused =
      fmt::format("network fail Сервер 127.0.0.1:{} недоступен: Connection refused", port);
  // Builds a separate client for each address, but over the same secret store and token key as the
  // fixture's. After sign_in() a new client therefore finds the sign-in through load_tokens, and
  // that is what switches the expected lines below.
  const auto at = [&](std::string address) {
    transport::TransportConfig config;
    // Without this a proxy set up on the machine could answer in place of the closed port.
    config.proxy = transport::ProxyNone{};
    auto made = client::ApiClient::create(address, platform::Platform::linux, store_, "tokens:test",
                                          config, runtime_.executors());
    EXPECT_TRUE(made) << made.error().human();
    EXPECT_TRUE(run((*made)->load_tokens()));
    return lines(check(*made).checks);
  };
  // Signed out: the sign-in is still reported; signed in: nothing after the network.
  EXPECT_EQ(at(fmt::format("https://127.0.0.1:{}", port)),
            (V{refused, "token warn Вход не выполнен"}));
  // The .invalid domain is reserved and never resolves. Only the start of the line is compared,
  // since the resolver's own wording differs between systems.
  const auto unresolved = at("https://nosuch.invalid");
  ASSERT_EQ(unresolved.size(), 2u);
  EXPECT_TRUE(unresolved[0].starts_with("network fail Имя nosuch.invalid не разрешилось"))
      << unresolved[0];
  EXPECT_EQ(unresolved[1], "token warn Вход не выполнен");

  sign_in();
  EXPECT_EQ(at(fmt::format("https://127.0.0.1:{}", port)), V{refused});
  EXPECT_TRUE(server_->requests("GET me").empty());
}

TEST_F(ServerChecks, WhoAnswersAndWhatItSpeaks) {
  sign_in_with_device();
  const V tail{"token ok Вход действует: Алиса", "policy ok Политика получена",
               "device ok Устройство test device"};
  // Puts the four fields back after the run, so each case starts from good server information and
  // shows the effect of its own patch alone.
  const auto with_info = [&](Json patch) {
    server_->set_server_info(patch);
    const auto got = check_lines();
    server_->set_server_info({{"product", "Skerry"},
                              {"api_versions", {"1.0"}},
                              {"min_app_version", "0.1.0"},
                              {"client_update", nullptr}});
    return got;
  };
  // Another product at the address: the later checks still run.
  auto got = with_info({{"product", "Nextcloud"}});
  EXPECT_EQ(got[2], "server_info fail По адресу отвечает не Skerry, а Nextcloud");
  // All eight lines are there although server_info failed.
  EXPECT_EQ(got.size(), 8u);

  // The offered versions appear in the message as the JSON the server sent, and the update address
  // is added only because client_update is given.
  got = with_info({{"api_versions", {"1.1"}},
                   {"client_update", {{"manifest_url", "https://u.example/m.json"}}}});
  EXPECT_EQ(got[2],
            "server_info fail Сервер 1.19.0 говорит по контракту [\"1.1\"], приложение "
            "понимает 1.0. Обновите приложение. Обновление: https://u.example/m.json");

  // The required version is a lower bound that includes itself: 0.1.95 passes against 0.1.95.
  // "0.2" has two parts and cannot be read, which warns and does not fail. 0.1.96-rc.1 is still
  // above 0.1.95, because 96 against 95 decides before the pre-release part is looked at.
  const struct {
    Json min;
    std::string line;
  } versions[] = {
      {nullptr, "app_version ok Версия 0.1.95, сервер требований не ставит"},
      {"0.1.95", "app_version ok Версия 0.1.95 не ниже требуемой 0.1.95"},
      {"0.2", "app_version warn Сервер прислал неразборчивую min_app_version"},
      {"0.2.0",
       "app_version fail Нужна версия приложения не ниже 0.2.0, установлена 0.1.95. Обновите "
       "приложение."},
      {"0.1.96-rc.1",
       "app_version fail Нужна версия приложения не ниже 0.1.96-rc.1, установлена 0.1.95. "
       "Обновите приложение."},
  };
  for (const auto& v : versions) {
    got = with_info({{"min_app_version", v.min}});
    EXPECT_EQ(got[4], v.line) << v.min;
    // A failed version check leaves the sign-in, policy and device lines as they were.
    EXPECT_EQ(V(got.begin() + 5, got.end()), tail) << v.min;
  }
}

TEST_F(ServerChecks, ClockSkewOver120SecondsFails) {
  date(Timestamp{now_.seconds - 120, 0});
  // The true distance is now 120.999999999 seconds; it counts as 120 and is still within the
  // limit.
  now_.nanos = 999'999'999;
  EXPECT_EQ(check_lines()[3], "clock ok Часы совпадают с сервером (расхождение 120 с)");
  // The server is ahead this time, so the skew is taken without its sign. With nanos back at zero
  // it is 121 whole seconds, the first value that fails.
  date(Timestamp{now_.seconds + 121, 0});
  now_.nanos = 0;
  EXPECT_EQ(check_lines()[3],
            "clock fail Часы устройства расходятся с сервером на 121 с: включите автоматическую "
            "установку времени");
  // Without a script the fake server sends no Date at all.
  server_->clear_scripts();
  EXPECT_EQ(check_lines()[3], "clock warn Сервер не прислал заголовок Date, часы не проверены");
  // One step for each of the two runs below. A Date that cannot be read counts as a missing one; a
  // Date with a numeric offset is read, and being from 2003 it lies far outside the limit.
  server_->script("GET server-info",
                  {fake::Step::pass().with_header("Date", "вчера"),
                   fake::Step::pass().with_header("Date", "Tue, 1 Jul 2003 10:52:37 +0200")});
  EXPECT_EQ(check_lines()[3], "clock warn Сервер не прислал заголовок Date, часы не проверены");
  EXPECT_TRUE(check_lines()[3].starts_with("clock fail Часы устройства расходятся с сервером"));
}

TEST_F(ServerChecks, NoServerInformationEndsTheRunOfASignedInDevice) {
  sign_in_with_device();
  // Drops the passing steps from SetUp, so that the next server-info request gets the 503.
  server_->clear_scripts();
  server_->script("GET server-info", {fake::Step::error(503, "unavailable", "Сервер занят")});
  // The port accepts a connection, so the network is ok, but without an answer TLS cannot be
  // confirmed. Being signed in, the device gets no clock, version or token line.
  EXPECT_EQ(check_lines(),
            (V{ok_prefix_network(), "tls warn Не удалось проверить: сервер не ответил",
               "server_info fail Сервер не ответил на /server-info: Сервер занят"}));

  // A certificate this device does not trust.
  sk::test::TempDir dir("sk-roots");
  // The only root this client trusts is a certificate that does not vouch for the fake server, so
  // the TCP connection succeeds and the handshake fails.
  sk::test::write_file(dir / "roots.pem", sk::test::kCertificatePem);
  transport::TransportConfig config;
  config.system_roots = dir / "roots.pem";
  config.proxy = transport::ProxyNone{};
  // The other token key means this client has no sign-in, which is why a fourth line about the
  // token follows here and not in the run above.
  auto untrusting = client::ApiClient::create(server_->url(), platform::Platform::linux, store_,
                                              "tokens:other", config, runtime_.executors());
  ASSERT_TRUE(untrusting);
  const auto got = lines(check(*untrusting).checks);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], ok_prefix_network());
  EXPECT_TRUE(got[1].starts_with("tls fail Сертификат сервера не прошёл проверку: ")) << got[1];
  EXPECT_NE(got[1].find("certificate"), std::string::npos);
  EXPECT_TRUE(got[2].starts_with("server_info fail Сервер не ответил на /server-info: "));
  EXPECT_EQ(got[3], "token warn Вход не выполнен");
}

TEST_F(ServerChecks, PlainHttpOnThisMachineWarnsAndGoesOn) {
  fake::Options options;
  options.tls = false;
  auto plain = fake::FakeServer::start(options);
  auto made = client::ApiClient::create(plain->url(), platform::Platform::linux, store_,
                                        "tokens:plain", {}, runtime_.executors());
  ASSERT_TRUE(made) << made.error().human();
  // Signed out, so the run stops after the token line: six lines and no policy or device. This
  // second server has no scripted Date, hence the clock warning.
  const auto got = lines(check(*made).checks);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], fmt::format("network ok Сервер 127.0.0.1:{} отвечает", plain->port()));
  EXPECT_EQ(got[1], "tls warn Соединение без TLS: допускается только с 127.0.0.1 для тестов");
  EXPECT_EQ(got[3], "clock warn Сервер не прислал заголовок Date, часы не проверены");
  EXPECT_EQ(got[5], "token warn Вход не выполнен");
}

TEST_F(ServerChecks, SignInTokenNearItsEndExpiredOrGone) {
  // Ten seconds of life: the user record renews it.
  server_->set_token_lifetimes(std::chrono::seconds(10), std::chrono::hours(1));
  sign_in_with_device();
  EXPECT_EQ(check_lines()[5], "token fixed Токен истекал и обновлён; вход: Алиса /refresh");
  // The renewed token lives ten seconds as well, so the next run finds it near its end again.
  EXPECT_EQ(check_lines()[5], "token fixed Токен истекал и обновлён; вход: Алиса /refresh");
  server_->set_token_lifetimes(std::chrono::hours(1), std::chrono::hours(1));
  // A new lifetime only holds for tokens issued after it, so the client has to fetch one before
  // the line can be plain ok.
  ASSERT_TRUE(run(client_->refresh_tokens()));
  EXPECT_EQ(check_lines()[5], "token ok Вход действует: Алиса");

  // Expired at the server while the client thinks it current: one renewal, and it holds.
  server_->expire_access_tokens();
  EXPECT_EQ(check_lines()[5], "token ok Вход действует: Алиса");

  // The sessions are gone: the sign-in is lost, and the later checks say why they failed.
  server_->revoke_sessions(kAlice);
  const std::string gone = "нет входа: добавьте хранилище и войдите";
  // This run is the one that discovers the loss: the token check fails, and the policy and device
  // checks still run and give the missing sign-in as their reason.
  EXPECT_EQ(signed_in_lines(), (V{"token fail Нужен повторный вход: Сеанс завершён",
                                  "policy fail Политика не получена: " + gone,
                                  "device fail Сведения об устройстве не получены: " + gone}));
  // By now the client knows it is signed out, so the same state is a warning and the run ends
  // there. Swapping these two expectations would break both.
  EXPECT_EQ(check_lines(), joined(ok_head(), {"token warn Вход не выполнен"}));
}

TEST_F(ServerChecks, RevokedOrWipedDevice) {
  const std::string device = sign_in_with_device();
  // A pending wipe does not stop the device from being served, so it shows up in the last line
  // only.
  server_->set_device_status(device, "wipe_pending");
  EXPECT_EQ(check_lines().back(), "device fail Для устройства назначено стирание");

  // The server's own record says revoked.
  server_->set_device_status(device, "active");
  const Json revoked = {{"device_id", device},     {"status", "revoked"},
                        {"platform", "linux"},     {"name", "test device"},
                        {"app_version", "0.1.95"}, {"os_version", "linux x86_64"}};
  server_->script("GET devices/self", {fake::Step::raw(200, revoked.dump(), "application/json"),
                                       fake::Step::error(500, "internal", "Сбой")});
  EXPECT_EQ(check_lines().back(), "device fail Доступ устройства отозван администратором");
  EXPECT_EQ(check_lines().back(), "device fail Сведения об устройстве не получены: Сбой");

  // The server refuses every request of a revoked device: the sign-in is lost.
  server_->set_device_status(device, "revoked");
  const std::string gone = "нет входа: добавьте хранилище и войдите";
  EXPECT_EQ(signed_in_lines(),
            (V{"token fail Нужен повторный вход: Доступ с этого устройства отозван",
               "policy fail Политика не получена: " + gone,
               "device fail Сведения об устройстве не получены: " + gone}));
}

TEST_F(ServerChecks, PolicyRefusalsAndRules) {
  sign_in_with_device();
  const auto policy_line = [&](Json policy) {
    server_->set_policy(policy);
    return check_lines()[6];
  };
  // The wipe command is reported although the version demand in the same policy is met.
  EXPECT_EQ(policy_line({{"wipe", true}, {"min_app_version", "0.1.0"}}),
            "policy fail Получена команда удалённого стирания устройства");
  EXPECT_EQ(policy_line({{"min_app_version", "9.0.0"}}),
            "policy fail Политика требует версию не ниже 9.0.0, установлена 0.1.95");
  // A required version that cannot be read is passed over here, while the same mistake in the
  // server information gives a warning.
  EXPECT_EQ(policy_line({{"min_app_version", "девять"}}), "policy ok Политика получена");
  server_->script("GET policy", {fake::Step::error(500, "internal", "Сбой политики")});
  EXPECT_EQ(check_lines()[6], "policy fail Политика не получена: Сбой политики");
}

}  // namespace
}  // namespace sk::doctor
