// The change feed against the fake server: the request's query and time limit, the long poll that
// answers as soon as a change is recorded, and the strict reading of the page.

#include <future>
#include <nlohmann/json.hpp>

#include "client/api_request.h"
#include "integration/fixture.h"
#include "models/change.h"
#include "support/eventually.h"

namespace sk::client::test {
namespace {

using fake::Step;
using std::chrono::seconds;

// Starts each test signed in and with an empty request log, so the tests can count requests and
// index them from their own first one.
class ChangesTest : public ServerTest {
 protected:
  void SetUp() override {
    // Has to come first: the server and client used below belong to the base fixture.
    ServerTest::SetUp();
    sign_in();
    root_ = server_->root_of(server_->personal_storage(kAlice));
    // Drops the requests of the sign-in from the log.
    server_->clear_requests();
  }
  // Root folder of the signed-in user's personal storage; folders made in it are the changes the
  // tests wait for.
  std::string root_;
};

// The time limit is thirty seconds plus the wait, and the wait is cut to sixty: asking for 300
// sends wait=60 with a limit of 90 s. A wait of zero is left out of the query and makes an
// ordinary request, not a long poll. The page limit goes through uncut, up to the largest 32-bit
// value.
TEST_F(ChangesTest, QueryAndTimeLimit) {
  struct Case {
    std::optional<std::string> cursor;
    std::uint64_t wait;
    std::optional<std::uint32_t> limit;
    std::string url_tail;
    seconds timeout;
    bool long_poll;  // only the request's own limit, no stall limit
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, std::nullopt, "changes?", seconds(30), false},
      {std::nullopt, 30, std::nullopt, "changes?wait=30", seconds(60), true},
      {std::nullopt, 300, std::nullopt, "changes?wait=60", seconds(90), true},
      {"c 1", 0, 200, "changes?cursor=c+1&limit=200", seconds(30), false},
      {"c1", 5, 4294967295u, "changes?cursor=c1&wait=5&limit=4294967295", seconds(35), true},
  };
  for (const auto& c : cases) {
    const ApiRequest request = client_->changes_request(c.cursor, c.wait, c.limit);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, client_->base_url() + c.url_tail);
    EXPECT_EQ(request.timeout, c.timeout) << c.url_tail;
    EXPECT_TRUE(request.authorized);
    // The limit reaches the transport as it is.
    auto prepared = run(client_->authorize(request));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->timeout, c.timeout);
    EXPECT_EQ(prepared->long_poll, c.long_poll) << c.url_tail;
  }
}

// The server stays silent for three seconds while the transport allows one second of stall. The
// request can only succeed if a long poll is exempt from that limit.
TEST_F(ChangesTest, LongPollOutlastsTheStallLimit) {
  transport::TransportConfig quick;
  quick.stall_limit = seconds(1);
  // A new client on the same store, because the stall limit is part of the configuration given at
  // creation. It signs in by loading the tokens saved earlier.
  client_ = make(store_, "tokens:test", quick);
  ASSERT_TRUE(run(client_->load_tokens()));
  // Shorter than the ten seconds asked for below, so the server ends the wait and the test does
  // not take the full time.
  server_->set_long_poll_cap(seconds(3));
  auto start = run(client_->changes(std::nullopt, 0, std::nullopt));
  ASSERT_TRUE(start) << start.error().human();
  // Three silent seconds at the server, then an empty page.
  auto page = run(client_->changes(start->cursor, 10, std::nullopt));
  ASSERT_TRUE(page) << page.error().human();
  EXPECT_TRUE(page->changes.empty());
  EXPECT_EQ(server_->requests("GET changes").back().status, 200);
}

// Without a cursor the server answers with reset and a starting cursor; the two folders made
// afterwards are then read page by page from there.
TEST_F(ChangesTest, ReadsThePageFromTheServer) {
  auto first = run(client_->changes(std::nullopt, 0, std::nullopt));
  ASSERT_TRUE(first) << first.error().human();
  EXPECT_TRUE(first->reset);
  EXPECT_FALSE(first->cursor.empty());
  const auto logged = server_->requests("GET changes");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "/api/client/v1/changes?");
  EXPECT_TRUE(logged[0].header("Authorization").value_or("").starts_with("Bearer "));

  const std::string a = server_->make_folder(root_, "a");
  const std::string b = server_->make_folder(root_, "b");
  // One change per page while two are waiting, so has_more must be true and the returned cursor
  // must lead to the second folder.
  auto page = run(client_->changes(first->cursor, 0, 1));
  ASSERT_TRUE(page) << page.error().human();
  EXPECT_FALSE(page->reset);
  ASSERT_EQ(page->changes.size(), 1u);
  EXPECT_EQ(page->changes[0].op, models::ChangeOp::created);
  EXPECT_EQ(page->changes[0].node_id, a);
  EXPECT_EQ(page->has_more, true);
  page = run(client_->changes(page->cursor, 0, std::nullopt));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->changes.size(), 1u);
  EXPECT_EQ(page->changes[0].node_id, b);
  EXPECT_EQ(page->has_more, false);
  // Index 1 is the second request of this test. A wait of zero has left no pair in its query.
  EXPECT_EQ(server_->requests("GET changes").at(1).query, "cursor=" + first->cursor + "&limit=1");
}

