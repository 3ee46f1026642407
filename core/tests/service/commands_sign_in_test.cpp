// The sign-in and storage commands through the dispatcher, against the fake server: argument
// errors in reading order, the sign-in flows end to end, and the web sign-in requests.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/api_client.h"
#include "service/ipc.h"
#include "service/support/service_fixture.h"

namespace sk::service::commands_sign_in_test {
namespace {

using fake::Step;
using nlohmann::json;
using test::kAlice;
using test::kAlicePassword;
using test::kBob;
using test::kBobCode;
using test::kBobPassword;

// Each test calls start_signed_out() first and then drives the commands through call(). The
// helpers below let a test compare a reply with what the client really holds, so a reply that
// merely claims success is not enough.
class SignInCommandsTest : public test::SignedOutTest {
 protected:
  // Meant for whole-object comparison: an extra key in the reply fails the test just as a wrong
  // user or storage key does.
  json ok_reply(const std::string& user) const {
    return {{"state", "ok"}, {"user", user}, {"storage_key", storage_.key}};
  }

  // Asks the runtime's client whether it holds tokens instead of trusting the last reply, which
  // makes it usable after failed commands and after logout as well.
  bool signed_in() { return run(rt_->client->has_tokens()); }

  // Returns void because the ASSERT macros need it. A failed ASSERT leaves just this helper, so
  // the calling test goes on and its later failures may follow from this one.
  void sign_in_alice() {
    auto reply = call("login_password", {{"login", kAlice}, {"password", kAlicePassword}});
    ASSERT_TRUE(reply) << reply.error().human();
    ASSERT_EQ(*reply, ok_reply("Алиса"));
  }
};

// Signs in first, so that a refusal comes from the arguments and not from a missing sign-in.
TEST_F(SignInCommandsTest, ArgumentErrorsInReadingOrder) {
  start_signed_out();
  sign_in_alice();
  struct Case {
    const char* cmd;
    json params;
    const char* error;
  };
  // A value of the wrong type gets the same text as an absent one: server 7 reads like no server,
  // and a null url like neither url nor code. For approve, the string "true" and the number 1 are
  // refused too, so a decision is not made from a value that merely resembles a boolean.
  const std::vector<Case> cases = {
      {"add_storage", json::object(), "нужен server"},
      {"add_storage", {{"server", 7}}, "нужен server"},
      {"login_password", {{"password", "x"}}, "нужен login"},
      {"login_password", {{"login", "x"}}, "нужен password"},
      {"login_mfa", {{"code", "1"}}, "нужен challenge"},
      {"login_mfa", {{"challenge", "c"}}, "нужен code"},
      {"login_pair", {{"url", nullptr}}, "нужен url или code"},
      {"login_app_finish", json::object(), "нужен callback_url"},
      {"login_request_decide", {{"approve", true}}, "нет id"},
      {"login_request_decide", {{"id", "r1"}}, "нужен approve"},
      {"login_request_decide", {{"id", "r1"}, {"approve", "true"}}, "нужен approve"},
      {"login_request_decide", {{"id", "r1"}, {"approve", 1}}, "нужен approve"},
  };
  for (const auto& c : cases) {
    // The rows share the checks below, so the trace is what tells which command and parameters
    // failed.
    SCOPED_TRACE(std::string(c.cmd) + " " + c.params.dump());
    auto reply = call(c.cmd, c.params);
    // Fatal, because error() may be read only from a reply that failed.
    ASSERT_FALSE(reply);
    // The kind separates a refusal made by the service itself from ErrorKind::server, which a
    // wrong second-factor code gives in the next test.
    EXPECT_EQ(reply.error().kind(), ErrorKind::message);
    EXPECT_EQ(reply.error().human(), c.error);
  }
  // None of them reached the server.
  EXPECT_TRUE(server_->requests("POST login-requests/*/approve").empty());
  // The value of approve picks the path, so a misread argument could have ended up on either one;
  // both are checked.
  EXPECT_TRUE(server_->requests("POST login-requests/*/deny").empty());
}

// One sign-in followed through its states: none, password accepted, wrong code, right code, signed
// out. Each part relies on the state left by the one before, so the order matters.
TEST_F(SignInCommandsTest, PasswordSecondFactorStatusAndLogout) {
  start_signed_out();
  auto state = call("login_status");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, json({{"state", "none"}}));

  auto step = call("login_password", {{"login", kBob}, {"password", kBobPassword}});
  ASSERT_TRUE(step) << step.error().human();
  // "step" is a successful reply, yet no tokens exist until the code is confirmed. The challenge
  // it carries ties the following login_mfa calls to this password.
  ASSERT_EQ((*step)["state"], "step");
  ASSERT_TRUE((*step)["challenge"].is_string());
  EXPECT_FALSE(signed_in());

