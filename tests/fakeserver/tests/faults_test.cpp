// Scripted faults per route, the request log and its watcher, and stopping
// while requests are still held.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "fixture.h"

namespace sk::fake::test {
namespace {

using nlohmann::json;

TEST_F(FakeServerTest, ScriptedStepsAreUsedUpInOrderThenTheRouteAnswers) {
  server_->script("GET nodes/*", {Step::error(503, "overloaded", "busy").retry_after(7),
                                  Step::dropped(), Step::raw(502, "<html>bad gateway</html>")});
  const std::string path = "nodes/" + root_;

  const Answer busy = call("GET", path);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.json(),
            json::parse(R"({"error":{"code":"overloaded","message":"busy","retry_after_s":7}})"));
  const Answer dropped = call("GET", path);
  EXPECT_EQ(dropped.exit_code, 52) << dropped.err;  // empty reply from server
  const Answer html = call("GET", path);
  EXPECT_EQ(html.status, 502);
  EXPECT_EQ(html.header("content-type"), "text/html");
  EXPECT_EQ(html.body, "<html>bad gateway</html>");
  const Answer normal = call("GET", path);
  EXPECT_EQ(normal.status, 200);
  EXPECT_EQ(normal.json()["id"], root_);

  const auto log = server_->requests("GET nodes/*");
  ASSERT_EQ(log.size(), 4u);
  std::vector<int> statuses;
  for (const auto& r : log) statuses.push_back(r.status);
  EXPECT_EQ(statuses, (std::vector<int>{503, 0, 502, 200}));
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/api/client/v1/nodes/" + root_);
  EXPECT_EQ(log[0].header("authorization"), "Bearer " + token_);
}

TEST_F(FakeServerTest, TheNthRequestOfAnyRouteFailsOnceWhileEveryRequestIsCounted) {
  const std::string file = server_->put_file(root_, "a.txt", "a");
  server_->script("GET me", {Step::error(503, "overloaded")});
  server_->fail_nth(3, Step::error(500, "internal", "third"));
  EXPECT_EQ(server_->counted(), 0u);

  // Counting takes every route; the nth request gets the step even where a route script waits,
  // and that script is still there for the next request of its route.
  EXPECT_EQ(call("GET", "nodes/" + root_ + "/children").status, 200);
  EXPECT_EQ(call("GET", "nodes/" + file).status, 200);
  const Answer third = call("GET", "me");
  EXPECT_EQ(third.status, 500);
  EXPECT_EQ(third.json()["error"]["message"], "third");
  EXPECT_EQ(call("GET", "me").status, 503);
  EXPECT_EQ(call("GET", "no/such/route").status, 404);
  EXPECT_EQ(call("GET", "me").status, 200);
  EXPECT_EQ(server_->counted(), 6u);

  // A new call starts the count again; 0 fails nothing.
  server_->fail_nth(1, Step::dropped());
  EXPECT_EQ(call("GET", "me").exit_code, 52);  // empty reply from server
  EXPECT_EQ(call("GET", "me").status, 200);
  // With repeats, the same request sent once more right after fails again; only once.
  server_->fail_nth(2, Step::dropped(), true);
  EXPECT_EQ(call("GET", "me").status, 200);
  EXPECT_EQ(call("GET", "me").exit_code, 52);
  EXPECT_EQ(call("GET", "me").exit_code, 52);
  EXPECT_EQ(call("GET", "me").status, 200);
  server_->fail_nth(1, Step::dropped(), true);
  EXPECT_EQ(call("GET", "me").exit_code, 52);
  EXPECT_EQ(call("GET", "nodes/" + root_).status, 200);
  EXPECT_EQ(server_->counted(), 2u);
  server_->fail_nth(0, Step::dropped());
  EXPECT_EQ(call("GET", "me").status, 200);
  EXPECT_EQ(server_->counted(), 1u);
}

TEST_F(FakeServerTest, ContentFaultsCutTheBodyOrSpoilTheChecksums) {
  const std::string data(200000, 'x');
  const std::string id = server_->put_file(root_, "big.txt", data);
  const std::string path = "files/" + id + "/content";
  server_->script("GET files/*/content", {Step::cut(1000), Step::bad_checksum()});

  const Answer cut = call("GET", path);
  EXPECT_EQ(cut.exit_code, 18) << cut.err;  // transfer closed with bytes outstanding
  EXPECT_EQ(cut.body.size(), 1000u);
  const Answer spoiled = call("GET", path);
  EXPECT_EQ(spoiled.status, 200);
  EXPECT_EQ(spoiled.body, data);
  EXPECT_NE(spoiled.header("x-sk-sha256"), sha256_of(data));
  EXPECT_EQ(spoiled.header("x-sk-sha256").size(), 64u);
}

TEST_F(FakeServerTest, TheWatcherSeesEachRequestBeforeItsRouteRunsUntilItIsTakenAway) {
  const std::string file = server_->put_file(root_, "a.txt", "a");
  std::mutex mu;  // the watcher runs on the server's threads
  std::vector<std::string> seen;
  bool present_when_seen = false;
  // The watcher may ask the server: it is called outside the server's lock.
  server_->on_request([&](const LoggedRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r.route.empty() ? r.method + " " + r.path : r.route);
    if (r.route == "DELETE nodes/*") present_when_seen = !server_->tree(root_).empty();
  });
  EXPECT_EQ(call("GET", "nodes/" + root_ + "/children").status, 200);
  EXPECT_EQ(call("DELETE", "nodes/" + file).status, 204);
  EXPECT_EQ(call("GET", "no/such/route").status, 404);
  server_->on_request({});
  EXPECT_EQ(call("GET", "me").status, 200);

  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET nodes/*/children", "DELETE nodes/*",
                                            "GET /api/client/v1/no/such/route"}));
  EXPECT_TRUE(present_when_seen);
  EXPECT_TRUE(server_->tree(root_).empty());
}

TEST_F(FakeServerTest, AReleaseGoesOnlyToTheGatedAnswersHeld) {
  server_->script("GET me", {Step::gated_answer(), Step::gated_answer(), Step::gated_answer()});
  server_->script("GET nodes/*", {Step::stalled()});
  std::vector<CurlProcess> first;
  for (int i = 0; i < 2; ++i) first.emplace_back(answer_args(call_args("GET", "me")));
  CurlProcess stalled(answer_args(call_args("GET", "nodes/" + root_)));
  std::optional<CurlProcess> late;
  // Held requests end only with the server, which must stop before their curls are collected.
  struct StopFirst {
    FakeServer& server;
    ~StopFirst() { server.stop(); }
  } stop_first{*server_};
  ASSERT_TRUE(eventually(
      [&] { return server_->gated_requests() == 2 && server_->waiting_requests() == 3; }));

  server_->release_gated();
  for (auto& p : first) EXPECT_EQ(parse_answer(p.wait()).status, 200);
  EXPECT_EQ(server_->gated_requests(), 0u);
  EXPECT_EQ(server_->waiting_requests(), 1u);
  // One that comes after the release waits for the next.
  late.emplace(answer_args(call_args("GET", "me")));
  ASSERT_TRUE(eventually([&] { return server_->gated_requests() == 1; }));
  server_->release_gated();
  EXPECT_EQ(parse_answer(late->wait()).status, 200);
}

TEST_F(FakeServerTest, StopEndsHeldRequestsAndRefusesNewOnes) {
  constexpr int kHeld = 20;
  server_->script("GET me", std::vector<Step>(kHeld, Step::stalled()));
  std::vector<CurlProcess> held;
  for (int i = 0; i < kHeld; ++i) held.emplace_back(answer_args(call_args("GET", "me")));
  ASSERT_TRUE(eventually([&] { return server_->waiting_requests() == kHeld; }));

  server_->stop();
  for (auto& p : held) {
    const CurlRun run = p.wait();
    EXPECT_NE(run.exit_code, 0);
    EXPECT_EQ(parse_answer(run).status, 0);
  }
  EXPECT_EQ(call("GET", "me").exit_code, 7);  // connection refused
  EXPECT_EQ(server_->requests("GET me").size(), static_cast<std::size_t>(kHeld));
}

}  // namespace
}  // namespace sk::fake::test
