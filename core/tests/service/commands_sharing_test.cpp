// The sharing and directory commands over "control.sock" of a running service, against the fake
// server over TLS: the request each one sends as the server logged it, the reply line, the
// argument errors, the server's refusals and the decline of a share by its node.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "service/commands.h"
#include "service/ipc.h"
#include "service/support/raw_peer.h"
#include "service/support/service_fixture.h"
#include "service/support/socket_commands.h"

namespace sk::service::test {
namespace {

using fake::Step;
using Json = nlohmann::json;

// The tables below give only the part after this prefix. The checks put it back before comparing
// with the logged target or path, so a command that used a different API root would fail.
const std::string kApi = "/api/client/v1/";

// Serves as the checklist for the first two tests. The wire test compares this list with the set
// of commands its table ran, so a name added here without a row there, or a row without a name
// here, fails. The argument test sends every name an unknown storage_key.
const std::vector<std::string> kCommands = {"links_list",        "link_create",
                                            "link_update",       "link_delete",
                                            "link_approval",     "link_email",
                                            "link_email_code",   "link_offers",
                                            "link_policy",       "shares_list",
                                            "share_add",         "share_update",
                                            "share_remove",      "share_decline",
                                            "share_policy",      "shares_outgoing",
                                            "reshare_request",   "send_by_mail",
                                            "ldap_groups",       "ldap_group_members",
                                            "node_ldap_shares",  "ldap_share_sync",
                                            "ldap_share_remove", "directory_search",
                                            "directory_members", "directory_departments",
                                            "counterparties",    "counterparty_representatives"};

// Whether a logged request belongs to these commands rather than to the storage's own tasks.
bool sharing_route(const std::string& route) {
  for (const char* word : {"link", "share", "send-by-mail", "directory", "counterpart", "ldap"})
    if (route.find(word) != std::string::npos) return true;
  return false;
}

// Adds three helpers to the base fixture's reply(). result() is for calls that must succeed,
// line() is for tests that need the reply's raw text, and sent() shows what reached the server.
// Tests clear the server's log just before the commands whose requests they check.
class SharingCommandsTest : public SocketCommandsTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because server_ is used right after it. Clearing the log
    // then drops whatever was requested during set-up, so a test starts with an empty record.
    SocketCommandsTest::SetUp();
    server_->clear_requests();
  }

  // One command on its own connection: the reply line as the client reads it.
  std::string line(const std::string& cmd, const Json& params) {
    // Goes round reply(), which yields parsed JSON, because the secrets test has to search the
    // exact text. The checks are EXPECT and not ASSERT because gtest's ASSERT macros return
    // without a value and cannot be used in a function that returns a string.
    RawPeer peer(ipc::control_socket(dirs_.root));
    EXPECT_TRUE(peer.connected());
    EXPECT_TRUE(peer.send(ipc::Request{cmd, params}.to_line()));
    return peer.line().value_or("");
  }
  Json result(const std::string& cmd, const Json& params = Json::object()) {
    const Json r = reply(cmd, params);
    // A reply with no "ok" counts as a failure. The check does not stop the test, and a reply
    // without "result" yields null to the caller.
    EXPECT_EQ(r.value("ok", false), true) << cmd << " " << params << ": " << r;
    return r.value("result", Json());
  }

  // Keeps the server's order and drops requests of the storage's own tasks, which may fall between
  // those of a command. "GET me" is let through although sharing_route() does not match it:
  // share_decline reads the profile when it is given a node, and the tests need to see whether it
  // did.
  std::vector<fake::LoggedRequest> sent() const {
    std::vector<fake::LoggedRequest> out;
    for (auto& r : server_->requests())
      if (sharing_route(r.route) || r.route == "GET me") out.push_back(r);
    return out;
  }
};