  // A wrong code is the server's error and does not use up the challenge: the same one is sent
  // again with the right code and succeeds.
  auto wrong = call("login_mfa", {{"challenge", (*step)["challenge"]}, {"code", "000000"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::server);
  auto done = call("login_mfa", {{"challenge", (*step)["challenge"]}, {"code", kBobCode}});
  ASSERT_TRUE(done) << done.error().human();
  EXPECT_EQ(*done, ok_reply("Боб"));
  EXPECT_TRUE(signed_in());

  auto out = call("logout", {{"storage_key", storage_.key}});
  ASSERT_TRUE(out) << out.error().human();
  EXPECT_EQ(*out, json({{"ok", true}}));
  EXPECT_FALSE(signed_in());
  // Two layers are checked: the outer result says that the store could be read, the inner one that
  // it holds no entry under the key. A failed read must not pass for removed tokens.
  auto stored = run(store_->get("tokens:" + storage_.key));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);

  // A key that belongs to no storage is an error, not a logout with nothing to do.
  auto unknown = call("logout", {{"storage_key", "nowhere"}});
  EXPECT_FALSE(unknown);
}

TEST_F(SignInCommandsTest, PairingTakesTheLinkBeforeTheCode) {
  start_signed_out();
  const std::string code = server_->issue_pair_code(kAlice);
  // An empty link is used as it is: the valid code beside it is not read.
  auto empty_link = call("login_pair", {{"url", ""}, {"code", code}});
  EXPECT_FALSE(empty_link);
  EXPECT_FALSE(signed_in());

  // The roles are swapped here: the code is junk, so the sign-in can succeed only through the
  // link.
  auto reply = call("login_pair", {{"url", server_->pair_link(code)}, {"code", "not-a-code"}});
  ASSERT_TRUE(reply) << reply.error().human();
  EXPECT_EQ(*reply, ok_reply("Алиса"));
  EXPECT_TRUE(signed_in());
}

// The same command has two forms: without folder_id it lists the storages, with it the contents of
// that folder.
TEST_F(SignInCommandsTest, ListRemoteAndStorageRemoval) {
  start_signed_out();
  sign_in_alice();
  auto storages = call("list_remote");
  ASSERT_TRUE(storages) << storages.error().human();
  ASSERT_TRUE(storages->is_array());
  ASSERT_FALSE(storages->empty());
  const std::string root = server_->root_of(server_->personal_storage(kAlice));
  server_->make_folder(root, "Отчёты");
  auto children = call("list_remote", {{"folder_id", root}});
  ASSERT_TRUE(children) << children.error().human();
  // dump() leaves UTF-8 unescaped by default, so the Cyrillic name can be found in the text
  // without fixing the shape of an entry.
  EXPECT_NE(children->dump().find("Отчёты"), std::string::npos);

  auto removed = call("remove_storage", {{"storage_key", storage_.key}});
  ASSERT_TRUE(removed) << removed.error().human();
  EXPECT_EQ(*removed, json({{"ok", true}}));
  // Removal has to take the running part away as well, so the service no longer finds a runtime
  // under the key.
  EXPECT_FALSE(run(service_->runtime(storage_.key)));
}

TEST_F(SignInCommandsTest, WebSignInRequestsAreListedAndDecided) {
  start_signed_out();
  sign_in_alice();
  const std::string first = server_->add_login_request(kAlice, "123456", "10.0.0.7", "Firefox");
  // Added without an address or browser, to show that a missing address is listed as null.
  const std::string second = server_->add_login_request(kAlice, "654321");

  auto listed = call("login_requests");
  ASSERT_TRUE(listed) << listed.error().human();
  EXPECT_EQ((*listed)["supported"], true);
  ASSERT_EQ((*listed)["items"].size(), 2u);
  // Entries are matched by id, so the test does not depend on the order in which the server lists
  // them.
  for (const auto& item : (*listed)["items"]) {
    if (item["id"] == first) {
      EXPECT_EQ(item["code"], "123456");
      EXPECT_EQ(item["ip"], "10.0.0.7");
      EXPECT_EQ(item["user_agent"], "Firefox");
    } else {
      EXPECT_EQ(item["id"], second);
      EXPECT_TRUE(item["ip"].is_null());
    }
  }

  auto approved = call("login_request_decide", {{"id", first}, {"approve", true}});
  ASSERT_TRUE(approved) << approved.error().human();
  EXPECT_EQ(*approved, json({{"result", "done"}}));
  EXPECT_EQ(server_->login_request_state(first), "approved");
  auto denied = call("login_request_decide", {{"id", second}, {"approve", false}});
  ASSERT_TRUE(denied) << denied.error().human();
  EXPECT_EQ(server_->login_request_state(second), "denied");

  // Decided already (409) or never there (404): gone, with the server's code.
  auto again = call("login_request_decide", {{"id", first}, {"approve", false}});
  ASSERT_TRUE(again) << again.error().human();
  EXPECT_EQ(*again, json({{"result", "gone"}, {"code", "already_decided"}}));
  auto missing = call("login_request_decide", {{"id", "no-such"}, {"approve", true}});
  ASSERT_TRUE(missing) << missing.error().human();
  EXPECT_EQ(*missing, json({{"result", "gone"}, {"code", "not_found"}}));

  // Other failures stay failures.
  server_->script("POST login-requests/*/approve", {Step::error(403, "forbidden", "Нельзя")});
  auto failed = call("login_request_decide", {{"id", second}, {"approve", true}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_server_code("forbidden"));
  server_->script("GET login-requests", {Step::error(403, "forbidden", "Нельзя")});
  auto refused = call("login_requests");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_server_code("forbidden"));
}

// Two ways for a server to lack the feature, its support switched off and a 501 answer, both give
// a successful reply with supported false rather than an error.
TEST_F(SignInCommandsTest, ServerWithoutWebSignInRequests) {
  start_signed_out();
  sign_in_alice();
  server_->set_login_requests_supported(false);
  auto listed = call("login_requests");
  ASSERT_TRUE(listed) << listed.error().human();
  EXPECT_EQ(*listed, json({{"items", json::array()}, {"supported", false}}));
  server_->script("GET login-requests", {Step::error(501, "not_implemented", "Нет")});
  // Support is switched back on so that the scripted 501 alone can account for supported being
  // false.
  server_->set_login_requests_supported(true);
  listed = call("login_requests");
  ASSERT_TRUE(listed) << listed.error().human();
  EXPECT_EQ((*listed)["supported"], false);
}

}  // namespace
}  // namespace sk::service::commands_sign_in_test
