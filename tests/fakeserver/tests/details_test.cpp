// What people attach to nodes, on the wire: comments, tags, views, subscriptions, notifications
// and reshare requests in the forms the client reads, and the demo data's details.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace sk::fake::test {
namespace {

using nlohmann::json;

// Gives each test a file in Alice's storage that Bob may edit, so that both an owner and a second
// person can act on it. Requests made through call() are Alice's; what Bob does goes through the
// server object or his own token.
class DetailsTest : public FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    UserSpec bob;
    bob.login = "bob";
    bob.password = "secret";
    bob.display_name = "Bob Example";
    bob.email = "bob@example.test";
    server_->add_user(bob);
    file_ = server_->put_file(root_, "plan.txt", "x");
    server_->add_share(file_, "bob", "editor");
  }

  // Sends a request that has to succeed and returns its parsed body. The checks do not stop the
  // test, but they print method, path and body on failure. An empty body, as with a 204, gives a
  // null json instead of a parse error.
  json ok(const std::string& method, const std::string& path,
          const std::optional<json>& body = std::nullopt) const {
    const Answer a = call(method, path, body);
    EXPECT_GE(a.status, 200) << method << " " << path << ": " << a.body;
    EXPECT_LT(a.status, 300) << method << " " << path << ": " << a.body;
    return a.body.empty() ? json() : a.json();
  }
  // Picks the ids switched on, in the order the server lists them, so comparing the result checks
  // the order as well.
  std::vector<std::string> on_ids(const json& records) const {
    std::vector<std::string> ids;
    for (const auto& r : records) {
      EXPECT_TRUE(r["on"].is_boolean()) << r;
      if (r["on"] == true) ids.push_back(r["id"]);
    }
    return ids;
  }

  std::string file_;
};

TEST_F(DetailsTest, CommentsInWritingOrderAcrossPagesWithAuthorAndMine) {
  // More than nine, so that an order by id text ("cm10" before "cm2") would show.
  std::vector<std::string> written;
  // Odd numbers are Alice's and even ones Bob's, so got[0] is hers and got[1] his. Only the fourth
  // has an edit time, which is why got[3] is compared with got[2] below.
  for (int i = 1; i <= 11; ++i) {
    written.push_back(server_->add_comment(
        file_, i % 2 ? "alice" : "bob", "comment " + std::to_string(i),
        i == 4 ? std::optional<std::string>("2024-03-05T09:07:00Z") : std::nullopt));
  }
  // The twelfth comment goes over the wire with spaces around its text; it is expected back as
  // "last".
  written.push_back(ok("POST", "nodes/" + file_ + "/comments", json{{"text", " last "}})["id"]);
  // Twelve comments at five a page make pages of 5, 5 and 2, hence the three pages expected below.
  server_->set_page_size(5);

  std::vector<json> got;
  std::string path = "nodes/" + file_ + "/comments";
  int pages = 0;
  // The limit of ten ends the loop even if the cursor never becomes null. The break leaves before
  // the increment, so the number of pages read is pages + 1.
  for (; pages < 10; ++pages) {
    const json page = ok("GET", path);
    for (const auto& item : page["items"]) got.push_back(item);
    if (page["next_cursor"].is_null()) break;
    path = "nodes/" + file_ + "/comments?cursor=" + page["next_cursor"].get<std::string>();
  }
  EXPECT_EQ(pages + 1, 3);
  ASSERT_EQ(got.size(), written.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]["id"], written[i]) << i;

  EXPECT_EQ(got[0]["mine"], true);
  EXPECT_EQ(got[1]["mine"], false);
  EXPECT_EQ(got[1]["author"], json({{"id", server_->user_id("bob")},
                                    {"name", "Bob Example"},
                                    {"email", "bob@example.test"}}));
  EXPECT_EQ(got[3]["edited_at"], "2024-03-05T09:07:00Z");
  EXPECT_TRUE(got[2]["edited_at"].is_null());
  EXPECT_EQ(got.back()["text"], "last");
  EXPECT_FALSE(got.back()["created_at"].get<std::string>().empty());
  EXPECT_EQ(server_->node(file_, "alice")["comments_count"], 12);

  // Bob's comment on Alice's file tells her, naming the file.
  const json before = ok("GET", "notifications");
  // Bob needs his own token and a hand-built curl call, because call() would post as Alice.
  const std::string bob_token = server_->issue_tokens("bob").access_token;
  const Answer posted = fetch(
      {"--cacert", server_->ca_path().string(), "-X", "POST", "-H",
       "Authorization: Bearer " + bob_token, "-H", "Content-Type: application/json",
       "--data-binary", R"({"text":"seen"})", server_->api_url() + "nodes/" + file_ + "/comments"});
  ASSERT_EQ(posted.status, 201) << posted.body;
  EXPECT_EQ(posted.json()["mine"], true);
  const json after = ok("GET", "notifications");
  // Counted against the list taken before, since Bob's earlier comments may already have left
  // notifications. The new one is expected at the front.
  ASSERT_EQ(after["items"].size(), before["items"].size() + 1);
  EXPECT_EQ(after["items"][0]["kind"], "comment");
  EXPECT_EQ(after["items"][0]["node"]["id"], file_);
}

