/*
 * Drives a storage service's node commands through its command interface against a fake server,
 * and checks both the JSON that comes back and the HTTP requests that went out. The fixture starts
 * the service signed in; each test then prepares files or scripted answers on the server, calls a
 * command by name and compares the answer with the server's request log. That log builds up over a
 * whole test, so tests clear it before counting requests or keep running totals. The bulk tests
 * also set the server version, because the same command goes out as one bulk request or node by
 * node depending on it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/ipc.h"
#include "service/support/service_fixture.h"
#include "sync/recent.h"

namespace sk::service::test {
namespace {

using Json = nlohmann::json;

// A service whose one storage is the fake server, signed in as alice.
class NodeCommandsTest : public ServiceTest {
 protected:
  // The sign-in is stored before the service starts, so the runtime comes up with it already in
  // place. A fatal failure here makes gtest skip the test body, so tests may use rt_ without
  // checking it.
  void SetUp() override {
    ServiceTest::SetUp();
    storage_ = server_storage();
    store_sign_in(storage_, kAlice, kAlicePassword);
    rt_ = start_with_storage(storage_);
    ASSERT_TRUE(rt_);
    root_ = server_->root_of(server_->personal_storage(kAlice));
  }

  // Calls a command that has to succeed. A failure is recorded without stopping the test, and the
  // caller goes on with a null Json. The message after the expectation is built only when it
  // fails, so error() is never read from a successful answer.
  Json ok(std::string cmd, Json params = Json::object()) {
    auto answer = call(cmd, std::move(params));
    EXPECT_TRUE(answer) << cmd << ": " << answer.error().human();
    return answer ? *answer : Json();
  }

  // The mirror of ok: the command has to fail, and the human-readable text of its error is
  // returned. An unexpected success is recorded and gives an empty string, which then also fails
  // the comparison with the expected text.
  std::string failure(std::string cmd, Json params = Json::object()) {
    auto answer = call(cmd, std::move(params));
    EXPECT_FALSE(answer) << cmd << ": " << answer->dump();
    return answer ? std::string() : answer.error().human();
  }

  // Requests of the commands under test; the storage's own tasks (feed, upkeep) are left out.
  std::vector<fake::LoggedRequest> node_traffic() const {
    // Keeps the log's order, so front and back mean the first and last request sent. Selection is
    // by route, while the changes feed is split by its query: a request carrying "limit=" counts
    // as a command's, one without it as the storage's own. Reads of "GET me" and "GET server-info"
    // are not included.
    std::vector<fake::LoggedRequest> out;
    for (auto& r : server_->requests()) {
      const bool background =
          r.route == "GET changes" && r.query.find("limit=") == std::string::npos;
      if (r.route.find("nodes") != std::string::npos ||
          r.route.find("trash") != std::string::npos ||
          r.route.find("search") != std::string::npos ||
          r.route.find("places") != std::string::npos || r.route == "GET me/usage" ||
          (r.route == "GET changes" && !background))
        out.push_back(r);
    }
    return out;
  }

  // The server's version as the storage knows it.
  void serve_version(const std::string& version) {
    // Waits until the request made at start has been answered. Otherwise that answer could arrive
    // after the refresh below and put the earlier version back. The assertions here end only this
    // helper, not the test that called it.
    ASSERT_TRUE(eventually([&] { return rt_->server_info.get().has_value(); }));
    server_->set_server_info({{"server_version", version}});
    ASSERT_TRUE(run(service_->refresh_server_info(rt_, std::nullopt)));
    ASSERT_EQ(rt_->server_info.get()->server_version, version);
  }

  // SetUp fills these three in order: the configuration, the runtime started from it, then the
  // folder id of alice's personal root, under which the tests create their files.
  settings::StorageConfig storage_;
  std::shared_ptr<StorageRuntime> rt_;
  std::string root_;
};

// Pins the order of checks: the storage is looked up first, then the parameters, and a command
// refused on either ground leaves no node request in the server's log.
TEST_F(NodeCommandsTest, StorageFirstThenParametersThenNothingSent) {
  // An unknown storage is named before any missing parameter.
  for (const char* cmd : {"list_children", "node_info", "nodes_bulk", "place_items", "me_usage"})
    EXPECT_EQ(failure(cmd, {{"storage_key", "nope"}}), "хранилище nope не добавлено") << cmd;

  struct Case {
    const char* cmd;
    Json params;
    std::string error;
  };
  // When several parameters are missing, the first one checked is named: copy_node with nothing
  // given asks for parent_id, version_restore for node_id. An empty text or a value of the wrong
  // type counts as missing, such as node_id 7. Ids that are not texts are dropped, so {1, 2}
  // leaves nothing selected. The search text is trimmed of Unicode spaces too, here U+3000.
  const std::vector<Case> cases{
      {"list_children", {}, "нужен folder_id"},
      {"node_info", {{"node_id", 7}}, "нужен node_id"},
      {"create_folder", {{"name", "x"}}, "нужен parent_id"},
      {"create_folder", {{"parent_id", "p"}}, "нужно name"},
      {"delete_node", {{"etag", "e"}}, "нужен node_id"},
      {"rename_node", {{"node_id", "n"}, {"etag", "e"}}, "нужно name или parent_id"},
      {"copy_node", {{"parent_id", ""}, {"node_id", "n"}}, "нужен parent_id"},
      {"copy_node", {{"parent_id", "p"}}, "нужен node_id"},
      {"copy_node", {}, "нужен parent_id"},
      {"shortcut_create", {{"parent_id", "p"}, {"node_id", ""}}, "нужен node_id"},
      {"node_versions", {}, "нужен node_id"},
      {"version_restore", {{"node_id", "n"}}, "нужен version_id"},
      {"version_restore", {}, "нужен node_id"},
      {"nodes_bulk", {{"ids", {"a"}}}, "нужен op"},
      {"nodes_bulk", {{"op", "trash"}, {"ids", {1, 2}}}, "Ничего не выбрано"},
      {"search", {{"q", " \t\u3000 "}}, "нужен q"},
      {"search", {{"q", ""}}, "нужен q"},
      {"place_items", {{"max", 5}}, "нужен list"},
      {"place_items", {{"list", "/api/v2/x"}}, "путь места вне клиентского API: /api/v2/x"},
      {"place_items", {{"list", "/api/client/v1/"}}, "путь места не разобран: /api/client/v1/"},
      {"place_items",
       {{"list", "/api/client/v1/places/../x"}},
       "путь места не разобран: /api/client/v1/places/../x"},
      {"trash_restore", {}, "нужен node_id"},
      {"trash_delete", {}, "нужен node_id"},
      {"favorite_set", {{"on", false}}, "нужен node_id"},
  };
  server_->clear_requests();
  for (const auto& c : cases) EXPECT_EQ(failure(c.cmd, c.params), c.error) << c.cmd << c.params;
  EXPECT_TRUE(node_traffic().empty());

  // A key that is not a text counts as absent: the first storage serves.
  EXPECT_TRUE(ok("list_children", {{"storage_key", 5}, {"folder_id", root_}}).is_array());
  // An empty folder id is the server's to judge.
  server_->clear_requests();
  // Unlike a missing folder_id, which is refused locally in the table above, an empty one goes
  // out, which leaves an empty segment in the path.
  EXPECT_FALSE(call("list_children", {{"folder_id", ""}}));
  ASSERT_EQ(node_traffic().size(), 1u);
  EXPECT_EQ(node_traffic()[0].path, "/api/client/v1/nodes//children");
}

// list_children returns one flat array in the server's order and hides the paging from its caller.
TEST_F(NodeCommandsTest, ListingFollowsEveryPage) {
  const auto folder = server_->make_folder(root_, "Отчёты");
  std::vector<std::string> ids;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})
    ids.push_back(server_->put_file(folder, name, name));
  // Five files at two per page come as 2, 2 and 1, hence the three requests expected below.
  server_->set_page_size(2);
  server_->clear_requests();

  const Json list = ok("list_children", {{"folder_id", folder}});
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> got;
  for (const auto& n : list) got.push_back(n["id"]);
  EXPECT_EQ(got, ids);
  EXPECT_EQ(list[0]["name"], "a.txt");
  EXPECT_EQ(node_traffic().size(), 3u);

  // A page that fails fails the whole listing.
  server_->script("GET nodes/*/children", {fake::Step::pass(), fake::Step::error(503, "busy")});
  // The first page passes and the second answers 503. The two items already received are not
  // handed out as a short listing, which a caller could mistake for the whole folder.
  EXPECT_FALSE(call("list_children", {{"folder_id", folder}}));
}