TEST_F(ChangesTest, LongPollAnswersAsSoonAsAChangeIsRecorded) {
  // The longest wait the client asks for.
  constexpr seconds kWait{60};
  // With the server's cap equal to the wait, an early answer can only come from the recorded
  // change and not from the cap running out.
  server_->set_long_poll_cap(kWait);
  auto start = run(client_->changes(std::nullopt, 0, std::nullopt));
  ASSERT_TRUE(start);
  std::optional<Result<models::ChangesPage>> out;
  // Runs in the background, since this thread has to make the folder while the request is held.
  // The result lands in out, which may be read once the future is ready.
  auto done = runtime_.start(
      Runtime::keep(client_->changes(start->cursor, kWait.count(), std::nullopt), out));
  // Held at the server until something happens.
  sk::test::eventually([&] { return server_->waiting_requests() > 0; });
  ASSERT_EQ(server_->waiting_requests(), 1u);
  // The request must still be open after a short while; otherwise the answer would not prove that
  // the change released it.
  EXPECT_NE(done.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
  const std::string made = server_->make_folder(root_, "new");
  // Well before the end of the wait.
  ASSERT_EQ(done.wait_for(kWait / 3), std::future_status::ready);
  done.get();
  ASSERT_TRUE(out && *out) << (*out).error().human();
  ASSERT_EQ((**out).changes.size(), 1u);
  EXPECT_EQ((**out).changes[0].node_id, made);
  EXPECT_EQ(server_->requests("GET changes").back().query, "cursor=" + start->cursor + "&wait=60");
}

// "items" is read in place of "changes", a missing list counts as empty, unknown keys are ignored
// and a missing has_more stays unset. A missing page cursor, a repeated key, an incomplete change
// or text after the document makes the whole page a contract error. Trailing spaces are allowed.
TEST_F(ChangesTest, StrictPageReading) {
  struct Case {
    const char* body;
    bool ok;
    std::size_t changes = 0;
    std::optional<bool> has_more;
  };
  const std::vector<Case> cases = {
      {R"({"items":[{"cursor":"1","op":"created","node_id":"n"}],"cursor":"c","reset":false})",
       true, 1, std::nullopt},
      {R"({"cursor":"c","reset":true} )", true, 0, std::nullopt},
      {R"({"changes":[],"cursor":"c","reset":false,"has_more":true,"extra":1})", true, 0, true},
      {R"({"changes":[{"cursor":"1","op":"created"}],"cursor":"c"})", false, 0, std::nullopt},
      {R"({"changes":[],"reset":false})", false, 0, std::nullopt},
      {R"({"cursor":"c","cursor":"d","reset":false})", false, 0, std::nullopt},
      {R"({"changes":[{"op":"created"}],"cursor":"c","reset":false})", false, 0, std::nullopt},
      {R"({"cursor":"c","reset":false} x)", false, 0, std::nullopt},
      {"<html>", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The status is 200 for each row, so the body alone decides the outcome.
    server_->script("GET changes", {Step::raw(200, c.body, "application/json")});
    auto page = run(client_->changes(std::string("c"), 0, std::nullopt));
    ASSERT_EQ(page.has_value(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(page.error().kind(), ErrorKind::contract) << c.body;
      continue;
    }
    EXPECT_EQ(page->changes.size(), c.changes) << c.body;
    EXPECT_EQ(page->has_more, c.has_more) << c.body;
    EXPECT_EQ(page->cursor, "c");
  }
  // An answer with an error status is not judged as a page: the caller gets the server's status.
  server_->script("GET changes", {Step::error(503, "unavailable", "Позже")});
  auto failed = run(client_->changes(std::nullopt, 0, std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status(), 503);
}

}  // namespace
}  // namespace sk::client::test
