// Requests through the fake server: the token on the wire, refresh before expiry and after a 401,
// the answers that end a sign-in, the accepted statuses and the decoding of error answers.

#include <future>
#include <nlohmann/json.hpp>

#include "client/api_request.h"
#include "integration/fixture.h"
#include "models/node.h"
#include "models/page.h"
#include "models/policy.h"
#include "models/transfer.h"
#include "support/eventually.h"

namespace sk::client::test {
namespace {

using fake::Step;
using std::chrono::seconds;

// Adds nothing to ServerTest; TEST_F takes the suite's name from the fixture class, and this gives
// these tests their own.
class ExecuteTest : public ServerTest {};

// The device header appears only after set_device_id(), and then on the next request without a new
// sign-in.
TEST_F(ExecuteTest, SignedInRequestCarriesTheTokenAndTheUserAgent) {
  sign_in();
  auto me = get_me();
  ASSERT_TRUE(me) << me.error().human();
  EXPECT_EQ(me->value("display_name", ""), "Алиса");
  const auto logged = server_->requests("GET me");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].header("Authorization").value_or("").starts_with("Bearer at_"));
  EXPECT_EQ(logged[0].header("x-sk-device"), std::nullopt);
  EXPECT_EQ(logged[0].header("User-Agent"),
            "Skerry/0.1.95 (linux; " + platform::os_version() + ")");
  // The token request itself carries neither token nor device header.
  const auto token = server_->requests("POST auth/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].header("Authorization"), std::nullopt);

  ASSERT_TRUE(run(client_->set_device_id("dev-1")));
  ASSERT_TRUE(get_me());
  // The log keeps both "GET me" requests, so the last one is the one sent with the device id.
  EXPECT_EQ(server_->requests("GET me").back().header("x-sk-device"), "dev-1");
}

// A user agent given in the configuration replaces the one the client builds for itself. The
// request is not an authorised one, so no sign-in is needed.
TEST_F(ExecuteTest, OwnUserAgentIsKept) {
  transport::TransportConfig config;
  config.user_agent = "Probe/1";
  client_ = make(store_, "probe", config);
  ASSERT_TRUE(run(client_->get_value(client_->url({"server-info"}).value(), false)));
  EXPECT_EQ(server_->requests("GET server-info").at(0).header("User-Agent"), "Probe/1");
}

// The client looks at the life left before it sends, so a token that is about to expire is
// replaced without a 401 on the way.
TEST_F(ExecuteTest, RefreshesBeforeExpiry) {
  server_->set_token_lifetimes(seconds(20), seconds(3600));
  sign_in();
  ASSERT_TRUE(get_me());
  ASSERT_TRUE(get_me());
  // Twenty seconds of life is under the thirty the client wants: a refresh before each request.
  EXPECT_EQ(grants(), (std::vector<std::string>{"password", "refresh_token", "refresh_token"}));
  EXPECT_EQ(server_->requests("GET me").size(), 2u);

  // New lifetimes apply to tokens issued from now on. The client still holds a twenty-second one,
  // so it is refreshed by hand, and the two requests after that must add no grant of their own.
  server_->set_token_lifetimes(seconds(3600), seconds(3600));
  server_->clear_requests();
  ASSERT_TRUE(run(client_->refresh_tokens()));
  ASSERT_TRUE(get_me());
  ASSERT_TRUE(get_me());
  EXPECT_EQ(grants(), std::vector<std::string>{"refresh_token"});
}

// The client learns of the expiry only from the server's answer: it refreshes once and sends the
// same request again.
TEST_F(ExecuteTest, RefreshAfterA401AndOneResend) {
  sign_in();
  // Ends the tokens at the server only. By the client's own clock the token is still good, so it
  // is sent and meets the 401.
  server_->expire_access_tokens();
  server_->clear_requests();
  auto me = get_me();
  ASSERT_TRUE(me) << me.error().human();
  EXPECT_EQ(exchanges(),
            (std::vector<std::string>{"GET me 401", "POST auth/token 200", "GET me 200"}));
  const auto logged = server_->requests("GET me");
  // The resend must carry the new token; repeating the old header would only earn a second 401.
  EXPECT_NE(logged[0].header("Authorization"), logged[1].header("Authorization"));
}

// Starts six requests at once, all holding the same expired token.
TEST_F(ExecuteTest, ConcurrentRequestsShareOneRefresh) {
  sign_in();
  server_->expire_access_tokens();
  server_->clear_requests();
  // Every request meets a 401 with the old token; the first refresh serves them all. A second
  // refresh would end the first one's access token while its resend may still be on the way.
  std::vector<std::optional<Result<nlohmann::json>>> results(6);
  // The results are sized before the calls start because each call keeps a reference to its own
  // element; growing that vector would move the elements away.
  std::vector<std::future<void>> calls;
  for (auto& result : results)
    calls.push_back(runtime_.start(
        Runtime::keep(client_->get_value(client_->url({"me"}).value(), true), result)));
  // Waits for all the calls before a result is read.
  for (auto& call : calls) call.get();
  for (auto& me : results) EXPECT_TRUE(*me) << me->error().human();
  // Six answers of 401 lead to a single token request.
  EXPECT_EQ(grants(), std::vector<std::string>{"refresh_token"});
  EXPECT_TRUE(run(client_->has_tokens()));
}

// The first 401 leads to a refresh, and the code of the second one decides what happens to the
// sign-in: "unauthorized" with a fresh token ends it, "token_expired" leaves it in place. Either
// way the caller gets the second error.
TEST_F(ExecuteTest, SecondFailureAfterTheRefresh) {
  struct Case {
    std::string second_code;
    bool signed_in_after;
  };
  for (const Case& c : {Case{"unauthorized", false}, Case{"token_expired", true}}) {
    SCOPED_TRACE(c.second_code);
    // A new store and client for each case, since the first case ends signed out.
    store_ = secrets::MemorySecretStore::create();
    client_ = make(store_);
    sign_in();
    // Scripted answers are used up one per request: the first meets the original request, the
    // second the resend.
    server_->script("GET me", {Step::error(401, "token_expired"), Step::error(401, c.second_code)});
    server_->clear_requests();
    auto me = get_me();
    ASSERT_FALSE(me);
    EXPECT_TRUE(me.error().is_server_code(c.second_code));
    EXPECT_EQ(me.error().status(), 401);
    // There is no third "GET me": the request is resent once and not in a loop.
    EXPECT_EQ(exchanges(),
              (std::vector<std::string>{"GET me 401", "POST auth/token 200", "GET me 401"}));
    EXPECT_EQ(run(client_->has_tokens()), c.signed_in_after);
    // The secret store has to agree with the client's memory, or a later start could load tokens
    // that were already given up.
    EXPECT_EQ(run(store_->get("tokens:test")).value().has_value(), c.signed_in_after);
  }
}

// A 401 ends the sign-in when its code is "device_revoked" or when the server asks for "relogin".
// An unknown code without that action does not, nor do the 403 answers.
TEST_F(ExecuteTest, AnswersThatEndTheSignInOrNot) {
  struct Case {
    Step step;
    bool signed_in_after;
  };
  const Case cases[] = {
      {Step::error(401, "device_revoked"), false},
      {Step::error(401, "something_else").with_action("relogin"), false},
      {Step::error(401, "something_else"), true},
      {Step::error(403, "device_wiped"), true},  // the callers that care look at it themselves
      {Step::error(403, "account_disabled"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.code);
    // Some cases sign the client out, so each begins with its own store and client.
    store_ = secrets::MemorySecretStore::create();
    client_ = make(store_);
    sign_in();
    server_->script("GET me", {c.step});
    server_->clear_requests();
    auto me = get_me();
    ASSERT_FALSE(me);
    EXPECT_TRUE(me.error().is_server_code(c.step.code));
    EXPECT_TRUE(grants().empty());  // none of these asks for a refresh
    EXPECT_EQ(run(client_->has_tokens()), c.signed_in_after);
  }
}

// Shows which failures of a refresh cost the sign-in: a dropped connection and a 500 leave the
// tokens alone, a 401 removes them.
TEST_F(ExecuteTest, RefreshRefusedOrCutOff) {
  sign_in();
  // Two drops: libcurl tries once more on a fresh connection when a reused one dies unanswered.
  server_->script("POST auth/token", {Step::dropped(), Step::dropped()});
  auto refreshed = run(client_->refresh_tokens());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind(), ErrorKind::network);
  EXPECT_TRUE(run(client_->has_tokens()));  // a later request can try again
  // Removes a drop that was not used up, which would otherwise hit the next token request in place
  // of the 500.
  server_->clear_scripts();

  server_->script("POST auth/token", {Step::error(500, "internal")});
  EXPECT_FALSE(run(client_->refresh_tokens()));

  EXPECT_TRUE(run(client_->has_tokens()));

  // The server now answers the refresh with a real 401. Tokens must go from memory and from the
  // store, and the cache key goes with them.
  server_->revoke_sessions(kAlice);
  refreshed = run(client_->refresh_tokens());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().status(), 401);
  EXPECT_FALSE(run(client_->has_tokens()));
  EXPECT_EQ(run(store_->get("tokens:test")).value(), std::nullopt);
  EXPECT_EQ(client_->current_cache_key(), std::nullopt);
}

