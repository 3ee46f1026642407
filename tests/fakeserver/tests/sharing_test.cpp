// Sharing on the wire: links under the link policy, shares with every kind of recipient, LDAP
// groups with their members and sync, departments, the access summary, the history and mail.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "fixture.h"

namespace sk::fake::test {
namespace {

using nlohmann::json;

// Fixture for the sharing tests. The two ids it keeps, one file and one folder, go into the
// request paths, because some rules differ between the two kinds of node.
class SharingTest : public FakeServerTest {
 protected:
  // The base SetUp has to come first: server_ and root_ are used straight after it. Bob is added
  // here so that tests can look him up by login and share with him.
  void SetUp() override {
    FakeServerTest::SetUp();
    UserSpec bob;
    bob.login = "bob";
    bob.password = "secret";
    bob.display_name = "Bob Example";
    bob.email = "bob@example.test";
    server_->add_user(bob);
    file_ = server_->put_file(root_, "plan.txt", "x");
    folder_ = server_->make_folder(root_, "docs");
  }

  // Sends a request that is expected to succeed and gives the parsed answer. An empty body, as a
  // 204 has, becomes a null json instead of a parse error. The status is checked with EXPECT
  // because gtest's ASSERT macros need a function that returns void, so after a failure the body
  // is still parsed and returned. Requests that should be refused go through call() directly.
  json ok(const std::string& method, const std::string& path,
          const std::optional<json>& body = std::nullopt) const {
    const Answer a = call(method, path, body);
    EXPECT_GE(a.status, 200) << method << " " << path << ": " << a.body;
    EXPECT_LT(a.status, 300) << method << " " << path << ": " << a.body;
    return a.body.empty() ? json() : a.json();
  }
  json create_link(const json& body) const { return ok("POST", "nodes/" + file_ + "/links", body); }
  // The shares of the file as listed, by recipient id.
  std::map<std::string, json> shares_by_recipient() const {
    // A later share of the same recipient would replace an earlier one in the map, so its size is
    // the number of distinct recipients.
    std::map<std::string, json> out;
    // The answer is kept in a named variable because operator[] returns a reference into it.
    // Looping over ok(...)["items"] directly would, before C++23, walk through a destroyed
    // temporary.
    const json listed = ok("GET", "nodes/" + file_ + "/shares");
    for (const auto& s : listed["items"]) out[s["recipient"]["id"]] = s;
    return out;
  }

