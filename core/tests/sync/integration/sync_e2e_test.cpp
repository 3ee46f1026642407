// Whole cycles of one folder pair against the fake server over TLS, with a real local folder and
// database. Every step ends with the one check: local == server == database.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "sync/integration/harness.h"

namespace sk::sync::test {
namespace {

using namespace std::chrono_literals;
using fake::Step;
using settings::Direction;
using SyncCycleTest = SyncTest;

std::size_t count_of(const std::vector<std::string>& routes, std::string_view route) {
  return static_cast<std::size_t>(std::count(routes.begin(), routes.end(), route));
}

TEST_F(SyncCycleTest, FirstCycleDownloadsWithServerTimesAndTheNextPlansNothing) {
  auto pair = make_pair();
  pair->remote_write("top.txt", "top level");
  pair->remote_write("docs/report.docx", "report v1");
  pair->remote_write("docs/sub/deep.txt", "deep");
  pair->remote_write("zero.bin", "");
  pair->remote_make_dir("empty");

  CycleReport first;
  first.downloaded = 4;
  first.folders_created = 3;
  EXPECT_EQ(pair->sync(), first);
  ASSERT_TRUE(pair->in_sync());
  for (const auto& item : pair->remote_items()) {
    if (item.folder) continue;
    EXPECT_EQ(pair->mtime_ns(item.path), server_time_ns(item.modified_at)) << item.path;
  }

  // Nothing changed: one walk of the server, nothing else; without a walk, no request at all.
  server_->clear_requests();
  EXPECT_EQ(pair->sync(), CycleReport{});
  EXPECT_EQ(non_listing_requests(*server_), std::vector<std::string>{});
  EXPECT_FALSE(server_->requests().empty());
  server_->clear_requests();
  EXPECT_EQ(pair->sync(false), CycleReport{});
  EXPECT_TRUE(server_->requests().empty());
  ASSERT_TRUE(pair->in_sync());

  const PairStatus status = pair->engine().status();
  EXPECT_EQ(status.cycles, 3u);
  EXPECT_EQ(status.downloaded_total, 4u);
  EXPECT_EQ(status.files_tracked, 4u);  // the four files, not their folders
  EXPECT_EQ(status.work_total, 0u);
  EXPECT_EQ(status.work_done, 0u);
  EXPECT_TRUE(status.last_cycle_at.has_value());
  EXPECT_FALSE(status.last_error.has_value());
}

TEST_F(SyncCycleTest, NewEditedAndDeletedItemsPropagateBothWays) {
  auto pair = make_pair();
  for (const char* name : {"l-edit.txt", "l-del.txt", "r-edit.txt", "r-del.txt", "keep/k.txt"})
    pair->remote_write(name, fmt::format("{} as first synced", name));
  pair->sync();
  ASSERT_TRUE(pair->in_sync());

  pair->write("l-new.txt", "made here");
  pair->write("l-edit.txt", "edited here, longer than before");
  pair->remove("l-del.txt");
  pair->write("l-dir/inner.txt", "in a folder made here");
  pair->remote_write("r-new.txt", "made on the server");
  pair->remote_write("r-edit.txt", "edited on the server");
  pair->remote_remove("r-del.txt");
  pair->remote_write("r-dir/inner.txt", "in a folder made on the server");

  CycleReport want;
  want.uploaded = 3;
  want.downloaded = 3;
  want.deleted_local = 1;
  want.deleted_remote = 1;
  want.folders_created = 2;
  EXPECT_EQ(pair->sync(), want);
  ASSERT_TRUE(pair->in_sync());
  EXPECT_EQ(pair->remote_read("l-edit.txt"), "edited here, longer than before");
  EXPECT_EQ(pair->read("r-edit.txt"), "edited on the server");
  EXPECT_EQ(pair->remote_read("l-dir/inner.txt"), "in a folder made here");
  EXPECT_FALSE(pair->exists("r-del.txt"));
  EXPECT_TRUE(pair->remote_id("l-del.txt").empty());

  // A folder deleted here goes with one request, and it and its file both count.
  server_->clear_requests();
  pair->remove("keep");
  want = {};
  want.deleted_remote = 2;
  EXPECT_EQ(pair->sync(), want);
  EXPECT_EQ(non_listing_requests(*server_), std::vector<std::string>{"DELETE nodes/*"});
  ASSERT_TRUE(pair->in_sync());
  EXPECT_TRUE(pair->settle());
}

TEST_F(SyncCycleTest, EditsOnBothSidesKeepTheLocalOneAsAConflictCopy) {
  PairOptions options;
  options.device_name = "Офис Mac 2!";
  auto pair = make_pair(options);
  for (const char* name : {"report.docx", "notes/.profile", "same.txt"})
    pair->remote_write(name, "as first synced");
  pair->sync();
  ASSERT_TRUE(pair->in_sync());

  pair->write("report.docx", "the local edit of the report");
  pair->remote_write("report.docx", "the server's edit of the report");
  pair->write("notes/.profile", "local profile");
  pair->remote_write("notes/.profile", "the server's profile");
  pair->write("same.txt", "one edit made on both sides");
  pair->remote_write("same.txt", "one edit made on both sides");

  const Timestamp before = utc_now();
  const CycleReport report = pair->sync();
  const Timestamp after = utc_now();
  CycleReport want;
  want.conflicts = 2;
  want.downloaded = 2;
  want.uploaded = 2;
  EXPECT_EQ(report, want);
  ASSERT_TRUE(pair->in_sync());

  struct Case {
    std::string path, prefix, ext, local, server;
  };
  const std::vector<Case> cases = {
      {"report.docx", "report.conflict-Офис-Mac-2-", ".docx", "the local edit of the report",
       "the server's edit of the report"},
      {"notes/.profile", "notes/.profile.conflict-Офис-Mac-2-", "", "local profile",
       "the server's profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pair->read(c.path), c.server);
    const auto copies = pair->conflict_copies(c.path);
    ASSERT_EQ(copies.size(), 1u);
    const std::string& copy = copies[0];
    EXPECT_EQ(pair->read(copy), c.local);
    EXPECT_EQ(pair->remote_read(copy), c.local);
    // "{stem}.conflict-{label}-{YYYYmmdd-HHMMSS}{ext}", at the time of the cycle.
    ASSERT_TRUE(copy.starts_with(c.prefix) && copy.ends_with(c.ext)) << copy;
    const std::string stamp =
        copy.substr(c.prefix.size(), copy.size() - c.prefix.size() - c.ext.size());
    ASSERT_EQ(stamp.size(), 15u) << copy;
    const auto digits = [&](std::size_t at, std::size_t n) {
      return static_cast<unsigned>(std::stoul(stamp.substr(at, n)));
    };
    ASSERT_EQ(stamp[8], '-') << copy;
    const auto at = Timestamp::from_civil(static_cast<int>(digits(0, 4)), digits(4, 2),
                                          digits(6, 2), digits(9, 2), digits(11, 2), digits(13, 2));
    ASSERT_TRUE(at) << copy;
    EXPECT_GE(at->seconds, before.seconds) << copy;
    EXPECT_LE(at->seconds, after.seconds) << copy;
  }
  // The same bytes on both sides are no conflict.
  EXPECT_TRUE(pair->conflict_copies("same.txt").empty());
  EXPECT_EQ(pair->read("same.txt"), "one edit made on both sides");
  EXPECT_TRUE(pair->settle());
  ASSERT_TRUE(pair->in_sync());
}

TEST_F(SyncCycleTest, TwoConflictsOfOneFileWithinASecondKeepBothLocalEdits) {
  // Both cycles in one second, so that both copies want the same name.
  PairOptions options;
  options.clock = [] { return Timestamp{1'700'000'000, 250'000'000}; };
  auto pair = make_pair(options);
  pair->remote_write("a.txt", "as first synced");
  pair->sync();

  pair->write("a.txt", "first local edit");
  pair->remote_write("a.txt", "first server edit");
  EXPECT_EQ(pair->sync().conflicts, 1u);
  pair->write("a.txt", "second local edit, longer");
  pair->remote_write("a.txt", "second server edit");
  EXPECT_EQ(pair->sync().conflicts, 1u);
  EXPECT_EQ(pair->conflict_copies("a.txt").size(), 2u);

  EXPECT_TRUE(pair->settle());
  ASSERT_TRUE(pair->in_sync());
  EXPECT_TRUE(
      nothing_lost(*pair, {"first local edit", "second local edit, longer", "second server edit"}));
}

// Folders are listed a few at once: a failed listing fails the cycle, and only after the listings
// under way have been answered, so that nothing of a failed cycle is still asking the server.
TEST_F(SyncCycleTest, AFailedListingEndsTheWalkOnceThoseUnderWayAreAnswered) {
  auto pair = make_pair();
  for (int i = 0; i < 8; ++i) pair->remote_write(fmt::format("d{}/f.txt", i), "in a folder");
  server_->clear_requests();
  server_->script("GET nodes/*/children",
                  {Step::pass(), Step::error(500, "internal", "сбой"), Step::delayed(300ms),
                   Step::delayed(300ms), Step::delayed(300ms)});
  const auto failed = pair->cycle();
  ASSERT_FALSE(failed);
  const auto listings = server_->requests("GET nodes/*/children");
  EXPECT_GE(listings.size(), 2u);
  for (const auto& listing : listings) EXPECT_NE(listing.status, 0) << listing.target;

  EXPECT_TRUE(pair->settle());
  ASSERT_TRUE(pair->in_sync());
}

// A cycle that fails shows why in the status until one succeeds: the pair's server folder out of
// the signed-in user's reach, or its local folder missing.
TEST_F(SyncCycleTest, EveryFailedCycleShowsItsErrorUntilOneSucceeds) {
  auto pair = make_pair();
  pair->remote_write("a.txt", "a");
  pair->sync();
  const auto synced_at = pair->engine().status().last_cycle_at;
  ASSERT_TRUE(synced_at);

  server_->script("GET nodes/*/children",
                  std::vector<Step>(2, Step::error(404, "not_found", "Файл или папка не найдены")));
  for (int i = 0; i < 2; ++i) {
    const auto failed = pair->cycle();
    ASSERT_FALSE(failed);
    const PairStatus status = pair->engine().status();
    EXPECT_EQ(status.last_error, "Файл или папка не найдены");
    ASSERT_TRUE(status.last_cycle_at);
    EXPECT_GE(*status.last_cycle_at, *synced_at);
  }
  EXPECT_EQ(pair->sync(), CycleReport{});
  EXPECT_EQ(pair->engine().status().last_error, std::nullopt);
}

TEST_F(SyncCycleTest, RenamesOnEitherSideAreMovesWithoutTransfers) {
  auto pair = make_pair();
  pair->remote_write("local-old.txt", "renamed here");
  pair->remote_write("server-old.txt", "renamed on the server");
  pair->remote_write("docs/x.txt", "in docs");
  pair->remote_write("tree/y.txt", "in tree");
  pair->sync();
  ASSERT_TRUE(pair->in_sync());

  // A file renamed and moved here, another renamed on the server: one request, no transfer.
  pair->move("local-old.txt", "docs/local-new.txt");
  pair->remote_move("server-old.txt", "server-new.txt");
  server_->clear_requests();
  CycleReport want;
  want.moved_local = 1;
  want.moved_remote = 1;
  EXPECT_EQ(pair->sync(), want);
  EXPECT_EQ(non_listing_requests(*server_), std::vector<std::string>{"PATCH nodes/*"});
  ASSERT_TRUE(pair->in_sync());
  EXPECT_EQ(pair->read("server-new.txt"), "renamed on the server");
  EXPECT_EQ(pair->remote_read("docs/local-new.txt"), "renamed here");

  // Whole folders renamed on either side: their files move, none is sent again.
  pair->remote_move("docs", "papers");
  pair->move("tree", "forest");
  server_->clear_requests();
  const CycleReport folders = pair->sync();
  EXPECT_EQ(folders.uploaded, 0u);
  EXPECT_EQ(folders.downloaded, 0u);
  EXPECT_EQ(folders.errors, std::vector<std::string>{});
  const auto routes = non_listing_requests(*server_);
  EXPECT_EQ(count_of(routes, "POST uploads"), 0u);
  EXPECT_EQ(count_of(routes, "GET files/*/content"), 0u);
  ASSERT_TRUE(pair->in_sync());
  EXPECT_TRUE(pair->settle());
  ASSERT_TRUE(pair->in_sync());
  EXPECT_EQ(pair->read("papers/local-new.txt"), "renamed here");
  EXPECT_EQ(pair->remote_read("forest/y.txt"), "in tree");
}

// Files unpacked or copied with their times kept often share size and time: a move must not be
// taken for another file's.
TEST_F(SyncCycleTest, MovesAreNotMistakenAmongFilesOfOneSizeAndTime) {
  auto pair = make_pair();
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) pair->write(name, name);
  const std::int64_t shared = pair->mtime_ns("a.txt") - 60'000'000'000;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) pair->set_mtime_ns(name, shared);
  EXPECT_EQ(pair->sync().uploaded, 4u);
  ASSERT_TRUE(pair->in_sync());

  // One deleted and one moved; on the server, one deleted and one moved the same way.
  pair->remove("a.txt");
  pair->move("b.txt", "sub/b.txt");
  pair->remote_remove("c.txt");
  pair->remote_move("d.txt", "sub/d.txt");
  pair->sync();
  EXPECT_TRUE(pair->settle());
  ASSERT_TRUE(pair->in_sync());
  EXPECT_EQ(pair->remote_read("sub/b.txt"), "b.txt");
  EXPECT_EQ(pair->read("sub/d.txt"), "d.txt");
  EXPECT_FALSE(pair->exists("c.txt"));
  EXPECT_TRUE(pair->remote_id("a.txt").empty());
}

// Files of one size and time (copied with their times kept) are told apart only by content: a
// rename beside a deleted twin, and two twins renamed crosswise, keep their nodes (and with them
// shares, links and versions); nothing is sent again.
TEST_F(SyncCycleTest, RenamesAmongTwinsOfOneSizeAndTimeKeepTheirNodes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> moves;
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"a rename beside a deleted twin", {{"b.txt", "c.txt"}}, {"a.txt"}},
      {"two twins renamed crosswise", {{"a.txt", "d.txt"}, {"b.txt", "c.txt"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = make_pair();
    const std::map<std::string, std::string> content = {{"a.txt", "twin A"}, {"b.txt", "twin B"}};
    for (const auto& [name, text] : content) {
      pair->write(name, text);
      pair->set_mtime_ns(name, 1'700'000'000'000'000'000);
    }
    pair->sync();
    ASSERT_TRUE(pair->in_sync());
    const auto ids = pair->remote_ids();

    for (const std::string& name : c.removed) pair->remove(name);
    for (const auto& [from, to] : c.moves) pair->move(from, to);
    const CycleReport report = pair->sync();
    EXPECT_EQ(report.uploaded, 0u) << describe(report);
    EXPECT_EQ(report.moved_remote, c.moves.size()) << describe(report);
    EXPECT_TRUE(report.errors.empty()) << describe(report);
    EXPECT_TRUE(pair->settle());
    ASSERT_TRUE(pair->in_sync());
    for (const auto& [from, to] : c.moves) {
      EXPECT_EQ(pair->remote_id(to), ids.at(from)) << to;
      EXPECT_EQ(pair->remote_read(to), content.at(from)) << to;
    }
    for (const std::string& name : c.removed) EXPECT_TRUE(pair->remote_id(name).empty()) << name;
  }
}

TEST_F(SyncCycleTest, FolderDeletedOnTheServerIsKeptForANewLocalFileAndComesBack) {
  auto pair = make_pair();
  pair->remote_write("proj/a.txt", "synced");
  pair->sync();
  pair->write("proj/new.txt", "not sent yet");
  pair->remote_remove("proj");

  const CycleReport kept = pair->sync();
  EXPECT_EQ(kept.deleted_local, 1u);
  EXPECT_NE(std::find(kept.errors.begin(), kept.errors.end(),
                      "proj: папка удалена на сервере, но содержит ваши файлы, оставлена"),
            kept.errors.end())
      << describe(kept);
  EXPECT_TRUE(pair->exists("proj/new.txt"));
  EXPECT_FALSE(pair->exists("proj/a.txt"));

  CycleReport back;
  back.folders_created = 1;
  back.uploaded = 1;
  EXPECT_EQ(pair->sync(), back);
  ASSERT_TRUE(pair->in_sync());
  EXPECT_EQ(pair->remote_read("proj/new.txt"), "not sent yet");
}

// A folder deleted on the server stays here, alone, for what the rules keep out of the sync: a
// name the user's mask excludes, a lock file, a part file that is not of this engine's download
// (a browser's download in progress, a file of the user's named so). It says so once and is not
// made again on the server, until the user puts a file into it. A part of this engine's own
// download of a recorded file goes with the folder.
TEST_F(SyncCycleTest, FolderDeletedOnTheServerStaysHereAloneForWhatTheRulesExclude) {
  struct Case {
    const char* name;
    std::string left;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a secret the user's mask keeps here", "proj/deep/secret.env", true},
      {"the lock file of an open document", "proj/~$report.docx", true},
      {"a browser's download in progress", "proj/film.mkv.part", true},
      {"a file of the user's named as a part", "proj/deep/thesis.part", true},
      {"a part of the engine's own download", "proj/a.txt.part", false},
  };
  const std::string kept_line = "proj: папка удалена на сервере, но содержит ваши файлы, оставлена";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairOptions options;
    options.ignore = {"*.env"};
    auto pair = make_pair(options);
    pair->remote_write("proj/a.txt", "synced");
    pair->remote_make_dir("proj/deep");
    pair->sync();
    pair->write(c.left, "local only");
    pair->remote_remove("proj");

    const CycleReport report = pair->sync();
    EXPECT_FALSE(pair->exists("proj/a.txt"));
    EXPECT_EQ(std::count(report.errors.begin(), report.errors.end(), kept_line), c.kept ? 1 : 0)
        << describe(report);
    EXPECT_EQ(pair->exists(c.left), c.kept);
    if (c.kept) {
      EXPECT_EQ(pair->read(c.left), "local only");
    }
    EXPECT_EQ(pair->exists("proj"), c.kept);
    EXPECT_TRUE(pair->settle());
    EXPECT_TRUE(pair->remote_id("proj").empty());
    if (!c.kept) {
      ASSERT_TRUE(pair->in_sync());
      continue;
    }
    ASSERT_TRUE(pair->in_sync({"proj", "proj/deep"}));
    EXPECT_EQ(pair->read(c.left), "local only");
    // A file of the user's in it: the folder goes up with it.
    pair->write("proj/deep/new.txt", "new");
    EXPECT_TRUE(pair->settle());
    EXPECT_FALSE(pair->remote_id("proj/deep").empty());
    ASSERT_TRUE(pair->in_sync());
  }
}

TEST_F(SyncCycleTest, MassDeletionAboveTheThresholdWaitsForResume) {
  auto pair = make_pair();
  models::Policy policy;
  policy.mass_delete_threshold = 100;
  pair->set_policy(policy);
  const auto name = [](int i) { return fmt::format("f{:03}.txt", i); };
  for (int i = 0; i < 101; ++i) pair->remote_write(name(i), name(i));
  EXPECT_EQ(pair->sync().downloaded, 101u);

  // As many deletions as the threshold run.
  for (int i = 0; i < 100; ++i) pair->remove(name(i));
  EXPECT_EQ(pair->sync().deleted_remote, 100u);
  ASSERT_TRUE(pair->in_sync());

  // One more stops the pair before anything is deleted, and it stays stopped.
  for (int i = 101; i < 201; ++i) pair->remote_write(name(i), name(i));
  EXPECT_EQ(pair->sync().downloaded, 100u);
  for (int i = 100; i < 201; ++i) pair->remove(name(i));
  const std::string stop =
      "За один цикл набралось 101 удалений при пороге 100. Синхронизация остановлена, пока вы не "
      "подтвердите.";
  CycleReport stopped;
  stopped.stopped = stop;
  EXPECT_EQ(pair->sync(), stopped);
  EXPECT_EQ(pair->remote_items().size(), 101u);
  EXPECT_EQ(pair->engine().db().count(), 101u);
  EXPECT_EQ(pair->engine().status().paused_reason, stop);
  server_->clear_requests();
  EXPECT_EQ(pair->sync(), stopped);
  EXPECT_TRUE(server_->requests().empty());

  pair->engine().resume();
  EXPECT_EQ(pair->sync().deleted_remote, 101u);
  EXPECT_TRUE(pair->remote_items().empty());
  ASSERT_TRUE(pair->in_sync());
  EXPECT_FALSE(pair->engine().status().paused_reason.has_value());
}

TEST_F(SyncCycleTest, MissingLocalFolderStopsTheCycleAndDeletesNothing) {
  auto pair = make_pair();
  pair->remote_write("a.txt", "a");
  pair->remote_write("d/b.txt", "b");
  pair->sync();
  const auto server_before = pair->remote_items();
  const std::filesystem::path away = pair->local().string() + "-away";

  struct Case {
    const char* name;
    std::function<void()> hide, restore;
  };
  const std::vector<Case> cases = {
      {"folder moved away", [&] { std::filesystem::rename(pair->local(), away); },
       [&] { std::filesystem::rename(away, pair->local()); }},
      {"a file in its place",
       [&] {
         std::filesystem::rename(pair->local(), away);
         std::ofstream(pair->local()) << "not a folder";
       },
       [&] {
         std::filesystem::remove(pair->local());
         std::filesystem::rename(away, pair->local());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.hide();
    server_->clear_requests();
    CycleReport want;
    want.stopped = fmt::format("Папка {} не найдена: синхронизация ждёт, ничего не удаляется",
                               pair->local().string());
    EXPECT_EQ(pair->sync(), want);
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(pair->remote_items(), server_before);
    EXPECT_EQ(pair->engine().db().count(), 3u);
    // The status says so while the folder is missing.
    EXPECT_EQ(pair->engine().status().last_error, want.stopped);
    c.restore();
    EXPECT_EQ(pair->sync(), CycleReport{});
    ASSERT_TRUE(pair->in_sync());
    EXPECT_EQ(pair->engine().status().last_error, std::nullopt);
  }
}

TEST_F(SyncCycleTest, IgnoredAndForbiddenNamesNeverUpload) {
  PairOptions options;
  options.ignore = {"*.bak", "build"};
  auto pair = make_pair(options);
  models::Policy policy;
  policy.upload = models::UploadPolicy{};
  policy.upload->forbidden_extensions = {"exe"};
  policy.upload->forbidden_names = {"secret.txt"};
  pair->set_policy(policy);

  for (const char* name : {".DS_Store", "~$x.docx", "draft.bak", "build/out.o", "sub/.DS_Store",
                           "x.tmp", "tool.exe", "secret.txt"})
    pair->write(name, "stays here");
  pair->write("ok.txt", "goes up");
  pair->write("sub/ok.txt", "goes up too");
  pair->remote_write("Thumbs.db", "stays there");
  pair->remote_write("server.bak", "stays there");
  pair->remote_write("docs/Thumbs.db", "stays there");
  pair->remote_write("docs/build/server.o", "stays there");

  CycleReport want;
  want.uploaded = 2;
  want.folders_created = 2;
  want.skipped = {"secret.txt: загрузка запрещена политикой",
                  "tool.exe: загрузка запрещена политикой"};
  EXPECT_EQ(pair->sync(), want);
  std::vector<std::string> sent;
  for (const auto& r : server_->requests("POST uploads"))
    sent.push_back(nlohmann::json::parse(r.body).value("name", ""));
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"ok.txt", "ok.txt"}));
  EXPECT_FALSE(pair->exists("Thumbs.db"));
  EXPECT_FALSE(pair->exists("server.bak"));
  EXPECT_FALSE(pair->exists("docs/Thumbs.db"));
  EXPECT_FALSE(pair->exists("docs/build"));
  ASSERT_TRUE(pair->in_sync({"secret.txt", "tool.exe"}));

  // Each cycle says again what it left behind, and does nothing else.
  want.uploaded = 0;
  want.folders_created = 0;
  EXPECT_EQ(pair->sync(), want);
  ASSERT_TRUE(pair->in_sync({"secret.txt", "tool.exe"}));
}

// A shortcut to a file has no content of its own: every cycle says once that it is skipped and
// why, none asks for its content or fails for it, and a file of its name made here stays here
// rather than go up over it.
TEST_F(SyncCycleTest, AShortcutIsSkippedNotFetchedNorSentOver) {
  auto pair = make_pair();
  const std::string report = pair->remote_write("Документы/Отчёт 2024.docx", "отчёт за год");
  const std::string contracts = pair->remote_make_dir("Договоры");
  const std::string shortcut = server_->make_shortcut(contracts, report, "Отчёт 2024.docx");
  const std::string skipped =
      "Договоры/Отчёт 2024.docx: на сервере это ярлык, своего содержимого у него нет, пропущено";

  CycleReport want;
  want.downloaded = 1;
  want.folders_created = 2;
  want.skipped = {skipped};
  EXPECT_EQ(pair->sync(), want);
  EXPECT_FALSE(pair->exists("Договоры/Отчёт 2024.docx"));
  const auto status = pair->engine().status();
  EXPECT_EQ(status.skipped, std::vector<std::string>{skipped});
  EXPECT_EQ(status.last_error, std::nullopt);
  EXPECT_TRUE(pair->in_sync({"Договоры/Отчёт 2024.docx"}));

  // Said again, tried never.
  server_->clear_requests();
  want = {};
  want.skipped = {skipped};
  EXPECT_EQ(pair->sync(), want);
  EXPECT_EQ(non_listing_requests(*server_), std::vector<std::string>{});

  pair->write("Договоры/Отчёт 2024.docx", "a file of the same name, made here");
  EXPECT_EQ(pair->sync(), want);
  EXPECT_EQ(non_listing_requests(*server_), std::vector<std::string>{});
  EXPECT_EQ(pair->read("Договоры/Отчёт 2024.docx"), "a file of the same name, made here");
  EXPECT_EQ(pair->remote_id("Договоры/Отчёт 2024.docx"), shortcut);
  auto rows = pair->engine().db().all();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(std::none_of(rows->begin(), rows->end(), [](const SyncEntry& row) {
    return row.rel_path == "Договоры/Отчёт 2024.docx";
  }));
}

TEST_F(SyncCycleTest, DownloadOnlyForgetsALocalDeleteAndBringsTheFileBack) {
  PairOptions options;
  options.direction = Direction::download_only;
  auto pair = make_pair(options);
  pair->remote_write("a.txt", "from the server");
  pair->remote_write("b.txt", "also from the server");
  pair->sync();
  pair->remove("a.txt");
  pair->write("mine.txt", "never sent");

  server_->clear_requests();
  EXPECT_EQ(pair->sync(), CycleReport{});
  EXPECT_EQ(non_listing_requests(*server_), std::vector<std::string>{});
  EXPECT_FALSE(pair->remote_id("a.txt").empty());

  CycleReport back;
  back.downloaded = 1;
  EXPECT_EQ(pair->sync(), back);
  EXPECT_EQ(pair->read("a.txt"), "from the server");
  ASSERT_TRUE(pair->in_sync({"mine.txt"}));
}

// Changes of one file on both sides at once: whatever the engine makes of them, both sides end
// equal and every written content is still somewhere.
TEST_F(SyncCycleTest, ChangesOfOneFileOnBothSidesLoseNoEdit) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> synced;  // path, content
    std::function<void(Harness&)> change;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"moved here, edited on the server",
       {{"a.txt", "original a"}},
       [](Harness& p) {
         p.move("a.txt", "moved/a.txt");
         p.remote_write("a.txt", "the server's edit of a");
       },
       {"the server's edit of a"}},
      {"edited here, moved on the server",
       {{"b.txt", "original b"}},
       [](Harness& p) {
         p.write("b.txt", "the local edit of b");
         p.remote_move("b.txt", "moved/b.txt");
       },
       {"the local edit of b"}},
      {"edited and renamed on the server",
       {{"c.txt", "original c"}},
       [](Harness& p) {
         p.remote_write("c.txt", "the server's edit of c");
         p.remote_move("c.txt", "c-renamed.txt");
       },
       {"the server's edit of c"}},
      {"made on both sides, same size, other bytes",
       {},
       [](Harness& p) {
         p.write("d.txt", "local d");
         p.remote_write("d.txt", "server!");
       },
       {"local d", "server!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = make_pair();
    for (const auto& [path, content] : c.synced) pair->remote_write(path, content);
    pair->sync();
    ASSERT_TRUE(pair->in_sync());
    c.change(*pair);
    pair->sync();
    EXPECT_TRUE(pair->settle());
    EXPECT_TRUE(pair->in_sync());
    EXPECT_TRUE(nothing_lost(*pair, c.written));
  }
}

}  // namespace
}  // namespace sk::sync::test