// node_info adds owner_is_me by comparing the node's owner with the user's profile. When that
// can't be decided the key is left out, so a caller must tell absent from false.
TEST_F(NodeCommandsTest, OwnerIsMeByUserIdOrLogin) {
  const auto user_id = server_->user_id(kAlice);
  const auto file = server_->put_file(root_, "plan.txt", "x");
  Json node = server_->node(file, kAlice);
  // The storage's upkeep reads the profile at start, and again in its self-check before its
  // report; what comes later is the command's.
  ASSERT_TRUE(eventually([&] { return !server_->diagnostics().empty(); }));

  struct Case {
    const char* name;
    Json owner;  // null: the node has none
    std::vector<fake::Step> me;
    std::optional<bool> expected;
    std::size_t profile_requests;
  };
  // With no owner, or an empty one, there is nothing to compare and the profile isn't requested. A
  // failed profile request costs only the owner_is_me key; the node itself is still returned. Each
  // case with an owner expects a request of its own, so the profile is not remembered from the
  // case before.
  const std::vector<Case> cases{
      {"user id", user_id, {}, true, 1},
      {"login", kAlice, {}, true, 1},
      {"someone else", "u-other", {}, false, 1},
      {"no owner", nullptr, {}, std::nullopt, 0},
      {"empty owner", "", {}, std::nullopt, 0},
      {"profile fails", user_id, {fake::Step::error(500, "internal")}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    Json served = node;
    if (c.owner.is_null())
      served.erase("owner");
    else
      served["owner"] = c.owner;
    // The node is served as raw JSON so that the owner can be any value, or absent, whatever the
    // fake holds for the file.
    server_->script("GET nodes/*", {fake::Step::raw(200, served.dump(), "application/json")});
    server_->script("GET me", c.me);
    // Cleared for each case, so that profile_requests counts just the one command that follows.
    server_->clear_requests();
    const Json answer = ok("node_info", {{"node_id", file}});
    EXPECT_EQ(answer["id"], file) << c.name;
    if (c.expected) {
      EXPECT_EQ(answer["owner_is_me"], *c.expected) << c.name;
    } else {
      EXPECT_FALSE(answer.contains("owner_is_me")) << c.name;
    }
    EXPECT_EQ(server_->requests("GET me").size(), c.profile_requests) << c.name;
  }
}

// Keys the record doesn't declare reach the caller unchanged, nested objects and their nulls
// included. A declared key with a null value, favorite here, is left out instead.
TEST_F(NodeCommandsTest, NodeInfoPassesOnEveryKeyTheServerSent) {
  const auto file = server_->put_file(root_, "plan.txt", "x");
  Json served = server_->node(file, kAlice);
  served["colleague_url"] = "https://srv.test/c/1";
  served["web_url"] = "https://srv.test/w/1";
  served["review"] = {{"state", "open"}, {"by", nullptr}};
  served["favorite"] = nullptr;
  server_->script("GET nodes/*", {fake::Step::raw(200, served.dump(), "application/json")});
  const Json answer = ok("node_info", {{"node_id", file}});
  EXPECT_EQ(answer["colleague_url"], "https://srv.test/c/1");
  EXPECT_EQ(answer["web_url"], "https://srv.test/w/1");
  EXPECT_EQ(answer["review"], served["review"]);
  EXPECT_FALSE(answer.contains("favorite"));  // declared keys keep the record's form

  // A body the record refuses is refused, whatever else it holds.
  served.erase("etag");
  server_->script("GET nodes/*", {fake::Step::raw(200, served.dump(), "application/json")});
  // The node has no etag now. The answer is still a 200 with valid JSON, yet the command fails, so
  // extra keys never make up for a missing required one.
  EXPECT_FALSE(call("node_info", {{"node_id", file}}));
}

TEST_F(NodeCommandsTest, ChangesAskForAnImmediateCappedPage) {
  struct Case {
    Json limit;
    std::string query_limit;
  };
  // A whole number is capped at 1000, so 5000 becomes 1000, and 0 is passed on as it is. A
  // negative number, a fraction, a text or no limit gives the default of 200.
  const std::vector<Case> cases{{nullptr, "200"}, {5000, "1000"}, {-1, "200"}, {2.5, "200"},
                                {"50", "200"},    {0, "0"},       {17, "17"}};
  for (const auto& c : cases) {
    server_->clear_requests();
    Json params = Json::object();
    // Null in the table means that the parameter is left out, not that it is sent as null.
    if (!c.limit.is_null()) params["limit"] = c.limit;
    (void)call("changes", params);
    // node_traffic recognises a command's changes request by its limit, so a command that sent
    // none would show up here as zero requests. The exact query comparison also proves that no
    // cursor goes along when none was given.
    const auto sent = node_traffic();
    ASSERT_EQ(sent.size(), 1u) << c.limit;
    EXPECT_EQ(sent[0].query, "limit=" + c.query_limit) << c.limit;
  }

  // Without a cursor the page comes back marked as a reset. Its cursor is then handed in to ask
  // for what follows.
  const Json page = ok("changes");
  EXPECT_EQ(page["reset"], true);
  const Json next = ok("changes", {{"cursor", page["cursor"]}});
  for (const char* key : {"changes", "cursor", "has_more", "reset"})
    EXPECT_TRUE(next.contains(key));
  const auto sent = node_traffic().back();
  EXPECT_NE(sent.query.find("cursor="), std::string::npos);
  EXPECT_EQ(sent.query.find("wait"), std::string::npos);
}

// Takes one folder through creation, renaming, deletion, restoring and final removal. Each change
// gives the node a new etag, so an etag is good for one change and the next must use the one
// returned by the last.
TEST_F(NodeCommandsTest, ChangesToNodesAndTheirEtags) {
  // Creating twice keeps both: the second gets a free name.
  const Json folder = ok("create_folder", {{"parent_id", root_}, {"name", "Проект"}});
  EXPECT_EQ(folder["name"], "Проект");
  const Json again = ok("create_folder", {{"parent_id", root_}, {"name", "Проект"}});
  EXPECT_NE(again["id"], folder["id"]);
  EXPECT_NE(again["name"], "Проект");
  // The service itself asks for the rename on conflict; the caller passed no such parameter.
  EXPECT_EQ(Json::parse(server_->requests("POST nodes").back().body)["on_conflict"], "rename");

  const std::string id = folder["id"];
  const std::string etag = folder["etag"];
  // A stale etag is refused by the server and reaches the caller with its code.
  server_->rename_node(id, "Сменили");
  // The folder was renamed on the server after etag was read, so etag no longer matches. It
  // travels in the If-Match header, where the server compares it.
  auto refused = call("rename_node", {{"node_id", id}, {"name", "Новое"}, {"etag", etag}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_server_code("precondition_failed")) << refused.error().human();
  EXPECT_EQ(server_->requests("PATCH nodes/*").back().header("If-Match"), etag);

  // An empty name is sent as it is.
  EXPECT_FALSE(call("rename_node", {{"node_id", id}, {"name", ""}}));
  // The command fails, but the request is in the log, which shows that the refusal came from the
  // server. The body holds no trace of an etag, as none was given.
  EXPECT_EQ(Json::parse(server_->requests("PATCH nodes/*").back().body),
            Json({{"name", ""}, {"on_conflict", "rename"}}));

  // Read from the server again, because its own rename above replaced the etag that create_folder
  // returned.
  const std::string fresh = server_->node(id, kAlice)["etag"];
  const Json renamed = ok("rename_node", {{"node_id", id}, {"name", "Новое"}, {"etag", fresh}});
  EXPECT_EQ(renamed["name"], "Новое");

  // The successful rename has used up fresh as well. The delete that follows takes the etag from
  // the rename's answer and goes through.
  auto stale_delete = call("delete_node", {{"node_id", id}, {"etag", fresh}});
  ASSERT_FALSE(stale_delete);
  EXPECT_TRUE(stale_delete.error().is_server_code("precondition_failed"))
      << stale_delete.error().human();
  EXPECT_EQ(ok("delete_node", {{"node_id", id}, {"etag", renamed["etag"]}}),
            Json({{"deleted", id}}));

  const Json trash = ok("trash_list");
  ASSERT_EQ(trash["items"].size(), 1u);
  EXPECT_EQ(trash["items"][0]["id"], id);
  EXPECT_TRUE(trash.contains("next_cursor"));
  EXPECT_EQ(ok("trash_restore", {{"node_id", id}})["id"], id);
  // The restore took the folder out of the trash, so it is put back before trash_delete removes it
  // for good. This time no etag is given: it is optional, and without it the delete is
  // unconditional.
  ASSERT_TRUE(ok("delete_node", {{"node_id", id}}).is_object());
  EXPECT_EQ(ok("trash_delete", {{"node_id", id}}), Json({{"ok", true}}));
}

// The whole trash through its cursor, and what emptying it did: the server's counts when it
// gives them, else the trash counted before and after.
TEST_F(NodeCommandsTest, TrashPagesToItsEndAndEmptyingCountsWhatWent) {
  // Sets, because the trash promises no particular order here; the test asks only that every
  // trashed file is listed.
  std::set<std::string> trashed;
  for (int i = 0; i < 150; ++i) {
    const auto id = server_->put_file(root_, "f" + std::to_string(i) + ".txt", "x");
    server_->trash_node(id);
    trashed.insert(id);
  }
  std::set<std::string> listed;
  // Null serves at both ends: no cursor is sent for the first page, and a null next_cursor says
  // there are no more pages.
  Json cursor = nullptr;
  int pages = 0;
  do {
    Json params = Json::object();
    if (!cursor.is_null()) params["cursor"] = cursor;
    const Json page = ok("trash_list", params);
    ASSERT_TRUE(page.contains("next_cursor"));
    for (const auto& n : page["items"]) listed.insert(n["id"].get<std::string>());
    cursor = page["next_cursor"];
    // Bounds the loop, so a cursor that never runs out fails the test instead of hanging it.
    ASSERT_LT(++pages, 5);
  } while (!cursor.is_null());
  // trash_list returns one page per call and leaves the walking to the caller, whereas trash_empty
  // below has to count all 150 by itself.
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(listed, trashed);

  // A server that answers without counts and leaves the trash as it was: nothing deleted.
  server_->script("DELETE trash", {fake::Step::raw(204, "", "")});
  // The trash holds 150 before and 150 after, so deleted is 150 - 150 = 0 and the 150 still there
  // count as failed.
  EXPECT_EQ(ok("trash_empty"), Json({{"deleted", 0}, {"failed", 150}}));
  // The fake's own answer names no counts either: counted from the emptied trash.
  EXPECT_EQ(ok("trash_empty"), Json({{"deleted", 150}, {"failed", 0}}));
  EXPECT_TRUE(ok("trash_list")["items"].empty());

  // The trash is empty by now, so counting before and after would give 0 and 0. Getting 2 and 1
  // back proves that the server's own counts win.
  const Json counted = {{"deleted", 2}, {"failed", 1}};
  server_->script("DELETE trash", {fake::Step::raw(200, counted.dump(), "application/json")});
  EXPECT_EQ(ok("trash_empty"), counted);

  // The count before emptying can't be taken, and without it the result could not be reported. The
  // command therefore stops before it deletes anything.
  server_->script("GET trash", {fake::Step::error(503, "busy")});
  server_->clear_requests();
  EXPECT_FALSE(call("trash_empty"));
  EXPECT_TRUE(server_->requests("DELETE trash").empty());
}

TEST_F(NodeCommandsTest, CopiesShortcutsAndVersions) {
  const auto folder = server_->make_folder(root_, "Цель");
  const auto file = server_->put_file(root_, "смета.txt", "v1");
  server_->put_version(file, "v2");

  // The target folder has no file of this name yet, so the copy keeps it.
  const Json copy = ok("copy_node", {{"parent_id", folder}, {"node_id", file}});
  EXPECT_NE(copy["id"], file);
  EXPECT_EQ(copy["name"], "смета.txt");
  const Json named = ok("copy_node", {{"parent_id", folder}, {"node_id", file}, {"name", "x.txt"}});
  EXPECT_EQ(named["name"], "x.txt");
  const Json shortcut = ok("shortcut_create", {{"parent_id", folder}, {"node_id", file}});
  EXPECT_NE(shortcut["id"], file);
  // Walks the whole log, so it covers both copies and the shortcut: each asks the server for a
  // free name on a conflict.
  for (const auto& r : server_->requests()) {
    if (r.route == "POST nodes/*/copy" || r.route == "POST nodes/*/shortcuts") {
      EXPECT_EQ(Json::parse(r.body)["on_conflict"], "rename") << r.route;
    }
  }

  const Json versions = ok("node_versions", {{"node_id", file}});
  ASSERT_EQ(versions["items"].size(), 2u);
  // Versions are listed newest first, so with two of them index 1 is the original content, "v1".
  const std::string oldest = versions["items"][1]["version_id"];
  // A given etag has to match here too. Leaving it out, as the next call does, restores
  // unconditionally; the node keeps its id and only its content goes back.
  auto stale =
      call("version_restore", {{"node_id", file}, {"version_id", oldest}, {"etag", "old"}});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is_server_code("precondition_failed")) << stale.error().human();
  const Json restored = ok("version_restore", {{"node_id", file}, {"version_id", oldest}});
  EXPECT_EQ(restored["id"], file);
  EXPECT_EQ(server_->content(file), "v1");
}

TEST_F(NodeCommandsTest, SearchPlacesFavouritesAndUsage) {
  const auto file = server_->put_file(root_, "годовой отчёт.txt", "x");
  const Json found = ok("search", {{"q", "  отчёт\t"}});
  ASSERT_EQ(found["items"].size(), 1u);
  EXPECT_EQ(found["items"][0]["id"], file);
  EXPECT_TRUE(found["next_cursor"].is_null());
  // The spaces around the word are trimmed before the request is built. The word itself has none,
  // so an encoded space in the query could only come from the untrimmed text.
  EXPECT_EQ(server_->requests("GET search").back().query.find("%20"), std::string::npos);

  struct Case {
    const char* name;
    Json on;  // null: not given
    bool favourite;
  };
  // Only a real boolean false takes the mark away. The text "false" is no boolean and counts as
  // not given, and then the default, true, applies.
  const std::vector<Case> cases{
      {"absent", nullptr, true}, {"text false", "false", true}, {"false", false, false}};
  // The log isn't cleared between cases, so these are running totals: 1 and 0 after the first
  // case, 2 and 0 after the second, 2 and 1 after the third.
  std::size_t puts = 0, deletes = 0;
  for (const auto& c : cases) {
    Json params{{"node_id", file}};
    if (!c.on.is_null()) params["on"] = c.on;
    EXPECT_EQ(ok("favorite_set", params), Json({{"favorite", c.favourite}, {"ok", true}}))
        << c.name;
    ++(c.favourite ? puts : deletes);
    EXPECT_EQ(server_->requests("PUT nodes/*/favorite").size(), puts) << c.name;
    EXPECT_EQ(server_->requests("DELETE nodes/*/favorite").size(), deletes) << c.name;
  }

  const Json usage = ok("me_usage");
  EXPECT_TRUE(usage.is_object());
  EXPECT_FALSE(usage.empty());
}

// A page of `count` plain files named from `first` on, with a cursor after it unless it is the
// last.
std::string nodes_place_page(std::size_t first, std::size_t count, bool last) {
  // Made an array explicitly, so that a count of zero would give an empty list and not null.
  Json items = Json::array();
  for (std::size_t i = first; i < first + count; ++i)
    items.push_back({{"id", "n" + std::to_string(i)},
                     {"type", "file"},
                     {"name", "f" + std::to_string(i)},
                     {"etag", "e"},
                     {"can", Json::object()}});
  // The cursor carries the index of the next item: a page from 500 with 500 items holds n500 to
  // n999 and ends with "c1000".
  return Json({{"items", items},
               {"next_cursor", last ? Json(nullptr) : Json("c" + std::to_string(first + count))}})
      .dump();
}

// Covers how many items place_items returns, how far it pages, and what the recent flag adds in
// front of the server's list.
TEST_F(NodeCommandsTest, PlaceItemsLimitsAndTheRecentMerge) {
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i)
    files.push_back(server_->put_file(root_, "r" + std::to_string(i) + ".txt", "x"));
  const std::string recent = "/api/client/v1/places/recent";

  struct Case {
    Json max;
    std::size_t items;
  };
  // Zero is a real limit and gives an empty list, though one request is still sent. A text, a
  // negative number or no max means no limit from the caller, and all five files come back.
  for (const auto& c : std::vector<Case>{{0, 0}, {3, 3}, {"7", 5}, {-2, 5}, {nullptr, 5}}) {
    server_->clear_requests();
    // The query attached to the list path is dropped: the request below carries the bare path and
    // the service's own limit.
    Json params{{"list", recent + "?x=1"}};
    if (!c.max.is_null()) params["max"] = c.max;
    EXPECT_EQ(ok("place_items", params).size(), c.items) << c.max;
    const auto sent = node_traffic();
    ASSERT_EQ(sent.size(), 1u) << c.max;
    EXPECT_EQ(sent[0].path, recent);
    EXPECT_EQ(sent[0].query, "limit=500");
  }

  // At most 10000 items, however many are asked for.
  std::vector<fake::Step> pages;
  // Offers 24 pages of 500, which is 12000 items. The cap of 10000 is reached after 10000 / 500 =
  // 20 pages, so the last four are never asked for and n9999 is the last item.
  for (std::size_t first = 0; first < 12000; first += 500)
    pages.push_back(fake::Step::raw(200, nodes_place_page(first, 500, first + 500 >= 12000),
                                    "application/json"));
  server_->script("GET places/*", pages);
  server_->clear_requests();
  const Json capped = ok("place_items", {{"list", recent}, {"max", 20000}});
  EXPECT_EQ(capped.size(), 10000u);
  EXPECT_EQ(capped.back()["id"], "n9999");
  EXPECT_EQ(node_traffic().size(), 20u);
  // Four scripted pages are left over, and the next place_items call would be served from them
  // instead of from the real files.
  server_->clear_scripts();

  // With recent, a file opened here comes first, then the server's own in their order.
  const Json opened{{"id", "local-1"}, {"type", "file"}, {"name", "открытый.txt"}};
  // Opened on the service's own directory and storage key, so the entry recorded here is the one
  // the command finds when it merges.
  recent::RecentJournal journal(dirs_.root, storage_.key);
  ASSERT_TRUE(journal.record(opened, utc_now().seconds));
  // One local entry and the five server files make six. As with other flags, the text "true" below
  // does not switch the merge on.
  const Json merged = ok("place_items", {{"list", recent}, {"recent", true}});
  ASSERT_EQ(merged.size(), 6u);
  EXPECT_EQ(merged[0]["id"], "local-1");
  const Json plain = ok("place_items", {{"list", recent}, {"recent", "true"}});
  EXPECT_EQ(plain.size(), 5u);
}

