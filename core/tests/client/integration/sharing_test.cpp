// Links, shares, the directory, counterparties and LDAP against the fake server: every request as
// the server received it, the answers handed back as they are, and the server's refusals.

#include <functional>
#include <nlohmann/json.hpp>

#include "integration/fixture.h"

namespace sk::client::test {
namespace {

using fake::Step;
using nlohmann::json;

// Runs the client's sharing calls against the fake server and checks three things: the request as
// the server logged it, the value handed back, and the error on a refusal. SetUp leaves a
// signed-in client with a file, a group holding bob and a counterparty, then empties the request
// log. The tests pass each call's task to ok or failure, which wait for it and turn the unexpected
// outcome into a test failure. The longer tests keep their calls as lambdas in a table and run
// them in a loop. Counts of logged requests hold only if the log is cleared after the preparing
// calls.
class SharingTest : public ServerTest {
 protected:
  // The log is cleared last, so that nothing sent while preparing is counted. IdsAreOnePathSegment
  // depends on it: it expects exactly three requests without clearing first.
  void SetUp() override {
    ServerTest::SetUp();
    sign_in();
    root_ = server_->root_of(server_->personal_storage(kAlice));
    file_ = server_->put_file(root_, "plan.txt", "x");
    // The group gives the tests a second kind of recipient: a share to it is what the ldap-shares
    // rows work on and what decline_share refuses.
    group_ = server_->add_group("Бухгалтерия", {kBob});
    server_->add_counterparty("Ромашка", {"Иванов"});
    server_->clear_requests();
  }

  // The answer, failing the test on an error.
  template <class T>
  T ok(Task<Result<T>> task) {
    // ADD_FAILURE does not stop the test, so T{} stands in for the answer and T must be default
    // constructible. For json that is null, and a following at("id") on it throws, which ends the
    // test at that point.
    auto result = run(std::move(task));
    if (!result) {
      ADD_FAILURE() << result.error().display();
      return T{};
    }
    return std::move(*result);
  }
  // The error, failing the test on a success.
  template <class T>
  Error failure(Task<Result<T>> task) {
    // The mirror of ok: a success is recorded as a failure, and an Error with an empty text is
    // returned, so callers can go on to compare kind, status and code without touching an error
    // that does not exist.
    auto result = run(std::move(task));
    if (result) {
      ADD_FAILURE() << "succeeded";
      return Error::message("");
    }
    return std::move(result.error());
  }

