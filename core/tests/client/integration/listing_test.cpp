// Node lists against the fake server: every page of a folder in order, a list path read up to a
// maximum, first pages and single pages, JSON answers handed through, and the general JSON
// request; a failing page fails the whole read.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "integration/fixture.h"
#include "models/node.h"
#include "models/page.h"
#include "models/storage.h"
#include "models/version.h"

namespace sk::client::test {
namespace {

using fake::Step;

class ListingTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    sign_in();
    root_ = server_->root_of(server_->personal_storage(kAlice));
    server_->clear_requests();
  }

  // A folder with `count` subfolders named c00000, c00001, …
  std::string folder_of(std::size_t count) {
    const std::string folder = server_->make_folder(root_, "big");
    for (std::size_t i = 0; i < count; ++i) server_->make_folder(folder, fmt::format("c{:05}", i));
    return folder;
  }
  std::string node_text(const std::string& id) const { return server_->node(id, kAlice).dump(); }
  std::vector<std::string> queries(std::string_view route) const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests(route)) out.push_back(r.query);
    return out;
  }

  std::string root_;
};

TEST_F(ListingTest, ChildrenReadsEveryPageInOrderWithoutALimit) {
  server_->set_page_size(500);
  const std::string folder = folder_of(10000);
  auto list = run(client_->children(folder));
  ASSERT_TRUE(list) << list.error().human();
  ASSERT_EQ(list->size(), 10000u);
  for (std::size_t i = 0; i < list->size(); ++i)
    ASSERT_EQ((*list)[i].name, fmt::format("c{:05}", i)) << i;

  const auto logged = server_->requests("GET nodes/*/children");
  ASSERT_EQ(logged.size(), 20u);
  EXPECT_EQ(logged[0].path, "/api/client/v1/nodes/" + folder + "/children");
  EXPECT_EQ(logged[0].target, logged[0].path + "?");
  for (std::size_t i = 1; i < logged.size(); ++i)
    EXPECT_EQ(logged[i].query, fmt::format("cursor=o{}", i * 500));
  for (const auto& r : logged) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.header("Authorization").value_or("").starts_with("Bearer "));
    EXPECT_EQ(r.body_size, 0u);
  }
}

// Pages in every form the reader takes, the cursor before the items or after them, in the object
// or the array form: each page is asked for with the cursor before it, the nodes come in order,
// and the listing's text is the text of those nodes.
TEST_F(ListingTest, ChildrenFollowsTheCursorWhereverThePageHoldsIt) {
  std::vector<std::string> files;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
    files.push_back(node_text(server_->put_file(root_, name, "x")));
  // A cursor last is read from the page's end, escapes and spaces included; a key of that name
  // inside a member of the page is not the page's cursor.
  const std::vector<std::string> pages = {
      R"({"next_cursor":"k1","items":[)" + files[0] + "]}",
      "[[" + files[1] + "," + files[2] + R"(],"k2"])",
      R"({"items":[],"next_cursor":"k\"3\\"})",
      R"({"items":[], "next_cursor" : "k\u0034" } )"
      "\n",
      R"({"items":[)" + files[3] + R"(],"x":{"next_cursor":"k9"}})",
  };
  const auto scripted = [&] {
    std::vector<Step> steps;
    for (const auto& page : pages) steps.push_back(Step::raw(200, page, "application/json"));
    server_->clear_requests();
    server_->script("GET nodes/*/children", steps);
  };
  scripted();
  auto list = run(client_->children(root_));
  ASSERT_TRUE(list) << list.error().human();
  std::vector<std::string> names;
  for (const auto& node : *list) names.push_back(node.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt"}));
  const std::vector<std::string> asked = {"", "cursor=k1", "cursor=k2", "cursor=k%223%5C",
                                          "cursor=k4"};
  EXPECT_EQ(queries("GET nodes/*/children"), asked);

  scripted();
  auto text = run(client_->children_text(root_));
  ASSERT_TRUE(text) << text.error().human();
  EXPECT_EQ(*text, ipc_json::node_list_text(*list));
  EXPECT_EQ(queries("GET nodes/*/children"), asked);
}

