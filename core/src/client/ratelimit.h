#pragma once

// Transfer speed caps. A transfer calls `RateLimiter::wait` after each piece it moved and is held
// back until the piece fits the rate. Every transfer of one direction shares one limiter, so the
// cap holds for their sum.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async.h"

namespace sk::ratelimit {

// The monotonic clock the limiters pace against; tests give one with virtual time.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual Task<void> sleep_until(TimePoint deadline) = 0;
};

// The steady clock and the runtime's timers.
std::shared_ptr<Clock> monotonic_clock();

// Settings speak KB/s of 1024 bytes; a product beyond 64 bits is the largest value (no limit in
// practice).
std::uint64_t kbs_to_bytes(std::uint64_t kbs);

class RateLimiter {
 public:
  explicit RateLimiter(std::shared_ptr<Clock> clock = monotonic_clock());

  // Bytes per second; 0 turns the limit off. A new limit carries no debt of the old one, and
  // holds at once for the waits under way: the share of its slot a wait has not yet served is
  // paid at the new rate (nothing with no limit).
  void set(std::uint64_t bytes_per_sec);
  // Completes once `bytes` more fit the limit: each call reserves the slot after the last one
  // (or from now when the line has run dry) and waits until the end of its slot.
  Task<void> wait(std::uint64_t bytes);

 private:
  // True when the limit changed before the deadline came.
  Task<bool> sleep_or_change(Clock::TimePoint deadline, std::uint64_t seen);

  std::shared_ptr<Clock> clock_;
  std::atomic<std::uint64_t> bytes_per_sec_{0};
  std::mutex mu_;
  std::optional<Clock::TimePoint> next_free_;
  Notifier changed_;
};

// The two limiters of the service; both are off until set.
struct RateLimits {
  explicit RateLimits(std::shared_ptr<Clock> clock = monotonic_clock()) : down(clock), up(clock) {}

  RateLimiter down;
  RateLimiter up;
};

}  // namespace sk::ratelimit