// A refresh that waits for the server while the user signs out, or signs out and in again: its
// late answer changes nothing, in memory or in the secret store.
TEST_F(ExecuteTest, ASignOutWinsOverARefreshThatBeganBeforeIt) {
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "signed in again" : "signed out");
    sign_in();
    server_->clear_requests();
    // Three seconds of delay leave room for the sign-out, and in the second round for a new
    // sign-in, before the answer arrives. The delay is used up by the refresh, so that sign-in is
    // answered normally.
    server_->script("POST auth/token", {Step::delayed(seconds(3))});
    std::optional<Result<Ok>> refreshed;
    auto refreshing = runtime_.start(Runtime::keep(client_->refresh_tokens(), refreshed));
    // Waits until the server has the refresh request; signing out earlier could stop the refresh
    // before it began.
    sk::test::eventually([&] { return !server_->requests("POST auth/token").empty(); });

    ASSERT_TRUE(run(client_->clear_tokens()));
    if (again) sign_in();
    // What the store holds after the sign-out, or after the new sign-in. The late answer must
    // leave exactly this behind.
    const auto held = run(store_->get("tokens:test")).value();
    // A logged request keeps status 0 until it is answered. The refresh is at index 0 because the
    // log was cleared just before it.
    ASSERT_EQ(server_->requests("POST auth/token").at(0).status, 0)
        << "the refresh ended before the sign-out: the case was not reached";
    // From here on the late answer has arrived and been dealt with, so the state can be compared.
    refreshing.get();

    ASSERT_TRUE(refreshed);
    EXPECT_EQ(run(client_->has_tokens()), again);
    // Catches a late answer that writes its tokens over those of the new sign-in, or back into an
    // emptied store.
    EXPECT_EQ(run(store_->get("tokens:test")).value(), held);
    if (!again) {
      // After a plain sign-out the refresh reports that nobody is signed in, although the server
      // did answer it.
      ASSERT_FALSE(*refreshed);
      EXPECT_EQ(refreshed->error().kind(), ErrorKind::not_signed_in);
      EXPECT_EQ(client_->current_cache_key(), std::nullopt);
      continue;
    }
    // The tokens of the second sign-in must still work at the server, not merely be present.
    auto me = get_me();
    EXPECT_TRUE(me) << me.error().human();
    ASSERT_TRUE(run(client_->clear_tokens()));
  }
}

