#pragma once

// A clock whose time moves only when the test says so; its timers fire inside advance().

#include <map>
#include <memory>

#include "clock.h"

namespace app::test {

class FakeClock final : public Clock {
 public:
  qint64 nowMs() const override { return now_; }
  // The wall time moves with the clock; it starts at 2024-05-03 12:00:00 UTC.
  qint64 epochMs() const override { return epochAtZero_ + now_; }
  // Sets the wall time now (the monotonic time is unchanged).
  void setEpochMs(qint64 ms) { epochAtZero_ = ms - now_; }

  std::unique_ptr<ClockTimer> schedule(qint64 ms, bool repeating,
                                       std::function<void()> fn) override {
    const int id = next_++;
    timers_[id] = {now_ + ms, repeating ? ms : 0, std::move(fn)};
    return std::make_unique<Handle>(this, id);
  }

  // Moves the time forward, firing every timer that falls due on the way, in time order.
  void advance(qint64 ms) {
    const qint64 target = now_ + ms;
    for (;;) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->second.due <= target && (due == timers_.end() || it->second.due < due->second.due))
          due = it;
      if (due == timers_.end()) break;
      now_ = due->second.due;
      const auto fn = due->second.fn;
      if (due->second.period > 0)
        due->second.due += due->second.period;
      else
        timers_.erase(due);
      fn();
    }
    now_ = target;
  }

  int pending() const { return int(timers_.size()); }

 private:
  struct Timer {
    qint64 due;
    qint64 period;
    std::function<void()> fn;
  };
  class Handle final : public ClockTimer {
   public:
    Handle(FakeClock* clock, int id) : clock_(clock), id_(id) {}
    ~Handle() override { clock_->timers_.erase(id_); }

   private:
    FakeClock* clock_;
    int id_;
  };

  qint64 now_ = 1000000;
  qint64 epochAtZero_ = 1714737600000 - 1000000;
  int next_ = 0;
  std::map<int, Timer> timers_;
};

}  // namespace app::test