// The listing's text over many pages is the text of the nodes read page by page.
TEST_F(ListingTest, ChildrenTextIsTheListOfEveryPage) {
  server_->set_page_size(7);
  const std::string folder = folder_of(30);
  auto list = run(client_->children(folder));
  auto text = run(client_->children_text(folder));
  ASSERT_TRUE(list && text);
  ASSERT_EQ(list->size(), 30u);
  EXPECT_EQ(*text, ipc_json::node_list_text(*list));
  EXPECT_EQ(server_->requests("GET nodes/*/children").size(), 10u);
}

TEST_F(ListingTest, ChildrenEndsOnAnEmptyOrMissingCursor) {
  const std::string file = server_->put_file(root_, "a.txt", "a");
  for (const std::string end : {R"("next_cursor":"")", R"("next_cursor":null)", R"("x":1)"}) {
    server_->clear_requests();
    server_->script(
        "GET nodes/*/children",
        {Step::raw(200, "{\"items\":[" + node_text(file) + "]," + end + "}", "application/json")});
    auto list = run(client_->children(root_));
    ASSERT_TRUE(list) << end << ": " << list.error().human();
    ASSERT_EQ(list->size(), 1u) << end;
    EXPECT_EQ(list->at(0).id, file);
    EXPECT_EQ(server_->requests("GET nodes/*/children").size(), 1u) << end;
  }
}

// A sync cycle's listing holds of each node what the cycle compares, read by the same rules; the
// rest is skipped, whatever it holds.
TEST_F(ListingTest, ChildrenForASyncHoldTheComparedFieldsOnly) {
  const std::string file = server_->put_file(root_, "a.txt", "a");
  server_->make_folder(root_, "docs");
  server_->make_shortcut(root_, file, "to a.txt");
  auto whole = run(client_->children(root_));
  auto synced = run(client_->children(root_, NodeFields::sync));
  ASSERT_TRUE(whole && synced);
  ASSERT_EQ(synced->size(), whole->size());
  for (std::size_t i = 0; i < whole->size(); ++i) {
    const models::Node& w = (*whole)[i];
    models::Node kept;
    kept.id = w.id;
    kept.type = w.type;
    kept.name = w.name;
    kept.parent_id = w.parent_id;
    kept.etag = w.etag;
    kept.size = w.size;
    kept.modified_at = w.modified_at;
    kept.version_id = w.version_id;
    kept.sha256 = w.sha256;
    kept.can = w.can;
    kept.shortcut = w.shortcut;
    EXPECT_EQ((*synced)[i], kept) << w.name;
    EXPECT_TRUE(w.web_url) << w.name;  // the whole record has more
  }

  auto item = nlohmann::json::parse(node_text(file));
  const auto listing_of = [](const nlohmann::json& node) {
    return Step::raw(200, nlohmann::json{{"items", {node}}}.dump(), "application/json");
  };
  item["mime"] = 7;
  server_->script("GET nodes/*/children", {listing_of(item)});
  EXPECT_TRUE(run(client_->children(root_, NodeFields::sync)));
  item.erase("etag");
  server_->script("GET nodes/*/children", {listing_of(item)});
  auto refused = run(client_->children(root_, NodeFields::sync));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::contract);
}

// Whatever fails on any page fails the whole read; nothing gathered is returned.
TEST_F(ListingTest, AFailingPageFailsTheWholeRead) {
  server_->set_page_size(2);
  const std::string folder = folder_of(5);
  const std::string good =
      node_text(server_->node_at(server_->personal_storage(kAlice), "/big/c00000"));
  // A page whose cursor reads ahead has the next page asked for while it is decoded: its bad
  // item is found with that request already sent.
  struct Case {
    const char* name;
    Step second;
    ErrorKind kind;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"one bad item",
       Step::raw(200, "{\"items\":[" + good + ",{\"id\":7}],\"next_cursor\":\"o4\"}",
                 "application/json"),
       ErrorKind::contract, 3},
      {"items twice", Step::raw(200, R"({"items":[],"items":[]})", "application/json"),
       ErrorKind::contract, 2},
      {"not found", Step::error(404, "not_found", "Нет такой папки"), ErrorKind::server, 2},
      {"not JSON", Step::raw(200, "<html>", "text/html"), ErrorKind::contract, 2},
  };
  for (const auto& c : cases) {
    server_->clear_requests();
    server_->script("GET nodes/*/children", {Step::pass(), c.second});
    auto list = run(client_->children(folder));
    ASSERT_FALSE(list) << c.name;
    EXPECT_EQ(list.error().kind(), c.kind) << c.name << ": " << list.error().human();
    EXPECT_EQ(server_->requests("GET nodes/*/children").size(), c.requests) << c.name;
    server_->script("GET nodes/*/children", {Step::pass(), c.second});
    auto text = run(client_->children_text(folder));
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().kind(), c.kind) << c.name;
  }
  server_->clear_scripts();
  auto list = run(client_->children(folder));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 5u);
}

