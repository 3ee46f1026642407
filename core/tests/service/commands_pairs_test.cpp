// The pair, drive and local-path commands through the dispatcher, against the fake server: the
// argument errors, a pair's life from pair_add to pair_remove, and caller pair ids that could name
// a file outside the pairs' folder.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/ipc.h"
#include "service/support/service_fixture.h"
#include "support/mount_tools.h"

namespace sk::service::commands_pairs_test {
namespace {

namespace fs = std::filesystem;
using fake::Step;
using nlohmann::json;
using test::kAlice;
using test::kAlicePassword;

class PairCommandsTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    storage_ = server_storage();
    store_sign_in(storage_, kAlice, kAlicePassword);
    root_ = server_->root_of(server_->personal_storage(kAlice));
    // The change feed would wake the pairs on their own uploads: its first request is held.
    server_->script("GET changes", {Step::stalled()});
    ASSERT_TRUE(start_with_storage(storage_));
  }

  json saved_pairs() const {
    return json::parse(test::read_file(dirs_.root / "settings.json"))["pairs"];
  }

  settings::StorageConfig storage_;
  std::string root_;
  fs::path local_ = home_.path() / "Документы";
};

TEST_F(PairCommandsTest, ArgumentErrorsComeFirst) {
  struct Case {
    const char* cmd;
    json params;
    const char* error;
  };
  // A folder of this test's own: a refused pair_add must not make it.
  const fs::path refused = home_.path() / "x";
  const std::vector<Case> cases = {
      {"pair_add", {{"remote_root_id", "r"}}, "нужен local_path"},
      {"pair_add", {{"local_path", refused.string()}}, "нужен remote_root_id"},
      {"pair_remove", json::object(), "нужен id"},
      {"pair_pause", {{"id", 12345678}}, "нужен id"},
      {"pair_resume", json::object(), "нужен id"},
      {"pair_relocate", {{"id", ""}, {"local_path", "/tmp"}}, "нужен id"},
      {"pair_relocate", {{"id", "0badc0de"}, {"local_path", ""}}, "нужен local_path"},
      {"pair_sync", {{"wait", true}}, "нужен id"},
      {"pair_ignore_set", {{"patterns", {"*.bak"}}}, "нужен id"},
      {"node_by_path", json::object(), "нужен path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.params.dump());
    auto reply = call(c.cmd, c.params);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().human(), c.error);
  }
  EXPECT_FALSE(fs::exists(refused));
}

// A caller's id that is not eight lower-case hex digits names no pair, and never reaches a
// step that forms a file name from it.
TEST_F(PairCommandsTest, MalformedPairIdsAreRefusedBeforeUse) {
  const fs::path cache_index = dirs_.root / "cache" / "index.sqlite";
  ASSERT_TRUE(fs::exists(cache_index));
  const std::vector<std::string> ids = {"../cache/index", "ABCDEF12", "abcdef1", "abcdef123",
                                        "abcdefg1",       "/etc/pwd", "abcd/123"};
  const std::vector<std::pair<const char*, json>> commands = {
      {"pair_remove", json::object()}, {"pair_pause", json::object()},
      {"pair_resume", json::object()}, {"pair_relocate", {{"local_path", home_.path().string()}}},
      {"pair_sync", {{"wait", true}}}, {"pair_ignore_set", {{"patterns", json::array()}}},
  };
  for (const auto& id : ids) {
    for (const auto& [cmd, extra] : commands) {
      SCOPED_TRACE(std::string(cmd) + " " + id);
      json params = extra;
      params["id"] = id;
      auto reply = call(cmd, params);
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().human(), "пары " + id + " нет");
    }
  }
  EXPECT_TRUE(fs::exists(cache_index));
  EXPECT_EQ(saved_pairs(), json::array());
}