// Every command: its request on the wire, and its reply for a scripted answer that tells apart
// "the answer unchanged", "the answer or null" and {"ok": true}.
TEST_F(SharingCommandsTest, RequestsAndRepliesOnTheWire) {
  // An answer no command could have built itself: unfamiliar keys, a null inside an array, a
  // Cyrillic letter, and 2^64 - 1, the largest unsigned 64-bit number, which does not fit a signed
  // one.
  const std::string odd = R"({"z":1,"a":[2,null,"в"],"n":18446744073709551615})";
  const Json answer = Json::parse(odd);
  // The result of the commands that delete or decline. They do not pass on the body they got:
  // link_delete is served "<html>" and share_remove the odd JSON, and both must still give this.
  const Json ok = {{"ok", true}};
  // "/Компания" as UTF-8 with percent escapes: %2F for the slash, then two bytes for each of the
  // eight letters, so К is %D0%9A. The slash is escaped too because the path travels as a query
  // value.
  const std::string dept = "%2F%D0%9A%D0%BE%D0%BC%D0%BF%D0%B0%D0%BD%D0%B8%D1%8F";

  // One row is one command against one scripted answer. The route is a pattern with * in place of
  // an id, while the target is the literal text sent, so escaping shows only in the target: node
  // "n/1" must arrive as "nodes/n%2F1/links" and not as an extra path segment.
  struct Case {
    std::string cmd;
    // Many rows give wrong types on purpose, to fix the fallback for each command. share_add turns
    // role 5 into "viewer", counterparties turns q 5 into an empty q and offset -10 into 0, and
    // link_email_code treats off as set only for a boolean true, so the text "true" leads to PUT
    // and not DELETE.
    Json params;
    std::string route;                // scripted to answer `served`
    // The order of query parameters and their encoding are part of the check. A space becomes "+",
    // as in "a b" to "a+b". directory_search leaves out an empty q but sends an empty kind as
    // "kind=", and leaves out a kind that is not text.
    std::string target;               // below the API root, with the query
    // In the rows a bare {} means none, while the text "{}" is an empty JSON object that must
    // really be sent, as link_update does when no field was given and share_decline does in its
    // row.
    std::optional<std::string> body;  // none: no body at all
    std::string served;               // the answer's body ("" : empty)
    // Only the value under "result"; the loop wraps it in {"ok": true}, so a row can describe only
    // a success. The rows that expect null all belong to commands that write. A read whose answer
    // cannot be parsed is an error instead, as the share_policy case further down shows.
    Json expected;                    // the reply's result
  };
  // Three rules for link bodies are easy to break. link_create tidies its input: access defaults
  // to "view", offer_id " 42 " becomes the number 42 and "+7" becomes 7, but "4a" stays text, and
  // expires_in_days 0 is kept. link_update passes its fields on as given, so a null name and an
  // access of 5 go out unchanged. Neither sends downloads_limit, and unknown keys such as "other"
  // are dropped.
  const std::vector<Case> cases = {
      {"links_list",
       {{"node_id", "n/1"}},
       "GET nodes/*/links",
       "nodes/n%2F1/links",
       {},
       odd,
       answer},
      {"link_create",
       {{"node_id", "n1"}},
       "POST nodes/*/links",
       "nodes/n1/links",
       R"({"access":"view"})",
       odd,
       answer},
      {"link_create",
       {{"node_id", "n1"},
        {"access", "download"},
        {"expires_in_days", 7},
        {"downloads_limit", -1},
        {"require_identity", false},
        {"expires_at", "2027-01-01T00:00:00Z"},
        {"password", "пароль"},
        {"name", "Отчёт"},
        {"offer_id", " 42 "},
        {"emails", {"a@b.c", 5}},
        {"other", 1}},
       "POST nodes/*/links",
       "nodes/n1/links",
       R"({"access":"download","emails":["a@b.c",5],"expires_at":"2027-01-01T00:00:00Z","expires_in_days":7,"name":"Отчёт","offer_id":42,"password":"пароль","require_identity":false})",
       odd,
       answer},
      // Values the server would not take are left out; a body that is not JSON is null.
      {"link_create",
       {{"node_id", "n1"},
        {"access", ""},
        {"expires_in_days", 2.5},
        {"downloads_limit", "7"},
        {"require_identity", "true"},
        {"password", ""},
        {"offer_id", nullptr},
        {"emails", Json::array()}},
       "POST nodes/*/links",
       "nodes/n1/links",
       R"({"access":""})",
       "",
       nullptr},
      {"link_create",
       {{"node_id", "n1"}, {"expires_in_days", 0}, {"offer_id", "+7"}},
       "POST nodes/*/links",
       "nodes/n1/links",
       R"({"access":"view","expires_in_days":0,"offer_id":7})",
       "<html>",
       nullptr},
      {"link_create",
       {{"node_id", "n1"}, {"offer_id", "4a"}},
       "POST nodes/*/links",
       "nodes/n1/links",
       R"({"access":"view","offer_id":"4a"})",
       odd,
       answer},
      {"link_update", {{"link_id", "l1"}}, "PATCH links/*", "links/l1", "{}", odd, answer},
      {"link_update",
       {{"link_id", "l1"},
        {"name", nullptr},
        {"access", 5},
        {"downloads_limit", 5},
        {"emails", {"x"}},
        {"offer_id", nullptr},
        {"password", "p"}},
       "PATCH links/*",
       "links/l1",
       R"({"access":5,"name":null,"offer_id":null,"password":"p"})",
       "",
       nullptr},
      {"link_delete", {{"link_id", "l1"}}, "DELETE links/*", "links/l1", {}, "<html>", ok},
      {"link_approval",
       {{"approval_id", "a1"}},
       "GET link-approvals/*",
       "link-approvals/a1",
       {},
       odd,
       answer},
      {"link_email",
       {{"link_id", "l1"}, {"to", {"a@b.c"}}, {"message", "Смотри"}, {"password", "x"}},
       "POST links/*/email",
       "links/l1/email",
       R"({"message":"Смотри","to":["a@b.c"]})",
       odd,
       answer},
      {"link_email_code",
       {{"link_id", "l1"}, {"off", true}, {"allowed", {"a"}}},
       "DELETE links/*/email-code",
       "links/l1/email-code",
       {},
       odd,
       answer},
      {"link_email_code",
       {{"link_id", "l1"}, {"off", "true"}, {"allowed", {"a@b.c"}}, {"password", "код"}},
       "PUT links/*/email-code",
       "links/l1/email-code",
       R"({"allowed":["a@b.c"],"password":"код"})",
       "",
       nullptr},
      {"link_offers", {}, "GET link-offers", "link-offers", {}, odd, answer},
      {"link_policy", {}, "GET link-policy", "link-policy", {}, odd, answer},
      {"shares_list",
       {{"node_id", "n1"}},
       "GET nodes/*/shares",
       "nodes/n1/shares",
       {},
       odd,
       answer},
      {"share_add",
       {{"node_id", "n1"}, {"recipient_id", "u:7"}, {"role", 5}},
       "POST nodes/*/shares",
       "nodes/n1/shares",
       R"({"recipient_id":"u:7","role":"viewer"})",
       odd,
       answer},
      {"share_add",
       {{"node_id", "n1"}, {"recipient_id", ""}, {"role", "editor"}},
       "POST nodes/*/shares",
       "nodes/n1/shares",
       R"({"recipient_id":"","role":"editor"})",
       "",
       nullptr},
      {"share_update",
       {{"share_id", "s1"}, {"role", "editor"}},
       "PATCH shares/*",
       "shares/s1",
       R"({"role":"editor"})",
       odd,
       answer},
      {"share_remove", {{"share_id", "s1"}}, "DELETE shares/*", "shares/s1", {}, odd, ok},
      // A given share id is declined as it is: no profile, no share list.
      {"share_decline",
       {{"share_id", "s1"}, {"node_id", "n1"}},
       "POST shares/*/decline",
       "shares/s1/decline",
       "{}",
       odd,
       ok},
      {"share_policy", {}, "GET share-policy", "share-policy", {}, odd, answer},
      {"shares_outgoing", {}, "GET shares/outgoing", "shares/outgoing", {}, odd, answer},
      {"reshare_request", {}, "POST reshare-requests", "reshare-requests", "{}", odd, answer},
      {"reshare_request",
       {{"node_id", "n1"}, {"recipient_email", nullptr}, {"role", 3}, {"other", 1}},
       "POST reshare-requests",
       "reshare-requests",
       R"({"node_id":"n1","recipient_email":null,"role":3})",
       "",
       nullptr},
      {"send_by_mail",
       {{"node_id", "n1"}, {"to", "a@b.c"}, {"mode", "file"}, {"x", 1}},
       "POST nodes/*/send-by-mail",
       "nodes/n1/send-by-mail",
       R"({"mode":"file","to":"a@b.c"})",
       odd,
       answer},
      {"ldap_groups", {}, "GET ldap-groups", "ldap-groups?q=&limit=30", {}, odd, answer},
      {"ldap_groups",
       {{"q", "Бух"}},
       "GET ldap-groups",
       "ldap-groups?q=%D0%91%D1%83%D1%85&limit=30",
       {},
       odd,
       answer},
      {"ldap_group_members",
       {{"group_id", "g/1"}},
       "GET ldap-groups/members",
       "ldap-groups/members?id=g%2F1",
       {},
       odd,
       answer},
      {"node_ldap_shares",
       {{"node_id", "n1"}},
       "GET nodes/*/ldap-shares",
       "nodes/n1/ldap-shares",
       {},
       odd,
       answer},
      {"ldap_share_sync",
       {{"share_id", "s1"}},
       "POST ldap-shares/*/sync",
       "ldap-shares/s1/sync",
       {},
       "",
       nullptr},
      {"ldap_share_sync",
       {{"share_id", "s1"}},
       "POST ldap-shares/*/sync",
       "ldap-shares/s1/sync",
       {},
       odd,
       answer},
      {"ldap_share_remove",
       {{"share_id", "s1"}},
       "DELETE ldap-shares/*",
       "ldap-shares/s1",
       {},
       odd,
       ok},
      {"directory_search",
       {{"q", ""}, {"kind", "group"}},
       "GET directory",
       "directory?kind=group",
       {},
       odd,
       answer},
      {"directory_search",
       {{"q", "a b"}, {"kind", ""}},
       "GET directory",
       "directory?q=a+b&kind=",
       {},
       odd,
       answer},
      {"directory_search",
       {{"q", "Ал"}, {"kind", 5}},
       "GET directory",
       "directory?q=%D0%90%D0%BB",
       {},
       odd,
       answer},
      {"directory_members",
       {{"path", "/Компания"}},
       "GET directory/members",
       "directory/members?path=" + dept + "&limit=50",
       {},
       odd,
       answer},
      {"directory_members",
       {{"path", "/Компания"}, {"cursor", "o50"}},
       "GET directory/members",
       "directory/members?path=" + dept + "&cursor=o50&limit=50",
       {},
       odd,
       answer},
      {"directory_departments",
       {},
       "GET directory/departments",
       "directory/departments",
       {},
       odd,
       answer},
      {"counterparties",
       {},
       "GET counterparties",
       "counterparties?q=&limit=50&offset=0",
       {},
       odd,
       answer},
      {"counterparties",
       {{"offset", -10}, {"q", 5}},
       "GET counterparties",
       "counterparties?q=&limit=50&offset=0",
       {},
       odd,
       answer},
      {"counterparties",
       {{"offset", 100}, {"q", "Ром"}},
       "GET counterparties",
       "counterparties?q=%D0%A0%D0%BE%D0%BC&limit=50&offset=100",
       {},
       odd,
       answer},
      {"counterparty_representatives",
       {{"group_id", "cp1"}},
       "GET counterparties/*/representatives",
       "counterparties/cp1/representatives",
       {},
       odd,
       answer},
  };
  // Gathers the commands the loop really ran, for the comparison with kCommands at the end.
  std::set<std::string> covered;
  for (const auto& c : cases) {
    const std::string what = c.cmd + " " + c.params.dump();
    covered.insert(c.cmd);
    // Scripts of the row before must not answer for this one, since neighbouring rows often use
    // the same route with a different body.
    server_->clear_scripts();
    // Non-empty bodies are labelled as JSON even when they are "<html>", so the null result in
    // that row comes from the body failing to parse and not from its content type.
    server_->script(c.route,
                    {Step::raw(200, c.served, c.served.empty() ? "" : "application/json")});
    // Has to come just before the command, so that the log read below holds the requests of this
    // row alone.
    server_->clear_requests();
    const Json r = reply(c.cmd, c.params);
    EXPECT_EQ(r, Json({{"ok", true}, {"result", c.expected}})) << what;
    const auto logged = sent();
    // ASSERT guards the logged[0] reads below. Exactly one request also proves that nothing extra
    // was fetched: the share_decline row with both ids would log "GET me" and a share list if the
    // node took precedence over the share id.
    ASSERT_EQ(logged.size(), 1u) << what;
    EXPECT_EQ(logged[0].route, c.route) << what;
    EXPECT_EQ(logged[0].target, kApi + c.target) << what;
    if (c.body) {
      // Compared as text and not as parsed JSON. The rows therefore list keys in alphabetical
      // order, which is how nlohmann's default object type writes them.
      EXPECT_EQ(logged[0].body, *c.body) << what;
    } else {
      // The size must be zero, so even an empty object would fail here.
      EXPECT_EQ(logged[0].body_size, 0u) << what;
    }
  }
  // Fails if a command in kCommands has no row above, or if a row names a command that is not in
  // the list.
  EXPECT_EQ(covered, std::set<std::string>(kCommands.begin(), kCommands.end()));
}