// For the refresh request the status alone decides. In the test of other requests, an unknown 401
// code leaves the sign-in in place.
TEST_F(ExecuteTest, AnyRefreshRefusedWith401EndsTheSignIn) {
  // With the server's error record or without one: a page from a proxy, an empty answer.
  const Step cases[] = {
      Step::raw(401, "<html><body>Session ended</body></html>"),
      Step::raw(401, ""),
      Step::error(401, "invalid_grant"),
  };
  for (const auto& step : cases) {
    // Names the case by its raw body, or by its error code when it has none.
    SCOPED_TRACE(step.raw_body.value_or(step.code));
    store_ = secrets::MemorySecretStore::create();
    client_ = make(store_);
    sign_in();
    // Forces the refresh: the old token meets a 401, and the scripted step then answers the token
    // request.
    server_->expire_access_tokens();
    server_->script("POST auth/token", {step});
    auto me = get_me();
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().status(), 401);
    EXPECT_FALSE(run(client_->has_tokens()));
    EXPECT_EQ(run(store_->get("tokens:test")).value(), std::nullopt);
    // With the tokens gone the next call fails with not_signed_in, where the first one still
    // carried the server's 401.
    me = get_me();
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().kind(), ErrorKind::not_signed_in);
  }
}

// A request marked as not authorised is sent without a token, so even a "token_expired" answer to
// it starts no refresh.
TEST_F(ExecuteTest, UnauthorizedRequestsNeverTouchTheTokens) {
  sign_in();
  server_->expire_access_tokens();
  server_->script("GET server-info", {Step::error(401, "token_expired")});
  server_->clear_requests();
  auto info = run(client_->get_value(client_->url({"server-info"}).value(), false));
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is_server_code("token_expired"));
  EXPECT_TRUE(grants().empty());
  EXPECT_EQ(server_->requests("GET server-info").at(0).header("Authorization"), std::nullopt);
}