TEST_F(NodeCommandsTest, BulkOnAServerWithTheBulkEndpoint) {
  serve_version("1.17.0");
  std::vector<std::string> ids;
  // None of these ids exist on the server. A refused node doesn't fail the command: it gets its
  // own entry in results, in the order of the ids, and is counted in failed.
  for (int i = 0; i < 250; ++i) ids.push_back("missing-" + std::to_string(i));
  const Json answer = ok("nodes_bulk", {{"op", "trash"}, {"ids", ids}});
  EXPECT_EQ(answer["ok"], 0);
  EXPECT_EQ(answer["failed"], 250);
  ASSERT_EQ(answer["results"].size(), 250u);
  // Each failure reads as the server's text, as when the nodes go one by one.
  EXPECT_EQ(answer["results"][249],
            Json({{"id", "missing-249"}, {"ok", false}, {"error", "Файл или папка не найдены"}}));
  const auto sent = server_->requests("POST nodes/bulk");
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& r : sent) sizes.push_back(Json::parse(r.body)["ids"].size());
  // The service splits the ids into chunks of at most 100, here 100 + 100 + 50, and joins the
  // answers into one list of 250 results.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(
      Json::parse(sent[0].body),
      Json({{"op", "trash"}, {"ids", std::vector<std::string>(ids.begin(), ids.begin() + 100)}}));

  // A failed chunk fails the command; what went before stays done.
  server_->script("POST nodes/bulk", {fake::Step::pass(), fake::Step::error(500, "internal")});
  // The second chunk gets a 500 for the request as a whole, which unlike a refusal of single nodes
  // leaves no results to report for its ids.
  EXPECT_FALSE(call("nodes_bulk", {{"op", "trash"}, {"ids", ids}}));
  server_->clear_scripts();

  // A copy that collides on the server is done again singly under a free name. The conflict rule
  // goes along only from 1.19.0.
  const auto target = server_->make_folder(root_, "Цель");
  const auto file = server_->put_file(root_, "a.txt", "x");
  // Puts a file of the same name in the target, so the bulk copy below is bound to collide.
  server_->put_file(target, "a.txt", "y");
  serve_version("1.18.0");
  server_->clear_requests();
  const Json copied = ok("nodes_bulk", {{"op", "copy"}, {"ids", {file}}, {"parent_id", target}});
  EXPECT_EQ(Json::parse(server_->requests("POST nodes/bulk").back().body),
            Json({{"op", "copy"}, {"ids", {file}}, {"parent_id", target}}));
  // The collision never reaches the caller: the bulk answer's failure is replaced by the result of
  // the single copy, and the node counts once, as ok.
  EXPECT_EQ(copied["ok"], 1);
  EXPECT_EQ(copied["failed"], 0);
  ASSERT_EQ(copied["results"].size(), 1u);
  EXPECT_EQ(copied["results"][0]["ok"], true);
  EXPECT_EQ(server_->requests("POST nodes/*/copy").size(), 1u);
  EXPECT_NE(copied["results"][0]["new_id"], file);

  serve_version("1.19.0");
  // The number among the tags is dropped because it is not a text, and the empty tag_remove is
  // left out of the body altogether.
  const Json renamed = ok("nodes_bulk", {{"op", "copy"},
                                         {"ids", {file}},
                                         {"parent_id", target},
                                         {"tag_add", {"t1", 3}},
                                         {"tag_remove", Json::array()}});
  EXPECT_EQ(Json::parse(server_->requests("POST nodes/bulk").back().body),
            Json({{"op", "copy"},
                  {"ids", {file}},
                  {"parent_id", target},
                  {"on_conflict", "rename"},
                  {"tag_add", {"t1"}}}));
  EXPECT_EQ(renamed["ok"], 1);
  // The log hasn't been cleared since the 1.18.0 copy, so the one request counted here is that
  // earlier retry.
  EXPECT_EQ(server_->requests("POST nodes/*/copy").size(), 1u);  // no collision this time
}