TEST_F(SharingCommandsTest, ArgumentErrorsSendNothing) {
  // The storage is looked up before any parameter is read.
  for (const auto& cmd : kCommands)
    EXPECT_EQ(reply(cmd, {{"storage_key", "nope"}}),
              Json({{"ok", false}, {"error", "хранилище nope не добавлено"}}))
        << cmd;

  // The error here is text made before any request, so the expected reply has no "code", unlike
  // the server's refusals in the next test.
  struct Case {
    std::string cmd;
    Json params;
    std::string error;
  };
  // A parameter of the wrong type or an empty one counts as missing: node_id 7 and link_id "" give
  // the same kind of error as no id. Where two are needed the order is fixed, so share_add asks
  // for node_id before recipient_id. directory_search may go without q only when kind is exactly
  // "group"; "Group" and "user" are still refused.
  const std::vector<Case> cases = {
      {"links_list", {{"node_id", 7}}, "нужен node_id"},
      {"link_create", {{"access", "view"}}, "нужен node_id"},
      {"link_update", {{"link_id", ""}, {"name", "x"}}, "нужен link_id"},
      {"link_delete", {{"link_id", 1}}, "нужен link_id"},
      {"link_approval", {}, "нужен approval_id"},
      {"link_email", {{"link_id", ""}, {"to", "a@b.c"}}, "нужен link_id"},
      {"link_email_code", {{"off", true}}, "нужен link_id"},
      {"shares_list", {}, "нужен node_id"},
      {"share_add", {{"recipient_id", "u1"}}, "нужен node_id"},
      {"share_add", {{"node_id", "n1"}, {"role", "editor"}}, "нужен recipient_id"},
      {"share_update", {{"role", "editor"}}, "нужен share_id"},
      {"share_update", {{"share_id", "s1"}}, "нужна role"},
      {"share_update", {{"share_id", "s1"}, {"role", false}}, "нужна role"},
      {"share_remove", {}, "нужен share_id"},
      {"share_decline", {{"share_id", 5}, {"node_id", 6}}, "нужен node_id или share_id"},
      {"send_by_mail", {{"node_id", ""}, {"to", "a@b.c"}}, "нужен node_id"},
      {"ldap_group_members", {{"group_id", ""}}, "нужен group_id"},
      {"node_ldap_shares", {}, "нужен node_id"},
      {"ldap_share_sync", {{"share_id", ""}}, "нужен share_id"},
      {"ldap_share_remove", {}, "нужен share_id"},
      {"directory_search", {{"q", ""}}, "нужен q"},
      {"directory_search", {{"kind", "user"}}, "нужен q"},
      {"directory_search", {{"q", 5}, {"kind", "Group"}}, "нужен q"},
      {"directory_members", {{"cursor", "c"}}, "нужен path"},
      {"counterparty_representatives", {}, "нужен group_id"},
      // An id that would reach the parent resource is refused before sending.
      {"links_list", {{"node_id", ".."}}, "недопустимый идентификатор в адресе запроса: .."},
      {"share_remove", {{"share_id", "."}}, "недопустимый идентификатор в адресе запроса: ."},
      {"link_delete", {{"link_id", ".."}}, "недопустимый идентификатор в адресе запроса: .."},
      {"share_decline", {{"share_id", ".."}}, "недопустимый идентификатор в адресе запроса: .."},
      {"ldap_share_remove",
       {{"share_id", ".."}},
       "недопустимый идентификатор в адресе запроса: .."},
  };
  // Nothing clears the log between the rows, so the single check after the loop speaks for all of
  // them.
  server_->clear_requests();
  for (const auto& c : cases)
    EXPECT_EQ(reply(c.cmd, c.params), Json({{"ok", false}, {"error", c.error}}))
        << c.cmd << " " << c.params;
  EXPECT_TRUE(sent().empty());
}

