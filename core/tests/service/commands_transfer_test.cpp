// The transfer and recent-files commands through the dispatcher, against the fake server: the
// argument errors after the storage lookup, downloads (several at once to one destination),
// uploads with their conflict rule, and links in place of the named files.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/api_client.h"
#include "models/token_request.h"
#include "service/ipc.h"
#include "service/support/other_user.h"
#include "service/support/service_fixture.h"
#include "sync/favorites.h"
#include "sync/recent.h"

namespace sk::service::commands_transfer_test {
namespace {

namespace fs = std::filesystem;
using fake::Step;
using nlohmann::json;
using sk::test::eventually;
using test::kAlice;
using test::kAlicePassword;

// Each test runs against a service started with one signed-in storage on the fake server. Commands
// mostly leave out storage_key and so rest on that single storage. Expectations are then checked
// on three sides: the reply, the requests the server received, and the files left under local_ or
// the service's own root.
class TransferCommandsTest : public test::ServiceTest {
 protected:
  // The sign-in is stored before the service starts, so that it comes up with the user already
  // there. root_ is the id of the user's root folder on the server, used below as parent_id, while
  // local_ is a folder on this machine. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ServiceTest::SetUp();
    storage_ = server_storage();
    store_sign_in(storage_, kAlice, kAlicePassword);
    root_ = server_->root_of(server_->personal_storage(kAlice));
    ASSERT_TRUE(start_with_storage(storage_));
    fs::create_directories(local_);
  }

  // Lets a test start a command without waiting for it, so that several can overlap. The service
  // and the request are taken by value and live in the coroutine; out is a reference, so its
  // target must stay in place until the future is done. An empty out means the command has not
  // finished, which differs from a finished command that holds an error.
  static Task<void> handle_into(std::shared_ptr<Service> service, ipc::Request request,
                                std::optional<Result<json>>& out) {
    auto handling = service->handle(std::move(request));
    auto reply = co_await std::move(handling);
    out.emplace(std::move(reply));
  }

  // The body of the latest upload start, or a null json when none was sent. Indexing that null
  // gives null again, so a comparison with an expected string fails as an ordinary expectation.
  json last_upload_start() const {
    const auto sent = server_->requests("POST uploads");
    return sent.empty() ? json() : json::parse(sent.back().body);
  }

  // Asks the service anew at each call instead of keeping the pointer from the start, and gives
  // null when the lookup by key fails.
  std::shared_ptr<StorageRuntime> storage_runtime() {
    auto found = run(service_->runtime(storage_.key));
    return found ? *found : nullptr;
  }

  // Marks the node through the storage's own client, not through a service command. A failed
  // ASSERT ends this helper, not the test that called it.
  void favorite(const std::string& id) {
    ASSERT_TRUE(run(storage_runtime()->client->set_favorite(id, true)));
  }

  // Copies lie below this folder as node id, then file name, for example <id>/a.txt. The id level
  // keeps two favourites with the same name apart.
  fs::path favorites_dir() const { return dirs_.root / "favorites" / storage_.key; }

  // A new journal object per call over the service's root and storage key, so the tests look at
  // what the command stored and not at an object they hold themselves.
  recent::RecentJournal journal() const { return recent::RecentJournal(dirs_.root, storage_.key); }