// Besides ordinary success, execute() passes on a 304. A redirect counts as an answer outside the
// contract unless the request accepts redirects, and then it is handed over without being
// followed.
TEST_F(ExecuteTest, AcceptedStatuses) {
  sign_in();
  ApiRequest request;
  request.url = client_->url({"me"}).value();
  request.authorized = true;

  server_->script("GET me", {Step::raw(304, "")});
  auto response = run(client_->execute(request));
  ASSERT_TRUE(response) << response.error().human();
  EXPECT_EQ(response->status, 304);

  const auto redirect = Step::raw(302, "").with_header("Location", server_->url() + "/elsewhere");
  server_->script("GET me", {redirect});
  response = run(client_->execute(request));
  ASSERT_FALSE(response);
  // The text ends after the colon because the excerpt of an empty body is empty.
  EXPECT_EQ(response.error().human(),
            "ответ сервера не соответствует контракту: HTTP 302, тело не по контракту: ");

  request.accept_redirects = true;
  server_->script("GET me", {redirect});
  response = run(client_->execute(request));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);

  // The resend after a refresh is judged by the same rule as the first send.
  for (const bool redirects : {true, false}) {
    SCOPED_TRACE(redirects ? "redirects accepted" : "redirects refused");
    request.accept_redirects = redirects;
    // The 401 answers the first send and the redirect answers the resend.
    server_->script("GET me", {Step::error(401, "token_expired"), redirect});
    server_->clear_requests();
    response = run(client_->execute(request));
    EXPECT_EQ(exchanges(),
              (std::vector<std::string>{"GET me 401", "POST auth/token 200", "GET me 302"}));
    // The exchanges are the same in both rounds; only the verdict on the final 302 differs.
    ASSERT_EQ(response.has_value(), redirects);
    if (redirects)
      EXPECT_EQ(response->status, 302);
    else
      EXPECT_EQ(response.error().kind(), ErrorKind::contract);
  }
}