TEST_F(DetailsTest, TagsComeWithThePaletteAndATakenNameGivesItsTag) {
  const json first = ok("GET", "tags");
  EXPECT_EQ(first["items"], json::array());
  ASSERT_FALSE(first["palette"].empty());
  for (const auto& colour : first["palette"]) {
    // Colours have the form "#112233": a hash sign and six digits, seven characters.
    EXPECT_EQ(colour.get<std::string>().size(), 7u) << colour;
    EXPECT_EQ(colour.get<std::string>()[0], '#') << colour;
  }
  server_->set_tag_palette({"#112233", "#445566"});
  EXPECT_EQ(ok("GET", "tags")["palette"], json({"#112233", "#445566"}));

  const Answer made = call("POST", "tags", json{{"name", "Urgent"}, {"color", "#ff0000"}});
  ASSERT_EQ(made.status, 201) << made.body;
  // The spaces are ignored when names are compared, so this finds the first tag. The answer is 200
  // instead of 201, and the colour stays #ff0000, because the whole record must equal the one
  // first made.
  const Answer again = call("POST", "tags", json{{"name", " Urgent "}, {"color", "#00ff00"}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json(), made.json());
  EXPECT_EQ(ok("GET", "tags")["items"].size(), 1u);

  const std::string archive = server_->add_tag("Archive", "#808080");
  // Archive was made after Urgent but is expected first, so a list in order of creation would fail
  // here.
  server_->set_node_tags(file_, {archive, made.json()["id"]});
  const json tags = server_->node(file_, "alice")["tags"];
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0], json({{"id", archive}, {"name", "Archive"}, {"color", "#808080"}}));
  EXPECT_EQ(ok("GET", "nodes/" + file_ + "/tags")["items"], tags);
  EXPECT_THROW(server_->set_node_tags(file_, {"tag-none"}), std::invalid_argument);
}

TEST_F(DetailsTest, SubscriptionOffersRecordsMarkedWithTheUsersChoice) {
  const std::string path = "nodes/" + file_ + "/subscription";
  const json offered = ok("GET", path);
  ASSERT_FALSE(offered["events"].empty());
  ASSERT_FALSE(offered["channels"].empty());
  for (const auto& e : offered["events"]) {
    EXPECT_TRUE(e["id"].is_string() && e["name"].is_string()) << e;
  }
  // Before the user chooses, the records are offered with everything off.
  EXPECT_EQ(on_ids(offered["events"]), std::vector<std::string>{});
  EXPECT_EQ(on_ids(offered["channels"]), std::vector<std::string>{});

  // Sent as comment, version but expected back as version, comment: the answer keeps the order of
  // the offered list, not that of the request.
  const json set =
      ok("PUT", path, json{{"events", {"comment", "version"}}, {"channels", {"push"}}});
  EXPECT_EQ(set, ok("GET", path));
  EXPECT_EQ(on_ids(set["events"]), (std::vector<std::string>{"version", "comment"}));
  EXPECT_EQ(on_ids(set["channels"]), std::vector<std::string>{"push"});

  struct Refused {
    json body;
    std::string message;
  };
  // Each body breaks one rule: events without a channel, an unknown event, an unknown channel, and
  // an id that is not a string. The messages are compared word for word.
  for (const auto& r : std::vector<Refused>{
           {{{"events", {"comment"}}, {"channels", json::array()}}, "Выберите, куда присылать"},
           {{{"events", {"nope"}}, {"channels", {"email"}}}, "Нет события nope"},
           {{{"events", json::array()}, {"channels", {"fax"}}}, "Нет канала fax"},
           {{{"events", {1}}, {"channels", {"email"}}}, "Нужен список строк events"},
       }) {
    const Answer a = call("PUT", path, r.body);
    EXPECT_EQ(a.status, 400) << r.body;
    EXPECT_EQ(a.json()["error"]["message"], r.message) << r.body;
  }
  // The refused requests must leave the earlier choice as it was.
  EXPECT_EQ(on_ids(ok("GET", path)["events"]), (std::vector<std::string>{"version", "comment"}));
  // Both empty ends it.
  const json ended = ok("PUT", path, json{{"events", json::array()}, {"channels", json::array()}});
  EXPECT_EQ(on_ids(ended["events"]), std::vector<std::string>{});

  // The offered records are replaced with ones of different shape: a name, a label, or just an id.
  // The comparison of the whole answer below shows that the fields come through as given, with
  // only "on" added.
  server_->set_subscription_options(
      json{{{"id", "moved"}, {"name", "Moved"}}},
      json{{{"id", "EMAIL"}}, {{"id", "chat"}, {"label", "Team chat"}}});
  server_->set_subscription(file_, "alice", {"moved"}, {"chat"});
  EXPECT_EQ(ok("GET", path), json({{"events", {{{"id", "moved"}, {"name", "Moved"}, {"on", true}}}},
                                   {"channels",
                                    {{{"id", "EMAIL"}, {"on", false}},
                                     {{"id", "chat"}, {"label", "Team chat"}, {"on", true}}}}}));
}

