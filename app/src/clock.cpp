#include "clock.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

namespace app {

namespace {

class QtClockTimer final : public ClockTimer {
 public:
  QtClockTimer(qint64 ms, bool repeating, std::function<void()> fn) {
    timer_.setSingleShot(!repeating);
    // A single shot is a debounce or a limit that someone waits out: the coarse default may fire
    // it 5 % late. Periodic work may drift.
    if (!repeating) timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(std::chrono::milliseconds(ms));
    QObject::connect(&timer_, &QTimer::timeout, [fn = std::move(fn)] { fn(); });
    timer_.start();
  }

 private:
  QTimer timer_;
};

class SystemClock final : public Clock {
 public:
  SystemClock() { elapsed_.start(); }
  qint64 nowMs() const override { return elapsed_.elapsed(); }
  qint64 epochMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
  std::unique_ptr<ClockTimer> schedule(qint64 ms, bool repeating,
                                       std::function<void()> fn) override {
    return std::make_unique<QtClockTimer>(ms, repeating, std::move(fn));
  }

 private:
  QElapsedTimer elapsed_;
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace app