TEST_F(ListingTest, ListAllStopsAtItsMaximum) {
  const std::string folder = folder_of(1600);
  const std::string path = "/api/client/v1/nodes/" + folder + "/children";
  auto list = run(client_->list_all(path + "?ignored=1#x", 1200));
  ASSERT_TRUE(list) << list.error().human();
  ASSERT_EQ(list->size(), 1200u);
  EXPECT_EQ(list->front().name, "c00000");
  EXPECT_EQ(list->back().name, "c01199");
  // The third answer still names a next page; it is not asked for.
  EXPECT_EQ(
      queries("GET nodes/*/children"),
      (std::vector<std::string>{"limit=500", "cursor=o500&limit=500", "cursor=o1000&limit=500"}));
  EXPECT_EQ(server_->requests().at(0).path, path);

  server_->clear_requests();
  list = run(client_->list_all(path, 5000));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1600u);
  EXPECT_EQ(server_->requests().size(), 4u);

  // Max 0 still reads the first page.
  server_->clear_requests();
  list = run(client_->list_all(path, 0));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(queries("GET nodes/*/children"), std::vector<std::string>{"limit=500"});
}

TEST_F(ListingTest, ListAllRefusesPathsOutsideTheClientApi) {
  for (const char* path : {"/api/client/v2/places/recent", "places/recent",
                           "/api/client/v1/places/../storages", "/api/client/v1/places/./recent",
                           "https://elsewhere.example/api/client/v1/places/recent"}) {
    auto list = run(client_->list_all(path, 10));
    EXPECT_FALSE(list) << path;
  }
  EXPECT_TRUE(server_->requests().empty());

  const std::string file = server_->put_file(root_, "fav.txt", "x");
  ASSERT_TRUE(run(client_->set_favorite(file, true)));
  auto favorites = run(client_->list_all("/api/client/v1/places/favorites", 2000));
  ASSERT_TRUE(favorites) << favorites.error().human();
  ASSERT_EQ(favorites->size(), 1u);
  EXPECT_EQ(favorites->at(0).id, file);
}

TEST_F(ListingTest, FirstPageOnlyLists) {
  auto storages = run(client_->storages());
  ASSERT_TRUE(storages) << storages.error().human();
  ASSERT_FALSE(storages->empty());
  EXPECT_EQ(storages->at(0).id, server_->personal_storage(kAlice));
  EXPECT_EQ(storages->at(0).kind, models::StorageKind::personal);
  EXPECT_EQ(server_->requests("GET storages").at(0).target, "/api/client/v1/storages");

  const std::string file = server_->put_file(root_, "v.txt", "one");
  server_->put_version(file, "two");
  auto versions = run(client_->versions(file));
  ASSERT_TRUE(versions) << versions.error().human();
  EXPECT_EQ(versions->size(), 2u);
  EXPECT_EQ(server_->requests("GET nodes/*/versions").at(0).path,
            "/api/client/v1/nodes/" + file + "/versions");

  // Ten items and a cursor: the ten come back and no second page is asked for.
  nlohmann::json page = {{"items", nlohmann::json::array()}, {"next_cursor", "more"}};
  for (int i = 0; i < 10; ++i) page["items"].push_back({{"version_id", fmt::format("v{}", i)}});
  server_->clear_requests();
  server_->script("GET nodes/*/versions", {Step::raw(200, page.dump(), "application/json")});
  versions = run(client_->versions(file));
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 10u);
  EXPECT_EQ(versions->at(9).version_id, "v9");
  EXPECT_EQ(server_->requests().size(), 1u);

  // A storage that does not read fails the list.
  server_->script("GET storages",
                  {Step::raw(200, R"({"items":[{"id":"s"}]})", "application/json")});
  EXPECT_FALSE(run(client_->storages()));
  EXPECT_FALSE(run(client_->versions("..")));
}

