// The login subcommand against a running, signed-out service over its control socket: password
// with a second factor, the browser (curl following the server's redirect) and the device code
// with its polling to the end.

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cli/detail/client.h"
#include "service/ipc.h"
#include "service/support/service_fixture.h"

namespace sk::cli::detail {
namespace {

namespace ipc = service::ipc;
using sk::test::eventually;
using namespace std::chrono_literals;

Task<void> login_serve(std::shared_ptr<service::Service> service) {
  auto serving = ipc::serve(std::move(service));
  co_await std::move(serving);
}

struct LoginRun {
  Result<int> code = 0;
  std::string out;
  std::string err;
};

class CliLoginTest : public service::test::SignedOutTest {
 protected:
  void serve() {
    ASSERT_NO_FATAL_FAILURE(start_signed_out());
    boost::asio::co_spawn(runtime_.io, login_serve(service_), boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return run(ipc::ping(ipc::control_socket(dirs_.root))); }));
  }

  // The subcommand with the given secret lines and browser; its code and what it printed.
  LoginRun login(Login command, std::deque<std::string> secrets = {},
                 std::string opener = "/nonexistent/opener",
                 std::chrono::milliseconds poll = 50ms) {
    std::ostringstream out, err;
    Console console{out, err,
                    [&secrets]() -> Result<std::string> {
                      if (secrets.empty()) return std::string();
                      auto line = secrets.front();
                      secrets.pop_front();
                      return line;
                    },
                    std::move(opener), poll};
    auto ran = run(run_client(command, dirs_, console, runtime_.executors().blocking));
    EXPECT_TRUE(ran);
    return {ran ? std::move(*ran) : Result<int>(0), out.str(), err.str()};
  }

  // A "browser" that follows the sign-in address to the service's listener, then says `status`.
  std::string browser(int status) {
    const auto path = home_ / "browser";
    sk::test::write_file(path,
                         fmt::format("#!/bin/sh\n/usr/bin/curl -sS --noproxy '*' --max-time 60 "
                                     "--cacert '{}' -L -o /dev/null \"$1\"\nexit {}\n",
                                     server_->ca_path().string(), status));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
};

TEST_F(CliLoginTest, PasswordWithASecondFactor) {
  ASSERT_NO_FATAL_FAILURE(serve());
  Login command;
  command.user = service::test::kBob;
  const auto ran = login(command, {service::test::kBobPassword, service::test::kBobCode});
  ASSERT_TRUE(ran.code) << ran.code.error().human();
  EXPECT_EQ(*ran.code, 0);
  EXPECT_TRUE(ran.err.starts_with("Нужен код подтверждения (")) << ran.err;
  EXPECT_EQ(ran.out, "Вход выполнен: Боб\n");

  const auto wrong = login(command, {"not the password"});
  ASSERT_FALSE(wrong.code);
  EXPECT_EQ(wrong.out, "");
}

TEST_F(CliLoginTest, BrowserOpensTheAddressAndWaitsForTheSignIn) {
  ASSERT_NO_FATAL_FAILURE(serve());
  server_->set_browser_user(service::test::kAlice);
  const auto ran = login(Login{}, {}, browser(0));
  ASSERT_TRUE(ran.code) << ran.code.error().human();
  EXPECT_EQ(*ran.code, 0);
  EXPECT_EQ(ran.out, "Открываю браузер для входа...\nВход выполнен: Алиса\n");

  // A browser that reports failure: the address is printed for the person to open.
  ASSERT_TRUE(run(service_->logout(std::nullopt)));
  const auto failed = login(Login{}, {}, browser(3));
  ASSERT_TRUE(failed.code) << failed.code.error().human();
  EXPECT_TRUE(failed.out.starts_with("Открываю браузер для входа...\nОткройте в браузере: " +
                                     server_->api_url() + "auth/authorize?"))
      << failed.out;
  EXPECT_TRUE(failed.out.ends_with("\nВход выполнен: Алиса\n")) << failed.out;
}

TEST_F(CliLoginTest, DeviceCodePollsUntilAnOutcome) {
  ASSERT_NO_FATAL_FAILURE(serve());
  Login command;
  command.device_code = true;

  // Still pending after the last poll.
  server_->set_device_code_timing(1s, 600s);
  const auto pending = login(command, {}, "", 1ms);
  ASSERT_TRUE(pending.code) << pending.code.error().human();
  EXPECT_EQ(*pending.code, 1);
  EXPECT_TRUE(pending.out.starts_with("Откройте " + server_->url() + "/device и введите код "))
      << pending.out;
  EXPECT_TRUE(pending.out.ends_with("\nВход не завершён за 10 минут\n")) << pending.out;

  // The code runs out while it is polled: the service's failure, status 1.
  server_->set_device_code_timing(1s, 1s);
  const auto expired = login(command, {}, "", 100ms);
  ASSERT_TRUE(expired.code) << expired.code.error().human();
  EXPECT_EQ(*expired.code, 1);
  EXPECT_NE(expired.out.find("\nВход не удался: "), std::string::npos) << expired.out;
}

}  // namespace
}  // namespace sk::cli::detail
