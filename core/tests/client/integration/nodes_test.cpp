// Requests on one node against the fake server: method, path, headers and body as the server
// received them for every operation, the answers read, the etag precondition and the errors.

#include <functional>
#include <nlohmann/json.hpp>

#include "integration/fixture.h"
#include "models/node.h"
#include "models/version.h"

namespace sk::client::test {
namespace {

using fake::Step;
using nlohmann::json;

// Each test starts signed in as kAlice with one file, "a.txt", and one empty folder, "dir", at the
// root of her personal storage. The tests drive client_ through run, then compare two views: the
// result the client returned, and what server_ logged or now holds. State is changed directly on
// server_ where a test needs something to happen behind the client's back, and script replaces the
// server's answer where a particular status or body is needed. The ids in root_, file_ and folder_
// hold for one test only, as SetUp makes them anew.
class NodesTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    sign_in();
    root_ = server_->root_of(server_->personal_storage(kAlice));
    file_ = server_->put_file(root_, "a.txt", "one");
    folder_ = server_->make_folder(root_, "dir");
    // Whatever the set-up left in the log is dropped, so a test that looks at entry 0 sees its own
    // first request.
    server_->clear_requests();
  }
  // Asks the fake server directly, so the expected value does not depend on how the client reads a
  // node. A node without an etag makes at() throw and fails the test.
  std::string etag(const std::string& id) const {
    return server_->node(id, kAlice).at("etag").get<std::string>();
  }
  // Turns results of different types into a bool, which lets a single table hold all the
  // operations. The error text is recorded here because the caller sees only false; ADD_FAILURE
  // does not stop the test, so the caller has to.
  template <class T>
  bool ok(Task<Result<T>> task) {
    auto result = run(std::move(task));
    if (!result) ADD_FAILURE() << result.error().human();
    return result.has_value();
  }

  std::string root_, file_, folder_;
};