// The places as the client walks them: every kind the client knows, in its order, each with a
// root or a list that answers.
TEST_F(NodeCommandsTest, PlacesOfEveryKindWithRootsAndLists) {
  fake::StorageSpec team;
  team.title = "Отдел продаж";
  // Alice is made a member so that the team storage appears in her teams list, where its root is
  // looked for below.
  team.members = {kAlice};
  const auto team_root = server_->root_of(server_->add_storage(team));
  server_->add_external("Файловый сервер");

  const Json places = ok("places");
  std::vector<std::string> kinds;
  for (const auto& p : places["items"]) {
    kinds.push_back(p["kind"]);
    EXPECT_TRUE(p.contains("root_id") || p.contains("list")) << p.dump();
    EXPECT_FALSE(p["title"].get<std::string>().empty()) << p.dump();
  }
  // Compared as a whole list, so a new, missing or moved kind fails here.
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "personal", "shared_with_me", "teams", "outgoing_shares", "counterparties",
                       "public_links", "recent", "favorites", "shortcuts", "trash", "external"}));
  EXPECT_EQ(places["items"][0]["root_id"], root_);
  for (const auto& p : places["items"]) {
    if (!p.contains("list") || p["kind"] == "external") continue;
    // Names the place in every failure reported from this pass of the loop, including those raised
    // inside ok.
    SCOPED_TRACE(p.dump());
    const Json items = ok("place_items", {{"list", p["list"]}});
    ASSERT_TRUE(items.is_array());
    if (p["kind"] == "teams") {
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0]["id"], team_root);
    }
  }

  // The storages carry what the user may do at their roots.
  const Json remotes = ok("list_remote");
  ASSERT_TRUE(remotes.is_array());
  for (const auto& st : remotes) {
    ASSERT_TRUE(st["can"].is_object()) << st.dump();
    // Creating at the root is allowed in each storage except the one that gathers what others have
    // shared.
    EXPECT_EQ(st["can"]["create_children"], st["kind"] != "shared_with_me") << st.dump();
  }
}

