/*
 * Checks how the service turns a local path into a server node, and how it mounts its drive. The
 * fixture signs an account in on a fake server and plants a small folder tree; each test then
 * writes settings, starts the service and asks `node_by_path` about paths in a synced pair, a file
 * provider folder or the mounted drive. Settings must be written before `start()`, which reads
 * them, while the mount table and scripted answers are set afterwards. The mount tests use fake
 * tools, whose call log and table show what was run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/api_client.h"
#include "models/login.h"
#include "models/storage.h"
#include "models/token_request.h"
#include "policy/state.h"
#include "service/service.h"
#include "service/support/service_fixture.h"
#include "support/mount_tools.h"
#include "webdav/fs/sk_fs.h"

namespace sk::service::test {
namespace {

namespace fs = std::filesystem;
using fake::Step;

constexpr char kFolder[] = "Документы";
// "ёж.txt" twice: decomposed, then composed. Sorted by bytes, the server lists the decomposed
// one first.
constexpr char kHedgehogDecomposed[] = "\xd0\xb5\xcc\x88\xd0\xb6.txt";
// The order follows from the first letter: `d0 b5` sorts before `d1 91`, so the decomposed name
// comes first although both look the same.
constexpr char kHedgehogComposed[] = "\xd1\x91\xd0\xb6.txt";

// What a lookup should give: a node id, or an error's code (empty for a plain message) and text.
struct Expect {
  // A non-empty id means the lookup must succeed; `check` then ignores the other two fields.
  std::string id;
  std::string code;
  std::string text;
};

Expect node(std::string id) {
  return {std::move(id), {}, {}};
}
Expect failure(std::string code, std::string text) {
  return {{}, std::move(code), std::move(text)};
}

// The message quotes the path exactly as it was asked for, links unresolved, so a case must build
// its text from the same path it looks up.
std::string not_on_disk(const fs::path& path) {
  return path.string() + " не на диске Skerry и не в папке синхронизации";
}

class PathsTest : public ServiceTest {
 protected:
  // The base class goes first because the server and the home folder used below are its own. The
  // sign-in is stored before any service starts, so a start finds the account already signed in.
  void SetUp() override {
    ServiceTest::SetUp();
    storage_ = server_storage();
    store_sign_in(storage_, kAlice, kAlicePassword);
    personal_ = server_->personal_storage(kAlice);
    root_ = server_->root_of(personal_);
    folder_ = server_->make_folder(root_, kFolder);
    report_ = server_->put_file(folder_, "report.txt", "report");
    removed_here_ = server_->put_file(folder_, "old.txt", "old");
    decomposed_ = server_->put_file(folder_, kHedgehogDecomposed, "1");
    server_->put_file(folder_, kHedgehogComposed, "2");
    point_ = home_.path() / "Drive";
  }

  // Runs the lookup of each path and checks its outcome.
  void check(const std::vector<std::pair<fs::path, Expect>>& cases) {
    for (const auto& [path, want] : cases) {
      SCOPED_TRACE(path.string());
      auto found = run(service_->node_by_path(path.string()));
      if (!want.id.empty()) {
        // A failed assertion leaves `check` at once and skips the cases after it, but the calling
        // test carries on.
        ASSERT_TRUE(found) << found.error().human();
        EXPECT_EQ(found->id, want.id);
        continue;
      }
      ASSERT_FALSE(found) << found->id;
      EXPECT_EQ(found.error().human(), want.text);
      // An empty code stands for an error made on the spot, with a text and no server code. Coded
      // failures must also carry status 404, so a refusal with another status can't go through
      // this helper.
      if (want.code.empty()) {
        EXPECT_EQ(found.error().kind(), ErrorKind::message);
      } else {
        EXPECT_TRUE(found.error().is_server_code(want.code)) << found.error().display();
        EXPECT_EQ(found.error().status(), 404);
      }
    }
  }

  // No mode means no drive. Mounting at start is saved as off, so a later `true` in the file can
  // only come from a `mount()` call.
  settings::Settings drive_settings(std::optional<std::string> mode) const {
    auto settings = settings::Settings::defaults();
    settings.storages = {storage_};
    settings.disk_mode = std::move(mode);
    settings.mount_on_start = false;
    settings.mount_point = point_;
    return settings;
  }

  Environment with_tools() {
    auto env = environment();
    env.mount_tools = tools_.paths;
    return env;
  }

  // The lock is held until the return, so the drive is not read while another task is bringing it
  // up.
  bool drive_running() {
    auto guard = run(service_->drive_lock.lock());
    return service_->drive.has_value();
  }

  // Counts the word in the log of tool calls, resuming one character past each hit: in "expect a
  // expect b" it is found at 0 and 9, giving 2.
  std::size_t expect_calls() const {
    const auto calls = tools_.calls();
    std::size_t n = 0;
    for (auto at = calls.find("expect"); at != std::string::npos; at = calls.find("expect", at + 1))
      ++n;
    return n;
  }

  // Reads the file again rather than the service's memory, so it proves the flag was saved. A file
  // that won't load fails the test and counts as not saved.
  bool mount_on_start_saved() const {
    auto saved = settings::Settings::load(dirs_);
    EXPECT_TRUE(saved) << saved.error().human();
    return saved && saved->mount_on_start;
  }

  settings::StorageConfig storage_;
  std::string personal_, root_, folder_, report_, removed_here_, decomposed_;
  fs::path point_;
  sk::test::FakeMountTools tools_;
};

TEST_F(PathsTest, RealPathsKeepTheirMissingTail) {
  const fs::path real = home_.path() / "real";
  fs::create_directories(real / "inner");
  fs::create_directory_symlink(real, home_.path() / "link");
  // The temporary home may itself lie behind a link, so results that get resolved are compared
  // with its canonical form.
  const fs::path home = fs::canonical(home_.path());

  // The part that exists is resolved and the rest appended: for `link/gone/deeper`, `link` becomes
  // `real`, and `gone/deeper` follows unchanged. A trailing slash is dropped, and a relative path
  // with nothing to resolve stays relative.
  const std::vector<std::pair<fs::path, fs::path>> resolved = {
      {home_.path() / "link" / "inner", home / "real" / "inner"},
      {home_.path() / "link" / "gone" / "deeper", home / "real" / "gone" / "deeper"},
      {home_.path() / "link" / "gone" / "", home / "real" / "gone"},
      // A ".." that does not resolve stays with everything before it.
      {home_.path() / "link" / "gone" / ".." / "x", home_.path() / "link" / "gone" / ".." / "x"},
      {"relative/missing", "relative/missing"},
  };
  for (const auto& [path, want] : resolved) EXPECT_EQ(resolve_real_path(path), want) << path;

  using Names = std::optional<std::vector<std::string>>;
  // An empty list means the path is the base itself, while no list means it lies outside. Links
  // are followed on both sides, so either spelling of the folder works. The byte `ff` can't occur
  // in UTF-8 and comes back as the replacement character, `ef bf bd`.
  const std::vector<std::tuple<fs::path, fs::path, Names>> below = {
      {real, real, std::vector<std::string>{}},
      {real, home_.path() / "link" / "inner" / "new.txt",
       std::vector<std::string>{"inner", "new.txt"}},
      {home_.path() / "link", real / "./inner", std::vector<std::string>{"inner"}},
      {real, home_.path() / "realm", std::nullopt},  // a longer name is not below
      {real, real / "gone" / ".." / ".." / "x", std::nullopt},
      {real, real / "bad\xff", std::vector<std::string>{"bad\xef\xbf\xbd"}},
  };
  for (const auto& [base, path, want] : below) EXPECT_EQ(rel_segments(base, path), want) << path;
}

TEST_F(PathsTest, FindsFilesOfPairs) {
  const fs::path pair = home_.path() / "Pair";
  fs::create_directories(pair / kFolder);
  std::ofstream(pair / kFolder / "report.txt") << "report";
  std::ofstream(pair / kFolder / "new.txt") << "not sent yet";
  fs::create_directory_symlink(pair, home_.path() / "link");

  auto settings = settings::Settings::defaults();
  settings.storages = {storage_};
  // Paused: no cycle uploads what the test keeps local only.
  settings::PairConfig p;
  p.id = "p1";
  p.storage_key = storage_.key;
  p.local_path = pair;
  p.remote_root_id = root_;
  p.paused = true;
  settings.pairs.push_back(p);
  // `push_back` took a copy, so `p` can be reused; the second pair keeps the first one's paused
  // flag and remote root. Its storage key is not in the settings, which must spoil only lookups
  // below its own folder, not the start.
  p.id = "p2";
  p.storage_key = "gone";
  p.local_path = home_.path() / "Orphan";
  settings.pairs.push_back(p);
  write_settings(settings);
  ASSERT_TRUE(start());
  // Every listing comes in pages of one: the walk must read them all.
  server_->set_page_size(1);

  const fs::path outside = home_.path() / "elsewhere" / "x.txt";
  check({
      {pair, node(root_)},
      {pair / kFolder / "report.txt", node(report_)},
      {home_.path() / "link" / kFolder / "report.txt", node(report_)},
      // Gone from the disk, still on the server: the folder part is resolved, the name kept.
      {home_.path() / "link" / kFolder / "old.txt", node(removed_here_)},
      // Both names match; the server's listing order decides.
      {pair / kFolder / kHedgehogComposed, node(decomposed_)},
      {pair / kFolder / "new.txt",
       failure("not_on_server", "«new.txt» нет на сервере: файл ещё не загружен или переименован")},
      {home_.path() / "Orphan" / "a.txt", failure("", "хранилище gone не добавлено")},
      {outside, failure("not_on_disk", not_on_disk(outside))},
  });

  // The server's own refusal comes back as it is.
  server_->script("GET nodes/*/children", {Step::error(403, "no_access", "Нет доступа")});
  // Finding the folder takes a listing of the pair's root, and that request meets the scripted
  // 403. It is checked by hand because `check` expects 404 for coded errors.
  auto refused = run(service_->node_by_path((pair / kFolder).string()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_server_code("no_access")) << refused.error().display();
}