  std::string file_, folder_;
};

// Begins with the server's default policy, then sets a policy for each refused request, and ends
// with what an unrestricted policy and the offers let through.
TEST_F(SharingTest, LinkPolicyKeysAndTheLinksTheyAllow) {
  const json policy = ok("GET", "link-policy");
  for (const char* key :
       {"allowed", "default_days", "allowed_days", "url_copyable", "requires_approval",
        "approver_email", "password_required", "password_min_length", "custom_date_allowed",
        "unrestricted", "collab_folder_available", "access"}) {
    EXPECT_TRUE(policy.contains(key)) << key;
  }
  // The permitted access levels are listed under "access", so a second key for them must not
  // appear.
  EXPECT_FALSE(policy.contains("allowed_access"));

  // 0 days: no expiry, not a link that has already expired.
  const json forever = create_link({{"access", "view"}, {"expires_in_days", 0}});
  // The key has to be present with an explicit null: forever is const, and operator[] on a const
  // json requires the key to exist.
  EXPECT_TRUE(forever["expires_at"].is_null());
  EXPECT_EQ(forever["is_expired"], false);
  EXPECT_EQ(forever["status"], "active");
  EXPECT_EQ(forever["opens"], 0);
  EXPECT_EQ(forever["downloads"], 0);
  EXPECT_TRUE(forever["url"].is_string());
  const json week = create_link({{"expires_in_days", 7}});
  EXPECT_TRUE(week["expires_at"].is_string());
  EXPECT_EQ(week["is_expired"], false);
  const json dated = create_link({{"expires_at", "2099-01-01T00:00:00+03:00"}});
  // The date comes back exactly as it was sent, with its +03:00 offset and not converted to UTC.
  EXPECT_EQ(dated["expires_at"], "2099-01-01T00:00:00+03:00");
  EXPECT_EQ(create_link({{"password", "длинный-пароль"}})["has_password"], true);

  // One request that must be refused. A row states just the policy keys that matter to it, so rows
  // don't depend on the ones before them: "links not allowed" is followed by a row that expects
  // access_forbidden, not links_forbidden.
  struct Refusal {
    const char* what;
    json policy;  // merged into the defaults
    json body;
    std::string target;  // "" : the file
    int status;
    std::string code;
  };
  // Status 403 is for links switched off and access levels the policy withholds; bad values and
  // unmet expiry or password rules give 400. The same access, collab_folder, gives 400 on a file,
  // where it makes no sense, and 403 on a folder when it is not offered. The short password has 8
  // Cyrillic letters, which are 16 bytes in UTF-8: against a minimum of 10 it is refused only if
  // characters are counted and not bytes.
  const std::vector<Refusal> refusals = {
      {"days off the list", json::object(), {{"expires_in_days", 3}}, "", 400, "invalid_expiry"},
      {"a date in the past",
       json::object(),
       {{"expires_at", "2001-01-01T00:00:00Z"}},
       "",
       400,
       "invalid_expiry"},
      {"a date not allowed",
       {{"custom_date_allowed", false}},
       {{"expires_at", "2099-01-01T00:00:00Z"}},
       "",
       400,
       "invalid_expiry"},
      {"a short password",
       {{"password_min_length", 10}},
       {{"password", "короткий"}},
       "",
       400,
       "password_too_short"},
      {"no password", {{"password_required", true}}, json::object(), "", 400, "password_required"},
      {"links not allowed", {{"allowed", false}}, json::object(), "", 403, "links_forbidden"},
      {"edit not in the list",
       {{"access", {"view", "download"}}},
       {{"access", "edit"}},
       "",
       403,
       "access_forbidden"},
      {"a shared file", json::object(), {{"access", "collab_folder"}}, "", 400, "invalid_access"},
      {"a shared folder not offered",
       {{"collab_folder_available", false}, {"access", {"view", "download", "edit"}}},
       {{"access", "collab_folder"}},
       "folder",
       403,
       "access_forbidden"},
      {"an unknown offer", json::object(), {{"offer_id", "a1"}}, "", 400, "unknown_offer"},
  };
  // Both status and code are compared, since several rows share a status; r.what tells which row
  // failed.
  for (const auto& r : refusals) {
    server_->set_link_policy(r.policy);
    const std::string node = r.target == "folder" ? folder_ : file_;
    const Answer a = call("POST", "nodes/" + node + "/links", r.body);
    EXPECT_EQ(a.status, r.status) << r.what << ": " << a.body;
    EXPECT_EQ(a.json()["error"]["code"], r.code) << r.what;
  }
  // What the policy unlocks.
  server_->set_link_policy({{"unrestricted", true}, {"custom_date_allowed", false}});
  // Three days was refused as invalid_expiry under the defaults. Unrestricted lifts the list of
  // days and also outweighs custom_date_allowed being false, which the next line shows with a
  // date.
  EXPECT_TRUE(create_link({{"expires_in_days", 3}})["expires_at"].is_string());
  EXPECT_TRUE(create_link({{"expires_at", "2099-01-01T00:00:00Z"}})["expires_at"].is_string());
  EXPECT_EQ(ok("POST", "nodes/" + folder_ + "/links", json{{"access", "collab_folder"}})["access"],
            "collab_folder");
  // Offers have names and may be named by text.
  const json offers = ok("GET", "link-offers")["items"];
  // Stops here when the list is empty, as the loop below would then check nothing.
  ASSERT_FALSE(offers.empty());
  for (const auto& offer : offers) EXPECT_TRUE(offer["name"].is_string()) << offer;
  // An offer id may be a string or a number. In the second request the body has no access, so
  // "download" has to come from offer 2 itself.
  EXPECT_EQ(create_link({{"offer_id", "partner"}})["offer_id"], "partner");
  EXPECT_EQ(create_link({{"offer_id", 2}})["access"], "download");
}

// Follows a link from creation under an approval policy to its release, looking at it both through
// the file's links and through the approval request.
TEST_F(SharingTest, ApprovalHoldsTheLinkWithoutAnAddressUntilApproved) {
  server_->set_link_policy({{"requires_approval", true}, {"approver_email", "boss@example.test"}});
  const json pending = create_link({{"name", "Отчёт"}});
  EXPECT_EQ(pending["status"], "pending_approval");
  EXPECT_EQ(pending["approver_email"], "boss@example.test");
  // The url key is left out altogether while the link waits; it is not sent as null.
  EXPECT_FALSE(pending.contains("url"));
  // Two ids are in play: approve_link takes the id of the link, while the state of the request is
  // read by approval_id.
  const std::string id = pending["id"];
  EXPECT_EQ(ok("GET", "link-approvals/" + pending["approval_id"].get<std::string>())["status"],
            "pending");

  // Setting the policy again without an approver drops the earlier address, because the new keys
  // are merged into the defaults and not into the policy in force.
  server_->set_link_policy({{"requires_approval", true}});
  EXPECT_TRUE(create_link(json::object())["approver_email"].is_null());

  server_->approve_link(id);
  const json listed = ok("GET", "nodes/" + file_ + "/links")["items"];
  // Two links are pending by now and just the first was approved, so it is looked up by id and not
  // by position.
  const auto it =
      std::find_if(listed.begin(), listed.end(), [&](const json& l) { return l["id"] == id; });
  ASSERT_NE(it, listed.end());
  EXPECT_EQ((*it)["status"], "active");
  EXPECT_TRUE((*it)["url"].is_string());
  EXPECT_EQ(ok("GET", "link-approvals/" + pending["approval_id"].get<std::string>())["status"],
            "approved");
}

// Changes one link step by step: password, then access, expiry and name, then the list of
// addresses for email codes. Later steps build on the state that earlier ones leave.
TEST_F(SharingTest, LinkChangesPasswordsAndEmailCodes) {
  const std::string id = create_link({{"password", "длинный-пароль"}})["id"];
  const std::string link = "links/" + id;
  // null takes the password off; a short one is refused and changes nothing.
  EXPECT_EQ(ok("PATCH", link, json{{"password", nullptr}})["has_password"], false);
  // The body pairs a bad password with a valid name. The name read back must still be null, which
  // shows that a refused PATCH applies none of its fields.
  const Answer short_one = call("PATCH", link, json{{"password", "abc"}, {"name", "x"}});
  EXPECT_EQ(short_one.status, 400) << short_one.body;
  EXPECT_TRUE(ok("GET", "nodes/" + file_ + "/links")["items"][0]["name"].is_null());
  const json changed =
      ok("PATCH", link, json{{"access", "download"}, {"expires_in_days", 30}, {"name", "Счёт"}});
  EXPECT_EQ(changed["access"], "download");
  EXPECT_TRUE(changed["expires_at"].is_string());
  // Zero days clears the expiry that the 30 days above had set, just as it does when a link is
  // created.
  EXPECT_EQ(ok("PATCH", link, json{{"expires_in_days", 0}})["expires_at"], nullptr);

  // An entry is either a full address or "@" with a domain, which stands for the addresses of that
  // domain.
  const json coded =
      ok("PUT", link + "/email-code", json{{"allowed", {"a@b.test", "@partner.test"}}});
  EXPECT_EQ(coded["email_code"]["allowed"], json({"a@b.test", "@partner.test"}));
  // Three lists that must be refused: a domain without its "@", an address without a domain, and a
  // list with no entries.
  for (const json& bad : {json{{"allowed", {"partner.test"}}}, json{{"allowed", {"a@"}}},
                          json{{"allowed", json::array()}}}) {
    EXPECT_EQ(call("PUT", link + "/email-code", bad).status, 400) << bad;
  }
  EXPECT_TRUE(ok("DELETE", link + "/email-code")["email_code"].is_null());
}

TEST_F(SharingTest, ExpiredAndCountedLinksAreAnsweredAsSuch) {
  // The link is put into the server directly, because the API refuses an expiry date in the past.
  // The counters are preset the same way instead of opening the link five times.
  server_->add_link(file_, {{"expires_at", "2020-05-01T10:00:00Z"}, {"opens", 5}});
  // The fraction of a second in the date must be read too, or this link could not be told from an
  // expired one.
  server_->add_link(file_, {{"expires_at", "2099-05-01T10:00:00.250Z"}, {"downloads", 2}});
  const json items = ok("GET", "nodes/" + file_ + "/links")["items"];
  ASSERT_EQ(items.size(), 2u);
  // Links are listed in the order they were added, so index 0 is the one that ran out in 2020.
  EXPECT_EQ(items[0]["is_expired"], true);
  EXPECT_EQ(items[0]["opens"], 5);
  EXPECT_EQ(items[1]["is_expired"], false);
  EXPECT_EQ(items[1]["downloads"], 2);
}

// The role list of the policy decides which roles a grant accepts. Bob is the recipient
// throughout, so the later successful grants change the share he already has.
TEST_F(SharingTest, SharePolicyRolesBoundWhatMayBeGranted) {
  const json policy = ok("GET", "share-policy");
  EXPECT_EQ(policy["roles"], json({"viewer", "commenter", "editor"}));
  EXPECT_EQ(policy["ldap_groups"], true);
  EXPECT_EQ(policy["counterparties"], true);
  const std::string bob = server_->user_id("bob");
  const std::string path = "nodes/" + file_ + "/shares";
  EXPECT_EQ(call("POST", path, json{{"recipient_id", bob}, {"role", "manager"}}).status, 400);
  // The new list replaces the old one: manager, refused a line earlier, is now accepted, and
  // editor is refused in turn.
  server_->set_share_policy({{"roles", {"viewer", "manager"}}});
  EXPECT_EQ(ok("POST", path, json{{"recipient_id", bob}, {"role", "manager"}})["role"], "manager");
  EXPECT_EQ(call("POST", path, json{{"recipient_id", bob}, {"role", "editor"}}).status, 400);
  // Without a list of roles the server takes the two that every organisation has.
  server_->set_share_policy({{"roles", nullptr}});
  // Setting a key to null removes it from the answer, so a client sees no "roles" at all instead
  // of an empty list.
  EXPECT_FALSE(ok("GET", "share-policy").contains("roles"));
  EXPECT_EQ(ok("POST", path, json{{"recipient_id", bob}, {"role", "editor"}})["role"], "editor");
  EXPECT_EQ(call("POST", path, json{{"recipient_id", bob}, {"role", "commenter"}}).status, 400);
}

// Shares one file with a user, a directory group, an LDAP group, a whole counterparty and one of
// its representatives, then checks in which list each share turns up and how its recipient is
// described.
TEST_F(SharingTest, EveryKindOfRecipientIsListedWhereItBelongs) {
  const std::string bob = server_->user_id("bob");
  // Two different kinds of group with the same member: add_directory_group makes one that the
  // directory lists, add_group one that the LDAP list holds.
  const std::string team = server_->add_directory_group("Team", {"bob"});
  const std::string ldap = server_->add_group("LDAP team", {"bob"});
  const std::string party = server_->add_counterparty("Ромашка", {"Иванов", "Петров"}, "7701");
  const std::string path = "nodes/" + file_ + "/shares";
  // Representatives are numbered from 1 in the order given, so "-r2" is the second name, Петров.
  for (const std::string& id : {bob, team, ldap, party, party + "-r2"}) {
    const Answer a = call("POST", path, json{{"recipient_id", id}, {"role", "viewer"}});
    EXPECT_EQ(a.status, 201) << id << ": " << a.body;
  }
  // An unknown recipient is answered with 404 and a message meant for the user, not with a
  // complaint about the request.
  const Answer nobody = call("POST", path, json{{"recipient_id", "nobody"}, {"role", "viewer"}});
  EXPECT_EQ(nobody.status, 404);
  EXPECT_EQ(nobody.json()["error"]["message"], "Получатель не найден");

  // The LDAP group's share is listed with the LDAP shares only.
  auto shares = shares_by_recipient();
  // Five shares were made and the LDAP one is listed elsewhere, which leaves four. Size and count
  // are checked before the lookups below, because operator[] of std::map would add an empty entry
  // for a missing id.
  ASSERT_EQ(shares.size(), 4u);
  EXPECT_FALSE(shares.count(ldap));
  const json ldap_shares = ok("GET", "nodes/" + file_ + "/ldap-shares")["items"];
  ASSERT_EQ(ldap_shares.size(), 1u);
  // An LDAP share names its target under "group" with id and name, where other shares use
  // "recipient".
  EXPECT_EQ(ldap_shares[0]["group"], json({{"id", ldap}, {"name", "LDAP team"}}));

  // Comparing the whole object also catches extra keys: a user of the system must not carry
  // "counterparty".
  EXPECT_EQ(
      shares[bob]["recipient"],
      json(
          {{"id", bob}, {"kind", "user"}, {"name", "Bob Example"}, {"email", "bob@example.test"}}));
  EXPECT_EQ(shares[team]["recipient"]["kind"], "group");
  EXPECT_FALSE(shares[team]["recipient"].contains("counterparty"));
  EXPECT_EQ(shares[party]["recipient"],
            json({{"id", party}, {"kind", "group"}, {"name", "Ромашка"}, {"counterparty", true}}));
  // A representative is a single person, hence kind "user"; the counterparty flag is what sets
  // them apart from users like Bob.
  EXPECT_EQ(shares[party + "-r2"]["recipient"]["kind"], "user");
  EXPECT_EQ(shares[party + "-r2"]["recipient"]["name"], "Петров");
  EXPECT_EQ(shares[party + "-r2"]["recipient"]["counterparty"], true);

  // Granting again changes the role of the one share.
  EXPECT_EQ(call("POST", path, json{{"recipient_id", team}, {"role", "editor"}}).status, 200);
  EXPECT_EQ(shares_by_recipient()[team]["role"], "editor");
  // A directory group is no LDAP group and the other way round.
  const json ldap_found = ok("GET", "ldap-groups?q=&limit=30")["items"];
  // An empty q filters nothing out, so the single result shows that the directory group is not
  // among the LDAP groups.
  ASSERT_EQ(ldap_found.size(), 1u);
  EXPECT_EQ(ldap_found[0]["id"], ldap);
  const json directory_groups = ok("GET", "directory?kind=group")["items"];
  ASSERT_EQ(directory_groups.size(), 1u);
  EXPECT_EQ(directory_groups[0]["id"], team);
  EXPECT_EQ(call("GET", "ldap-groups/members?id=" + team).status, 404);
}

// A counterparty has two ids: its own, and group_id, which the representatives are asked by.
// Either is accepted as the recipient of a share.
TEST_F(SharingTest, CounterpartiesAndTheirRepresentativesByGroupId) {
  const std::string party = server_->add_counterparty("Вектор", {"Сидоров"}, "7812345678");
  // This one has neither an INN nor representatives, for the count of entries without the "inn"
  // key below.
  server_->add_counterparty("Лебедев", {});
  // The query is the first five digits of the INN, so the search has to cover that field as well
  // as names.
  const json found = ok("GET", "counterparties?q=78123&limit=50&offset=0")["items"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], party);
  EXPECT_EQ(found[0]["inn"], "7812345678");
  const std::string group = found[0]["group_id"];
  EXPECT_NE(group, party);
  std::size_t without_inn = 0;
  const json all = ok("GET", "counterparties?q=");
  // The negated contains() is a bool and adds 0 or 1. Here one entry has an INN and one does not,
  // so the sum is 1.
  for (const auto& cp : all["items"]) without_inn += !cp.contains("inn");
  EXPECT_EQ(without_inn, 1u);