  std::string root_, file_, group_;
};

// Everything the table needs is created first, because the expected targets are strings built from
// the ids the server gave out.
TEST_F(SharingTest, RequestsOnTheWire) {
  // This link is made while the policy still asks for no approval, so the answer carries an id.
  // After set_link_policy below, the answer to create_link carries approval_id instead.
  const json link = ok(client_->create_link(file_, {{"access", "view"}}));
  const std::string link_id = link.at("id");
  const std::string bob = server_->user_id(kBob);
  const json share = ok(client_->share_node(file_, bob, "viewer"));
  const std::string share_id = share.at("id");
  const json group_share = ok(client_->share_node(file_, group_, "viewer"));
  // The share given to the group is addressed by the same id under ldap-shares, where the sync and
  // delete rows use it.
  const std::string ldap_share = group_share.at("id");
  const json parties = ok(client_->counterparties("", 0));
  const std::string party = parties.at("items").at(0).at("id");
  // The policy stays in force for the whole table, so the create_link row runs under it too; that
  // row checks only the request and a 2xx status.
  server_->set_link_policy({{"requires_approval", true}});
  const std::string approval = ok(client_->create_link(file_, {})).at("approval_id");
  server_->clear_requests();

  struct Case {
    // The call is stored and runs only in the loop below, after the log is cleared. The lambdas
    // capture by reference, so the ids above must outlive the table.
    std::function<void()> call;
    std::string method, target;       // below the API root, with the query as sent
    std::optional<std::string> body;  // none: no body at all
  };
  // Row order matters: the rows that delete the group share, the share and the link stand at the
  // end, after those that still use these ids. In the queries nullopt leaves a parameter out while
  // an empty string sends it empty: directory("a b", "") gives q=a+b&kind=, with the space as a
  // plus. Other characters go out as UTF-8 bytes in percent form, so "/" becomes %2F.
  const std::vector<Case> cases = {
      {[&] { ok(client_->node_links(file_)); }, "GET", "nodes/" + file_ + "/links", {}},
      {[&] {
         ok(client_->create_link(file_, {{"access", "download"}, {"password", "тайна-тайна"}}));
       },
       "POST", "nodes/" + file_ + "/links", R"({"access":"download","password":"тайна-тайна"})"},
      {[&] {
         // A null must reach the server as an explicit null. Dropping it would make this request
         // the same as the empty change in the next row.
         ok(client_->update_link(link_id, {{"offer_id", nullptr}}));
       },
       "PATCH", "links/" + link_id, R"({"offer_id":null})"},
      {[&] { ok(client_->update_link(link_id, json::object())); }, "PATCH", "links/" + link_id,
       "{}"},
      {[&] { ok(client_->link_policy()); }, "GET", "link-policy", {}},
      {[&] { ok(client_->link_offers()); }, "GET", "link-offers", {}},
      {[&] { ok(client_->link_approvals(approval)); }, "GET", "link-approvals/" + approval, {}},
      {[&] {
         ok(client_->send_link_email(link_id, {{"to", {"a@b.c"}}}));
       },
       "POST", "links/" + link_id + "/email", R"({"to":["a@b.c"]})"},
      {[&] {
         ok(client_->set_link_email_code(link_id, {{"allowed", {"a@b.c"}}}));
       },
       "PUT", "links/" + link_id + "/email-code", R"({"allowed":["a@b.c"]})"},
      {[&] { ok(client_->clear_link_email_code(link_id)); },
       "DELETE",
       "links/" + link_id + "/email-code",
       {}},
      {[&] { ok(client_->node_shares(file_)); }, "GET", "nodes/" + file_ + "/shares", {}},
      {[&] { ok(client_->share_node(file_, bob, "editor")); }, "POST", "nodes/" + file_ + "/shares",
       R"({"recipient_id":")" + bob + R"(","role":"editor"})"},
      {[&] { ok(client_->update_share(share_id, "commenter")); }, "PATCH", "shares/" + share_id,
       R"({"role":"commenter"})"},
      {[&] { ok(client_->share_policy()); }, "GET", "share-policy", {}},
      {[&] { ok(client_->outgoing_shares()); }, "GET", "shares/outgoing", {}},
      {[&] { ok(client_->reshare_request(json::object())); }, "POST", "reshare-requests", "{}"},
      {[&] {
         // The keys are given as to, mode but expected as mode, to: nlohmann::json keeps object
         // keys sorted, and the bodies are compared as text.
         ok(client_->send_by_mail(file_, {{"to", "a@b.c"}, {"mode", "file"}}));
       },
       "POST", "nodes/" + file_ + "/send-by-mail", R"({"mode":"file","to":"a@b.c"})"},
      {[&] { ok(client_->directory("Ал", std::nullopt)); }, "GET", "directory?q=%D0%90%D0%BB", {}},
      {[&] { ok(client_->directory(std::nullopt, "group")); }, "GET", "directory?kind=group", {}},
      {[&] { ok(client_->directory("a b", "")); }, "GET", "directory?q=a+b&kind=", {}},
      {[&] { ok(client_->directory_members("/Компания", std::nullopt)); },
       "GET",
       "directory/members?path=%2F%D0%9A%D0%BE%D0%BC%D0%BF%D0%B0%D0%BD%D0%B8%D1%8F&limit=50",
       {}},
      {[&] { ok(client_->directory_members("/Компания", "o1")); },
       "GET",
       "directory/"
       "members?path=%2F%D0%9A%D0%BE%D0%BC%D0%BF%D0%B0%D0%BD%D0%B8%D1%8F&cursor=o1&limit=50",
       {}},
      {[&] { ok(client_->directory_departments()); }, "GET", "directory/departments", {}},
      {[&] { ok(client_->counterparties("", 0)); },
       "GET",
       "counterparties?q=&limit=50&offset=0",
       {}},
      {[&] { ok(client_->counterparties("Ром", 100)); },
       "GET",
       "counterparties?q=%D0%A0%D0%BE%D0%BC&limit=50&offset=100",
       {}},
      {[&] { ok(client_->representatives(party)); },
       "GET",
       "counterparties/" + party + "/representatives",
       {}},
      {[&] { ok(client_->ldap_groups("")); }, "GET", "ldap-groups?q=&limit=30", {}},
      {[&] { ok(client_->ldap_group_members(group_)); },
       "GET",
       "ldap-groups/members?id=" + group_,
       {}},
      {[&] { ok(client_->node_ldap_shares(file_)); }, "GET", "nodes/" + file_ + "/ldap-shares", {}},
      {[&] { ok(client_->sync_ldap_share(ldap_share)); },
       "POST",
       "ldap-shares/" + ldap_share + "/sync",
       {}},
      {[&] { ok(client_->delete_ldap_share(ldap_share)); },
       "DELETE",
       "ldap-shares/" + ldap_share,
       {}},
      {[&] { ok(client_->delete_share(share_id)); }, "DELETE", "shares/" + share_id, {}},
      {[&] { ok(client_->delete_link(link_id)); }, "DELETE", "links/" + link_id, {}},
  };
  for (const auto& c : cases) {
    // With the log emptied before each call, a size of one shows that the call sent a single
    // request and nothing beside it.
    server_->clear_requests();
    const std::string what = c.method + " " + c.target;
    c.call();
    const auto logged = server_->requests();
    // Fatal, because logged[0] would be read out of range on an empty log. It ends the whole test,
    // so the rows after a failing one are not run.
    ASSERT_EQ(logged.size(), 1u) << what;
    const auto& r = logged[0];
    EXPECT_EQ(r.method, c.method) << what;
    EXPECT_EQ(r.target, "/api/client/v1/" + c.target) << what;
    EXPECT_GE(r.status, 200) << what;
    EXPECT_LT(r.status, 300) << what;
    // A missing header becomes an empty string and fails the check with the row's name instead of
    // reading an empty optional.
    EXPECT_TRUE(r.header("Authorization").value_or("").starts_with("Bearer ")) << what;
    if (c.body) {
      // Compared byte for byte, so key order and the absence of spaces count as well.
      EXPECT_EQ(r.body, *c.body) << what;
      EXPECT_EQ(r.header("Content-Type"), "application/json") << what;
    } else {
      // No body means no bytes and no Content-Type either. This covers the GET and DELETE rows and
      // also the POST that syncs an LDAP share; an empty object is a body and belongs to the other
      // branch.
      EXPECT_EQ(r.body_size, 0u) << what;
      EXPECT_FALSE(r.header("Content-Type"))
          << what << " " << r.header("Content-Type").value_or("");
    }
  }
}

TEST_F(SharingTest, DeclineSendsAnEmptyObject) {
  // bob's file shared with alice: she declines it.
  const std::string bobs =
      server_->put_file(server_->root_of(server_->personal_storage(kBob)), "b.txt", "b");
  server_->add_share(bobs, kAlice, "viewer");
  // Alice can list the shares of bob's file because it is shared with her, and this is how she
  // learns the share's id. The same call fails with 404 after she declines.
  const json shares = ok(client_->node_shares(bobs));
  const std::string id = shares.at("items").at(0).at("id");
  server_->clear_requests();
  ok(client_->decline_share(id));
  const auto logged = server_->requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "/api/client/v1/shares/" + id + "/decline");
  // decline_share takes only the id, yet the request must carry an empty JSON object, unlike the
  // bodiless POST of sync_ldap_share.
  EXPECT_EQ(logged[0].body, "{}");
  EXPECT_EQ(logged[0].status, 204);
  // Gone for her: the node is no longer hers to see.
  EXPECT_EQ(failure(client_->node_shares(bobs)).status(), 404);
}

TEST_F(SharingTest, AnswersPassThroughUnchanged) {
  // Whatever the server says comes back as it is, keys and numbers included.
  const std::string odd =
      R"({"zeta":1,"alpha":[true,null,1.5],"nested":{"b":"в","a":18446744073709551615}})";
  // The comparison is between parsed values, so key order and spacing do not matter here.
  // 18446744073709551615 is 2^64 - 1, the largest integer nlohmann::json can hold as unsigned.
  const json expected = json::parse(odd);
  server_->script("GET link-policy", {Step::raw(200, odd, "application/json")});
  EXPECT_EQ(ok(client_->link_policy()), expected);
  // The scripted step answers in place of the fake server's own handling, so the recipient "u"
  // need not exist.
  server_->script("POST nodes/*/shares", {Step::raw(201, odd, "application/json")});
  EXPECT_EQ(ok(client_->share_node(file_, "u", "viewer")), expected);
  server_->script("GET directory", {Step::raw(200, "[1,2]", "application/json")});
  // json({1, 2}) is an array: the answer need not be an object to pass through.
  EXPECT_EQ(ok(client_->directory("x", std::nullopt)), json({1, 2}));

  // Not JSON: the answers of changes are null, a GET fails with the reader's error.
  server_->script("POST nodes/*/links", {Step::raw(201, "", "")});
  // The 201 already says that the change was made, so an empty body gives null and not an error.
  EXPECT_TRUE(ok(client_->create_link(file_, json::object())).is_null());
  server_->script("POST ldap-shares/*/sync", {Step::raw(200, "<html>", "text/html")});
  EXPECT_TRUE(ok(client_->sync_ldap_share("sh1")).is_null());
  server_->script("PUT links/*/email-code", {Step::raw(200, "ok", "text/plain")});
  EXPECT_TRUE(ok(client_->set_link_email_code("l", json::object())).is_null());
  // A success-only answer is not read at all.
  server_->script("DELETE links/*", {Step::raw(200, "<html>", "text/html")});
  // Uses run directly, since only success matters and there is no value to compare.
  EXPECT_TRUE(run(client_->delete_link("l")));

  for (const char* route : {"GET nodes/*/links", "GET share-policy", "GET counterparties",
                            "GET ldap-groups/members", "GET link-approvals/*"}) {
    // Removes steps left by earlier iterations, so that only this route is scripted.
    server_->clear_scripts();
    server_->script(route, {Step::raw(200, "<html>", "text/html")});
    std::optional<Error> error;
    // Copied into a std::string so that == compares the text; on two const char* it would compare
    // addresses.
    const std::string r = route;
    if (r == "GET nodes/*/links") error = failure(client_->node_links(file_));
    if (r == "GET share-policy") error = failure(client_->share_policy());
    if (r == "GET counterparties") error = failure(client_->counterparties("", 0));
    if (r == "GET ldap-groups/members") error = failure(client_->ldap_group_members(group_));
    if (r == "GET link-approvals/*") error = failure(client_->link_approvals("a"));
    // Also catches a route added to the list without a matching branch above, which would leave
    // error empty.
    ASSERT_TRUE(error) << route;
    EXPECT_EQ(error->kind(), ErrorKind::contract) << route;
    // text() is the JSON reader's bare message. The position is column 1 because "<" is the first
    // character of the body.
    EXPECT_EQ(error->text(), "expected value at line 1 column 1") << route;
  }
}

TEST_F(SharingTest, ServerRefusalsKeepTheirCodeAndStatus) {
  // Bob's file is one alice may see but not share, so sharing it gives 403; a node she cannot see
  // at all gives 404.
  const std::string bobs =
      server_->put_file(server_->root_of(server_->personal_storage(kBob)), "b.txt", "b");
  server_->add_share(bobs, kAlice, "viewer");
  // Takes away only the right to make links: create_link on this file is then refused with 403,
  // while sharing it on the next line still succeeds.
  server_->set_node_rights(file_, {{"public_link", false}});
  const std::string group_share = ok(client_->share_node(file_, group_, "viewer")).at("id");
  struct Case {
    const char* what;
    // The lambdas go through failure, which reduces tasks of different result types to one Error,
    // so that they fit one table.
    std::function<Error()> call;
    std::uint16_t status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"links of a node nobody sees", [&] { return failure(client_->node_links("nope")); }, 404,
       "not_found"},
      {"a link that is not there", [&] { return failure(client_->delete_link("lnk-x")); }, 404,
       "not_found"},
      {"an approval that is not there", [&] { return failure(client_->link_approvals("apr-x")); },
       404, "not_found"},
      {"a link where links are not allowed",
       [&] { return failure(client_->create_link(file_, json::object())); }, 403, "forbidden"},
      {"sharing what one only views",
       [&] { return failure(client_->share_node(bobs, group_, "viewer")); }, 403, "forbidden"},
      {"a share that is not there",
       [&] { return failure(client_->update_share("sh-x", "viewer")); }, 404, "not_found"},
      {"declining a group's share", [&] { return failure(client_->decline_share(group_share)); },
       409, "group_share"},
      {"members of an unknown group", [&] { return failure(client_->ldap_group_members("g-x")); },
       404, "not_found"},
      {"representatives of an unknown party",
       [&] { return failure(client_->representatives("cp-x")); }, 404, "not_found"},
      {"an unknown department",
       [&] { return failure(client_->directory_members("/Нет", std::nullopt)); }, 404, "not_found"},
      {"a search without a query",
       [&] { return failure(client_->directory(std::nullopt, std::nullopt)); }, 400,
       "invalid_request"},
      {"an LDAP share that is not there", [&] { return failure(client_->sync_ldap_share("sh-x")); },
       404, "not_found"},
  };
  for (const auto& c : cases) {
    const Error error = c.call();
    // The server kind tells a refusal that came from the server from one the client makes itself,
    // as for the ids "." and ".." in the next test.
    EXPECT_EQ(error.kind(), ErrorKind::server) << c.what;
    EXPECT_EQ(error.status(), c.status) << c.what;
    EXPECT_EQ(error.detail().code, c.code) << c.what;
  }
  // The server's own message is what the user reads.
  EXPECT_EQ(failure(client_->decline_share(group_share)).human(),
            "Доступ выдан группе или команде: отказаться от него может только владелец папки.");
}