// A download answered with a redirect to the stored content, where the first send also meets an
// expired token. The refresh, the resend and the following of the redirect must come in that order
// within one call.
TEST_F(ExecuteTest, ContentRedirectedRightAfterARefresh) {
  sign_in();
  // The redirect leads to the same server, so the request for the blob shows up in this server's
  // log too.
  server_->set_download_redirect(fake::DownloadRedirect::same_origin);
  const std::string file =
      server_->put_file(server_->root_of(server_->personal_storage(kAlice)), "a.txt", "content");
  server_->expire_access_tokens();
  server_->clear_requests();
  auto answer = run(client_->download_content(file, {}));
  ASSERT_TRUE(answer) << answer.error().human();
  EXPECT_EQ(answer->status, 200);
  // Reading the body consumes the answer, hence the move. The argument is the most it may read,
  // here 1 MiB.
  auto body = run(std::move(*answer).read_all(1u << 20));
  ASSERT_TRUE(body) << body.error().human();
  EXPECT_EQ(*body, "content");
  EXPECT_EQ(exchanges(), (std::vector<std::string>{"GET files/*/content 401", "POST auth/token 200",
                                                   "GET files/*/content 302", "GET /blobs/* 200"}));
}

// Four answers are scripted at once and each get_me() takes the next, so the order of the calls
// matters.
TEST_F(ExecuteTest, ErrorAnswersDecoded) {
  sign_in();
  // Longer than the excerpt an error quotes: "<html>" and 194 of the 300 letters fill its 200
  // bytes, so neither the Cyrillic letter nor the closing tag gets into the message.
  const std::string html = "<html>" + std::string(300, 'x') + "Ж</html>";
  server_->script("GET me", {Step::raw(502, html), Step::raw(404, html), Step::raw(404, ""),
                             Step::error(404, "not_found", "Нет такого").retry_after(7)});
  auto me = get_me();
  ASSERT_FALSE(me);
  // A 502 without a server record is told as a temporary network failure and its page is not
  // quoted, unlike the 404 below.
  EXPECT_EQ(me.error().human(), "сеть: сервер временно недоступен (HTTP 502)");
  // Without a server record the answer's status still travels with the error.
  EXPECT_EQ(me.error().status(), 502);

  me = get_me();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().human(),
            "ответ сервера не соответствует контракту: HTTP 404, тело не по "
            "контракту: " +
                html.substr(0, 200));
  EXPECT_EQ(me.error().status(), 404);
  me = get_me();
  EXPECT_EQ(me.error().human(),
            "ответ сервера не соответствует контракту: HTTP 404, тело не по контракту: ");
  EXPECT_EQ(me.error().kind(), ErrorKind::contract);
  EXPECT_EQ(me.error().status(), 404);

  // With a proper record the error has the kind server, shows the server's own words and carries
  // the delay to wait before trying again.
  me = get_me();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().kind(), ErrorKind::server);
  EXPECT_EQ(me.error().status(), 404);
  EXPECT_EQ(me.error().human(), "Нет такого");
  EXPECT_EQ(me.error().detail().retry_after_s, 7u);
  // None of these failures touches the sign-in.
  EXPECT_TRUE(run(client_->has_tokens()));
}

// The same kind of answer is judged by the method that reads it: get_value() wants one whole JSON
// document, send_for_value() accepts an empty answer as null, the strict form of send_with_body()
// does not, and send_for_unit() ignores what the body says.
TEST_F(ExecuteTest, AnswerReadingModes) {
  sign_in();
  const auto url = client_->url({"me"}).value();
  // The valid object is followed by a stray letter, so reading only the first value would wrongly
  // pass.
  server_->script("GET me", {Step::raw(200, "{\"a\":1} x", "application/json")});
  auto value = run(client_->get_value(url, true));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind(), ErrorKind::contract);

  server_->script("POST nodes", {Step::raw(204, "")});
  const auto nodes = client_->url({"nodes"}).value();
  auto loose = run(client_->send_for_value("POST", nodes, {{"x", 1}}));
  ASSERT_TRUE(loose) << loose.error().human();
  EXPECT_TRUE(loose->is_null());

  // The same empty 204 as above, now read by the strict form.
  server_->script("POST nodes", {Step::raw(204, "")});
  auto strict = run(client_->send_with_body("POST", nodes, {{"x", 1}}, {}, true));
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind(), ErrorKind::contract);

  server_->script("DELETE trash", {Step::raw(200, "not json at all")});
  EXPECT_TRUE(run(client_->send_for_unit("DELETE", client_->url({"trash"}).value(), {}, true)));
}

