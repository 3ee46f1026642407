#include "client/ratelimit.h"

#include <cmath>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sk::ratelimit {

namespace asio = boost::asio;

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_until(TimePoint deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

// start + nanos, the largest instant when that does not fit.
Clock::TimePoint later(Clock::TimePoint start, double nanos) {
  constexpr auto kMax = Clock::TimePoint::max();
  if (nanos >= 0x1p63) return kMax;
  const std::chrono::nanoseconds d(static_cast<std::int64_t>(nanos));
  if (start.time_since_epoch() > kMax.time_since_epoch() - d) return kMax;
  return start + d;
}

}  // namespace

std::shared_ptr<Clock> monotonic_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

std::uint64_t kbs_to_bytes(std::uint64_t kbs) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(kbs, std::uint64_t{1024}, &bytes))
    return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

RateLimiter::RateLimiter(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void RateLimiter::set(std::uint64_t bytes_per_sec) {
  bytes_per_sec_.store(bytes_per_sec, std::memory_order_release);
  {
    std::lock_guard lock(mu_);
    next_free_.reset();
  }
  changed_.notify();
}

Task<bool> RateLimiter::sleep_or_change(Clock::TimePoint deadline, std::uint64_t seen) {
  using namespace asio::experimental::awaitable_operators;
  // The branch that ends first cancels the other from its own thread; on a strand of their own
  // the branches and the cancellation take turns.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto sleeping = clock_->sleep_until(deadline);
  auto changing = changed_.wait(seen);
  auto racing =
      asio::co_spawn(strand, std::move(sleeping) || std::move(changing), asio::use_awaitable);
  const auto first = co_await std::move(racing);
  co_return first.index() == 1;
}

Task<void> RateLimiter::wait(std::uint64_t bytes) {
  // Bytes of this piece not yet paid for; a change of the limit pays the rest at the new rate.
  double unpaid = static_cast<double>(bytes);
  for (;;) {
    const std::uint64_t seen = changed_.epoch();
    const std::uint64_t rate = bytes_per_sec_.load(std::memory_order_acquire);
    if (unpaid < 1 || rate == 0) co_return;
    Clock::TimePoint start;
    Clock::TimePoint deadline;
    {
      std::lock_guard lock(mu_);
      const auto now = clock_->now();
      start = next_free_ && *next_free_ > now ? *next_free_ : now;
      // Nearest nanosecond, halves to even (the default rounding mode).
      const double nanos = std::nearbyint(unpaid / static_cast<double>(rate) * 1e9);
      deadline = later(start, nanos);
      next_free_ = deadline;
    }
    auto sleeping = sleep_or_change(deadline, seen);
    const bool changed = co_await std::move(sleeping);
    if (!changed) co_return;
    const auto now = clock_->now();
    if (now >= deadline || deadline == start) co_return;
    const auto served_from = now > start ? now : start;
    unpaid *= std::chrono::duration<double>(deadline - served_from).count() /
              std::chrono::duration<double>(deadline - start).count();
  }
}

}  // namespace sk::ratelimit