  settings::StorageConfig storage_;
  std::string root_;
  // Built from the base fixture's home_, which exists before this member is initialised. This is
  // just the path; SetUp creates the folder.
  fs::path local_ = home_.path() / "files";
};

TEST_F(TransferCommandsTest, ArgumentErrorsAfterTheStorage) {
  struct Case {
    const char* cmd;
    json params;
    const char* error;
  };
  // Each case fails on one argument. The recent_forget case gives id as a number: a value of the
  // wrong type gets the same answer as a missing one.
  const std::vector<Case> cases = {
      {"download_file", {{"dest", "/tmp/x"}}, "нужен node_id"},
      {"download_file", {{"node_id", "n"}}, "нужен dest"},
      {"upload_file", {{"parent_id", "p"}}, "нужен path"},
      {"upload_file", {{"path", "/tmp/x"}}, "нужен parent_id"},
      {"recent_add", json::object(), "нужен node"},
      {"recent_forget", {{"id", 5}}, "нужен id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.params.dump());
    auto reply = call(c.cmd, c.params);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().human(), c.error);
    // A storage that is not there is told before any parameter.
    json params = c.params;
    params["storage_key"] = "nowhere";
    auto unknown = call(c.cmd, params);
    ASSERT_FALSE(unknown);
    // The text of the storage error is left open here; what matters is that the argument error did
    // not win, although the same argument is still wrong.
    EXPECT_NE(unknown.error().human(), c.error);
  }
}

TEST_F(TransferCommandsTest, DownloadWritesTheDestination) {
  const std::string id = server_->put_file(root_, "отчёт.txt", "содержимое");
  const fs::path dest = local_ / "копия.txt";
  auto got = call("download_file", {{"node_id", id}, {"dest", dest.string()}});
  ASSERT_TRUE(got) << got.error().human();
  // The etag of the content written, so that the caller knows which version it holds.
  const auto held = server_->tree(root_);
  // One file was put on the server, so the single entry of the tree is that file and its version
  // id is the one the etag must carry.
  ASSERT_EQ(held.size(), 1u);
  // The size is in bytes, not letters: the ten Cyrillic letters of the content take two bytes each
  // in UTF-8, hence 20. The etag is the version id inside double quotes, and the quotes are part
  // of the value.
  EXPECT_EQ(*got, json({{"path", dest.string()},
                        {"bytes", 20},
                        {"verified", "Sha256"},
                        {"etag", "\"" + held.front().version_id + "\""}}));
  EXPECT_EQ(test::read_file(dest), "содержимое");
  // The content is gathered in a file named after the destination plus ".part"; after a success
  // that name must be gone.
  EXPECT_FALSE(fs::exists(local_ / "копия.txt.part"));

  // A link at the destination is replaced, not written through.
  const fs::path elsewhere = home_.path() / "elsewhere.txt";
  test::write_file(elsewhere, "не трогать");
  const fs::path link = local_ / "link.txt";
  fs::create_symlink(elsewhere, link);
  auto replaced = call("download_file", {{"node_id", id}, {"dest", link.string()}});
  ASSERT_TRUE(replaced) << replaced.error().human();
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(test::read_file(link), "содержимое");
  EXPECT_EQ(test::read_file(elsewhere), "не трогать");

  // A part file that is a second name of another file (made by the user the files belong to, not
  // by root) is made afresh, never written through.
  const fs::path linked = local_ / "linked.txt";
  // Both folders are opened beforehand because linkat resolves the two names against these
  // descriptors, so making the link needs no walk along the full paths.
  const files::Fd home = test::open_folder(home_.path());
  const files::Fd local = test::open_folder(local_);
  ASSERT_TRUE(test::as_other_user({home_.path(), local_, elsewhere}, [&] {
    return ::linkat(home.get(), "elsewhere.txt", local.get(), "linked.txt.part", 0) == 0;
  }));
  auto fresh = call("download_file", {{"node_id", id}, {"dest", linked.string()}});
  ASSERT_TRUE(fresh) << fresh.error().human();
  EXPECT_EQ(test::read_file(linked), "содержимое");
  EXPECT_EQ(test::read_file(elsewhere), "не трогать");
  // The count was 2 once the part name had been linked. Back at 1, it shows that the download
  // dropped that name and did not empty or rename the shared file, which would have changed
  // elsewhere.txt or left linked.txt as its second name.
  EXPECT_EQ(fs::hard_link_count(elsewhere), 1u);

  // A failed download must leave an earlier file at the destination as it was.
  auto missing = call("download_file", {{"node_id", "no-such"}, {"dest", dest.string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(test::read_file(dest), "содержимое");
}

// Several downloads to one destination at once: each ends with the whole file, none finds the
// part file taken by another.
TEST_F(TransferCommandsTest, DownloadsToOneDestinationTakeTurns) {
  std::string content;
  // Numbers and commas up to at least 3 MiB (3,145,728 bytes). The text does not repeat a fixed
  // block, so pieces mixed up or written twice by overlapping downloads would show in the
  // comparison.
  for (int i = 0; content.size() < (3u << 20); ++i) content += std::to_string(i) + ",";
  const std::string id = server_->put_file(root_, "big.bin", content);
  const fs::path dest = local_ / "big.bin";
  // Two spellings of one destination.
  const std::vector<std::string> dests = {dest.string(), (local_ / "." / "big.bin").string(),
                                          dest.string()};
  // Sized before anything starts: each task holds a reference to its element, and a vector that
  // grew would move the elements away.
  std::vector<std::optional<Result<json>>> replies(dests.size());
  std::vector<std::future<void>> running;
  for (std::size_t i = 0; i < dests.size(); ++i) {
    // All the downloads are started before the first wait, otherwise they would run one after
    // another and prove nothing about turns.
    running.push_back(runtime_.start(
        handle_into(service_, ipc::Request{"download_file", {{"node_id", id}, {"dest", dests[i]}}},
                    replies[i])));
  }
  // The replies may be read once the futures are done; get also passes on an exception thrown in a
  // task.
  for (auto& r : running) r.get();
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply);
    ASSERT_TRUE(*reply) << reply->error().human();
    EXPECT_EQ((**reply)["bytes"], content.size());
  }
  EXPECT_EQ(test::read_file(dest), content);
  EXPECT_FALSE(fs::exists(local_ / "big.bin.part"));
}

TEST_F(TransferCommandsTest, UploadChoosesTheConflictRule) {
  const fs::path file = local_ / "план.txt";
  test::write_file(file, "первый");
  auto first = call("upload_file", {{"path", file.string()}, {"parent_id", root_}});
  ASSERT_TRUE(first) << first.error().human();
  EXPECT_EQ((*first)["name"], "план.txt");
  // Without a node_id the upload asks for "rename", so a name already taken leads to another file
  // and not to an error or an overwrite.
  EXPECT_EQ(last_upload_start()["on_conflict"], "rename");
  const std::string first_key = last_upload_start()["client_upload_key"];

  // The same name again is a new file the server names.
  auto second = call("upload_file", {{"path", file.string()}, {"parent_id", root_}});
  ASSERT_TRUE(second) << second.error().human();
  EXPECT_NE((*second)["id"], (*first)["id"]);
  EXPECT_NE((*second)["name"], "план.txt");
  // The key must be fresh for each call, even with the same path and parent: the second upload is
  // a separate file, not a repeat of the first.
  EXPECT_NE(last_upload_start()["client_upload_key"], first_key);
  EXPECT_EQ(last_upload_start()["client_upload_key"].get<std::string>().size(), 36u);

  // With a node: a new version of it, conditional on the etag.
  test::write_file(file, "второй");
  const std::string node_id = (*first)["id"];
  auto version = call("upload_file", {{"path", file.string()},
                                      {"parent_id", root_},
                                      {"node_id", node_id},
                                      {"etag", (*first)["etag"]},
                                      {"name", "другое.txt"}});
  ASSERT_TRUE(version) << version.error().human();
  EXPECT_EQ(last_upload_start()["on_conflict"], "new_version");
  // The caller's etag travels unchanged in If-Match, which makes the new version depend on the
  // node still being at the version the caller saw.
  EXPECT_EQ(server_->requests("POST uploads").back().header("If-Match"),
            (*first)["etag"].get<std::string>());
  EXPECT_EQ(server_->content(node_id), "второй");
  // The same etag a second time: the upload just above moved the node to a newer version, so the
  // condition no longer holds. The error must be of the server kind, since it is the server that
  // compares versions.
  auto stale = call("upload_file", {{"path", file.string()},
                                    {"parent_id", root_},
                                    {"node_id", node_id},
                                    {"etag", (*first)["etag"]}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), ErrorKind::server);
}

TEST_F(TransferCommandsTest, UploadKeepsToTheOrganisationsGates) {
  // The upper-case extension against the rule "exe" shows that the comparison ignores case, while
  // the message repeats the name as it was given.
  test::write_file(local_ / "setup.EXE", "MZ");
  test::write_file(local_ / "notes.txt", "заметки");
  const json by_name = {{"upload", {{"forbidden_extensions", {"exe"}}}}};
  const json read_only = {{"conditional_access", {{"restricted", true}, {"mode", "read_only"}}}};
  struct Case {
    json policy;
    std::string file;
    json extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {by_name, "setup.EXE", json::object(), "setup.EXE: загрузка запрещена политикой"},
      // The name it is stored under is the one the gate asks about.
      {by_name, "notes.txt", {{"name", "notes.exe"}}, "notes.exe: загрузка запрещена политикой"},
      {read_only, "notes.txt", json::object(),
       "Режим «только просмотр»: отправка с устройства сейчас запрещена организацией"},
  };
  // The policy comes from the server, so a refresh in the background brings the same one.
  const auto apply = [&](const json& policy) {
    // The two steps belong together: the first changes what the server would answer, and the
    // refresh makes the service take it over before the next upload is judged.
    server_->set_policy(policy);
    ASSERT_TRUE(run(service_->refresh_policy(storage_runtime())));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // An ASSERT inside the lambda leaves just the lambda, so the wrapper is needed to stop the
    // test when a policy did not arrive.
    ASSERT_NO_FATAL_FAILURE(apply(c.policy));
    json params = {{"path", (local_ / c.file).string()}, {"parent_id", root_}};
    // The case's extra fields are merged over the common ones. With name set to notes.exe, the
    // harmless notes.txt on disk is refused for the name it would get.
    params.update(c.extra);
    auto refused = call("upload_file", params);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().human(), c.error);
  }
  // The gates stand before the upload start, so none of the refused cases may have reached the
  // server with one.
  EXPECT_TRUE(server_->requests("POST uploads").empty());
  // The last case left the read-only policy in force, which would refuse this upload too. Under
  // the extension rule the same notes.txt passes once it keeps its own name.
  ASSERT_NO_FATAL_FAILURE(apply(by_name));
  EXPECT_TRUE(
      call("upload_file", {{"path", (local_ / "notes.txt").string()}, {"parent_id", root_}}));
}

TEST_F(TransferCommandsTest, UploadRefusesFoldersAndLinks) {
  auto folder = call("upload_file", {{"path", local_.string()}, {"parent_id", root_}});
  ASSERT_FALSE(folder);
  // A folder and a link get the same answer, the path followed by the same words, so the reply
  // does not tell what the link points to.
  EXPECT_EQ(folder.error().human(), local_.string() + " — не файл");

  // A link is never followed, even to a readable file.
  const fs::path secret = home_.path() / "secret.txt";
  test::write_file(secret, "секрет");
  const fs::path link = local_ / "innocent.txt";
  fs::create_symlink(secret, link);
  auto linked = call("upload_file", {{"path", link.string()}, {"parent_id", root_}});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().human(), link.string() + " — не файл");
  EXPECT_TRUE(server_->requests("POST uploads").empty());
}

