#pragma once

// Waiting in a test: the event loop runs until a condition holds or a callback delivers its value.
// A test function waits with WAIT_FOR(condition), WAIT_FOR2(condition, message) or
// WAIT_COMPARE(actual, expected); a helper that returns a value of its own waits with
// waitFor(what, condition), the function all three are built on, and nothing else. await/awaited
// wait for a value a callback delivers. The one limit (hang_limit.h) only ends a test that hangs;
// nothing is timed by it.

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>
#include <source_location>

#include "support/hang_limit.h"

namespace app::test {

// The limit in milliseconds every wait runs for; only a test of these helpers shortens it.
inline int& hangLimitMs() {
  static int limit = int(kHangLimit.count());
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

namespace detail {

// Runs the event loop until the condition holds (checked after every event batch); whether it
// held before the limit.
inline bool runUntil(const std::function<bool()>& condition) {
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

}  // namespace detail

// Runs the event loop until the condition holds. When the limit ends the wait first, the test fails
// at the caller's line saying what it waited for, and what seen() then tells (a process's errors,
// the text on the screen) when given; false then. A test that has failed already does not wait: its
// next steps fail at once, as QtTest's own checks do.
inline bool waitFor(QAnyStringView what, const std::function<bool()>& condition,
                    const std::function<QString()>& seen = {},
                    const std::source_location& where = std::source_location::current()) {
  if (QTest::currentTestFailed() ? condition() : detail::runUntil(condition)) return true;
  QString message = QStringLiteral("waited %1 ms for %2").arg(hangLimitMs()).arg(what.toString());
  if (seen) message += QStringLiteral(": ") + seen();
  QTest::qFail(message.toUtf8().constData(), where.file_name(), int(where.line()));
  return false;
}

}  // namespace app::test

// In a test function: waits for the expression to hold, or fails the test with its text and
// returns. A condition of several steps is a lambda called in the expression.
#define WAIT_FOR(...)                                                                   \
  do {                                                                                  \
    if (!::app::test::waitFor(#__VA_ARGS__, [&] { return bool(__VA_ARGS__); })) return; \
  } while (false)

// In a test function: as WAIT_FOR, and a wait that runs out shows the message too (a QString,
// taken when the wait has run out), as QVERIFY2 does.
#define WAIT_FOR2(condition, message)                                                           \
  do {                                                                                          \
    if (!::app::test::waitFor(                                                                  \
            #condition, [&] { return bool(condition); }, [&]() -> QString { return message; })) \
      return;                                                                                   \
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
