// Where a pair's folder ends and whose it is, as a user meets it: another instance's pair inside
// it, another pair reached through a bind mount, a folder of another local user at the pair's
// path, the home folder and the client's own folder, and a resume after the user's own pause.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "policy/state.h"
#include "service/service.h"
#include "service/support/other_user.h"
#include "service/support/service_fixture.h"
#include "support/files.h"
#include "support/test_users.h"
#include "sync/engine.h"
#include "sync/ignore.h"
#include "sync/types.h"

namespace sk::service::pair_edges_test {
namespace {

namespace fs = std::filesystem;
using fake::Step;
using sk::test::eventually;
using test::kAlice;
using test::kAlicePassword;
using test::write_file;

constexpr char kOtherPair[] = "{}: в этой папке синхронизируется другая пара, пропущено";

// A bind mount of the test's own, taken away when it goes; none where mounting is refused.
class BindMount {
 public:
  BindMount(const fs::path& source, const fs::path& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

class PairEdgesTest : public test::SignedInTest {
 protected:
  void TearDown() override {
    if (partner_service_) runtime_.start(partner_service_->shutdown()).get();
    partner_service_.reset();
    if (partner_) partner_->stop();
    ServiceTest::TearDown();
  }

  // A pair of the company's server, paused: only the test's own cycles run.
  settings::PairConfig pair(std::string id, const fs::path& local) const {
    settings::PairConfig p;
    p.id = std::move(id);
    p.storage_key = storage_.key;
    p.local_path = local;
    p.remote_root_id = root_;
    p.remote_title = "Работа";
    p.paused = true;
    return p;
  }

  // A second instance, "s2", of the same user with the partner's server as its storage.
  instance::InstanceDirs partner_dirs() {
    auto dirs = instance::InstanceDirs::create("s2");
    EXPECT_TRUE(dirs) << dirs.error().human();
    return *dirs;
  }
  void write_partner_settings(std::vector<settings::PairConfig> pairs) {
    auto s = settings::Settings::defaults();
    s.instance = "s2";
    if (!partner_storage_.key.empty()) s.storages = {partner_storage_};
    s.pairs = std::move(pairs);
    auto saved = s.save(partner_dirs());
    ASSERT_TRUE(saved) << saved.error().human();
  }
  void start_partner() {
    partner_ = fake::FakeServer::start();
    sk::test::add_test_users(*partner_);
    partner_->script("GET changes", {Step::stalled()});
    partner_storage_.server = partner_->url();
    partner_storage_.key = instance::storage_key(partner_storage_.server, std::nullopt);
    partner_storage_.ca_pem = test::read_file(partner_->ca_path());
    store_sign_in(partner_storage_, kAlice, kAlicePassword);
    partner_root_ = partner_->root_of(partner_->personal_storage(kAlice));
    write_partner_settings({});
    auto started = run(Service::start_with(partner_dirs(), store_, false, environment()));
    ASSERT_TRUE(started) << started.error().human();
    partner_service_ = *started;
    partner_service_->finish_start();
    runtime_.start(partner_service_->started()).get();
  }

  sync::CycleReport cycle(const std::string& id) {
    auto report = run(service_->pair_sync_now(id));
    EXPECT_TRUE(report) << report.error().human();
    return report ? *report : sync::CycleReport{};
  }

  std::string node(std::string_view path) const {
    return server_->node_at(server_->personal_storage(kAlice), path);
  }

  static std::string error_of(const auto& result) {
    return result ? std::string("(no error)") : result.error().human();
  }

  std::unique_ptr<fake::FakeServer> partner_;
  settings::StorageConfig partner_storage_;
  std::string partner_root_;
  std::shared_ptr<Service> partner_service_;
  fs::path work_ = home_.path() / "Work";
};

// Pairs over ~/Work and ~/Work/Partner in two instances: adding or moving a pair meets the other
// instance's pairs, by path and through a bind mount as the same folder.
TEST_F(PairEdgesTest, AddAndRelocateMeetThePairsOfEveryInstance) {
  fs::create_directories(work_ / "Partner");
  fs::create_directories(home_.path() / "Архив");
  settings::PairConfig partner;
  partner.id = "b2b2b2b2";
  partner.storage_key = "partner";
  partner.local_path = fs::canonical(work_ / "Partner");
  partner.remote_root_id = "root";
  write_partner_settings({partner});
  start_with_pairs({pair("p1", home_.path() / "Архив")});
  const auto work = fs::canonical(work_);

  struct Case {
    fs::path path;
    std::string error;
  };
  std::vector<Case> cases = {
      {work, fmt::format("папка {} уже участвует в паре b2b2b2b2", work.string())},
      {work / "Partner",
       fmt::format("папка {} уже участвует в паре b2b2b2b2", (work / "Partner").string())},
      {work / "Partner/Отчёты",
       fmt::format("папка {} уже участвует в паре b2b2b2b2", (work / "Partner/Отчёты").string())},
  };
  // The partner's folder mounted elsewhere is the same folder under another path.
  BindMount bind(work / "Partner", home_.path() / "mnt");
  if (bind.mounted())
    cases.push_back({home_.path() / "mnt/Отчёты",
                     fmt::format("папка {} уже участвует в паре b2b2b2b2",
                                 (fs::canonical(home_.path()) / "mnt/Отчёты").string())});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto added = run(service_->pair_add(c.path.string(), root_, std::nullopt, std::nullopt, ""));
    EXPECT_EQ(error_of(added), c.error);
    auto moved = run(service_->pair_relocate("p1", c.path.string()));
    EXPECT_EQ(error_of(moved),
              fmt::format("папка {} уже участвует в другой паре", fs::canonical(c.path).string()));
  }
  EXPECT_EQ(settings::Settings::load(dirs_)->pairs.size(), 1u);
  if (!bind.mounted()) GTEST_SKIP() << "bind mounts are refused here: the mounted case did not run";
}

// The work pair over ~/Work meets the partner instance's pair over ~/Work/Partner, made before
// either could refuse the other: the partner's folder is left out of the work pair, said once,
// so the partner's files never reach the company's server and the company's never come into
// it, whatever happens to the company's copy. Removed, the partner's pair takes its marker along.
TEST_F(PairEdgesTest, AnotherInstancesPairInsideThePairIsLeftOut) {
  start_partner();
  write_file(work_ / "Partner/договор.txt", "партнёрское");
  auto added = run(partner_service_->pair_add((work_ / "Partner").string(), partner_root_,
                                              std::nullopt, std::nullopt, ""));
  ASSERT_TRUE(added) << error_of(added);
  const auto partner_id = (*added)["id"].get<std::string>();
  ASSERT_TRUE(fs::exists(work_ / "Partner" / sync::kPairMarker));

  write_file(work_ / "отчёт.txt", "рабочее");
  // The company's server already has a Partner folder of a colleague's.
  const auto theirs = server_->make_folder(root_, "Partner");
  server_->put_file(theirs, "коллеги.txt", "чужое");
  start_with_pairs({pair("w", work_)});

  sync::CycleReport first = cycle("w");
  EXPECT_EQ(first.uploaded, 1u);
  EXPECT_EQ(first.downloaded, 0u);
  EXPECT_EQ(first.skipped, std::vector<std::string>{fmt::format(kOtherPair, "Partner")});
  EXPECT_EQ(node("Partner/договор.txt"), "");
  EXPECT_FALSE(fs::exists(work_ / "Partner/коллеги.txt"));
  // Once.
  EXPECT_EQ(cycle("w"), sync::CycleReport{});

  // A colleague deletes the company's copy: nothing goes here, nor on the partner's server.
  server_->trash_node(theirs);
  const sync::CycleReport after = cycle("w");
  EXPECT_EQ(after.deleted_local, 0u);
  EXPECT_EQ(test::read_file(work_ / "Partner/договор.txt"), "партнёрское");

  ASSERT_TRUE(run(partner_service_->pair_remove(partner_id)));
  EXPECT_FALSE(fs::exists(work_ / "Partner" / sync::kPairMarker));
  // No pair's folder any more: the work pair takes it in.
  EXPECT_EQ(cycle("w").uploaded, 1u);
  EXPECT_NE(node("Partner/договор.txt"), "");
}

// In one instance another pair's folder bind-mounted inside the pair is left out too.
TEST_F(PairEdgesTest, AnotherPairsFolderThroughABindMountIsLeftOut) {
  const auto other = home_.path() / "Другая";
  write_file(other / "своё.txt", "другой пары");
  write_file(work_ / "отчёт.txt", "рабочее");
  const auto other_root = server_->make_folder(root_, "Другая");
  auto second = pair("p2", other);
  second.remote_root_id = other_root;
  auto first = pair("p1", work_);
  first.remote_root_id = server_->make_folder(root_, "Работа");
  start_with_pairs({first, second});
  ASSERT_EQ(cycle("p2").uploaded, 1u);
  BindMount bind(other, work_ / "mnt");
  if (!bind.mounted()) GTEST_SKIP() << "bind mounts are refused here";

  const sync::CycleReport report = cycle("p1");
  EXPECT_EQ(report.uploaded, 1u);
  EXPECT_EQ(report.skipped, std::vector<std::string>{fmt::format(kOtherPair, "mnt")});
  EXPECT_EQ(node("Работа/mnt/своё.txt"), "");
  EXPECT_EQ(node("Работа/mnt"), "");
}

// Runs a program as the other local user; false when it could not or failed.
bool as_nobody(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups"};
  full.insert(full.end(), argv.begin(), argv.end());
  process::RunOptions options;
  options.input = std::move(input);
  auto ran = process::run_command_blocking(std::move(full), options);
  return ran && ran->success();
}

// The pair's folder in a shared folder: a warning, once; then the owner moves it away and
// another user makes a look-alike there, holding a recorded name. The cycle stops on it and
// reads, writes and marks nothing; and such a folder cannot be made a pair's.
TEST_F(PairEdgesTest, AnotherUsersFolderAtThePairsPathStopsThePair) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  // The other user may reach the shared folder.
  fs::permissions(home_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const auto shared = home_.path() / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  const auto folder = shared / "Work";
  write_file(folder / "a.txt", "моё");
  start_with_pairs({pair("p1", folder)});
  const auto path = fs::canonical(folder).string();

  const std::string warning = fmt::format(
      "Папку {} или папку над ней могут изменять другие пользователи этого компьютера: они могут "
      "подменить её файлы. Надёжнее держать папку пары там, куда пишете только вы",
      path);
  const sync::CycleReport first = cycle("p1");
  EXPECT_EQ(first.uploaded, 1u);
  EXPECT_EQ(first.errors, std::vector<std::string>{warning});
  EXPECT_EQ(cycle("p1"), sync::CycleReport{});

  fs::rename(folder, home_.path() / "Work-moved");
  ASSERT_TRUE(as_nobody({"/usr/bin/mkdir", folder.string()}));
  ASSERT_TRUE(as_nobody({"/usr/bin/tee", (folder / "a.txt").string()}, "чужое"));
  ASSERT_TRUE(as_nobody({"/usr/bin/tee", (folder / "чужой.txt").string()}, "чужое"));
  server_->put_file(root_, "с сервера.txt", "компании");

  const std::string stop = fmt::format(
      "Папка {} принадлежит другому пользователю этого компьютера: синхронизация ждёт, из неё "
      "ничего не читается и в неё ничего не записывается",
      path);
  const sync::CycleReport stopped = cycle("p1");
  EXPECT_EQ(stopped.stopped, stop);
  EXPECT_EQ(stopped.uploaded + stopped.downloaded + stopped.deleted_remote, 0u);
  EXPECT_FALSE(fs::exists(folder / "с сервера.txt"));
  EXPECT_FALSE(fs::exists(folder / sync::kPairMarker));
  EXPECT_EQ(node("чужой.txt"), "");
  EXPECT_EQ(server_->content(node("a.txt")), "моё");
  auto h = run(lookup(service_, "p1"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->engine->status().last_error, stop);

  // Nor can it become a pair's folder.
  const auto theirs = shared / "Их";
  ASSERT_TRUE(as_nobody({"/usr/bin/mkdir", theirs.string()}));
  auto added = run(service_->pair_add(theirs.string(), root_, std::nullopt, std::nullopt, ""));
  EXPECT_EQ(error_of(added), fmt::format("папка {} принадлежит другому пользователю этого "
                                         "компьютера: сделать её папкой пары нельзя",
                                         fs::canonical(theirs).string()));
  EXPECT_FALSE(fs::exists(theirs / sync::kPairMarker));
}

// Who else may write to the pair's folder or the folder above it.
TEST_F(PairEdgesTest, FoldersOthersMayWriteToAreWarnedOfOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another group";
  struct Case {
    const char* name;
    mode_t parent_mode;
    mode_t folder_mode;
    gid_t group;  // of both
    bool warned;
  };
  const std::vector<Case> cases = {
      {"a shared folder, sticky", 01777, 0755, 0, true},
      {"a shared folder without the sticky bit", 0777, 0755, 0, true},
      {"a folder open to a group of others", 0775, 0755, 65534, true},
      {"the pair's folder open to a group of others", 0755, 0775, 65534, true},
      {"a group of the user's own", 0775, 0775, 0, false},
      {"the user's own folders", 0755, 0755, 0, false},
  };
  std::vector<settings::PairConfig> pairs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto parent = home_.path() / fmt::format("parent{}", i);
    const auto folder = parent / "Work";
    fs::create_directories(folder);
    for (const auto& [path, mode] :
         {std::pair{parent, cases[i].parent_mode}, std::pair{folder, cases[i].folder_mode}}) {
      ASSERT_EQ(::chown(path.c_str(), 0, cases[i].group), 0);
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    auto p = pair(fmt::format("p{}", i), folder);
    p.remote_root_id = server_->make_folder(root_, fmt::format("w{}", i));
    pairs.push_back(p);
  }
  start_with_pairs(pairs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto id = fmt::format("p{}", i);
    const sync::CycleReport report = cycle(id);
    EXPECT_EQ(report.errors.size(), cases[i].warned ? 1u : 0u);
    EXPECT_TRUE(cycle(id).errors.empty());
  }
}

// A pair over the home folder is refused, and so is one over a folder above it, with the reason
// the window's sheet shows; a pair over a folder that holds the client's own folder leaves that
// out, says so once, and sends none of it.
TEST_F(PairEdgesTest, HomeRefusedAndTheClientsOwnFolderLeftOut) {
  const auto support = home_.path() / "Library/Application Support";
  write_file(support / "заметки.txt", "моё");
  start_with_pairs({});
  const auto home = fs::canonical(home_.path());
  const auto refusal = [](const fs::path& folder) {
    return fmt::format(
        "папку {} нельзя сделать папкой пары: это домашняя папка или папка над ней, а в их "
        "скрытых папках лежат настройки и ключи программ, которые не должны попасть на сервер. "
        "Выберите папку внутри домашней",
        folder.string());
  };
  for (const auto& folder : {home, home.parent_path(), fs::path("/")}) {
    SCOPED_TRACE(folder.string());
    auto added = run(service_->pair_add(folder.string(), root_, std::nullopt, std::nullopt, ""));
    EXPECT_EQ(error_of(added), refusal(folder));
  }
  EXPECT_TRUE(settings::Settings::load(dirs_)->pairs.empty());

  const std::string id = "p1";
  start_with_pairs({pair(id, support)});
  auto moved = run(service_->pair_relocate(id, home.string()));
  EXPECT_EQ(error_of(moved), refusal(home));

  const sync::CycleReport report = cycle(id);
  EXPECT_EQ(report.skipped,
            std::vector<std::string>{
                "Skerry: служебная папка Skerry (настройки, базы и ключи этого компьютера), "
                "пропущено"});
  EXPECT_EQ(node("Skerry"), "");
  EXPECT_NE(node("заметки.txt"), "");
  EXPECT_EQ(cycle(id), sync::CycleReport{});
}

// A resume after the user's own pause confirms nothing: deletions made meanwhile on both sides
// meet the guard as usual, and only resuming the guard's own stop lets them through.
TEST_F(PairEdgesTest, ResumeAfterTheUsersPauseConfirmsNoDeletions) {
  server_->set_policy({{"mass_delete_threshold", 1}});
  for (const char* name : {"a.txt", "b.txt"}) write_file(work_ / name, name);
  start_with_pairs({pair("w", work_)});
  ASSERT_TRUE(eventually([&] { return service_->policy_state->mass_delete_threshold() == 1; }));
  ASSERT_TRUE(run(service_->set_pair_paused("w", false)));
  auto h = run(lookup(service_, "w"));
  ASSERT_TRUE(h);
  ASSERT_TRUE(eventually([&] { return node("a.txt") != "" && node("b.txt") != ""; }));
  for (const char* name : {"c.txt", "d.txt"}) server_->put_file(root_, name, name);
  cycle("w");
  ASSERT_TRUE(fs::exists(work_ / "c.txt") && fs::exists(work_ / "d.txt"));

  ASSERT_TRUE(run(service_->set_pair_paused("w", true)));
  // Wait out a cycle the scheduler may have begun.
  cycle("w");
  fs::remove(work_ / "a.txt");
  fs::remove(work_ / "b.txt");
  server_->trash_node(node("c.txt"));
  server_->trash_node(node("d.txt"));
  const std::uint64_t before = h->engine->status().cycles;
  ASSERT_TRUE(run(service_->set_pair_paused("w", false)));
  const std::string text =
      "За один цикл набралось 4 удалений при пороге 1. Синхронизация остановлена, пока вы не "
      "подтвердите.";
  // The cycle the resume wakes meets the guard.
  ASSERT_TRUE(eventually([&] { return h->engine->status().paused_reason == text; }));
  EXPECT_EQ(h->engine->status().cycles, before);
  EXPECT_NE(node("a.txt"), "");
  EXPECT_TRUE(fs::exists(work_ / "c.txt"));

  // Resuming the guard's stop is the confirmation.
  ASSERT_TRUE(run(service_->set_pair_paused("w", false)));
  ASSERT_TRUE(eventually([&] { return !fs::exists(work_ / "c.txt") && node("a.txt") == ""; }));
  EXPECT_FALSE(fs::exists(work_ / "d.txt"));
  EXPECT_EQ(node("b.txt"), "");
}

}  // namespace
}  // namespace sk::service::pair_edges_test