  const json reps = ok("GET", "counterparties/" + group + "/representatives")["items"];
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0]["name"], "Сидоров");
  EXPECT_TRUE(reps[0]["email"].is_string());
  // A whole counterparty may be named by its group too: one share either way.
  const std::string path = "nodes/" + file_ + "/shares";
  // The first grant, by group id, creates the share (201). The second, by the counterparty's own
  // id, finds that same share and changes its role (200).
  EXPECT_EQ(call("POST", path, json{{"recipient_id", group}, {"role", "viewer"}}).status, 201);
  EXPECT_EQ(call("POST", path, json{{"recipient_id", party}, {"role", "editor"}}).status, 200);
  EXPECT_EQ(shares_by_recipient().size(), 1u);
}

// Membership of an LDAP group and access through its share are separate: a member who joins later
// gets access when the share is synced.
TEST_F(SharingTest, LdapMembersAndSyncBringNewcomersIn) {
  UserSpec carol;
  carol.login = "carol";
  carol.password = "secret";
  carol.display_name = "Carol";
  server_->add_user(carol);
  // Bob has an account; Dan and Eve are known to the group by name alone. That gives 1 in the
  // system, 2 missing and 3 in total.
  const std::string group = server_->add_group("Office", {"bob"}, {"Dan", "Eve"});
  // The lower-case "off" has to find "Office", so the search ignores case.
  EXPECT_EQ(ok("GET", "ldap-groups?q=off")["items"][0]["member_count"], 3);
  const json members = ok("GET", "ldap-groups/members?id=" + group);
  EXPECT_EQ(members["in_system"], 1);
  EXPECT_EQ(members["missing"], 2);
  EXPECT_EQ(members["items"].size(), 3u);

  const std::string share = ok("POST", "nodes/" + file_ + "/shares",
                               json{{"recipient_id", group}, {"role", "viewer"}})["id"];
  // Asks the server anew at each use, so the checks before and after the sync see the current
  // state.
  const auto listed = [&] { return ok("GET", "nodes/" + file_ + "/ldap-shares")["items"][0]; };
  EXPECT_EQ(listed()["members_in_system"], 1);
  EXPECT_EQ(listed()["members_total"], 3);
  EXPECT_EQ(listed()["warnings"], json({"Ещё не входили в систему: 2"}));

  // Carol signs in and joins: she has no access until the share is synced.
  server_->join_group(group, "carol");
  const std::string carol_token = server_->issue_tokens("carol").access_token;
  // Uses Carol's own token, because call() signs requests for the fixture's user. A node she may
  // not see answers 404, as if it did not exist.
  const auto carol_sees = [&] {
    return fetch({"--cacert", server_->ca_path().string(), "-H",
                  "Authorization: Bearer " + carol_token, server_->api_url() + "nodes/" + file_})
        .status;
  };
  EXPECT_EQ(carol_sees(), 404);
  // The second warning appears when Carol joins and is gone after the sync. The first stays, since
  // Dan and Eve still have no account.
  EXPECT_EQ(listed()["warnings"].size(), 2u);
  const json synced = ok("POST", "ldap-shares/" + share + "/sync");
  // Bob and Carol: the sync raises the count from 1 to 2.
  EXPECT_EQ(synced["members_in_system"], 2);
  EXPECT_EQ(listed()["warnings"], json({"Ещё не входили в систему: 2"}));
  EXPECT_EQ(carol_sees(), 200);

  // Shares of the two lists are removed through their own paths; an LDAP share's id is unknown
  // under "shares/".
  EXPECT_EQ(call("DELETE", "shares/" + share).status, 404) << "not a share of the dialog's list";
  EXPECT_EQ(call("DELETE", "ldap-shares/" + share).status, 204);
  EXPECT_EQ(carol_sees(), 404);
}