// Each kind of answer is read up to its own bound and no further: at the bound it reads, one byte
// more fails with the bound in the text, whatever reading mode the operation has; a page of a
// listing may be larger than any record.
TEST_F(ExecuteTest, AnswersAreReadUpToTheBoundOfTheirKind) {
  sign_in();
  // Spaces after a JSON document are allowed, so the size can be set to the byte without changing
  // the meaning. The size must not be below the text's length, since resize() would then cut it.
  const auto padded = [](std::string json, std::size_t size) {
    json.resize(size, ' ');
    return json;
  };
  const auto too_long = [](std::size_t bound) {
    return "ответ сервера не соответствует контракту: ответ больше предела " +
           std::to_string(bound) + " Б";
  };
  const std::size_t value_bound = transport::kAnswerLimit;
  const auto me = client_->url({"me"}).value();
  const auto nodes = client_->url({"nodes"}).value();

  // The first answer is exactly at the bound, the second one byte over it; two calls of policy()
  // take them in turn.
  server_->script("GET policy",
                  {Step::raw(200, padded("{}", kRecordLimit), "application/json"),
                   Step::raw(200, padded("{}", kRecordLimit + 1), "application/json")});
  EXPECT_TRUE(run(client_->policy()));
  auto policy = run(client_->policy());
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().human(), too_long(kRecordLimit));

  server_->script("GET me", {Step::raw(200, padded("{}", value_bound), "application/json"),
                             Step::raw(200, padded("{}", value_bound + 1), "application/json")});
  EXPECT_TRUE(run(client_->get_value(me, true)));
  auto value = run(client_->get_value(me, true));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().human(), too_long(value_bound));

  // Where an unreadable answer counts as none, one past its bound still fails.
  server_->script("POST nodes",
                  {Step::raw(200, padded("{}", value_bound + 1), "application/json")});
  auto loose = run(client_->send_for_value("POST", nodes, {{"x", 1}}));
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().human(), too_long(value_bound));

  // An error body is read up to its own, smaller bound; the status stays with the error.
  server_->script("GET me",
                  {Step::raw(404, padded("{}", kErrorBodyLimit + 1), "application/json")});
  auto refused = run(client_->get_value(me, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().human(), too_long(kErrorBodyLimit));
  // The failure to read the body must not hide that the server had answered 404.
  EXPECT_EQ(refused.error().status(), 404);

  const std::string root = server_->root_of(server_->personal_storage(kAlice));
  // One byte more than get_value() would read, but a listing has a larger bound, so the page is
  // accepted.
  server_->script("GET nodes/*/children",
                  {Step::raw(200, padded(R"({"items":[]})", value_bound + 1), "application/json")});
  auto page = run(client_->get_page(client_->url({"nodes", id(root), "children"}).value(), true));
  EXPECT_TRUE(page) << page.error().human();
}