TEST_F(TransferCommandsTest, RecentFilesAreRecordedAndForgotten) {
  const json file = {{"id", "n1"}, {"type", "file"}, {"name", "a.txt"}, {"local_path", "/x"}};
  // A folder, a plain string and null are no files to remember. The command still answers ok, so a
  // caller need not check the node first; the empty journal below shows that they were dropped.
  for (const json& ignored : {json({{"id", "f1"}, {"type", "folder"}}), json("text"), json()}) {
    auto reply = call("recent_add", {{"node", ignored}});
    ASSERT_TRUE(reply) << reply.error().human();
    EXPECT_EQ(*reply, json({{"ok", true}}));
  }
  EXPECT_TRUE(journal().load().empty());

  auto added = call("recent_add", {{"node", file}});
  ASSERT_TRUE(added) << added.error().human();
  const auto entries = journal().load();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].node["id"], "n1");
  // local_path was in the node passed in and must not reach the journal; the other checked field,
  // id, is kept.
  EXPECT_FALSE(entries[0].node.contains("local_path"));

  // Forgetting an id that is not in the journal succeeds and leaves the other entries alone.
  auto absent = call("recent_forget", {{"id", "other"}});
  ASSERT_TRUE(absent) << absent.error().human();
  EXPECT_EQ(journal().load().size(), 1u);
  auto forgotten = call("recent_forget", {{"id", "n1"}});
  ASSERT_TRUE(forgotten) << forgotten.error().human();
  EXPECT_TRUE(journal().load().empty());
}