TEST_F(NodeCommandsTest, BulkTagAndIdsTheServerRefuses) {
  const Json tag = ok("tag_create", {{"name", "Срочно"}});
  std::vector<std::string> ids;
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    ids.push_back(server_->put_file(root_, name, name));
  // The middle id is refused, which shows that the nodes after it are still handled and that
  // results keep the order of the ids.
  server_->refuse_in_bulk({ids[1]});

  const Json tagged = ok("nodes_bulk", {{"op", "tag"}, {"ids", ids}, {"tag_add", {tag["id"]}}});
  EXPECT_EQ(tagged["ok"], 2);
  EXPECT_EQ(tagged["failed"], 1);
  EXPECT_EQ(tagged["results"][1],
            Json({{"id", ids[1]}, {"ok", false}, {"error", "Недостаточно прав"}}));
  EXPECT_EQ(ok("node_tags", {{"node_id", ids[0]}})["items"][0]["id"], tag["id"]);
  EXPECT_TRUE(ok("node_tags", {{"node_id", ids[1]}})["items"].empty());

  const Json trashed = ok("nodes_bulk", {{"op", "trash"}, {"ids", ids}});
  EXPECT_EQ(trashed["ok"], 2);
  EXPECT_EQ(trashed["failed"], 1);
  // With the refusal lifted, the middle file can be trashed on its own, so the refused attempt had
  // left it where it was.
  server_->refuse_in_bulk({});
  EXPECT_EQ(ok("nodes_bulk", {{"op", "trash"}, {"ids", {ids[1]}}})["ok"], 1);
}