// Three people in one department, read page by page under different limits of the server.
TEST_F(SharingTest, DepartmentsTreeAndMemberPages) {
  server_->add_department("/Компания/Продажи/Опт", "Опт");
  for (const char* login : {"u1", "u2", "u3"}) {
    UserSpec spec;
    spec.login = login;
    spec.password = "secret";
    spec.display_name = std::string("User ") + login;
    server_->add_user(spec);
    server_->set_department(login, "/Компания/Продажи/Опт");
  }
  const json departments = ok("GET", "directory/departments")["items"];
  // One department was already there, and the new one follows it. Its parent levels add no entries
  // of their own.
  ASSERT_EQ(departments.size(), 2u);
  EXPECT_EQ(departments[1], json({{"path", "/Компания/Продажи/Опт"}, {"name", "Опт"}}));

  // The server's limit of 2 wins over the limit=50 in the request, so three members come as pages
  // of 2 and 1.
  server_->set_directory_page_size(2);
  // The department path percent-encoded as UTF-8, with its slashes as %2F so that it stays one
  // query value.
  const std::string path =
      "directory/members?path=%2F%D0%9A%D0%BE%D0%BC%D0%BF%D0%B0%D0%BD%D0%B8%D1%8F"
      "%2F%D0%9F%D1%80%D0%BE%D0%B4%D0%B0%D0%B6%D0%B8%2F%D0%9E%D0%BF%D1%82";
  const json first = ok("GET", path + "&limit=50");
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(first["items"][0]["department"], "Опт");
  // Has to be an ASSERT: reading a null cursor as a string below would throw.
  ASSERT_TRUE(first["next_cursor"].is_string());
  const json rest = ok("GET", path + "&limit=50&cursor=" + first["next_cursor"].get<std::string>());
  EXPECT_EQ(rest["items"].size(), 1u);
  EXPECT_TRUE(rest["next_cursor"].is_null());
  // The page size of every list caps these pages too.
  server_->set_directory_page_size(0);
  // Zero switches the directory's own limit off, and all three members fit on one page.
  EXPECT_EQ(ok("GET", path + "&limit=50")["items"].size(), 3u);
  server_->set_page_size(1);
  EXPECT_EQ(ok("GET", path + "&limit=50")["items"].size(), 1u);
  // The middle level is not a department.
  EXPECT_EQ(call("GET",
                 "directory/members?path=%2F%D0%9A%D0%BE%D0%BC%D0%BF%D0%B0%D0%BD%D0%B8%D1%8F"
                 "%2F%D0%9F%D1%80%D0%BE%D0%B4%D0%B0%D0%B6%D0%B8")
                .status,
            404);
}

