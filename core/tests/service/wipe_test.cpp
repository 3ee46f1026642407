// The remote wipe against the fake server, with the tokens in a real keyring: a "wipe" change
// carried out end to end, a wipe whose settings cannot be saved and its retry, and a count-down
// that cuts the wipe short before each of its steps, then starts the service again.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/secrets.h"
#include "service/support/service_fixture.h"

namespace sk::service::wipe_test {
namespace {

namespace fs = std::filesystem;
using fake::Step;
using nlohmann::json;
using sk::test::eventually;
using test::kAlice;
using test::kAlicePassword;

constexpr const char* kReportRoute = "POST devices/self/wiped";

class WipeTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    docs_ = server_->make_folder(server_->root_of(server_->personal_storage(kAlice)), "Docs");
    server_->put_file(docs_, "a.txt", "alpha");
    server_->put_file(docs_, "b.txt", "bravo!");
    // A file made on this device is never accepted: it stays unsent.
    server_->script("POST uploads",
                    std::vector<Step>(1000, Step::error(403, "forbidden", "отправка запрещена")));
  }

  // A signed-in instance of its own name with a synced pair (a.txt, b.txt), an unsent draft and
  // something in each working folder.
  void prepare(const std::string& instance, std::optional<Environment> env = std::nullopt) {
    auto dirs = instance::InstanceDirs::create(instance);
    ASSERT_TRUE(dirs);
    dirs_ = *dirs;
    store_ = secrets::KeychainSecretStore::for_instance(instance, runtime_.executors().blocking);
    storage_ = server_storage();
    settings::Settings settings = settings::Settings::defaults();
    settings.storages.push_back(storage_);
    write_settings(settings);
    ASSERT_TRUE(start(std::move(env)));
    auto signed_in = call("login_password", {{"login", kAlice}, {"password", kAlicePassword}});
    ASSERT_TRUE(signed_in) << signed_in.error().human();

    local_ = home_.path() / instance / "Документы";
    auto added = call("pair_add", {{"local_path", local_.string()}, {"remote_root_id", docs_}});
    ASSERT_TRUE(added) << added.error().human();
    pair_id_ = (*added)["id"];
    auto synced = call("pair_sync", {{"id", pair_id_}, {"wait", true}});
    ASSERT_TRUE(synced) << synced.error().human();
    ASSERT_EQ(test::read_file(local_ / "a.txt"), "alpha");
    ASSERT_EQ(test::read_file(local_ / "b.txt"), "bravo!");
    test::write_file(local_ / "draft.txt", "не отправлено");
    for (const char* folder : {"cache", "tmp", "favorites", "recent"})
      test::write_file(dirs_.root / folder / "left.bin", "x");
    ASSERT_TRUE(tokens());
    server_->clear_requests();
  }

  bool tokens() {
    auto stored = run(store_->get("tokens:" + storage_.key));
    EXPECT_TRUE(stored) << stored.error().human();
    return stored && stored->has_value();
  }

  json status() { return run(service_->status()); }

  // The state every way through a wipe ends in.
  void expect_wiped() {
    ASSERT_TRUE(eventually([&] { return status()["wiped"] == true; }));
    const auto reports = server_->requests(kReportRoute);
    ASSERT_EQ(reports.size(), 1u);
    const json body = json::parse(reports[0].body);
    EXPECT_EQ(body["kept_unsent_files"], 1);
    EXPECT_GE(body["removed_files"].get<std::uint64_t>(), 2u);
    EXPECT_EQ(body["errors"], json::array());
    EXPECT_FALSE(fs::exists(local_ / "a.txt"));
    EXPECT_FALSE(fs::exists(local_ / "b.txt"));
    EXPECT_EQ(test::read_file(local_ / "draft.txt"), "не отправлено");
    for (const char* folder : {"cache", "tmp", "favorites", "recent"})
      EXPECT_FALSE(fs::exists(dirs_.root / folder / "left.bin")) << folder;
    EXPECT_FALSE(fs::exists(dirs_.root / "sync" / (pair_id_ + ".sqlite")));
    EXPECT_FALSE(tokens());
    const json now = status();
    EXPECT_EQ(now["pairs"], json::array());
    ASSERT_EQ(now["storages"].size(), 1u);
    EXPECT_EQ(now["storages"][0]["logged_in"], false);
    EXPECT_EQ(json::parse(test::read_file(dirs_.root / "settings.json"))["pairs"], json::array());
  }