TEST_F(PairCommandsTest, PairLifeThroughTheCommands) {
  // The service's working folder means nothing to the caller: a relative path is refused.
  auto relative = call("pair_add", {{"local_path", "Work/Docs"}, {"remote_root_id", root_}});
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().human().find("не абсолютный"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::current_path() / "Work"));
  EXPECT_TRUE(saved_pairs().empty());

  server_->put_file(root_, "a.txt", "привет");
  auto added = call(
      "pair_add",
      {{"local_path", local_.string()}, {"remote_root_id", root_}, {"direction", "Upload_Only"}});
  ASSERT_TRUE(added) << added.error().human();
  const std::string id = (*added)["id"];
  EXPECT_EQ(*added, json({{"id", id},
                          {"local_path", fs::canonical(local_).string()},
                          {"remote_root_id", root_}}));
  ASSERT_EQ(saved_pairs().size(), 1u);
  EXPECT_EQ(saved_pairs()[0]["direction"], "both");

  auto paused = call("pair_pause", {{"id", id}});
  ASSERT_TRUE(paused) << paused.error().human();
  EXPECT_EQ(*paused, json({{"ok", true}}));
  EXPECT_EQ(saved_pairs()[0]["paused"], true);
  auto resumed = call("pair_resume", {{"id", id}});
  ASSERT_TRUE(resumed) << resumed.error().human();
  EXPECT_EQ(saved_pairs()[0]["paused"], false);

  auto cycle = call("pair_sync", {{"id", id}, {"wait", true}});
  ASSERT_TRUE(cycle) << cycle.error().human();
  for (const char* key :
       {"uploaded", "downloaded", "deleted_local", "deleted_remote", "moved_local", "moved_remote",
        "conflicts", "folders_created", "errors", "skipped", "stopped"})
    EXPECT_TRUE(cycle->contains(key)) << key;
  EXPECT_EQ(test::read_file(local_ / "a.txt"), "привет");
  auto kicked = call("pair_sync", {{"id", id}});
  ASSERT_TRUE(kicked) << kicked.error().human();
  EXPECT_EQ(*kicked, json({{"ok", true}}));

  auto masks = call("pair_ignore_set", {{"id", id}, {"patterns", {" *.bak ", "", "node_modules"}}});
  ASSERT_TRUE(masks) << masks.error().human();
  EXPECT_EQ((*masks)["ignore"], json({"*.bak", "node_modules"}));
  EXPECT_EQ((*masks)["default"].size(), 15u);

  auto node = call("node_by_path", {{"path", (local_ / "a.txt").string()}});
  ASSERT_TRUE(node) << node.error().human();
  EXPECT_EQ((*node)["name"], "a.txt");
  EXPECT_EQ((*node)["type"], "file");

  auto removed = call("pair_remove", {{"id", id}});
  ASSERT_TRUE(removed) << removed.error().human();
  EXPECT_EQ(*removed, json({{"ok", true}}));
  EXPECT_TRUE(saved_pairs().empty());
  EXPECT_TRUE(fs::exists(local_ / "a.txt"));
  // Gone now: pausing names a missing pair, removing again is no error.
  auto gone = call("pair_pause", {{"id", id}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().human(), "пары " + id + " нет");
  EXPECT_TRUE(call("pair_remove", {{"id", id}}));
}

TEST_F(PairCommandsTest, DriveCommandsAndPathsOffTheDisk) {
  auto unmounted = call("unmount");
  ASSERT_TRUE(unmounted) << unmounted.error().human();
  EXPECT_EQ(*unmounted, json({{"ok", true}}));

  auto outside = call("node_by_path", {{"path", "/nowhere/file.txt"}});
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().is_server_code("not_on_disk"));

  // This process may not mount; the setting is switched on and saved all the same.
  runtime_
      .start([](std::shared_ptr<Service> service) -> Task<void> {
        auto guard = co_await service->settings_lock.write();
        service->settings.mount_on_start = false;
      }(service_))
      .get();
  auto mounted = call("mount");
  ASSERT_FALSE(mounted);
  EXPECT_EQ(json::parse(test::read_file(dirs_.root / "settings.json"))["mount_on_start"], true);
}

TEST_F(PairCommandsTest, MountAnswersTheMountPoint) {
  sk::test::FakeMountTools tools;
  tools.set("mount_on_expect", "");
  const fs::path point = home_.path() / "Диск";
  auto settings = settings::Settings::defaults();
  settings.storages = {storage_};
  settings.disk_mode = "webdav";
  settings.mount_on_start = false;
  settings.mount_point = point;
  write_settings(settings);
  auto env = environment();
  env.mount_tools = tools.paths;
  ASSERT_TRUE(start(env, true));

  const auto saved_on_start = [&] {
    return json::parse(test::read_file(dirs_.root / "settings.json"))["mount_on_start"];
  };
  auto mounted = call("mount");
  ASSERT_TRUE(mounted) << mounted.error().human();
  EXPECT_EQ(*mounted, json({{"mount_point", point.string()}}));
  EXPECT_EQ(saved_on_start(), true);
  // The user's unmount is the way back: the next start leaves the drive alone, and the status
  // the settings switch is drawn from says so.
  auto unmounted = call("unmount");
  ASSERT_TRUE(unmounted) << unmounted.error().human();
  EXPECT_EQ(*unmounted, json({{"ok", true}}));
  EXPECT_NE(tools.calls().find("diskutil unmount " + point.string()), std::string::npos);
  EXPECT_EQ(saved_on_start(), false);
  auto status = call("status");
  ASSERT_TRUE(status) << status.error().human();
  EXPECT_EQ((*status)["disk"]["mount_on_start"], false);
}

}  // namespace
}  // namespace sk::service::commands_pairs_test
