#include "base/pool_writer.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace sk {
namespace {

namespace asio = boost::asio;

// What the sink saw, batch by batch; the sink of a test may be held shut until the test opens it.
struct Seen {
  std::mutex mu;
  std::vector<std::string> batches;
  int running = 0;
  bool overlapped = false;

  PoolWriter::Sink sink(std::shared_future<void> gate = {}, int fail_at = -1) {
    return [this, gate, fail_at](std::string_view batch) -> Result<Ok> {
      {
        std::lock_guard lock(mu);
        overlapped = overlapped || running > 0;
        ++running;
      }
      if (gate.valid()) gate.wait();
      std::lock_guard lock(mu);
      --running;
      batches.emplace_back(batch);
      if (static_cast<int>(batches.size()) - 1 == fail_at)
        return unexpected(Error::message("диск полон"));
      return Ok{};
    };
  }
};

// The bytes reach the sink in order, in batches of at least the batch size but the last, one
// batch at a time; a full batch waits while the one before it is still being written, so no more
// than two are ever held.
TEST(PoolWriter, BatchesInOrderAndOneInFlight) {
  asio::io_context io;
  asio::thread_pool pool(2);
  Seen seen;
  std::promise<void> open;
  PoolWriter writer(pool.get_executor(), seen.sink(open.get_future().share()), 10);
  int written = 0;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (const char* piece : {"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff", "gg"}) {
          auto put = co_await writer.write(piece);
          EXPECT_TRUE(put);
          ++written;
        }
        auto flushed = co_await writer.flush();
        EXPECT_TRUE(flushed);
        ended = true;
      },
      asio::detached);
  // The first batch (12 bytes) is out and held shut; the second fills with the sixth piece and
  // must wait for it.
  io.poll();
  io.poll();
  EXPECT_EQ(written, 5);
  open.set_value();
  io.run();
  pool.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(seen.batches, (std::vector<std::string>{"aaaabbbbcccc", "ddddeeeeffff", "gg"}));
  EXPECT_FALSE(seen.overlapped);
}

// A batch that failed fails the writer's next step; the empty flush runs the sink only when asked.
TEST(PoolWriter, FailureReachesTheCallerAndEmptyFlushRunsOnlyWhenAsked) {
  struct Case {
    std::vector<std::string> pieces;
    bool even_empty;
    int fail_at;
    std::vector<std::string> batches;
    bool ok;
  };
  const std::vector<Case> cases = {
      // Failed in flight: seen by the flush, or by the next full batch.
      {{"aaaaa", "bbbbb"}, false, 0, {"aaaaabbbbb"}, false},
      {{"aaaaa", "bbbbb", "ccccc", "ddddd"}, false, 0, {"aaaaabbbbb"}, false},
      // The last batch, handed over by the flush.
      {{"aaaaa"}, false, 0, {"aaaaa"}, false},
      {{}, false, -1, {}, true},
      {{}, true, -1, {""}, true},
      {{"aaaaabbbbb"}, true, -1, {"aaaaabbbbb", ""}, true},
  };

  for (const auto& c : cases) {
    asio::io_context io;
    asio::thread_pool pool(1);
    Seen seen;
    PoolWriter writer(pool.get_executor(), seen.sink({}, c.fail_at), 10);
    std::optional<bool> ok;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          for (const auto& piece : c.pieces) {
            auto put = co_await writer.write(piece);
            if (!put) {
              ok = false;
              co_return;
            }
          }
          auto flushed = co_await writer.flush(c.even_empty);
          ok = static_cast<bool>(flushed);
          if (!flushed) {
            EXPECT_EQ(flushed.error().human(), "диск полон");
          }
        },
        asio::detached);
    io.run();
    pool.join();
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, c.ok) << c.pieces.size();
    EXPECT_EQ(seen.batches, c.batches) << c.pieces.size();
  }
}

// What is still held comes back once the batch in flight is written.
TEST(PoolWriter, RestGivesWhatIsHeldAfterTheBatchInFlight) {
  asio::io_context io;
  asio::thread_pool pool(1);
  Seen seen;
  PoolWriter writer(pool.get_executor(), seen.sink(), 10);
  std::optional<std::string> rest;
  std::size_t written_before = 0;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (const char* piece : {"aaaaaaaaaa", "bb", "cc"}) {
          auto put = co_await writer.write(piece);
          EXPECT_TRUE(put);
        }
        auto held = co_await writer.rest();
        EXPECT_TRUE(held);
        std::lock_guard lock(seen.mu);
        written_before = seen.batches.size();
        if (held) rest = std::move(*held);
      },
      asio::detached);
  io.run();
  pool.join();
  EXPECT_EQ(written_before, 1u);
  EXPECT_EQ(rest, "bbcc");
}

}  // namespace
}  // namespace sk