TEST_F(TransferCommandsTest, FavouriteFileNames) {
  // Separators, wildcards, quotes and control characters each become one underscore. U+0085 takes
  // two bytes in UTF-8 but counts as one character, so with \x7f before it the result has two
  // underscores, not three. Outer spaces are cut before the check for dots: " .. " becomes "..",
  // which, like an empty name, is replaced by "file".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"отчёт.pdf", "отчёт.pdf"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"tab\there\x7f\u0085end", "tab_here__end"},
      {"  spaced  ", "spaced"},
      {"", "file"},
      {".", "file"},
      {"..", "file"},
      {" .. ", "file"},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(favorites::file_name_safe(name), safe) << name;
  EXPECT_EQ(favorites::dir_for("/f", "https://h:1/x\\y"), fs::path("/f/https___h_1_x_y"));
}

TEST_F(TransferCommandsTest, FavouritesGatesComeBeforeTheServer) {
  // The storage does not exist, yet the answer is no error: the switched-off setting is looked at
  // before the storage is.
  auto off = call("offline_favorites_sync", {{"storage_key", "nowhere"}});
  ASSERT_TRUE(off) << off.error().human();
  EXPECT_EQ(*off, json({{"on", false}}));

  change_settings([](settings::Settings& s) { s.offline_favorites = true; });
  // The pass waits when both flags are set. Clearing network_metered afterwards is enough to open
  // this gate, although sync_wifi_only stays on.
  service_->sync_wifi_only = true;
  service_->network_metered = true;
  auto waiting = call("offline_favorites_sync", {{"storage_key", "nowhere"}});
  ASSERT_TRUE(waiting) << waiting.error().human();
  EXPECT_EQ(*waiting, json({{"on", true}, {"waiting_wifi", true}}));
  service_->network_metered = false;

  // Forbidden by the organisation: every storage's copies go.
  test::write_file(dirs_.root / "favorites" / "other" / "1" / "a.txt", "копия");
  server_->set_policy({{"offline_allowed", false}});
  ASSERT_TRUE(run(service_->refresh_policy(storage_runtime())));
  // Requests made by the refresh are cleared away, so the check on "GET places" below speaks of
  // the blocked pass alone.
  server_->clear_requests();
  auto blocked = call("offline_favorites_sync");
  ASSERT_TRUE(blocked) << blocked.error().human();
  EXPECT_EQ(*blocked, json({{"on", true}, {"blocked", true}}));
  // The whole favorites folder must go, including the copy under "other", a storage this service
  // was not started with.
  EXPECT_FALSE(fs::exists(dirs_.root / "favorites"));
  EXPECT_TRUE(server_->requests("GET places").empty());

  // For a storage it does not know, the list is empty rather than an error, unlike the argument
  // checks of the transfer commands.
  auto empty = call("offline_favorites_list", {{"storage_key", "no-such"}});
  ASSERT_TRUE(empty) << empty.error().human();
  EXPECT_EQ(*empty, json({{"items", json::array()}}));
}

