// Count-down faults: one cycle over changes of every kind on both sides, with its nth server
// request (or nth database step) failing, for every n until the cycle no longer reaches n. After
// each fault, clean cycles must bring both sides and the database to agreement with no content
// lost.

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "sync/integration/harness.h"

namespace sk::sync::test {
namespace {

// What SQLite says for a failed write or read of its file.
constexpr int kSqliteIoErr = 10;

// The first content of a file of the scene; every one of a different size, so that a move is
// told apart from a deletion by size alone.
std::string first(std::string_view name) {
  static const std::vector<std::string_view> kNames = {"keep.txt",  "l-edit.txt", "r-edit.txt",
                                                       "l-del.txt", "r-del.txt",  "l-ren.txt",
                                                       "r-ren.txt", "both.txt",   "dir/inner.txt"};
  const auto at = std::find(kNames.begin(), kNames.end(), name) - kNames.begin();
  return fmt::format("{} as first synced{}", name, std::string(static_cast<std::size_t>(at), '.'));
}

// The scene: a small synced tree, then new, edited, deleted and renamed files, a new folder on
// each side and one file edited on both. Returns every content that must survive.
std::vector<std::string> build_scene(Harness& pair) {
  for (const char* name : {"keep.txt", "l-edit.txt", "r-edit.txt", "l-del.txt", "r-del.txt",
                           "l-ren.txt", "r-ren.txt", "both.txt", "dir/inner.txt"})
    pair.remote_write(name, first(name));
  pair.sync();

  pair.write("l-new.txt", "new here");
  pair.write("l-edit.txt", "edited here, longer than before");
  pair.remove("l-del.txt");
  pair.move("l-ren.txt", "dir/l-ren-moved.txt");
  pair.write("l-dir/x.txt", "in a folder made here");
  pair.write("both.txt", "both: the local edit");
  pair.remote_write("r-new.txt", "new on the server");
  pair.remote_write("r-edit.txt", "edited on the server, longer");
  pair.remote_remove("r-del.txt");
  pair.remote_move("r-ren.txt", "r-ren-2.txt");
  pair.remote_write("r-dir/y.txt", "in a folder made on the server");
  pair.remote_write("both.txt", "both: the server's edit");

  std::vector<std::string> live = {first("keep.txt"),
                                   "edited here, longer than before",
                                   "edited on the server, longer",
                                   first("l-ren.txt"),
                                   first("r-ren.txt"),
                                   first("dir/inner.txt"),
                                   "new here",
                                   "new on the server",
                                   "in a folder made here",
                                   "in a folder made on the server",
                                   "both: the local edit",
                                   "both: the server's edit"};
  std::sort(live.begin(), live.end());
  return live;
}

// After the faulty cycle: clean cycles until quiet, then the check and the contents, exactly.
void expect_recovered(Harness& pair, const std::vector<std::string>& live) {
  ASSERT_TRUE(pair.settle());
  ASSERT_TRUE(pair.in_sync());
  std::vector<std::string> held;
  for (const auto& [path, item] : pair.local_items()) {
    if (!item.folder) held.push_back(item.content);
  }
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, live);
  EXPECT_EQ(pair.conflict_copies("both.txt").size(), 1u);
}

class SyncFaultTest : public SyncTest {
 protected:
  // One loop over every request position of the cycle with `step` as the fault.
  void count_down_requests(const fake::Step& step, bool repeats = false) {
    int failed = 0, felt = 0;
    for (std::uint64_t n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << "request " << n << " fails");
      auto pair = make_pair();
      const auto live = build_scene(*pair);
      server_->fail_nth(n, step, repeats);
      const auto faulty = pair->cycle();
      const std::uint64_t made = server_->counted();
      server_->fail_nth(0, {});
      expect_recovered(*pair, live);
      if (HasFatalFailure()) return;
      failed += !faulty.has_value();
      felt += !faulty || !faulty->errors.empty();
      // The cycle ended before its nth request: every position has had its fault.
      if (made < n) {
        EXPECT_TRUE(faulty.has_value());
        std::cout << "faults at " << n - 1 << " request positions; the cycle failed " << failed
                  << " times, its actions " << felt - failed << " times" << std::endl;
        return;
      }
      ASSERT_LT(n, 500u) << "the cycle never ends";
    }
  }
};

TEST_F(SyncFaultTest, ServerErrorAtEveryRequestOfACycle) {
  count_down_requests(fake::Step::error(500, "internal", "scripted failure"));
}

TEST_F(SyncFaultTest, DroppedConnectionAtEveryRequestOfACycle) {
  // The HTTP library sends a request again on a fresh connection when a reused one closes
  // unanswered; the resent one drops too.
  count_down_requests(fake::Step::dropped(), true);
}

// The server does what was asked, and the answer is lost on the way back.
TEST_F(SyncFaultTest, AnswerLostAfterTheServerActedAtEveryRequestOfACycle) {
  count_down_requests(fake::Step::cut(0));
}

TEST_F(SyncFaultTest, DatabaseFailureAtEveryStepOfACycle) {
  struct Countdown {
    std::atomic<std::uint64_t> fail_at{0};  // 0: none
    std::atomic<std::uint64_t> steps{0};
  };
  int failed = 0;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << "database step " << n << " fails");
    auto countdown = std::make_shared<Countdown>();
    auto pair = make_pair();
    pair->set_db_fail([countdown](std::string_view) {
      const auto at = countdown->fail_at.load();
      return at != 0 && ++countdown->steps == at ? kSqliteIoErr : 0;
    });
    pair->reopen();
    const auto live = build_scene(*pair);
    countdown->fail_at = n;
    const auto faulty = pair->cycle();
    const std::uint64_t made = countdown->steps;
    countdown->fail_at = 0;
    expect_recovered(*pair, live);
    if (HasFatalFailure()) return;
    failed += !faulty.has_value();
    if (made < n) {
      EXPECT_TRUE(faulty.has_value());
      std::cout << "faults at " << n - 1 << " database steps; the cycle itself failed " << failed
                << " times" << std::endl;
      return;
    }
    ASSERT_LT(n, 2000u) << "the cycle never ends";
  }
}

}  // namespace
}  // namespace sk::sync::test