  std::string docs_;
  settings::StorageConfig storage_;
  fs::path local_;
  std::string pair_id_;
};

TEST_F(WipeTest, WipeChangeRemovesTheDataReportsAndSignsOut) {
  prepare("default");
  server_->order_wipe(kAlice);
  expect_wiped();
  const json report = json::parse(server_->requests(kReportRoute)[0].body);
  EXPECT_EQ(report.size(), 4u) << report.dump();

  // The order is carried out once; a later one changes nothing.
  auto again = run(service_->run_wipe());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, json({{"already", true}}));
  EXPECT_EQ(server_->requests(kReportRoute).size(), 1u);
  const json journal = run(service_->activity(100));
  const auto entry = std::find_if(journal.begin(), journal.end(),
                                  [](const json& e) { return e["kind"] == "wipe"; });
  ASSERT_NE(entry, journal.end());
  EXPECT_EQ((*entry)["text"], "Получена команда удалённого стирания: данные приложения удаляются");

  // A restart still knows the device was wiped.
  start();
  EXPECT_EQ(status()["wiped"], true);
}

TEST_F(WipeTest, FailedSettingsSaveIsCarriedOnByTheNextOrder) {
  prepare("default");
  // The settings' part file cannot be created where a folder stands.
  const fs::path blocker = dirs_.root / "settings.json.tmp";
  fs::create_directory(blocker);
  auto failed = run(service_->run_wipe());
  ASSERT_FALSE(failed);
  EXPECT_EQ(status()["wiped"], false);
  EXPECT_TRUE(server_->requests(kReportRoute).empty());
  EXPECT_TRUE(tokens());
  EXPECT_FALSE(fs::exists(local_ / "a.txt"));

  fs::remove(blocker);
  auto finished = run(service_->run_wipe());
  ASSERT_TRUE(finished) << finished.error().human();
  EXPECT_EQ((*finished)["reported"], 1);
  EXPECT_GE((*finished)["removed_files"].get<std::uint64_t>(), 2u);
  expect_wiped();
}

// A folder of the pair swapped for a link after the synced files were listed, just before they
// are removed: the removal stays inside the pair.
TEST_F(WipeTest, AFolderSwappedForALinkLeadsTheRemovalNowhere) {
  const std::string inner = server_->make_folder(docs_, "Папка");
  server_->put_file(inner, "c.txt", "charlie");
  const fs::path outside = home_.path() / "чужое";
  Environment env = environment();
  env.wipe_step = [&](std::string_view step) -> Result<Ok> {
    if (step != "files") return Ok{};
    std::error_code ec;
    fs::rename(local_ / "Папка", home_.path() / "moved", ec);
    test::write_file(outside / "c.txt", "someone else's");
    fs::create_directory_symlink(outside, local_ / "Папка", ec);
    return Ok{};
  };
  prepare("default", env);
  ASSERT_EQ(test::read_file(local_ / "Папка" / "c.txt"), "charlie");
  auto wiping = run(service_->run_wipe());
  ASSERT_TRUE(wiping) << wiping.error().human();
  EXPECT_EQ(test::read_file(outside / "c.txt"), "someone else's");
  EXPECT_TRUE(fs::is_symlink(local_ / "Папка"));
  EXPECT_FALSE(fs::exists(local_ / "a.txt"));
  EXPECT_EQ((*wiping)["errors"], json::array());
}

// Cut short before each step in turn, as a stopped process would be: the next start carries the
// wipe to the same end, with one report.
TEST_F(WipeTest, CountDownCutsEveryStepAndTheNextStartFinishes) {
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    auto calls = std::make_shared<int>(0);
    auto cut_at = std::make_shared<std::string>();
    Environment env = environment();
    env.wipe_step = [calls, cut_at, n](std::string_view step) -> Result<Ok> {
      if (++*calls != n) return Ok{};
      *cut_at = step;
      return unexpected(Error::message("прервано"));
    };
    prepare("w" + std::to_string(n), env);
    if (HasFatalFailure()) return;
    auto wiping = run(service_->run_wipe());
    if (wiping) {
      // Past the last step: nothing was cut.
      expect_wiped();
      EXPECT_EQ(n, 9);  // drive, pairs, cache, files, settings, report, tokens, done
      break;
    }
    SCOPED_TRACE(*cut_at);
    EXPECT_EQ(status()["wiped"], false);
    start();
    expect_wiped();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace sk::service::wipe_test