TEST_F(ListingTest, SinglePagesForTheCaller) {
  const std::string file = server_->put_file(root_, "report 1.txt", "x");
  server_->trash_node(file);
  auto trash = run(client_->trash(std::nullopt));
  ASSERT_TRUE(trash) << trash.error().human();
  ASSERT_EQ(trash->items.size(), 1u);
  EXPECT_EQ(trash->items[0].id, file);
  EXPECT_EQ(trash->next_cursor, std::nullopt);
  ASSERT_TRUE(run(client_->trash(std::string("o0"))));
  EXPECT_EQ(queries("GET trash"), (std::vector<std::string>{"", "cursor=o0"}));

  ASSERT_TRUE(run(client_->restore_from_trash(file)));
  auto found = run(client_->search("report 1", server_->personal_storage(kAlice), std::nullopt));
  ASSERT_TRUE(found) << found.error().human();
  ASSERT_FALSE(found->items.empty());
  EXPECT_EQ(found->items[0].id, file);
  ASSERT_TRUE(run(client_->search("a&b", std::nullopt, std::string("o0"))));
  EXPECT_EQ(queries("GET search"),
            (std::vector<std::string>{"q=report+1&storage_id=" + server_->personal_storage(kAlice),
                                      "q=a%26b&cursor=o0"}));
}

TEST_F(ListingTest, JsonAnswersPassThrough) {
  auto places = run(client_->places());
  ASSERT_TRUE(places) << places.error().human();
  EXPECT_EQ(places->at("items").at(7).at("list"), "/api/client/v1/places/favorites");

  const std::string file = server_->put_file(root_, "c.txt", "x");
  ASSERT_TRUE(run(client_->comments(file, std::nullopt)));
  // The cursor is the server's to judge; only the request matters here.
  (void)run(client_->comments(file, std::string("c 1")));
  EXPECT_EQ(queries("GET nodes/*/comments"), (std::vector<std::string>{"", "cursor=c+1"}));

  ASSERT_TRUE(run(client_->node_events(file, std::nullopt)));
  (void)run(client_->node_events(file, std::string("e1")));
  EXPECT_EQ(queries("GET nodes/*/events"),
            (std::vector<std::string>{"limit=100", "cursor=e1&limit=100"}));

  (void)run(client_->tag_nodes("t/1", std::nullopt));
  EXPECT_EQ(server_->requests().back().path, "/api/client/v1/tags/t%2F1/nodes");
  EXPECT_EQ(server_->requests().back().query, "");

  // An answer that is not JSON is an error of a GET.
  server_->script("GET places", {Step::raw(200, "<html>", "text/html")});
  places = run(client_->places());
  ASSERT_FALSE(places);
  EXPECT_EQ(places.error().kind(), ErrorKind::contract);
}

TEST_F(ListingTest, SendJsonReadsBodilessNonGetAnswersLeniently) {
  const std::string file = server_->put_file(root_, "s.txt", "x");
  using Query = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // DELETE with an empty 204 answer: null.
  auto value = run(client_->send_json("DELETE", {"nodes", file, "favorite"}, {}, std::nullopt));
  ASSERT_TRUE(value) << value.error().human();
  EXPECT_TRUE(value->is_null());
  // A body whose answer is not JSON: null.
  server_->script("PUT nodes/*/tags", {Step::raw(200, "ok", "text/plain")});
  value = run(client_->send_json("PUT", {"nodes", file, "tags"}, Query{{"a", "1"}, {"b", {}}},
                                 nlohmann::json{{"tag_ids", nlohmann::json::array()}}));
  ASSERT_TRUE(value) << value.error().human();
  EXPECT_TRUE(value->is_null());
  const auto put = server_->requests("PUT nodes/*/tags").at(0);
  EXPECT_EQ(put.query, "a=1");
  EXPECT_EQ(put.body, R"({"tag_ids":[]})");
  EXPECT_EQ(put.header("Content-Type"), "application/json");
  // A bodiless GET must answer JSON.
  server_->script("GET nodes/*/views", {Step::raw(200, "{} x", "application/json")});
  EXPECT_FALSE(run(client_->send_json("GET", {"nodes", file, "views"}, {}, std::nullopt)));
  // An error status comes back as it is.
  value = run(client_->send_json("GET", {"nodes", "missing"}, {}, std::nullopt));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind(), ErrorKind::server);
  // No segment may turn into a parent.
  server_->clear_requests();
  EXPECT_FALSE(run(client_->send_json("DELETE", {"trash", ".."}, {}, std::nullopt)));
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace sk::client::test