// Right after a start the server's version may not be in yet: a bulk request asks for it first,
// and then goes to the server whole instead of being refused or sent node by node.
TEST_F(NodeCommandsTest, BulkAsksForTheServersVersionFirst) {
  // The answer to the start's request must be in before the version is reset below. If it came
  // later it would fill the version in by itself, and the command would have nothing to ask for.
  ASSERT_TRUE(eventually([&] { return rt_->server_info.get().has_value(); }));
  const Json tag = ok("tag_create", {{"name", "Срочно"}});
  std::vector<std::string> ids;
  for (const char* name : {"a.txt", "b.txt"}) ids.push_back(server_->put_file(root_, name, name));
  // As before the start's request had been answered.
  rt_->server_info.set(std::nullopt);
  server_->clear_requests();

  const Json tagged = ok("nodes_bulk", {{"op", "tag"}, {"ids", ids}, {"tag_add", {tag["id"]}}});
  EXPECT_EQ(tagged["ok"], 2);
  // One snapshot, because the iterators compared below must belong to the same vector.
  const auto log = server_->requests();
  const auto first = [&log](std::string_view route) {
    return std::find_if(log.begin(), log.end(), [&](const auto& r) { return r.route == route; });
  };
  // A route that was never requested yields end(). A missing version request therefore fails this
  // comparison, but a missing bulk request would pass it, which is why the next line counts the
  // bulk requests.
  EXPECT_LT(first("GET server-info"), first("POST nodes/bulk"));
  EXPECT_EQ(server_->requests("POST nodes/bulk").size(), 1u);
  EXPECT_EQ(ok("node_tags", {{"node_id", ids[1]}})["items"][0]["id"], tag["id"]);
}