// Sets up shares and links in different states for the summary, then changes and deletes some of
// them to fill the history.
TEST_F(SharingTest, SummaryCountsAndHistoryKinds) {
  const std::string bob = server_->user_id("bob");
  // Bob is in the team and also gets a share of his own, so he is reachable in two ways but must
  // be counted once.
  const std::string team = server_->add_directory_group("Team", {"alice", "bob"});
  const std::string party = server_->add_counterparty("Ромашка", {"Иванов"});
  const std::string path = "nodes/" + file_ + "/shares";
  const std::string share = ok("POST", path, json{{"recipient_id", bob}, {"role", "editor"}})["id"];
  ok("POST", path, json{{"recipient_id", team}, {"role", "viewer"}});
  ok("POST", path, json{{"recipient_id", party + "-r1"}, {"role", "viewer"}});
  const std::string link = create_link({{"name", "Для всех"}})["id"];
  // An expired link, and below it one held for approval. Neither counts as active, which leaves
  // the named link alone. The policy is changed after that link is made, so it needs no approval.
  server_->add_link(file_, {{"expires_at", "2020-01-01T00:00:00Z"}});
  server_->set_link_policy({{"requires_approval", true}});
  create_link(json::object());

  const json summary = ok("GET", "nodes/" + file_ + "/access-summary");
  EXPECT_EQ(summary["unique_users"], 3);  // alice, bob and the representative, each once
  // These numbers count shares, not people: Bob and the representative are the 2 users, the team
  // is the 1 group. By role that is Bob as editor and the other two as viewers.
  EXPECT_EQ(summary["counts"], json({{"users", 2}, {"groups", 1}, {"active_public_links", 1}}));
  EXPECT_EQ(summary["by_role"], json({{"editor", 1}, {"viewer", 2}}));

  ok("PATCH", "shares/" + share, json{{"role", "viewer"}});
  ok("DELETE", "shares/" + share);
  ok("PATCH", "links/" + link, json{{"name", "Другое"}});
  ok("DELETE", "links/" + link);
  server_->add_node_event(file_, "task.created", "bob", {{"text", "Проверить"}});
  std::vector<std::string> kinds;
  const json events = ok("GET", "nodes/" + file_ + "/events")["items"];
  for (const auto& e : events) kinds.push_back(e["kind"]);
  // Newest first. Three links exist but there are two "link" events: the link put in with add_link
  // leaves no event, while the one awaiting approval does.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"task.created", "unlink", "link_change", "unshare",
                                      "share_change", "link", "link", "share", "share", "share"}));
  EXPECT_EQ(events[0]["actor"]["name"], "Bob Example");
  EXPECT_EQ(events[0]["details"]["text"], "Проверить");
  // Index 3 is the "unshare": the event keeps the recipient's name although the share is gone.
  // Index 2, the link change, carries the new name and not "Для всех".
  EXPECT_EQ(events[3]["details"]["recipient"], "Bob Example");
  EXPECT_EQ(events[2]["details"]["name"], "Другое");
}

