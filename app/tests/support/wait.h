#pragma once

// Waiting for an asynchronous outcome in a test: the event loop runs until the callback fires. The
// limit only ends a test that hangs; nothing is timed by it.

#include <QEventLoop>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <optional>

namespace app::test {

inline constexpr int kHangLimitMs = 60 * 1000;

// Runs start(deliver) and the event loop until deliver was called; the delivered value.
template <class T>
std::optional<T> await(const std::function<void(std::function<void(T)>)>& start) {
  std::optional<T> out;
  QEventLoop loop;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  start([&](T value) {
    out.emplace(std::move(value));
    loop.quit();
  });
  if (!out) {
    limit.start(kHangLimitMs);
    loop.exec();
  }
  return out;
}

// Runs the event loop until the condition holds (checked after every event batch).
inline bool until(const std::function<bool()>& condition) {
  QEventLoop loop;
  QTimer tick;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (condition()) loop.quit();
  });
  if (condition()) return true;
  tick.start(1);
  limit.start(kHangLimitMs);
  loop.exec();
  return condition();
}

}  // namespace app::test
