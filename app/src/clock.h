#pragma once

// Time and timers of the interface's periodic work, replaceable in tests.

#include <QtGlobal>

#include <functional>
#include <memory>

namespace app {

// Stops its timer when destroyed.
class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds on a clock that never goes back.
  virtual qint64 nowMs() const = 0;
  // Milliseconds since the Unix epoch: the wall time that is written down or compared with the
  // times of files.
  virtual qint64 epochMs() const = 0;
  // Runs fn after ms milliseconds, and every ms milliseconds after when repeating, on the event
  // loop, until the returned timer is destroyed.
  virtual std::unique_ptr<ClockTimer> schedule(qint64 ms, bool repeating,
                                               std::function<void()> fn) = 0;
};

// The real clock, with QTimer.
Clock& systemClock();

}  // namespace app