// Addresses that fail don't fail the request: it succeeds and lists them, for a file and for a
// link alike.
TEST_F(SharingTest, MailNamesTheAddressesItCouldNotReach) {
  const json sent = ok("POST", "nodes/" + file_ + "/send-by-mail",
                       json{{"to", {"a@b.test", "nobody", "c@host.invalid"}}, {"mode", "file"}});
  // "nobody" is not an address, and .invalid is a top-level domain reserved never to resolve. The
  // failed ones keep the order of the request, and 3 minus 2 leaves 1 sent.
  EXPECT_EQ(sent["failed"], json({"nobody", "c@host.invalid"}));
  EXPECT_EQ(sent["sent"], 1);
  EXPECT_EQ(ok("POST", "nodes/" + file_ + "/send-by-mail", json{{"to", {"a@b.test"}}})["failed"],
            json::array());
  // A folder cannot be attached as a file, so this mode is refused for it.
  EXPECT_EQ(call("POST", "nodes/" + folder_ + "/send-by-mail",
                 json{{"to", {"a@b.test"}}, {"mode", "file"}})
                .status,
            400);
  const std::string link = create_link(json::object())["id"];
  EXPECT_EQ(ok("POST", "links/" + link + "/email", json{{"to", {"x@y.invalid"}}})["failed"],
            json({"x@y.invalid"}));
}