// Every operation once: what went on the wire, byte for byte where it matters.
TEST_F(NodesTest, RequestsOnTheWire) {
  const std::string api = "/api/client/v1/";
  // The server picks the ids of the tag and the comment, so they are read from its answers and
  // then built into the expected paths below.
  const std::string tag = run(client_->create_tag("t0", std::nullopt)).value().at("id");
  const std::string comment =
      run(client_->add_comment(file_, "c0")).value().at("id").get<std::string>();
  // The file was created with "one"; writing "two" gives it a history. The restore row needs just
  // a valid version id, whichever entry back() turns out to be.
  server_->put_version(file_, "two");
  auto versions = run(client_->versions(file_)).value();
  const std::string version = versions.back().version_id.value();
  server_->clear_requests();

  struct Case {
    // Held as a function so that the request is made only at its row's turn, on the state the
    // earlier rows left.
    std::function<bool()> call;
    std::string method, path;
    std::optional<std::string> body;  // none: no body at all
    std::optional<std::string> if_match;
  };
  // Taken before the table runs. The PATCH row that sends it is the first to change file_; a row
  // above it that changed the file would make this etag stale and the PATCH fail.
  const std::string e = etag(file_);
  // The order of rows matters: the second "new" folder collides with the first and needs "rename",
  // the comment is edited before it is deleted, and the file is deleted, restored, then purged.
  // Bodies are compared as text, so their keys must stand in alphabetical order with no spaces,
  // and an option that was not given must be missing rather than null. An empty tag list is still
  // sent, as [].
  const std::vector<Case> cases = {
      {[&] { return ok(client_->node(file_)); }, "GET", "nodes/" + file_, {}, {}},
      {[&] { return ok(client_->create_folder(root_, "new", std::nullopt)); },
       "POST",
       "nodes",
       R"({"name":"new","parent_id":")" + root_ + R"("})",
       {}},
      {[&] { return ok(client_->create_folder(root_, "new", "rename")); },
       "POST",
       "nodes",
       R"({"name":"new","on_conflict":"rename","parent_id":")" + root_ + R"("})",
       {}},
      {[&] { return ok(client_->update_node(file_, "b.txt", {}, {}, e)); }, "PATCH",
       "nodes/" + file_, R"({"name":"b.txt"})", e},
      {[&] { return ok(client_->update_node(file_, {}, folder_, "rename", {})); },
       "PATCH",
       "nodes/" + file_,
       R"({"on_conflict":"rename","parent_id":")" + folder_ + R"("})",
       {}},
      {[&] { return ok(client_->copy_node(file_, root_, {}, "rename")); },
       "POST",
       "nodes/" + file_ + "/copy",
       R"({"on_conflict":"rename","parent_id":")" + root_ + R"("})",
       {}},
      {[&] { return ok(client_->create_shortcut(folder_, root_, "link", {})); },
       "POST",
       "nodes/" + folder_ + "/shortcuts",
       R"({"name":"link","parent_id":")" + root_ + R"("})",
       {}},
      {[&] { return ok(client_->restore_version(file_, version, {})); },
       "POST",
       "nodes/" + file_ + "/versions/" + version + "/restore",
       "{}",
       {}},
      {[&] { return ok(client_->set_favorite(file_, true)); },
       "PUT",
       "nodes/" + file_ + "/favorite",
       {},
       {}},
      {[&] { return ok(client_->set_favorite(file_, false)); },
       "DELETE",
       "nodes/" + file_ + "/favorite",
       {},
       {}},
      {[&] { return ok(client_->tags()); }, "GET", "tags", {}, {}},
      {[&] { return ok(client_->create_tag("t1", std::nullopt)); },
       "POST",
       "tags",
       R"({"name":"t1"})",
       {}},
      {[&] { return ok(client_->create_tag("t2", "#ff0000")); },
       "POST",
       "tags",
       R"({"color":"#ff0000","name":"t2"})",
       {}},
      {[&] { return ok(client_->node_tags(file_)); }, "GET", "nodes/" + file_ + "/tags", {}, {}},
      {[&] { return ok(client_->set_node_tags(file_, {tag})); },
       "PUT",
       "nodes/" + file_ + "/tags",
       R"({"tag_ids":[")" + tag + R"("]})",
       {}},
      {[&] { return ok(client_->set_node_tags(file_, {})); },
       "PUT",
       "nodes/" + file_ + "/tags",
       R"({"tag_ids":[]})",
       {}},
      {[&] { return ok(client_->add_comment(file_, "привет")); },
       "POST",
       "nodes/" + file_ + "/comments",
       R"({"text":"привет"})",
       {}},
      {[&] { return ok(client_->edit_comment(comment, "")); },
       "PATCH",
       "comments/" + comment,
       R"({"text":""})",
       {}},
      {[&] { return ok(client_->delete_comment(comment)); },
       "DELETE",
       "comments/" + comment,
       {},
       {}},
      {[&] { return ok(client_->subscription(file_)); },
       "GET",
       "nodes/" + file_ + "/subscription",
       {},
       {}},
      {[&] {
         // The call takes events before channels, while the expected body has channels first
         // because of the key order.
         return ok(client_->set_subscription(file_, {"comment"}, {"email", "push"}));
       },
       "PUT",
       "nodes/" + file_ + "/subscription",
       R"({"channels":["email","push"],"events":["comment"]})",
       {}},
      {[&] { return ok(client_->node_views(file_)); }, "GET", "nodes/" + file_ + "/views", {}, {}},
      {[&] { return ok(client_->access_summary(file_)); },
       "GET",
       "nodes/" + file_ + "/access-summary?",
       {},
       {}},
      {[&] { return ok(client_->delete_node(file_, {})); }, "DELETE", "nodes/" + file_, {}, {}},
      {[&] { return ok(client_->restore_from_trash(file_)); },
       "POST",
       "trash/" + file_ + "/restore",
       "{}",
       {}},
      {[&] {
         // The row above brought the file back, so it has to go to the trash again. Doing that
         // through client_ would log a second request and break the check for exactly one.
         server_->trash_node(file_);
         return ok(client_->purge_trash_item(file_));
       },
       "DELETE",
       "trash/" + file_,
       {},
       {}},
      // The general JSON request always ends its address in a query, even an empty one.
      {[&] { return ok(client_->empty_trash()); }, "DELETE", "trash?", {}, {}},
  };
  for (const auto& c : cases) {
    server_->clear_requests();
    const std::string what = c.method + " " + c.path;
    // A failed row ends the test, because later rows build on what earlier ones did.
    ASSERT_TRUE(c.call()) << what;
    const auto logged = server_->requests();
    // Exactly one request also rules out a silent retry or an extra lookup.
    ASSERT_EQ(logged.size(), 1u) << what;
    const auto& r = logged[0];
    EXPECT_EQ(r.method, c.method) << what;
    // The whole target is compared, so a trailing "?" counts: emptying the trash must arrive as
    // "/api/client/v1/trash?".
    EXPECT_EQ(r.target, api + c.path) << what;  // no query
    EXPECT_TRUE(r.header("Authorization").value_or("").starts_with("Bearer ")) << what;
    // Both sides are optional: where a row gives no etag the header must be absent, and an empty
    // one would fail.
    EXPECT_EQ(r.header("If-Match"), c.if_match) << what;
    if (c.body) {
      EXPECT_EQ(r.body, *c.body) << what;
      EXPECT_EQ(r.header("Content-Type"), "application/json") << what;
    } else {
      EXPECT_EQ(r.body_size, 0u) << what;
    }
  }
}

