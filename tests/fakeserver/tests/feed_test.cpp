// The change feed: cursors, resets, and long polls that answer as soon as a
// change happens, held by hundreds of connections at once.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture.h"

namespace sk::fake::test {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

// Adds a way to get a starting point in the change feed. A request without a cursor reports no
// past changes to follow but answers with reset and a cursor, so the tests take one before they
// change anything and then read only what they did themselves.
class FeedTest : public FakeServerTest {
 protected:
  std::string current_cursor() const {
    const Answer a = call("GET", "changes");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["reset"], true);  // no cursor yet: rebuild from a full walk
    return a.json()["cursor"];
  }
};

TEST_F(FeedTest, LongPollAnswersAsSoonAsAChangeHappens) {
  const std::string cursor = current_cursor();
  const auto started = steady_clock::now();
  CurlProcess poll(answer_args(call_args("GET", "changes?cursor=" + cursor + "&wait=55")));
  // The change must come after the server holds the poll. Otherwise the request could find the
  // change already there and answer at once, and the waking would go untested.
  ASSERT_TRUE(eventually([&] { return server_->waiting_requests() == 1; }));

  const std::string id = server_->put_file(root_, "fresh.txt", "hi");
  const Answer a = parse_answer(poll.wait());
  // Far below the 55 s the request asked to wait: it was the change that answered it.
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(45));
  ASSERT_EQ(a.status, 200) << a.body;
  const json page = a.json();
  ASSERT_EQ(page["changes"].size(), 1u) << a.body;
  EXPECT_EQ(page["changes"][0]["op"], "created");
  EXPECT_EQ(page["changes"][0]["node"]["id"], id);
  EXPECT_EQ(page["changes"][0]["node"]["name"], "fresh.txt");
  EXPECT_EQ(page["reset"], false);
  EXPECT_EQ(page["has_more"], false);
  EXPECT_NE(page["cursor"], cursor);

  // Read on from the new cursor: nothing more, and a short wait ends empty.
  const Answer quiet =
      call("GET", "changes?cursor=" + page["cursor"].get<std::string>() + "&wait=1");
  ASSERT_EQ(quiet.status, 200);
  EXPECT_TRUE(quiet.json()["changes"].empty());
  EXPECT_EQ(quiet.json()["cursor"], page["cursor"]);
}

TEST_F(FeedTest, PagesWithHasMoreAndResetsAfterTheFeedIsReset) {
  const std::string cursor = current_cursor();
  // Five changes follow: two created, one renamed, one moved, one deleted. With a limit of 3 the
  // first page ends at the rename, and the second brings the other two.
  const std::string folder = server_->make_folder(root_, "docs");
  const std::string file = server_->put_file(folder, "a.txt", "a");
  server_->rename_node(file, "b.txt");
  server_->move_node(file, root_);
  server_->trash_node(file);

  const Answer first = call("GET", "changes?cursor=" + cursor + "&limit=3");
  ASSERT_EQ(first.status, 200) << first.body;
  std::vector<std::string> ops;
  const json first_page = first.json();
  for (const auto& ch : first_page["changes"]) ops.push_back(ch["op"]);
  EXPECT_EQ(ops, (std::vector<std::string>{"created", "created", "renamed"}));
  EXPECT_EQ(first.json()["has_more"], true);

  const Answer rest = call("GET", "changes?cursor=" + first.json()["cursor"].get<std::string>());
  const json changes = rest.json()["changes"];
  ASSERT_EQ(changes.size(), 2u) << rest.body;
  EXPECT_EQ(changes[0]["op"], "moved");
  // A move names the folder the file left, since the node itself carries only its present parent.
  EXPECT_EQ(changes[0]["old_parent_id"], folder);
  EXPECT_EQ(changes[1]["op"], "deleted");
  // A deleted entry has no node to show, so the id comes separately in node_id.
  EXPECT_TRUE(changes[1]["node"].is_null());
  EXPECT_EQ(changes[1]["node_id"], file);

  server_->reset_change_feed();
  // A cursor from before the reset is still answered, but with reset set and no changes: the
  // client has to rebuild from a full walk.
  const Answer after = call("GET", "changes?cursor=" + rest.json()["cursor"].get<std::string>());
  EXPECT_EQ(after.json()["reset"], true);
  EXPECT_TRUE(after.json()["changes"].empty());
}

TEST_F(FeedTest, HundredsOfHeldLongPollsAllAnswerOnOneChange) {
  constexpr int kPolls = 300;
  const std::string cursor = current_cursor();
  std::ostringstream config;
  for (int i = 0; i < kPolls; ++i) {
    // Each url gets its own output, which keeps the bodies out of standard output, where the -w
    // lines are counted.
    config << "url = \"" << server_->api_url() << "changes?cursor=" << cursor << "&wait=55\"\n"
           << "output = \"/dev/null\"\n";
  }
  const std::string config_file = write_temp("polls.curlrc", config.str());
  // One curl process carries all 300 transfers. --parallel-max lifts curl's lower default limit,
  // and --parallel-immediate makes it open new connections at once instead of waiting to share
  // one.
  CurlProcess polls({"-sS", "--parallel", "--parallel-immediate", "--parallel-max",
                     std::to_string(kPolls), "--cacert", server_->ca_path().string(), "-H",
                     "Authorization: Bearer " + token_, "-w", "%{http_code} %{size_download}\n",
                     "-K", config_file});
  // All 300 must be held before the single change is made, or late ones would be answered without
  // having waited.
  ASSERT_TRUE(eventually([&] { return server_->waiting_requests() == kPolls; }))
      << server_->waiting_requests() << " held";

  server_->put_file(root_, "wake.txt", "up");
  const CurlRun run = polls.wait();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::istringstream lines(run.out);
  int answered = 0;
  // The -w format prints one line per finished transfer, such as "200 512", so the number of pairs
  // read is the number of answers.
  for (std::string status, size; lines >> status >> size;) {
    EXPECT_EQ(status, "200");
    EXPECT_NE(size, "0");
    ++answered;
  }
  EXPECT_EQ(answered, kPolls);
  EXPECT_EQ(server_->waiting_requests(), 0u);
}

}  // namespace
}  // namespace sk::fake::test