TEST_F(TransferCommandsTest, FavouritesPassFollowsTheList) {
  change_settings([](settings::Settings& s) { s.offline_favorites = true; });
  const std::string a = server_->put_file(root_, "a.txt", "альфа");
  const std::string b = server_->put_file(root_, "b.txt", "бета");
  const std::string locked = server_->put_file(root_, "locked.txt", "нельзя");
  server_->set_node_rights(locked, {{"offline", false}});
  const std::string folder = server_->make_folder(root_, "Папка");
  // One of each outcome: two files to copy, one whose rights forbid offline use, and a folder,
  // which is counted but not copied.
  for (const auto& id : {a, b, locked, folder}) favorite(id);

  // Two passes at once: they take turns, so the second finds the first one's copies.
  std::vector<std::optional<Result<json>>> replies(2);
  std::vector<std::future<void>> running;
  for (auto& reply : replies)
    running.push_back(
        runtime_.start(handle_into(service_, ipc::Request{"offline_favorites_sync"}, reply)));
  for (auto& r : running) r.get();
  std::uint64_t downloaded = 0;
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply);
    ASSERT_TRUE(*reply) << reply->error().human();
    EXPECT_EQ((**reply)["errors"], json::array());
    EXPECT_EQ((**reply)["files"], 2);
    EXPECT_EQ((**reply)["folders"], 1);
    EXPECT_EQ((**reply)["denied"], 1);
    // Both copies together: five Cyrillic letters in a.txt make 10 bytes and four in b.txt make 8.
    // Both passes report 18, because the sum covers the copies held and not what was fetched in
    // that pass.
    EXPECT_EQ((**reply)["bytes"], 18);
    EXPECT_EQ((**reply)["on"], true);
    downloaded += (**reply)["downloaded"].get<std::uint64_t>();
  }
  // Summed over both passes, since either may come first: the one that runs first fetches 2 and
  // the other 0. Without turns the sum could reach 4.
  EXPECT_EQ(downloaded, 2u);
  EXPECT_EQ(test::read_file(favorites_dir() / a / "a.txt"), "альфа");

  auto listed = call("offline_favorites_list");
  ASSERT_TRUE(listed) << listed.error().human();
  ASSERT_EQ((*listed)["items"].size(), 2u);
  EXPECT_EQ((*listed)["items"][0]["path"], (favorites_dir() / a / "a.txt").string());

  // Renamed: fetched under the new name, the old copy removed, its id folder kept.
  server_->rename_node(a, "a2.txt");
  auto renamed = call("offline_favorites_sync");
  ASSERT_TRUE(renamed) << renamed.error().human();
  EXPECT_EQ((*renamed)["downloaded"], 1);
  EXPECT_EQ((*renamed)["removed"], 1);
  EXPECT_EQ((*renamed)["files"], 2);
  EXPECT_FALSE(fs::exists(favorites_dir() / a / "a.txt"));
  EXPECT_EQ(test::read_file(favorites_dir() / a / "a2.txt"), "альфа");

  // Changed and failing: the earlier copy and entry stay, the failure is reported.
  server_->put_version(b, "бета 2");
  // One scripted refusal is enough: b is the single file changed since the last pass, so its
  // content is the one asked for.
  server_->script("GET files/*/content", {Step::error(403, "forbidden", "Нельзя")});
  auto failing = call("offline_favorites_sync");
  ASSERT_TRUE(failing) << failing.error().human();
  EXPECT_EQ((*failing)["downloaded"], 0);
  // Still 2, because the outdated copy of b counts as held. A failed fetch must not cost the user
  // the version already on disk.
  EXPECT_EQ((*failing)["files"], 2);
  EXPECT_EQ((*failing)["errors"], json({"b.txt: Нельзя"}));
  EXPECT_EQ(test::read_file(favorites_dir() / b / "b.txt"), "бета");

  // Out of the list: the copy and its emptied id folder go.
  ASSERT_TRUE(run(storage_runtime()->client->set_favorite(b, false)));
  auto third = call("offline_favorites_sync");
  ASSERT_TRUE(third) << third.error().human();
  EXPECT_EQ((*third)["removed"], 1);
  EXPECT_EQ((*third)["files"], 1);
  EXPECT_FALSE(fs::exists(favorites_dir() / b));

  // A transformed answer is not the file: nothing is kept.
  server_->put_version(a, "альфа 2");
  server_->set_transformed(a, "водяной знак", "watermark");
  auto fourth = call("offline_favorites_sync");
  ASSERT_TRUE(fourth) << fourth.error().human();
  // The locked file and now a. The new version cannot be stored as it is, and the old copy is not
  // kept in its place, so a's folder goes as well and no file is left.
  EXPECT_EQ((*fourth)["denied"], 2);
  EXPECT_EQ((*fourth)["files"], 0);
  EXPECT_FALSE(fs::exists(favorites_dir() / a));
  auto none = call("offline_favorites_list");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["items"], json::array());
}

