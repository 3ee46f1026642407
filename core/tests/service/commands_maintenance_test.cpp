// The maintenance commands through the real sockets: cache_clear and wipe_test on the control
// socket with their exact replies, and wipe_test refused by the extension's socket.

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/ipc.h"
#include "service/support/raw_peer.h"
#include "service/support/service_fixture.h"

namespace sk::service::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the service with both of its sockets open and sends single JSON lines to them, comparing
// the reply lines and the effects on disk. SetUp() writes the settings, starts the service,
// launches a serving task for each socket and waits until both accept a connection. exchange()
// then opens a new connection for every request. TearDown() takes the service down before it waits
// for the two tasks to end.
class MaintenanceCommandsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    settings::Settings settings = settings::Settings::defaults();
    settings.storages.push_back(server_storage());
    write_settings(settings);
    ASSERT_TRUE(start());
    serving_ = runtime_.start(client::test::Runtime::keep(ipc::serve(service_), served_));
    fs::create_directories(*dirs_.group_container);
    extension_ =
        runtime_.start(ipc::serve_extension_channel(service_, std::chrono::milliseconds(50)));
    // The tasks run in the background, so a socket may not exist yet when start() returns. Without
    // these two waits the first exchange() could find nobody listening.
    ASSERT_TRUE(eventually([&] { return RawPeer(control()).connected(); }));
    ASSERT_TRUE(eventually([&] { return RawPeer(extension()).connected(); }));
  }

  void TearDown() override {
    ServiceTest::TearDown();
    // A bounded wait: a serving loop that does not end with the service fails the test here
    // instead of blocking it for good.
    ASSERT_EQ(serving_.wait_for(sk::test::kHangLimit), std::future_status::ready);
    ASSERT_EQ(extension_.wait_for(sk::test::kHangLimit), std::future_status::ready);
  }

  fs::path control() const { return ipc::control_socket(dirs_.root); }
  fs::path extension() const { return *dirs_.group_container / "default.sock"; }

  // One request line on a fresh connection to the socket, and the reply line.
  static std::string exchange(const fs::path& socket, const json& request) {
    RawPeer peer(socket);
    EXPECT_TRUE(peer.send(request.dump() + "\n"));
    // A connection that closes without a line gives a text that matches no expected reply, so the
    // failure message shows what happened.
    return peer.line().value_or("<no reply>");
  }

  std::future<void> serving_;
  std::optional<Result<Ok>> served_;
  std::future<void> extension_;
};

TEST_F(MaintenanceCommandsTest, CacheClearAndWipeTest) {
  EXPECT_EQ(exchange(control(), {{"cmd", "cache_clear"}}), R"({"ok":true,"result":{"removed":0}})");
  for (const char* name : {"1.skc", "2.skc", "3.part"})
    write_file(dirs_.root / "cache" / name, "sealed");
  // The reply counts files of either extension, "3.part" included, while the call on the empty
  // cache above gave 0.
  EXPECT_EQ(exchange(control(), {{"cmd", "cache_clear"}}), R"({"ok":true,"result":{"removed":3}})");
  EXPECT_FALSE(fs::exists(dirs_.root / "cache" / "1.skc"));
  // Newest first: entry 0 is the clearing of three files, entry 1 the earlier one that found none.
  const json journal = run(service_->activity(2));
  EXPECT_EQ(journal[0]["kind"], "cache");
  EXPECT_EQ(journal[0]["text"], "Кеш очищен: файлов 3");
  EXPECT_EQ(journal[1]["text"], "Кеш очищен: файлов 0");

  const json signed_in = json::parse(exchange(
      control(), {{"cmd", "login_password"}, {"login", kAlice}, {"password", kAlicePassword}}));
  ASSERT_EQ(signed_in["ok"], true) << signed_in.dump();
  // Five bytes that the wipe must remove, and the source of the lower bound for "removed_bytes"
  // below.
  write_file(dirs_.root / "favorites" / "copy.txt", "12345");

  // The extension's socket never reaches either command: nothing is wiped.
  for (const char* cmd : {"wipe_test", "cache_clear"})
    EXPECT_EQ(exchange(extension(), {{"cmd", cmd}}),
              fmt::format(R"({{"ok":false,"error":"команда {} расширению недоступна"}})", cmd));
  EXPECT_TRUE(fs::exists(dirs_.root / "favorites" / "copy.txt"));
  EXPECT_EQ(run(service_->status())["wiped"], false);

  const json wiped = json::parse(exchange(control(), {{"cmd", "wipe_test"}}));
  ASSERT_EQ(wiped["ok"], true) << wiped.dump();
  const json& result = wiped["result"];
  EXPECT_EQ(result["reported"], 1);
  EXPECT_EQ(result["errors"], json::array());
  // Lower bounds, because the wipe may count other files of the service besides the one written
  // here.
  EXPECT_GE(result["removed_files"].get<std::uint64_t>(), 1u);
  EXPECT_GE(result["removed_bytes"].get<std::uint64_t>(), 5u);
  EXPECT_FALSE(fs::exists(dirs_.root / "favorites"));
  EXPECT_EQ(server_->requests("POST devices/self/wiped").size(), 1u);
  // A repeated wipe says so and does not give the counts again.
  EXPECT_EQ(exchange(control(), {{"cmd", "wipe_test"}}),
            R"({"ok":true,"result":{"already":true}})");
}

}  // namespace
}  // namespace sk::service::test
