#pragma once

// Waiting for an asynchronous outcome in a test: the event loop runs until the callback fires. The
// limit only ends a test that hangs; nothing is timed by it.

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>

namespace app::test {

inline constexpr int kHangLimitMs = 60 * 1000;

// The limit await and until run for; only a test of these helpers shortens it.
inline int& hangLimitMs() {
  static int limit = kHangLimitMs;
  return limit;
}

// Runs start(deliver) and the event loop until deliver was called; the delivered value, or none
// when the limit ended the wait. A delivery after that lands nowhere.
template <class T>
std::optional<T> await(const std::function<void(std::function<void(T)>)>& start) {
  struct Box {
    std::optional<T> value;
    QPointer<QEventLoop> loop;
  };
  auto box = std::make_shared<Box>();
  QEventLoop loop;
  box->loop = &loop;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  start([box](T value) {
    box->value.emplace(std::move(value));
    if (box->loop) box->loop->quit();
  });
  if (!box->value) {
    limit.start(hangLimitMs());
    loop.exec();
  }
  return box->value;
}

// The delivered value. A wait that runs out leaves no value to go on with: it ends the program,
// which fails its test.
template <class T>
T awaited(const std::function<void(std::function<void(T)>)>& start) {
  std::optional<T> got = await<T>(start);
  if (!got) qFatal("a wait ran out after %d ms", hangLimitMs());
  return std::move(*got);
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
  limit.start(hangLimitMs());
  loop.exec();
  return condition();
}

}  // namespace app::test