// Reads a listing, copies a folder and then reads a listing with a broken item in it.
TEST_F(ExecuteTest, PagesAndNodes) {
  sign_in();
  const std::string root = server_->root_of(server_->personal_storage(kAlice));
  server_->put_file(root, "a b.txt", "hello");
  const std::string folder = server_->make_folder(root, "Папка");
  auto page = run(client_->get_page(client_->url({"nodes", id(root), "children"}).value(), true));
  ASSERT_TRUE(page) << page.error().human();
  // The file and the folder made above; the copy does not exist yet.
  ASSERT_EQ(page->items.size(), 2u);

  // Copies the folder into the root under a new name. The answer is read as a node, and its name
  // shows that the server took the name from the body.
  auto copied = run(client_->send_placement(
      "POST", client_->url({"nodes", id(folder), "copy"}).value(),
      models::node_copy_body(root, std::string("Копия"), std::nullopt), {}, true));
  ASSERT_TRUE(copied) << copied.error().human();
  EXPECT_EQ(copied->name, "Копия");

  // The only item has a number for an id and no other fields. The page must fail as a whole
  // instead of leaving the item out.
  server_->script("GET nodes/*/children", {Step::raw(200, R"({"items":[{"id":1}]})")});
  page = run(client_->get_page(client_->url({"nodes", id(root), "children"}).value(), true));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), ErrorKind::contract);
}

// An authorised request to another server's address must fail before anything is sent. The empty
// log of that server proves that the token did not leave.
TEST_F(ExecuteTest, TokenStaysWithTheServer) {
  sign_in();
  auto other = fake::FakeServer::start();
  server_->clear_requests();
  ApiRequest request;
  request.url = other->api_url() + "me";
  request.authorized = true;
  auto response = run(client_->execute(request));
  ASSERT_FALSE(response);
  EXPECT_TRUE(other->requests().empty());
}

// A failed reconfiguration leaves the old transport in use, and a successful one lets the next
// request go through without a new sign-in.
TEST_F(ExecuteTest, ReconfigureKeepsRequestsWorking) {
  sign_in();
  transport::TransportConfig bad;
  // The PEM frame is well formed but its content is not base64, so building the new transport
  // fails.
  bad.ca_pem = {"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"};
  bad.system_roots = server_->ca_path();
  EXPECT_FALSE(client_->reconfigure(bad));
  EXPECT_TRUE(get_me());
  transport::TransportConfig good;
  // The new configuration must name the fake server's authority again; without it the certificate
  // would not be trusted and the last request would fail.
  good.system_roots = server_->ca_path();
  good.proxy = transport::ProxyNone{};
  ASSERT_TRUE(client_->reconfigure(good));
  EXPECT_TRUE(get_me());
}

// What the last exchange found of the server: nothing before the first, an answer of any status,
// a certificate this client does not trust, and no connection once the server has stopped.
TEST_F(ExecuteTest, ReachFollowsTheLastExchange) {
  using Reach = ApiClient::Reach;
  const auto info = client_->url({"server-info"}).value();
  EXPECT_EQ(client_->reach(), Reach::unknown);
  ASSERT_TRUE(run(client_->get_value(info, false)));
  EXPECT_EQ(client_->reach(), Reach::answered);
  server_->script("GET server-info", {Step::error(500, "internal")});
  // The call fails for its caller, yet a 500 is still an answer, so the server counts as reached.
  ASSERT_FALSE(run(client_->get_value(info, false)));
  EXPECT_EQ(client_->reach(), Reach::answered);

  // Leaves out system_roots, so this client does not know the authority behind the fake server's
  // certificate.
  transport::TransportConfig system;
  system.proxy = transport::ProxyNone{};
  auto stranger = ApiClient::create(server_->url(), platform::Platform::linux, store_, "stranger",
                                    system, runtime_.executors());
  ASSERT_TRUE(stranger);
  // The same URL works for client_, because both clients were made for the same server; only the
  // trust differs.
  auto refused = run((*stranger)->get_value(info, false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().untrusted_certificate()) << refused.error().human();
  EXPECT_EQ((*stranger)->reach(), Reach::untrusted);

  // Comes last, as the steps above need a running server. The state of client_ then moves from
  // answered to unreachable.
  server_->stop();
  ASSERT_FALSE(run(client_->get_value(info, false)));
  EXPECT_EQ(client_->reach(), Reach::unreachable);
}

}  // namespace
}  // namespace sk::client::test