TEST_F(NodesTest, AnswersAreRead) {
  // SetUp already made "dir", so "rename" forces the server to pick another name. The test only
  // requires that it differs.
  auto made = run(client_->create_folder(root_, "dir", "rename"));
  ASSERT_TRUE(made);
  EXPECT_NE(made->name, "dir");
  EXPECT_EQ(made->parent_id, root_);
  // New name and new parent go in one call; the lookup by path below confirms that the same node
  // id ended up at /dir/b.txt.
  auto moved = run(client_->update_node(file_, "b.txt", folder_, std::nullopt, std::nullopt));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->name, "b.txt");
  EXPECT_EQ(moved->parent_id, folder_);
  EXPECT_EQ(server_->node_at(server_->personal_storage(kAlice), "/dir/b.txt"), file_);

  // Emptying the trash hands the server's answer through; a 204 without a body is null.
  server_->trash_node(file_);
  auto emptied = run(client_->empty_trash());
  ASSERT_TRUE(emptied) << emptied.error().human();
  // The one item purged is the file trashed just above.
  EXPECT_EQ(*emptied, json({{"purged", 1}}));
  server_->script("DELETE trash", {Step::raw(204, "", "")});
  emptied = run(client_->empty_trash());
  ASSERT_TRUE(emptied) << emptied.error().human();
  EXPECT_TRUE(emptied->is_null());
}

TEST_F(NodesTest, StaleEtagIsRefusedOnce) {
  // Read before the rename on the server, which is what makes it stale for the client.
  const std::string seen = etag(file_);
  server_->rename_node(file_, "changed.txt");
  server_->clear_requests();
  auto updated = run(client_->update_node(file_, "mine.txt", std::nullopt, std::nullopt, seen));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().status(), 412);
  EXPECT_TRUE(updated.error().is_server_code("precondition_failed"));
  // The full list is compared, so the client must neither repeat the request after the 412 nor
  // fetch the node again.
  EXPECT_EQ(exchanges(), std::vector<std::string>{"PATCH nodes/* 412"});
  EXPECT_EQ(server_->requests().at(0).header("If-Match"), seen);

  auto deleted = run(client_->delete_node(file_, seen));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().status(), 412);
  auto restored = run(client_->restore_version(file_, "v", seen));
  EXPECT_FALSE(restored);
  // The name set on the server is still there, so neither the refused update nor the refused
  // delete took effect.
  EXPECT_EQ(server_->node(file_, kAlice).at("name"), "changed.txt");

  // The etag as it stands now is accepted, sent byte for byte.
  ASSERT_TRUE(
      run(client_->update_node(file_, "mine.txt", std::nullopt, std::nullopt, etag(file_))));
  // The update just accepted changed the node, so the etag is read again before the delete.
  const std::string now = etag(file_);
  server_->clear_requests();
  ASSERT_TRUE(run(client_->delete_node(file_, now)));
  EXPECT_EQ(server_->requests().at(0).header("If-Match"), now);
}

TEST_F(NodesTest, Errors) {
  auto missing = run(client_->node("no-such-node"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), 404);
  EXPECT_EQ(missing.error().kind(), ErrorKind::server);
  EXPECT_FALSE(run(client_->delete_node("no-such-node", std::nullopt)));

  // A success status whose body is not a node is still an error.
  server_->script("GET nodes/*", {Step::raw(200, R"({"id":"x"})", "application/json")});
  // The body is valid JSON with an id, yet lacks the rest of a node, so the kind is contract and
  // not server.
  auto partial = run(client_->node(file_));
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind(), ErrorKind::contract);
  // Answers that must be JSON.
  server_->script("GET tags", {Step::raw(200, "<html>", "text/html")});
  auto tags = run(client_->tags());
  ASSERT_FALSE(tags);
  EXPECT_EQ(tags.error().kind(), ErrorKind::contract);
  server_->script("POST tags", {Step::raw(201, "created", "text/plain")});
  EXPECT_FALSE(run(client_->create_tag("x", std::nullopt)));
  // A success-only answer's body is not read.
  server_->script("PUT nodes/*/favorite", {Step::raw(200, "<html>", "text/html")});
  EXPECT_TRUE(run(client_->set_favorite(file_, true)));

  // An id that would reach the parent resource is refused before sending.
  server_->clear_requests();
  // Dot segments are resolved away in an address: "trash/.." would become the API root and
  // "nodes/." the node collection.
  EXPECT_FALSE(run(client_->purge_trash_item("..")));
  EXPECT_FALSE(run(client_->delete_node(".", std::nullopt)));
  EXPECT_FALSE(run(client_->access_summary("..")));
  // The empty log shows that the refusals came from the client; a server error would have failed
  // the calls too.
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace sk::client::test