TEST_F(DetailsTest, ViewsCountedPerViewerLatestFirst) {
  EXPECT_EQ(ok("GET", "nodes/" + file_ + "/views")["items"], json::array());
  // Alice's views are added second and dated later, so she has to come first in the list.
  server_->add_views(file_, "bob", 2, "2024-03-05T09:07:00Z");
  server_->add_views(file_, "alice", 20, "2024-03-06T10:00:00Z");
  // A whole download is one more view, now.
  ASSERT_EQ(call("GET", "files/" + file_ + "/content").status, 200);

  const json items = ok("GET", "nodes/" + file_ + "/views")["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["user"], json({{"id", server_->user_id("alice")}, {"name", "Alice Example"}}));
  // 20 views added and one from the download make 21; with Bob's 2 the node's total is 23.
  EXPECT_EQ(items[0]["count"], 21);
  // The download also moves her time on from the one set above.
  EXPECT_NE(items[0]["at"], "2024-03-06T10:00:00Z");
  EXPECT_EQ(items[1]["count"], 2);
  EXPECT_EQ(items[1]["at"], "2024-03-05T09:07:00Z");
  EXPECT_EQ(server_->node(file_, "alice")["views_count"], 23);
}

TEST_F(DetailsTest, NotificationsNameTheirNodeWhileItIsThere) {
  const std::string gone = server_->put_file(root_, "old.txt", "x");
  server_->add_notification("alice", {{"kind", "comment"}, {"title", "plan"}, {"node_id", file_}});
  server_->add_notification(
      "alice",
      {{"kind", "access_request"}, {"title", "old"}, {"action_required", true}, {"node_id", gone}});
  server_->add_notification(
      "alice",
      {{"kind", "import_done"}, {"title", "done"}, {"read", true}, {"at", "2024-03-05T09:07:00Z"}});
  // The file goes to the trash after its notification was added: the notification has to stay, but
  // without a node.
  server_->trash_node(gone);

  const json answer = ok("GET", "notifications");
  // Three were added and one of them was already read.
  EXPECT_EQ(answer["unread"], 2);
  const json& items = answer["items"];  // newest first
  ASSERT_EQ(items.size(), 3u);
  // The last one added comes first, though its time was set by hand to a day in 2024.
  EXPECT_EQ(items[0]["at"], "2024-03-05T09:07:00Z");
  EXPECT_EQ(items[0]["read"], true);
  EXPECT_FALSE(items[0].contains("node"));
  EXPECT_EQ(items[1]["action_required"], true);
  EXPECT_FALSE(items[1].contains("node"));  // in the trash
  EXPECT_EQ(items[2]["action_required"], false);
  // The node is embedded whole, just as Alice would get it by asking for the file.
  EXPECT_EQ(items[2]["node"], server_->node(file_, "alice"));
  // The node_id given when adding is input only; on the wire there is the node, and the time is
  // called "at".
  for (const auto& n : items) {
    EXPECT_FALSE(n.contains("node_id")) << n;
    EXPECT_FALSE(n.contains("created_at")) << n;
    EXPECT_TRUE(n["id"].is_string() && n["at"].is_string()) << n;
  }

  // Marking one of the two unread ones leaves one.
  ok("POST", "notifications/read", json{{"ids", {items[2]["id"]}}});
  EXPECT_EQ(ok("GET", "notifications")["unread"], 1);
}

TEST_F(DetailsTest, ReshareRequestsSayWhetherTheOwnerWasTold) {
  const json body = {{"node_id", file_}, {"recipient_email", "c@example.test"}, {"role", "viewer"}};
  // The same request is accepted both times; the switch changes only whether the owner was told.
  EXPECT_EQ(ok("POST", "reshare-requests", body)["owner_notified"], true);
  server_->set_reshare_owner_notified(false);
  const json kept = ok("POST", "reshare-requests", body);
  EXPECT_EQ(kept["owner_notified"], false);
  EXPECT_EQ(kept["recipient_email"], "c@example.test");
}

TEST_F(DetailsTest, NodesCarryTheirColleagueAndWebAddressesAndShortcutsNoContent) {
  const json node = ok("GET", "nodes/" + file_);
  EXPECT_EQ(node["colleague_url"], server_->url() + "/c/" + file_);
  EXPECT_EQ(node["web_url"], server_->url() + "/web/nodes/" + file_);

  const std::string docs = server_->make_folder(root_, "docs");
  // The shortcut has its own name and folder, yet reports the type of its target. Size, checksum
  // and version belong to the target, so those keys must be absent, not null.
  const std::string shortcut = server_->make_shortcut(docs, file_, "plan link.txt");
  const json made = ok("GET", "nodes/" + shortcut);
  EXPECT_EQ(made["shortcut"]["target_id"], file_);
  EXPECT_EQ(made["type"], "file");
  for (const char* key : {"size", "sha256", "version_id"}) EXPECT_FALSE(made.contains(key)) << key;
  EXPECT_EQ(made["parent_id"], docs);
}

// Checks the demo data on a server of its own, without the fixture, so it builds its requests with
// a token for the demo user.
TEST(FakeServerDemo, DetailsOfTheReportAndAFolderAndAShortcut) {
  Options options;
  options.seed_demo = true;
  const auto server = FakeServer::start(options);
  const std::string anna = server->demo_credentials().login;
  const std::string home = server->personal_storage(anna);
  const std::string report = server->node_at(home, "Документы/Отчёт 2024.docx");
  // Stops here if the path is not found, because the checks below all need this id.
  ASSERT_FALSE(report.empty());
  EXPECT_FALSE(server->node_at(home, "Документы").empty());
  const std::string token = server->issue_tokens(anna).access_token;
  const auto get = [&](const std::string& path) {
    return fetch({"--cacert", server->ca_path().string(), "-H", "Authorization: Bearer " + token,
                  server->api_url() + path});
  };
  const Answer storages = get("storages");
  ASSERT_EQ(storages.status, 200) << storages.body;
  std::string team;
  // Kept in a variable because json() returns by value: looping over storages.json()["items"]
  // directly would walk a destroyed temporary.
  const json listed = storages.json();
  for (const auto& st : listed["items"]) {
    // Storage ids are not known ahead, so the team's storage is found by its title.
    if (st["title"] == "Отдел продаж") team = st["id"].get<std::string>();
  }
  const std::string shortcut = server->node_at(team, "Договоры/Отчёт 2024.docx");
  ASSERT_FALSE(shortcut.empty());
  EXPECT_EQ(server->node(shortcut, anna)["shortcut"]["target_id"], report);

  const json node = server->node(report, anna);
  EXPECT_EQ(node["versions_count"], 2);
  EXPECT_EQ(node["comments_count"], 3);
  EXPECT_EQ(node["views_count"], 25);
  EXPECT_FALSE(node.contains("tags"));
  EXPECT_FALSE(node.contains("locked_by"));

  // Notifications: one that opens a file, one that needs a decision on the web.
  const json notes = get("notifications").json()["items"];
  std::size_t with_node = 0, decisions = 0;
  for (const auto& n : notes) {
    // The bool adds 0 or 1, so both counters are sums over the list.
    with_node += n.contains("node");
    decisions += n["action_required"] == true;
  }
  EXPECT_GE(with_node, 2u);
  EXPECT_EQ(decisions, 1u);
}

}  // namespace
}  // namespace sk::fake::test