TEST_F(PathsTest, FileProviderFolderShowsTheOwnStorageFirst) {
  const std::string team = server_->add_storage({"team", "Команда", {kAlice}, std::nullopt});
  const std::string team_root = server_->root_of(team);
  const fs::path folder = home_.path() / "Provider";
  auto settings = settings::Settings::defaults();
  settings.storages = {storage_};
  settings.file_provider_path = folder;
  write_settings(settings);
  ASSERT_TRUE(start());

  // The title is just the id: paths in this folder begin directly inside the storage, so no title
  // takes part in the lookup.
  const auto entry = [](const std::string& id, const std::string& kind, const std::string& root) {
    return nlohmann::json{{"id", id}, {"kind", kind}, {"title", id}, {"root_id", root}};
  };
  const auto answer = [](nlohmann::json items) {
    return Step::raw(200, nlohmann::json{{"items", items}, {"next_cursor", nullptr}}.dump(),
                     "application/json");
  };
  struct Case {
    const char* name;
    std::optional<Step> storages;  // none: the server's own answer
    fs::path path;
    Expect want;
  };
  // The personal storage wins by its kind, not its place in the list; without one the team's root
  // is used. An empty list is an error even before the file name matters.
  const std::vector<Case> cases = {
      {"own answer", std::nullopt, folder / kFolder / "report.txt", node(report_)},
      {"personal listed second",
       answer({entry(team, "team", team_root), entry(personal_, "personal", root_)}), folder,
       node(root_)},
      {"no personal storage", answer({entry(team, "team", team_root)}), folder, node(team_root)},
      {"no storage", answer(nlohmann::json::array()), folder / "a.txt",
       failure("", "у учётной записи нет хранилищ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued right before the lookup, so this answer meets that lookup's request for storages.
    if (c.storages) server_->script("GET storages", {*c.storages});
    check({{c.path, c.want}});
  }
}

TEST_F(PathsTest, FindsFilesOnTheDrive) {
  write_settings(drive_settings("webdav"));
  ASSERT_TRUE(start(with_tools(), true));
  // Also guards the next step, which reads the server's address from `drive`. The server runs from
  // the start although nothing is mounted yet.
  ASSERT_TRUE(drive_running());
  // Mounted somewhere other than where the settings would put it: the mount table tells.
  const fs::path mounted = home_.path() / "Mounted";
  // The row has to begin with the address of the running server, known only after the start.
  tools_.set("table", service_->drive->server.url + " on " + mounted.string() +
                          " (webdav, nodev, noexec, nosuid, mounted by u)\n");

  auto runtime = run(service_->runtime(storage_.key));
  ASSERT_TRUE(runtime);
  auto storages = run((*runtime)->client->storages());
  ASSERT_TRUE(storages) << storages.error().human();
  const auto own = std::find_if(storages->begin(), storages->end(),
                                [&](const models::Storage& s) { return s.id == personal_; });
  ASSERT_NE(own, storages->end());
  // The title is worked out from the whole list, by the same function that names the drive's
  // folders, so the paths below match what the drive shows.
  const std::string title = webdav::fs::storage_title(*own, *storages);

  // The drive's top folder holds storages and is no node itself, and `.versions` has none either.
  // The configured mount point still works beside the one from the table. A missing name inside a
  // storage gives a different error from a path outside the drive.
  check({
      {mounted, failure("not_on_disk", not_on_disk(mounted))},
      {mounted / title, node(root_)},
      {mounted / title / kFolder / "report.txt", node(report_)},
      {point_ / title / kFolder / "report.txt", node(report_)},
      {mounted / title / ".versions",
       failure("not_on_disk", not_on_disk(mounted / title / ".versions"))},
      {mounted / title / kFolder / "none.txt",
       failure("not_found", "Нет такого файла или папки: none.txt")},
  });

  // Without the drive the configured mount point is just a folder.
  write_settings(drive_settings(std::nullopt));
  ASSERT_TRUE(start(with_tools(), true));
  ASSERT_FALSE(drive_running());
  const fs::path below = point_ / title / kFolder / "report.txt";
  check({{below, failure("not_on_disk", not_on_disk(below))}});
}

TEST_F(PathsTest, MountsTheDriveOnce) {
  write_settings(drive_settings("webdav"));
  tools_.set("mount_on_expect", "");
  ASSERT_TRUE(start(with_tools(), true));

  auto mounted = run(service_->mount());
  ASSERT_TRUE(mounted) << mounted.error().human();
  EXPECT_EQ(*mounted, point_);
  // The row must pair this service's own server address with the configured point, so some other
  // mount there would not pass.
  EXPECT_NE(tools_.get("table").find(service_->drive->server.url + " on " + point_.string()),
            std::string::npos);
  EXPECT_TRUE(mount_on_start_saved());

  auto again = run(service_->mount());
  ASSERT_TRUE(again) << again.error().human();
  EXPECT_EQ(*again, point_);
  // The second call found the drive mounted and returned the same point without running the tool
  // again.
  EXPECT_EQ(expect_calls(), 1u);
}

TEST_F(PathsTest, RefusedMountsStillTurnMountingOn) {
  struct Case {
    const char* name;
    bool sign_in;
    bool forbidden;
    bool mount_enabled;
    std::string error;
    // Whether the drive's server is running once the mount has been refused.
    bool drive_after;
  };
  const std::vector<Case> cases = {
      {"policy", true, true, true, "Политика организации запрещает диск на этом устройстве", false},
      {"signed out", false, false, true, "нет входа: сначала добавьте хранилище и войдите", false},
      // The drive's server comes up for the mount, which this process may not make.
      {"no-mount", true, false, false, "монтирование выключено в этом процессе", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture and an earlier round may have left tokens behind. With them the start would
    // bring the drive up, and the check before `mount()` would fail.
    auto removed = run(store_->remove("tokens:" + storage_.key));
    ASSERT_TRUE(removed) << removed.error().human();
    // Set in every round, so the ban from the first case does not carry over to the next ones.
    server_->set_policy({{"mount_allowed", !c.forbidden}});
    // Writing the settings afresh also turns mounting at start off again, so each round has to
    // prove its own save.
    write_settings(drive_settings("webdav"));
    ASSERT_TRUE(start(with_tools(), c.mount_enabled));
    if (c.sign_in) {
      // Signed in after the start, so that nothing has brought the drive up yet.
      auto runtime = run(service_->runtime(storage_.key));
      ASSERT_TRUE(runtime);
      const auto request =
          models::TokenRequest::for_password(kAlice, kAlicePassword, std::nullopt, "test device");
      auto outcome = run((*runtime)->client->login_outcome(request));
      ASSERT_TRUE(outcome) << outcome.error().human();
    }
    // The service has to fetch the ban before the mount; the last assertion makes sure it is in
    // force, so the refusal can be put down to policy.
    if (c.forbidden) {
      auto runtime = run(service_->runtime(storage_.key));
      ASSERT_TRUE(runtime);
      auto policy = run(service_->refresh_policy(*runtime));
      ASSERT_TRUE(policy) << policy.error().human();
      ASSERT_FALSE(service_->policy_state->mount_allowed());
    }
    // With the drive down at this point, a drive running after the call was started by `mount()`.
    ASSERT_FALSE(drive_running());

    auto mounted = run(service_->mount());
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error().human(), c.error);
    // The wish to mount is saved even though the mount was refused, whichever the reason.
    EXPECT_TRUE(mount_on_start_saved());
    EXPECT_EQ(drive_running(), c.drive_after);
    // The log is shared by the rounds, so zero here means no earlier round ran the tool either.
    EXPECT_EQ(expect_calls(), 0u);
  }
}

}  // namespace
}  // namespace sk::service::test