// The real routes of the fake server: a link's life, a share's, and the server's refusals with
// their codes on the reply line.
TEST_F(SharingCommandsTest, AgainstTheServersOwnAnswers) {
  // No script is set for the routes used in this first part, so the fake server answers from its
  // own state, and each step builds on what the step before left there.
  const std::string file = server_->put_file(root_, "plan.txt", "x");
  const Json link = result("link_create", {{"node_id", file}, {"expires_in_days", 7}});
  // Stops here if the link was not made. The lines below index a const Json, where nlohmann leaves
  // reading a missing key undefined.
  ASSERT_TRUE(link.contains("id")) << link;
  EXPECT_EQ(link["node_id"], file);
  // The request gave a number of days, and the server turned it into a date.
  EXPECT_FALSE(link["expires_at"].is_null());
  const Json listed = result("links_list", {{"node_id", file}});
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["id"], link["id"]);
  // The updated link comes back in the reply itself, so the change is checked without listing
  // again.
  EXPECT_EQ(result("link_update", {{"link_id", link["id"]}, {"access", "download"}})["access"],
            "download");
  // Setting and switching off go through the same command. The first call stores the allowed
  // addresses, and the next one, with off set to true, must leave email_code null.
  EXPECT_EQ(result("link_email_code",
                   {{"link_id", link["id"]}, {"allowed", {"a@b.c"}}})["email_code"]["allowed"],
            Json({"a@b.c"}));
  EXPECT_TRUE(
      result("link_email_code", {{"link_id", link["id"]}, {"off", true}})["email_code"].is_null());
  EXPECT_EQ(result("link_delete", {{"link_id", link["id"]}}), Json({{"ok", true}}));
  // With its only link deleted, the file must list an empty array and not null.
  EXPECT_EQ(result("links_list", {{"node_id", file}})["items"], Json::array());
  // An offer named by text is the server's to judge.
  EXPECT_EQ(result("link_create", {{"node_id", file}, {"offer_id", "partner"}})["offer_id"],
            "partner");
  // The service cannot tell "a1" from "partner", as neither is a number. Both are sent as text,
  // and only the server's refusal separates them. Its code stands beside "error" at the top level
  // of the reply.
  EXPECT_EQ(reply("link_create", {{"node_id", file}, {"offer_id", "a1"}}),
            Json({{"ok", false}, {"error", "Нет такого предложения"}, {"code", "unknown_offer"}}));

  const std::string bob = server_->user_id(kBob);
  const Json share = result("share_add", {{"node_id", file}, {"recipient_id", bob}});
  // No role was given, so this is the service's default, which the request table shows being sent
  // as "viewer".
  EXPECT_EQ(share["role"], "viewer");
  EXPECT_EQ(result("share_update", {{"share_id", share["id"]}, {"role", "editor"}})["role"],
            "editor");
  // Counted while Bob's share is the only one. The group share made below would change the number,
  // so this check must stay above it.
  EXPECT_EQ(result("shares_outgoing")["items"].size(), 1u);
  EXPECT_EQ(result("share_remove", {{"share_id", share["id"]}}), Json({{"ok", true}}));

  // The same share_add takes a group's id where it took a user's. The resulting share is then
  // read, synced and removed through the separate ldap commands, using the id that share_add
  // returned.
  const std::string group = server_->add_group("Бухгалтерия", {kBob});
  const Json group_share = result("share_add", {{"node_id", file}, {"recipient_id", group}});
  EXPECT_EQ(result("node_ldap_shares", {{"node_id", file}})["items"].size(), 1u);
  EXPECT_FALSE(result("ldap_share_sync", {{"share_id", group_share["id"]}})["synced_at"].is_null());
  EXPECT_EQ(result("ldap_group_members", {{"group_id", group}})["items"][0]["name"], "Боб");

  // Refusals: the server's text, its code on the line.
  server_->set_node_rights(file, {{"public_link", false}});
  // Served with status 200, so this is not a refusal by the server but an answer that is not JSON.
  // The reply then carries the parser's message and no "code".
  const std::string html = "<html><body>502</body></html>";
  server_->script("GET share-policy", {Step::raw(200, html, "text/html")});
  struct Case {
    std::string cmd;
    Json params;
    Json expected;
  };
  // Whole replies are compared, so a missing or an extra "code" fails. The link_create row relies
  // on the public_link right taken away above, which is why the successful links had to be made
  // earlier.
  const std::vector<Case> cases = {
      {"shares_list",
       {{"node_id", "no-such"}},
       {{"ok", false}, {"error", "Файл или папка не найдены"}, {"code", "not_found"}}},
      {"link_create",
       {{"node_id", file}},
       {{"ok", false}, {"error", "Недостаточно прав"}, {"code", "forbidden"}}},
      {"share_decline",
       {{"share_id", group_share["id"]}},
       {{"ok", false},
        {"error",
         "Доступ выдан группе или команде: отказаться от него может только владелец папки."},
        {"code", "group_share"}}},
      {"share_policy",
       Json::object(),
       {{"ok", false},
        {"error", "ответ сервера не соответствует контракту: expected value at line 1 column 1"}}},
      {"counterparty_representatives",
       {{"group_id", "cp-x"}},
       {{"ok", false}, {"error", "Контрагент не найден"}, {"code", "not_found"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(reply(c.cmd, c.params), c.expected) << c.cmd;
  // Comes last because the share_decline row needs this share to exist. It also shows that the
  // refused decline left the share in place.
  EXPECT_EQ(result("ldap_share_remove", {{"share_id", group_share["id"]}}), Json({{"ok", true}}));
}

// The records of the fake server's own routes, through the commands: each carries the keys that
// the sharing pages read, whatever kind of recipient or link it describes.
TEST_F(SharingCommandsTest, RecordsCarryTheKeysTheSharingPagesRead) {
  // Returns the absent keys, each with a space before it, so a failure names them: a record with
  // only "id", checked for "id" and "name", gives " name". Empty text means all are there. A key
  // whose value is null counts as present, and a record that is not an object misses every key.
  const auto missing = [](const Json& record, std::initializer_list<const char*> keys) {
    std::string out;
    for (const char* key : keys)
      if (!record.is_object() || !record.contains(key)) out += std::string(" ") + key;
    return out;
  };
  const std::string file = server_->put_file(root_, "plan.txt", "x");
  const std::string bob = server_->user_id(kBob);
  // The recipients cover the kinds a share can name: a user, a directory group, an LDAP group with
  // one member who is not a user here, and a counterparty with its representative, whose id is the
  // party's id plus "-r1".
  const std::string team = server_->add_directory_group("Команда", {kBob});
  const std::string ldap = server_->add_group("Офис", {kBob}, {"Без входа"});
  const std::string party = server_->add_counterparty("Ромашка", {"Иванов"}, "7701234567");
  server_->add_department("/Компания/Опт", "Опт");
  server_->set_department(kBob, "/Компания/Опт");
  for (const std::string& who : {bob, team, ldap, party, party + "-r1"})
    result("share_add", {{"node_id", file}, {"recipient_id", who}, {"role", "viewer"}});
  result("link_create", {{"node_id", file}, {"expires_in_days", 0}, {"name", "Всем"}});
  const std::string coded = result("link_create", {{"node_id", file}})["id"];
  result("link_email_code", {{"link_id", coded}, {"allowed", {"@partner.test"}}});
  // Placed straight into the server's state with a date in the past, to give the list below a link
  // that has already expired.
  server_->add_link(file, {{"expires_at", "2020-01-01T00:00:00Z"}});
  // Set only after the first two links are made. Any link created from here on waits for approval,
  // and those two have to stay active for the set of states below.
  server_->set_link_policy({{"requires_approval", true}, {"approver_email", "boss@example.test"}});
  const Json pending = result("link_create", {{"node_id", file}});
  EXPECT_EQ(pending["status"], "pending_approval");
  EXPECT_EQ(pending["approver_email"], "boss@example.test");

  EXPECT_EQ(missing(result("link_policy"),
                    {"allowed", "default_days", "allowed_days", "url_copyable", "requires_approval",
                     "approver_email", "password_required", "password_min_length",
                     "custom_date_allowed", "unrestricted", "collab_folder_available", "access"}),
            "");
  EXPECT_EQ(missing(result("share_policy"), {"roles", "ldap_groups", "counterparties"}), "");
  const Json links = result("links_list", {{"node_id", file}})["items"];
  // The four are the named link, the one with an e-mail code, the expired one and the one awaiting
  // approval.
  ASSERT_EQ(links.size(), 4u);
  std::set<std::string> states;
  for (const auto& link : links) {
    EXPECT_EQ(missing(link, {"id", "name", "access", "created_at", "expires_at", "is_expired",
                             "has_password", "email_code", "opens", "downloads", "status"}),
              "")
        << link;
    EXPECT_TRUE(link["created_by"].contains("name")) << link;
    // Expiry is looked at first, whatever status the expired link carries. Two of the four links
    // are active, so the set ends up with three entries.
    states.insert(link["is_expired"] == true ? "expired" : link["status"].get<std::string>());
  }
  EXPECT_EQ(states, (std::set<std::string>{"active", "expired", "pending_approval"}));
  for (const auto& offer : result("link_offers")["items"])
    EXPECT_EQ(missing(offer, {"id", "name"}), "") << offer;

  const Json shares = result("shares_list", {{"node_id", file}})["items"];
  // Five shares were added, but the LDAP group's is not listed here; it appears under
  // node_ldap_shares below.
  ASSERT_EQ(shares.size(), 4u);
  std::size_t counterparties = 0;
  for (const auto& share : shares) {
    EXPECT_EQ(missing(share, {"id", "role"}), "") << share;
    EXPECT_EQ(missing(share["recipient"], {"id", "name", "kind"}), "") << share;
    // A boolean adds 0 or 1, and a recipient without the key counts as 0. The expected 2 is the
    // counterparty and its representative.
    counterparties += share["recipient"].value("counterparty", false);
  }
  EXPECT_EQ(counterparties, 2u);
  const Json ldap_shares = result("node_ldap_shares", {{"node_id", file}})["items"];
  ASSERT_EQ(ldap_shares.size(), 1u);
  EXPECT_EQ(missing(ldap_shares[0],
                    {"id", "role", "group", "members_in_system", "members_total", "warnings"}),
            "");
  // Bob and the member without a sign-in both count, so the total covers more than the users known
  // to the server.
  EXPECT_EQ(ldap_shares[0]["members_total"], 2);

  // access_summary, node_events and node_info are not in kCommands, but their records are held to
  // the same check here.
  const Json summary = result("access_summary", {{"node_id", file}});
  EXPECT_EQ(missing(summary, {"unique_users", "counts", "by_role"}), "");
  EXPECT_EQ(missing(summary["counts"], {"users", "groups", "active_public_links"}), "");
  for (const auto& event : result("node_events", {{"node_id", file}})["items"]) {
    EXPECT_EQ(missing(event, {"kind", "at", "actor", "details"}), "") << event;
  }
  // One address in "to" gives sent 1 and an empty list of failures.
  EXPECT_EQ(result("send_by_mail", {{"node_id", file}, {"to", {"a@b.test"}}, {"mode", "file"}}),
            Json({{"failed", Json::array()}, {"mode", "file"}, {"sent", 1}}));
  EXPECT_EQ(result("reshare_request", {{"node_id", file},
                                       {"recipient_email", "a@b.test"},
                                       {"role", "viewer"}})["owner_notified"],
            true);

  const Json people = result("directory_search", {{"q", "Боб"}, {"kind", "user"}})["items"];
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(missing(people[0], {"id", "name", "email", "department"}), "");
  // No q is needed for kind "group". Only the directory group is found; the LDAP group "Офис" is
  // reached through ldap_groups instead.
  const Json groups = result("directory_search", {{"kind", "group"}})["items"];
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["id"], team);
  for (const auto& department : result("directory_departments")["items"])
    EXPECT_EQ(missing(department, {"path", "name"}), "") << department;
  EXPECT_EQ(
      missing(result("directory_members", {{"path", "/Компания/Опт"}}), {"items", "next_cursor"}),
      "");
  // The query is in lower case while the group is called "Офис", so the search must ignore case
  // for Cyrillic too.
  const Json found = result("ldap_groups", {{"q", "оф"}})["items"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(missing(found[0], {"id", "name", "member_count"}), "");
  EXPECT_EQ(missing(result("ldap_group_members", {{"group_id", ldap}}), {"in_system", "missing"}),
            "");
  const Json parties = result("counterparties", {{"q", "Ром"}})["items"];
  ASSERT_EQ(parties.size(), 1u);
  EXPECT_EQ(missing(parties[0], {"id", "name", "inn", "group_id"}), "");
  // The id comes from the record just found and not from add_counterparty, which proves that
  // group_id in the list is the one this command accepts.
  const Json reps = result("counterparty_representatives", {{"group_id", parties[0]["group_id"]}});
  ASSERT_EQ(reps["items"].size(), 1u);
  EXPECT_EQ(missing(reps["items"][0], {"id", "name", "email"}), "");
  EXPECT_EQ(
      missing(result("node_info", {{"node_id", file}}), {"id", "name", "type", "can", "web_url"}),
      "");
}

// Given a node and no share id, share_decline works in three steps: it reads the profile for the
// user's id, lists the node's shares, and declines the one that names this user directly. The test
// runs this first on the server's own data, then on scripted lists, and then with each of the two
// reads failing.
TEST_F(SharingCommandsTest, DeclineByNodeFindsTheUsersOwnShare) {
  const std::string me = server_->user_id(kAlice);
  // The file lives in Bob's personal storage, so Alice can see it only through the share. That
  // makes the not_found after the decline a proof that the share is gone.
  const std::string bobs =
      server_->put_file(server_->root_of(server_->personal_storage(kBob)), "b.txt", "b");
  server_->add_share(bobs, kAlice, "viewer");

  // The server's own list: alice's share is found by her user id and declined.
  server_->clear_requests();
  EXPECT_EQ(result("share_decline", {{"node_id", bobs}}), Json({{"ok", true}}));
  std::vector<std::string> seen;
  // Route and body are joined by a space, so a request without a body ends in one: "GET me " is
  // intended. The log's order is kept, which lets the checks fix the sequence of the three steps.
  for (const auto& r : sent()) seen.push_back(r.route + " " + r.body);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "GET me ");
  EXPECT_EQ(seen[1], "GET nodes/*/shares ");
  EXPECT_EQ(seen[2], "POST shares/*/decline {}");
  // Declined: the file is no longer hers to see.
  EXPECT_EQ(reply("shares_list", {{"node_id", bobs}}).value("code", ""), "not_found");

  // Scripted lists: which item is hers.
  auto item = [](const std::string& id, Json recipient) {
    return Json{{"id", id}, {"recipient", std::move(recipient)}};
  };
  // Here "GET me" has no script, so the profile is the server's own and the items can use Alice's
  // real id.
  struct Case {
    std::string what;
    Json shares;
    std::optional<std::string> declined;  // none: the group-share refusal
  };
  // A share is hers if its recipient has her id, plain or with "u:" in front, and its kind is
  // "user" or absent. Kind "group" rules it out even when the id matches. In the second row s1 is
  // passed over as a group and s2 is taken for "u:" plus her id. The first match wins, an item
  // whose own id is not text is skipped, and an answer without "items" counts as no match.
  const std::vector<Case> cases = {
      {"a group's share only", {{"items", {item("s1", {{"kind", "group"}, {"id", me}})}}}, {}},
      {"no kind, prefixed id",
       {{"items",
         {item("s1", {{"kind", "group"}, {"id", "g1"}}), item("s2", {{"id", "u:" + me}})}}},
       "s2"},
      {"the first of two",
       {{"items", {item("s3", {{"kind", "user"}, {"id", me}}), item("s4", {{"id", me}})}}},
       "s3"},
      {"someone else", {{"items", {item("s5", {{"kind", "user"}, {"id", "u:other"}})}}}, {}},
      {"an id that is not a text",
       {{"items", {Json{{"id", 5}, {"recipient", {{"id", me}}}}, item("s6", {{"id", me}})}}},
       "s6"},
      {"no items", {{"shares", Json::array()}}, {}},
  };
  for (const auto& c : cases) {
    server_->clear_scripts();
    server_->script("GET nodes/*/shares", {Step::raw(200, c.shares.dump(), "application/json")});
    // A 204 with no body must still give {"ok": true}, as the command does not need the content of
    // the answer.
    server_->script("POST shares/*/decline", {Step::raw(204, "", "")});
    server_->clear_requests();
    const Json r = reply("share_decline", {{"node_id", "n1"}});
    const auto decline = server_->requests("POST shares/*/decline");
    if (c.declined) {
      EXPECT_EQ(r, Json({{"ok", true}, {"result", {{"ok", true}}}})) << c.what;
      ASSERT_EQ(decline.size(), 1u) << c.what;
      // Shows which share was chosen; the reply is the same for any of them.
      EXPECT_EQ(decline[0].path, kApi + "shares/" + *c.declined + "/decline") << c.what;
    } else {
      // The text and code equal the server's own refusal for a group share, seen in an earlier
      // test. In this case the service produces them itself, as the check that no decline was sent
      // confirms.
      EXPECT_EQ(r, Json({{"ok", false},
                         {"error",
                          "Доступ выдан группе или команде: отказаться от него может только "
                          "владелец папки."},
                         {"code", "group_share"}}))
          << c.what;
      EXPECT_TRUE(decline.empty()) << c.what;
    }
  }

  // A profile without a user id has no personal share; a failed read ends the command.
  server_->clear_scripts();
  server_->script("GET me", {Step::raw(200, R"({"login":"alice"})", "application/json")});
  // The recipient's id is empty and the profile has none. The two must not be taken as equal, or
  // s1 would be declined.
  server_->script(
      "GET nodes/*/shares",
      {Step::raw(200, Json{{"items", {item("s1", {{"id", ""}})}}}.dump(), "application/json")});
  EXPECT_EQ(reply("share_decline", {{"node_id", "n1"}}).value("code", ""), "group_share");
  server_->script("GET me", {Step::error(503, "unavailable", "Сервер занят")});
  // Empties the log so that the check after the failed profile read sees only that run.
  server_->clear_requests();
  EXPECT_EQ(reply("share_decline", {{"node_id", "n1"}}),
            Json({{"ok", false}, {"error", "Сервер занят"}, {"code", "unavailable"}}));
  // With the profile unread the command stops at once and does not go on to list the shares.
  EXPECT_TRUE(server_->requests("GET nodes/*/shares").empty());
  server_->script("GET nodes/*/shares", {Step::error(404, "not_found", "Нет")});
  // The code is the share list's and not the profile's "unavailable", so this run got past the
  // first step and ended at the second.
  EXPECT_EQ(reply("share_decline", {{"node_id", "n1"}}).value("code", ""), "not_found");
  // The log was last cleared before the 503 run, so this covers both failed runs.
  EXPECT_TRUE(server_->requests("POST shares/*/decline").empty());
}

// A link's password and e-mail code travel only in the request body: no log line and no reply
// carries them, whatever the server answers.
TEST_F(SharingCommandsTest, SecretsStayOutOfLogsAndReplies) {
  const sk::test::TempDir scratch{"sk-log"};
  const auto log_path = scratch.path() / "core.log";
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Without a valid descriptor the logger would have nowhere to write, and the rest of the test
  // would mean nothing.
  ASSERT_GE(fd, 0);
  // The trace level is used so that the most detailed messages are searched as well.
  log::init({std::string("trace"), false, fd});

  const std::string password = "Тайный-пароль-42";
  const std::string code_password = "код-почты-77";
  // The four ways an answer can go wrong: a refusal with text, a server error without any, a
  // success that is not JSON, and a connection dropped before an answer. Each takes its own path
  // to an error or reply, and each could quote the request.
  const std::vector<Step> answers = {Step::error(403, "forbidden", "Недостаточно прав"),
                                     Step::error(500, "internal"), Step::raw(200, "<html>"),
                                     Step::dropped()};
  std::vector<std::string> replies;
  for (const auto& step : answers) {
    server_->script("POST nodes/*/links", {step});
    server_->script("PATCH links/*", {step});
    server_->script("PUT links/*/email-code", {step});
    // Uses line() so that the search covers the raw reply, wherever in it a password might turn
    // up.
    replies.push_back(line("link_create", {{"node_id", "n1"}, {"password", password}}));
    replies.push_back(line("link_update", {{"link_id", "l1"}, {"password", password}}));
    replies.push_back(line("link_email_code", {{"link_id", "l1"}, {"password", code_password}}));
  }
  // And when the path is refused before anything is sent.
  replies.push_back(line("link_update", {{"link_id", ".."}, {"password", password}}));
  // The logger is set back to its defaults before the descriptor is closed. In the other order it
  // could write to a closed descriptor, or to another file that was given the same number.
  log::init({});
  ::close(fd);

  std::ifstream in(log_path);
  std::stringstream written;
  written << in.rdbuf();
  // Guards the two checks below: searching an empty log would pass without proving anything. The
  // command's name must be there while its password is not.
  EXPECT_NE(written.str().find("команда link_create"), std::string::npos) << written.str();
  EXPECT_EQ(written.str().find(password), std::string::npos) << written.str();
  EXPECT_EQ(written.str().find(code_password), std::string::npos) << written.str();
  for (const auto& r : replies) {
    EXPECT_EQ(r.find(password), std::string::npos) << r;
    EXPECT_EQ(r.find(code_password), std::string::npos) << r;
  }
  // Yet each of them reached the server, in the body.
  EXPECT_NE(server_->requests("POST nodes/*/links").at(0).body.find(password), std::string::npos);
}

}  // namespace
}  // namespace sk::service::test
