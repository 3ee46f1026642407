// Two processes refresh the same storage at once: one goes to the server, the other takes over
// its record through the secret store, and no refresh token is spent twice.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "integration/fixture.h"
#include "support/child_process.h"
#include "support/file_secret_store.h"
#include "support/temp_dir.h"

namespace sk::client::test {
namespace {

namespace fs = std::filesystem;

class TakeoverTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    fs::create_directories(dir_ / "store");
  }

  sk::test::TempDir dir_{"sk-takeover"};
};

TEST_F(TakeoverTest, SecondProcessTakesTheFirstOnesRecord) {
  const fs::path lock = dir_ / "instance" / "refresh-127.0.0.1.lock";
  client_ = make(std::make_shared<FileSecretStore>(dir_ / "store"));
  client_->set_lock_file(lock);
  sign_in();

  // Hold the lock file ourselves so that neither refresh can start before both wait for it.
  fs::create_directories(lock.parent_path());
  const int gate = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(gate, 0);
  ASSERT_EQ(::flock(gate, LOCK_EX), 0);

  ChildProcess child({SK_CLIENT_REFRESH_HELPER, server_->url(), server_->ca_path().string(),
                      (dir_ / "store").string(), lock.string()});
  ASSERT_EQ(child.line(), "loaded");
  std::optional<Result<Ok>> refreshed;
  auto ours = runtime_.start(Runtime::keep(client_->refresh_tokens(), refreshed));
  ::close(gate);

  EXPECT_EQ(child.line(), "ok");
  EXPECT_EQ(child.wait(), 0);
  ours.get();
  ASSERT_TRUE(*refreshed) << refreshed->error().human();
  ASSERT_TRUE(get_me());

  // One refresh reached the server; both processes then sent the same new token.
  EXPECT_EQ(grants(), (std::vector<std::string>{"password", "refresh_token"}));
  const auto me = server_->requests("GET me");
  ASSERT_EQ(me.size(), 2u);
  EXPECT_EQ(me[0].header("Authorization"), me[1].header("Authorization"));
  for (const auto& r : server_->requests()) EXPECT_EQ(r.status, 200) << r.route;
  // The lock file stays, empty.
  EXPECT_EQ(fs::file_size(lock), 0u);
}

}  // namespace
}  // namespace sk::client::test
