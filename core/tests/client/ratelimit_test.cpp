#include "client/ratelimit.h"

#include <gtest/gtest.h>

#include <exception>
#include <limits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace sk::ratelimit {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Virtual time: a sleep moves the clock to its deadline (unless `frozen`) and records it.
class VirtualClock final : public Clock {
 public:
  TimePoint now() override { return now_; }
  Task<void> sleep_until(TimePoint deadline) override {
    deadlines.push_back(deadline);
    if (!frozen && deadline > now_) now_ = deadline;
    co_return;
  }
  void advance(nanoseconds d) { now_ += d; }

  bool frozen = false;
  std::vector<TimePoint> deadlines;

 private:
  TimePoint now_{seconds(1000)};
};

// Runs the waits to their end. A wait that never ends would leave the recorded deadlines as they
// were, and the checks on them would pass without having looked at it.
void run_waits(asio::io_context& io, std::vector<Task<void>> waits) {
  std::size_t finished = 0;
  for (auto& wait : waits)
    asio::co_spawn(io, std::move(wait), [&](std::exception_ptr e) { finished += e ? 0 : 1; });
  io.restart();
  io.run();
  EXPECT_EQ(finished, waits.size()) << "a wait did not end";
}

struct Fixture {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  RateLimiter limiter{clock};
  asio::io_context io;

  void wait(std::uint64_t bytes) {
    std::vector<Task<void>> waits;
    waits.push_back(limiter.wait(bytes));
    run_waits(io, std::move(waits));
  }
};

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(RateLimiter, OffOrEmptyPiecesNeverWait) {
  Fixture f;
  f.wait(kMiB);  // no limit set
  f.limiter.set(kMiB);
  f.wait(0);
  EXPECT_TRUE(f.clock->deadlines.empty());
  // The empty piece reserved nothing: the next slot starts now.
  const auto start = f.clock->now();
  f.wait(kMiB);
  ASSERT_EQ(f.clock->deadlines.size(), 1u);
  EXPECT_EQ(f.clock->deadlines[0] - start, seconds(1));
}

TEST(RateLimiter, PiecesAskedTogetherEndOneSlotApart) {
  Fixture f;
  f.clock->frozen = true;
  f.limiter.set(kbs_to_bytes(1024));
  const auto start = f.clock->now();
  f.wait(kMiB);
  f.wait(kMiB);
  ASSERT_EQ(f.clock->deadlines.size(), 2u);
  EXPECT_EQ(f.clock->deadlines[0] - start, seconds(1));
  EXPECT_EQ(f.clock->deadlines[1] - start, seconds(2));
}

TEST(RateLimiter, NoCreditAfterAPauseAndNoDebtAfterANewLimit) {
  Fixture f;
  f.limiter.set(kMiB);
  f.wait(kMiB);
  f.clock->advance(seconds(100));
  auto start = f.clock->now();
  f.wait(kMiB / 2);
  EXPECT_EQ(f.clock->deadlines.back() - start, milliseconds(500));

  // A reservation far ahead is dropped by a new limit.
  f.clock->frozen = true;
  f.wait(10 * kMiB);
  f.limiter.set(2 * kMiB);
  start = f.clock->now();
  f.wait(kMiB);
  EXPECT_EQ(f.clock->deadlines.back() - start, milliseconds(500));
}

TEST(RateLimiter, HoldsTheRateOverManyPieces) {
  Fixture f;
  const std::uint64_t rate = kbs_to_bytes(300);
  f.limiter.set(rate);
  const auto start = f.clock->now();
  std::uint64_t total = 0;
  for (int i = 0; i < 500; ++i) {
    const std::uint64_t piece = 1000 + static_cast<std::uint64_t>(i * 7919 % 64000);
    total += piece;
    f.wait(piece);
    // Moving a piece takes time too, less than its slot at this rate.
    f.clock->advance(milliseconds(3));
  }
  const double elapsed = std::chrono::duration<double>(f.clock->now() - start).count();
  const double ideal = static_cast<double>(total) / static_cast<double>(rate);
  EXPECT_GE(elapsed, ideal * 0.9);
  EXPECT_LE(elapsed, ideal * 1.1);
}

TEST(RateLimiter, HugeCountsSaturate) {
  EXPECT_EQ(kbs_to_bytes(0), 0u);
  EXPECT_EQ(kbs_to_bytes(100), 102400u);
  EXPECT_EQ(kbs_to_bytes((std::uint64_t{1} << 54) - 1), ((std::uint64_t{1} << 54) - 1) * 1024);
  EXPECT_EQ(kbs_to_bytes(std::uint64_t{1} << 54), std::numeric_limits<std::uint64_t>::max());

  Fixture f;
  f.limiter.set(kbs_to_bytes(std::numeric_limits<std::uint64_t>::max()));
  const auto start = f.clock->now();
  f.wait(kMiB);
  EXPECT_EQ(f.clock->deadlines.back(), start);

  f.limiter.set(1);
  f.wait(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(f.clock->deadlines.back(), Clock::TimePoint::max());
}

// Virtual time whose sleeps end only when cancelled: a wait stays in its slot until the limit
// changes.
class ParkingClock final : public Clock {
 public:
  TimePoint now() override { return now_; }
  Task<void> sleep_until(TimePoint deadline) override {
    deadlines.push_back(deadline);
    co_await never_.wait(never_.epoch());
  }
  void advance(nanoseconds d) { now_ += d; }

  std::vector<TimePoint> deadlines;

 private:
  TimePoint now_{seconds(1000)};
  Notifier never_;
};

TEST(RateLimiter, ANewLimitHoldsForAWaitUnderWay) {
  auto clock = std::make_shared<ParkingClock>();
  RateLimiter limiter(clock);
  asio::io_context io;
  limiter.set(1024);
  const auto start = clock->now();
  bool ended = false;
  asio::co_spawn(io, limiter.wait(10 * 1024), [&](std::exception_ptr e) { ended = !e; });
  io.poll();
  ASSERT_EQ(clock->deadlines.size(), 1u);
  EXPECT_EQ(clock->deadlines[0] - start, seconds(10));

  // Four seconds of the ten served: the other six tenths of the piece go at the new rate.
  clock->advance(seconds(4));
  limiter.set(2048);
  io.restart();
  io.poll();
  EXPECT_FALSE(ended);
  ASSERT_EQ(clock->deadlines.size(), 2u);
  EXPECT_EQ(clock->deadlines[1] - start, seconds(7));

  // No limit: the wait ends now, its slot unserved.
  limiter.set(0);
  io.restart();
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(clock->deadlines.size(), 2u);
}

TEST(RateLimits, BothDirectionsStartOff) {
  auto clock = std::make_shared<VirtualClock>();
  RateLimits limits(clock);
  asio::io_context io;
  std::vector<Task<void>> waits;
  waits.push_back(limits.down.wait(kMiB));
  waits.push_back(limits.up.wait(kMiB));
  run_waits(io, std::move(waits));
  EXPECT_TRUE(clock->deadlines.empty());
}

}  // namespace
}  // namespace sk::ratelimit