// The copies are the signed-in user's: a sign-out takes them, and so does removing the storage,
// even while a pass is fetching a file.
TEST_F(TransferCommandsTest, FavouriteCopiesGoWithTheSignIn) {
  change_settings([](settings::Settings& s) { s.offline_favorites = true; });
  const std::string a = server_->put_file(root_, "a.txt", "альфа");
  favorite(a);
  // The order matters: after a sign-out the storage is still there for the second round, whereas
  // after a removal there would be nothing left to sign in to.
  for (const bool removal : {false, true}) {
    SCOPED_TRACE(removal ? "removal" : "sign-out");
    const auto runtime = storage_runtime();
    ASSERT_TRUE(runtime);
    // True in the second round, after the sign-out of the first; the new sign-in lets the next
    // pass fetch the copy again.
    if (!run(runtime->client->has_tokens())) {
      const auto request =
          models::TokenRequest::for_password(kAlice, kAlicePassword, std::nullopt, "test device");
      ASSERT_TRUE(run(runtime->client->login_outcome(request)));
    }
    auto first = call("offline_favorites_sync");
    ASSERT_TRUE(first) << first.error().human();
    ASSERT_TRUE(fs::exists(favorites_dir() / a / "a.txt"));

    // A changed file is fetched again: the pass is under way while the user leaves.
    server_->put_version(a, removal ? "альфа 3" : "альфа 2");
    // The first pass has already asked for this content. Without clearing, the wait below would
    // end at once on that old request, before the second pass had begun its fetch.
    server_->clear_requests();
    // The delay holds the answer back for a second, which leaves time for the sign-out or removal
    // to arrive in the middle of the fetch.
    server_->script("GET files/*/content", {Step::delayed(std::chrono::seconds(1))});
    std::optional<Result<json>> pass;
    auto passing =
        runtime_.start(handle_into(service_, ipc::Request{"offline_favorites_sync"}, pass));
    ASSERT_TRUE(eventually([&] { return !server_->requests("GET files/*/content").empty(); }));
    auto left =
        removal ? run(service_->remove_storage(storage_.key)) : run(service_->logout(storage_.key));
    ASSERT_TRUE(left) << left.error().human();
    // The folder may be checked only after the pass has ended, as a late write by it is exactly
    // what must not bring the copy back. Its own reply is not checked: whether it ends in an error
    // is left open.
    passing.get();

    EXPECT_FALSE(fs::exists(favorites_dir()));
    // The key is named because after a removal there is no storage left to take by default; the
    // list must be empty in both rounds.
    auto listed = call("offline_favorites_list", {{"storage_key", storage_.key}});
    ASSERT_TRUE(listed) << listed.error().human();
    EXPECT_EQ((*listed)["items"], json::array());
  }
}

}  // namespace
}  // namespace sk::service::commands_transfer_test
