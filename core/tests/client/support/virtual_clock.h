#pragma once

// Time that moves only when someone sleeps: a sleep jumps to its deadline at once, and every
// sleep is noted.

#include <chrono>
#include <mutex>
#include <vector>

#include "client/ratelimit.h"

namespace sk::client::test {

class VirtualClock final : public ratelimit::Clock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Task<void> sleep_until(TimePoint deadline) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_));
      if (deadline > now_) now_ = deadline;
    }
    co_return;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_{std::chrono::hours(1)};
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace sk::client::test
