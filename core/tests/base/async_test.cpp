/*
 * Checks the coroutine mutex, reader-writer lock, versioned cell and blocking-job helpers by
 * spawning small coroutines and looking at what they recorded. The ordering tests use one
 * io_context that moves only inside settle, so each check sees a state in which nobody can go
 * further by itself. Guards kept in locals of the test outlive the coroutine that took them;
 * assigning an empty guard is how a test lets go at a chosen moment. Other tests use thread pools,
 * where real threads take part.
 */
#include "base/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sk {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Lets every posted completion run, so the test sees the state once nothing can move.
void settle(asio::io_context& io) {
  // A poll that runs out of work leaves the context stopped, and a stopped context runs nothing,
  // so without the restart a second settle would do nothing.
  io.restart();
  io.poll();
}

TEST(AsyncMutex, ServesWaitersInOrderAndOneAtATime) {
  asio::io_context io;
  AsyncMutex mu;
  std::vector<std::string> log;
  // Declared outside the coroutine so that the lock stays held after that coroutine has ended.
  AsyncMutex::Guard first;
  asio::co_spawn(
      io, [&]() -> Task<void> { first = co_await mu.lock(); }, asio::detached);
  settle(io);
  ASSERT_TRUE(first);
  // The name is captured by copy because the loop variable is gone by the time settle first runs
  // the coroutine.
  for (std::string name : {"a", "b", "c"}) {
    asio::co_spawn(
        io,
        [&, name]() -> Task<void> {
          auto g = co_await mu.lock();
          log.push_back(name + "+");
          co_await asio::post(io, asio::use_awaitable);  // hold it across a suspension
          log.push_back(name + "-");
        },
        asio::detached);
  }
  settle(io);
  EXPECT_TRUE(log.empty());
  // Dropping the first guard passes the lock along the queue. Each holder suspends once while
  // inside, so a second holder would show up as "b+" between "a+" and "a-".
  first = AsyncMutex::Guard();
  settle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
}

TEST(AsyncMutex, CancelledWaitLeavesNoTraceAndTheNextWaiterStillGetsTheLock) {
  asio::io_context io;
  AsyncMutex mu;
  Notifier stop;
  AsyncMutex::Guard held;
  asio::co_spawn(
      io, [&]() -> Task<void> { held = co_await mu.lock(); }, asio::detached);
  settle(io);

  std::optional<bool> raced_got_lock;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        // The operator runs both waits and cancels the loser. With the lock held elsewhere, only
        // the notification can win, which cancels a waiter already in the mutex's queue.
        auto r = co_await (mu.lock() || stop.wait(stop.epoch()));
        raced_got_lock = r.index() == 0 && static_cast<bool>(std::get<0>(r));
      },
      asio::detached);
  bool later = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto g = co_await mu.lock();
        later = static_cast<bool>(g);
      },
      asio::detached);
  settle(io);
  stop.notify();
  settle(io);
  ASSERT_TRUE(raced_got_lock.has_value());
  EXPECT_FALSE(*raced_got_lock);
  // Cancelling the waiter in front must not let the next one in, since the first guard is still
  // held.
  EXPECT_FALSE(later);
  // Now the lock is really released. Were the cancelled waiter still queued, the lock could be
  // handed to it and the later coroutine would never run.
  held = AsyncMutex::Guard();
  settle(io);
  EXPECT_TRUE(later);
}

TEST(AsyncMutex, ManyThreadsNeverOverlap) {
  asio::thread_pool pool(4);
  AsyncMutex mu;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> done{0};
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> Task<void> {
          auto g = co_await mu.lock();
          // fetch_add returns the count before the addition, so anything but 0 means another task
          // was inside at that moment.
          if (inside.fetch_add(1) != 0) overlapped = true;
          // The task may resume on another pool thread, so the lock has to cope with being taken
          // on one thread and released on another.
          co_await asio::post(pool, asio::use_awaitable);
          inside.fetch_sub(1);
          ++done;
        },
        asio::detached);
  }
  pool.join();
  // All 200 must have finished: a lost wake-up would leave the count short even if no two tasks
  // overlapped.
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_FALSE(overlapped.load());
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  asio::io_context io;
  AsyncRwLock rw;
  std::vector<std::string> log;
  // Sized up front, because the coroutines write through references to the elements and a growing
  // vector would move them.
  std::vector<AsyncRwLock::ReadGuard> readers(2);
  for (auto& r : readers)
    asio::co_spawn(
        io, [&]() -> Task<void> { r = co_await rw.read(); }, asio::detached);
  settle(io);
  ASSERT_TRUE(readers[0] && readers[1]);

  AsyncRwLock::WriteGuard writer;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        writer = co_await rw.write();
        log.push_back("w");
      },
      asio::detached);
  AsyncRwLock::ReadGuard late;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        late = co_await rw.read();
        log.push_back("r");
      },
      asio::detached);
  settle(io);
  EXPECT_TRUE(log.empty());
  // One of two readers leaving is not enough for the writer, and the late reader stays behind it
  // although a reader still holds the lock.
  readers[0] = AsyncRwLock::ReadGuard();
  settle(io);
  EXPECT_TRUE(log.empty());
  readers[1] = AsyncRwLock::ReadGuard();
  settle(io);
  // Only the writer got in. Its guard lives outside the coroutine, so the late reader stays
  // blocked until the guard is replaced below.
  EXPECT_EQ(log, std::vector<std::string>{"w"});
  writer = AsyncRwLock::WriteGuard();
  settle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"w", "r"}));
}