TEST_F(NodeCommandsTest, BulkNodeByNodeOnAnOlderServer) {
  const auto target = server_->make_folder(root_, "Цель");
  const auto a = server_->put_file(root_, "a.txt", "x");
  const auto b = server_->put_file(root_, "b.txt", "y");
  serve_version("1.16.0");

  // A node that fails doesn't stop the rest, and the answer has the same shape as one from the
  // bulk endpoint, so callers need not know which way was taken.
  const Json trashed = ok("nodes_bulk", {{"op", "trash"}, {"ids", {a, "gone"}}});
  EXPECT_EQ(trashed,
            Json({{"results",
                   {{{"id", a}, {"ok", true}},
                    {{"id", "gone"}, {"ok", false}, {"error", "Файл или папка не найдены"}}}},
                  {"ok", 1},
                  {"failed", 1}}));
  EXPECT_TRUE(server_->requests("POST nodes/bulk").empty());

  const Json copied = ok("nodes_bulk", {{"op", "copy"}, {"ids", {b}}, {"parent_id", target}});
  ASSERT_EQ(copied["results"].size(), 1u);
  EXPECT_EQ(copied["results"][0]["ok"], true);
  EXPECT_TRUE(copied["results"][0].contains("new_id"));
  const auto c = server_->put_file(root_, "c.txt", "z");
  const Json moved = ok("nodes_bulk", {{"op", "move"}, {"ids", {c}}, {"parent_id", target}});
  EXPECT_EQ(moved["ok"], 1);
  // A plain move sends nothing but the new parent, without the conflict rule that goes along when
  // a name is given.
  EXPECT_EQ(Json::parse(server_->requests("PATCH nodes/*").back().body),
            Json({{"parent_id", target}}));

  server_->clear_requests();
  EXPECT_EQ(failure("nodes_bulk", {{"op", "move"}, {"ids", {b}}}), "нужен parent_id");
  EXPECT_EQ(failure("nodes_bulk", {{"op", "archive"}, {"ids", {b}}}), "Неизвестная операция");
  // Tags can't be set node by node, so they need the bulk endpoint of 1.17.0. 1.16.9 is too old, a
  // prerelease ranks before its release, and a version that can't be read counts as unsupported.
  for (const char* version : {"1.16.9", "1.17.0-beta", "не версия"}) {
    serve_version(version);
    EXPECT_EQ(failure("nodes_bulk", {{"op", "tag"}, {"ids", {b}}, {"tag_add", {"t"}}}),
              "Сервер пока не поддерживает теги")
        << version;
  }
  // Each serve_version call does reach the server, but node_traffic leaves out its route, so an
  // empty list means that every command above was refused locally.
  EXPECT_TRUE(node_traffic().empty());
}

}  // namespace
}  // namespace sk::service::test