TEST_F(SharingTest, IdsAreOnePathSegment) {
  // Reserved characters are encoded into the one segment; "." and ".." never leave it.
  (void)run(client_->node_links("a/b?c#d"));
  (void)run(client_->update_share("x/../y", "viewer"));
  (void)run(client_->representatives("%2e%2e"));
  // The three outcomes above are ignored, as only the logged paths matter. A slash becomes %2F,
  // and a percent sign is itself encoded, so "%2e%2e" arrives as %252e%252e and cannot be decoded
  // once into "..". The dots in x/../y may stay, as they are only part of a longer segment.
  const auto logged = server_->requests();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].path, "/api/client/v1/nodes/a%2Fb%3Fc%23d/links");
  EXPECT_EQ(logged[1].path, "/api/client/v1/shares/x%2F..%2Fy");
  EXPECT_EQ(logged[2].path, "/api/client/v1/counterparties/%252e%252e/representatives");
  // Each encoded id reaches the server as an ordinary unknown id.
  for (const auto& r : logged) EXPECT_EQ(r.status, 404) << r.target;

  server_->clear_requests();
  // An id of "." or ".." cannot be helped by encoding: URL parsers treat %2e as a dot and resolve
  // such segments, which would change the path. So the calls that place an id in the path must
  // refuse it. A new call of that sort needs a row here.
  const std::vector<std::function<Error()>> refused = {
      [&] { return failure(client_->node_links("..")); },
      [&] { return failure(client_->create_link(".", json::object())); },
      [&] { return failure(client_->update_link("..", json::object())); },
      [&] { return failure(client_->delete_link(".")); },
      [&] { return failure(client_->link_approvals("..")); },
      [&] { return failure(client_->send_link_email("..", json::object())); },
      [&] { return failure(client_->set_link_email_code(".", json::object())); },
      [&] { return failure(client_->clear_link_email_code("..")); },
      [&] { return failure(client_->node_shares(".")); },
      [&] { return failure(client_->share_node("..", "u", "viewer")); },
      [&] { return failure(client_->update_share(".", "viewer")); },
      [&] { return failure(client_->delete_share("..")); },
      [&] { return failure(client_->decline_share(".")); },
      [&] { return failure(client_->send_by_mail("..", json::object())); },
      [&] { return failure(client_->representatives("..")); },
      [&] { return failure(client_->node_ldap_shares(".")); },
      [&] { return failure(client_->sync_ldap_share("..")); },
      [&] { return failure(client_->delete_ldap_share(".")); },
  };
  for (const auto& call : refused) {
    const Error error = call();
    // The message kind shows that the error was made in the client, with no answer from a server.
    EXPECT_EQ(error.kind(), ErrorKind::message);
    EXPECT_TRUE(error.human().starts_with("недопустимый идентификатор в адресе запроса: "))
        << error.human();
  }
  // The log was cleared before the loop, so an empty log proves that none of the refused calls
  // sent anything.
  EXPECT_TRUE(server_->requests().empty());
  // In a query the group id is a value like any other.
  (void)run(client_->ldap_group_members(".."));
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].target, "/api/client/v1/ldap-groups/members?id=..");
}

}  // namespace
}  // namespace sk::client::test