TEST(AsyncRwLock, CancelledWriterLetsTheReadersBehindItIn) {
  asio::io_context io;
  AsyncRwLock rw;
  Notifier stop;
  AsyncRwLock::ReadGuard reader;
  asio::co_spawn(
      io, [&]() -> Task<void> { reader = co_await rw.read(); }, asio::detached);
  settle(io);
  asio::co_spawn(
      io, [&]() -> Task<void> { co_await (rw.write() || stop.wait(stop.epoch())); },
      asio::detached);
  bool second_reader = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto g = co_await rw.read();
        second_reader = static_cast<bool>(g);
      },
      asio::detached);
  settle(io);
  // The lock is held only for reading, yet the second reader waits, because a writer is queued
  // ahead of it.
  EXPECT_FALSE(second_reader);
  stop.notify();
  settle(io);
  // The first reader never let go, so the second got in by sharing, once the cancelled writer no
  // longer stood in the way.
  EXPECT_TRUE(second_reader);
}

TEST(Latest, ReadersSeeEveryWriteAndWaitersWake) {
  asio::io_context io;
  Latest<std::optional<std::string>> cell;
  EXPECT_EQ(cell.get(), std::nullopt);
  const auto first = cell.snapshot();
  cell.set("k1");
  // A write between looking and waiting is not missed.
  bool woke = false;
  asio::co_spawn(
      io, [&]() -> Task<void> { woke = co_await cell.changed(first.version); }, asio::detached);
  settle(io);
  EXPECT_TRUE(woke);

  const auto second = cell.snapshot();
  EXPECT_EQ(second.value, "k1");
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    // The right side of += is evaluated first, so each coroutine reads the total only after it
    // resumes, and three waiters add up to 3.
    asio::co_spawn(
        io, [&]() -> Task<void> { woken += co_await cell.changed(second.version); },
        asio::detached);
  }
  settle(io);
  EXPECT_EQ(woken, 0);
  // Setting the cell to no value is a change like any other: it wakes the waiters and raises the
  // version.
  cell.set(std::nullopt);
  settle(io);
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(cell.get(), std::nullopt);
  EXPECT_GT(cell.snapshot().version, second.version);
}

TEST(RunBlocking, RunsOnThePoolAndComesBack) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::thread::id job_thread, after;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await run_blocking(pool.get_executor(),
                              [&] { job_thread = std::this_thread::get_id(); });
        after = std::this_thread::get_id();
      },
      asio::detached);
  // The test's own thread runs the context, so the coroutine must resume here although the job ran
  // on the pool's thread.
  io.run();
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_EQ(after, std::this_thread::get_id());
}

// A job's captures are gone before its waiter goes on: a file the job held open (and locked) is
// closed by then. The capture here takes its time to go, so a waiter woken first would see it.
TEST(BlockingJob, WaiterGoesOnOnlyAfterTheJobLetGoOfWhatItHeld) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::atomic<bool> released{false};
  struct SlowToRelease {
    explicit SlowToRelease(std::atomic<bool>* flag) : released(flag) {}
    std::atomic<bool>* released;
    ~SlowToRelease() {
      // The flag is set only after the pause, so a waiter woken before the captures were destroyed
      // would still read false.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      released->store(true);
    }
  };
  bool seen_released = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto held = std::make_shared<SlowToRelease>(&released);
        // Moving the pointer makes the job its only owner. A copy left in the coroutine would put
        // off the destructor until after the check.
        BlockingJob job(pool.get_executor(), [held = std::move(held)] {});
        const bool done = co_await job.wait();
        EXPECT_TRUE(done);
        seen_released = released.load();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(seen_released);
}

}  // namespace
}  // namespace sk
