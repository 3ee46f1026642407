#pragma once

// Waiting for an asynchronous outcome in a test: the event loop runs until the callback fires or
// a condition holds. The one limit only ends a test that hangs; nothing is timed by it.

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>
#include <source_location>

namespace app::test {

inline constexpr int kHangLimitMs = 60 * 1000;

// The limit every wait runs for; only a test of these helpers shortens it.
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

// Runs the event loop until the condition holds. When the limit ends the wait first, the test fails
// at the caller's line saying what it waited for; false then. A test that has failed already does
// not wait: its next steps fail at once, as QtTest's own waits do.
inline bool waitFor(QAnyStringView what, const std::function<bool()>& condition,
                    const std::source_location& where = std::source_location::current()) {
  if (QTest::currentTestFailed() ? condition() : until(condition)) return true;
  const QString message =
      QStringLiteral("waited %1 ms for %2").arg(hangLimitMs()).arg(what.toString());
  QTest::qFail(message.toUtf8().constData(), where.file_name(), int(where.line()));
  return false;
}

}  // namespace app::test

// In a test function: waits for the expression to hold, or fails the test with its text and
// returns.
#define WAIT_FOR(expression)                                                          \
  do {                                                                                \
    if (!::app::test::waitFor(#expression, [&] { return bool(expression); })) return; \
  } while (false)

// In a test function: waits for the condition (a callable) to hold, or fails the test saying what
// it waited for and returns.
#define WAIT_UNTIL(what, ...)                             \
  do {                                                    \
    if (!::app::test::waitFor(what, __VA_ARGS__)) return; \
  } while (false)

// In a test function: waits for the two to compare equal, or fails the test, showing both as
// QCOMPARE does, and returns.
#define WAIT_COMPARE(actual, expected)                                         \
  do {                                                                         \
    if (!::app::test::waitFor(#actual " == " #expected,                        \
                              [&] { return bool((actual) == (expected)); })) { \
      QCOMPARE(actual, expected);                                              \
      return;                                                                  \
    }                                                                          \
  } while (false)