// Starts a server of its own with the demo data instead of using the fixture, and checks that the
// data shows each kind of share and link state to a client.
TEST(FakeServerDemo, TheReportIsSharedEveryWay) {
  Options options;
  options.seed_demo = true;
  const auto server = FakeServer::start(options);
  const std::string token = server->issue_tokens("anna").access_token;
  const auto get = [&](const std::string& path) {
    const Answer a = fetch({"--cacert", server->ca_path().string(), "-H",
                            "Authorization: Bearer " + token, server->api_url() + path});
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return a.json();
  };
  const std::string docs = server->node_at(server->personal_storage("anna"), "Документы");
  // node_at gives an empty string when the path leads nowhere. Stopping here avoids requests with
  // no node id in them.
  ASSERT_FALSE(docs.empty());
  const std::string report =
      server->node_at(server->personal_storage("anna"), "Документы/Отчёт 2024.docx");
  ASSERT_FALSE(report.empty());

  std::set<std::string> kinds;
  const json shares = get("nodes/" + report + "/shares");
  for (const auto& s : shares["items"]) {
    const json& r = s["recipient"];
    // value() supplies false when the key is absent, as it is for the system's own users and
    // groups.
    kinds.insert(r.value("counterparty", false) ? "counterparty " + r["kind"].get<std::string>()
                                                : r["kind"].get<std::string>());
  }
  EXPECT_EQ(kinds,
            (std::set<std::string>{"user", "group", "counterparty user", "counterparty group"}));
  const json ldap = get("nodes/" + report + "/ldap-shares")["items"];
  ASSERT_EQ(ldap.size(), 1u);
  EXPECT_FALSE(ldap[0]["warnings"].empty());

  std::set<std::string> states;
  const json links = get("nodes/" + report + "/links");
  for (const auto& l : links["items"]) {
    // Expiry is a flag beside the status, so it is looked at first; otherwise an expired link
    // would be recorded under its status.
    states.insert(l["is_expired"] == true ? "expired" : l["status"].get<std::string>());
  }
  EXPECT_EQ(states, (std::set<std::string>{"active", "expired", "pending_approval"}));
  // Lower bounds, so that the demo data may grow without breaking the test.
  EXPECT_GE(get("link-offers")["items"].size(), 2u);
  EXPECT_GE(get("directory/departments")["items"].size(), 3u);
  EXPECT_GE(get("ldap-groups?q=")["items"].size(), 2u);
  EXPECT_GE(get("counterparties?q=")["items"].size(), 2u);
  EXPECT_GE(get("directory?kind=group")["items"].size(), 2u);
  // People are found as they are typed: "анна" finds "Анна".
  const json found = get("directory?kind=user&q=%D0%B0%D0%BD%D0%BD%D0%B0")["items"];
  // The query is in lower case and the name begins with a capital, so case must be ignored for
  // Cyrillic letters too, not just for ASCII.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["name"], "Анна Смирнова");
  bool task = false;
  const json events = get("nodes/" + report + "/events");
  for (const auto& e : events["items"]) {
    // rfind with position 0 tests for a prefix, so kinds such as "task.created" match.
    task = task || e["kind"].get<std::string>().rfind("task", 0) == 0;
  }
  EXPECT_TRUE(task);
}

}  // namespace
}  // namespace sk::fake::test
