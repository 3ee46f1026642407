#pragma once

// What the two programs of the files benchmark share: the commands they take on standard input,
// one a line, each answered with one line on standard output once its work is drawn, and the
// waits that tell when it is.
//   open    double-clicks the big folder's row; "drawn <rows>" once its listing is painted
//   scroll  the table from its top to its bottom, each step painted; "scrolled <steps>"
//   all     Command+A to the focused widget; "selected <rows>" once the selection is painted
//   field   clicks the search field; "focused"
//   key     one key into the focused field; "filtered <rows>" once the narrowed table is painted
//   widgets "widgets <count>": the widgets of the window
// A command that fails answers "error <text>". Each program prints "ready" once it shows the
// listing the big folder is opened from.

#include <QAbstractScrollArea>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <unistd.h>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace sk::bench::files {

constexpr int kLimitMs = 120 * 1000;
// One step of the scroll: twenty rows of 28 pixels, on both sides alike.
constexpr int kScrollStep = 20 * 28;

inline void say(const QString& line) {
  std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
  std::fflush(stdout);
}

// Runs the event loop until the condition holds; false when it did not within the limit.
inline bool until(const std::function<bool()>& condition, int limitMs = kLimitMs) {
  QElapsedTimer clock;
  clock.start();
  // Wakes the wait now and then, so that the limit is seen when nothing else happens.
  QTimer tick;
  tick.start(50);
  while (!condition()) {
    if (clock.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Asks for a paint of the widget and runs the event loop until it has been painted.
inline bool painted(QWidget* widget) {
  struct Watch : QObject {
    bool seen = false;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) seen = true;
      return false;
    }
  } watch;
  widget->installEventFilter(&watch);
  widget->update();
  const bool done = until([&] { return watch.seen; });
  widget->removeEventFilter(&watch);
  return done;
}

// The scroll area of the window that has the most to scroll: the one the table's rows move in.
inline QAbstractScrollArea* tallest(QWidget* window) {
  QAbstractScrollArea* best = nullptr;
  for (auto* area : window->findChildren<QAbstractScrollArea*>())
    if (area->isVisible() &&
        (!best || area->verticalScrollBar()->maximum() > best->verticalScrollBar()->maximum()))
      best = area;
  return best;
}

// Scrolls the area from its top to its bottom in steps of kScrollStep pixels, each step painted;
// the number of steps, or -1 when a paint did not come.
inline int scrollThrough(QAbstractScrollArea* area) {
  QScrollBar* bar = area->verticalScrollBar();
  bar->setValue(bar->minimum());
  if (!painted(area->viewport())) return -1;
  int steps = 0;
  while (bar->value() < bar->maximum()) {
    bar->setValue(bar->value() + kScrollStep);
    if (!painted(area->viewport())) return -1;
    ++steps;
  }
  return steps;
}

// The "scroll" command's answer, through the window's tallest scroll area.
inline QString scrolled(QWidget* window) {
  const int steps = scrollThrough(tallest(window));
  return steps < 0 ? QStringLiteral("error not painted") : QStringLiteral("scrolled %1").arg(steps);
}

// Command+A to the focused widget, then a paint of the viewport; the error text when either
// did not come.
inline std::optional<QString> selectAll(QWidget* viewport) {
  QWidget* focus = QApplication::focusWidget();
  if (!focus) return QStringLiteral("error nothing has the focus");
  QTest::keyClick(focus, Qt::Key_A, Qt::ControlModifier);
  if (!painted(viewport)) return QStringLiteral("error not painted");
  return std::nullopt;
}

// A double click as the system delivers it: a click, then the second press as a double click.
inline void doubleClick(QWidget* widget, QPoint at) {
  QTest::mouseClick(widget, Qt::LeftButton, {}, at);
  QTest::mouseDClick(widget, Qt::LeftButton, {}, at);
  QTest::mouseRelease(widget, Qt::LeftButton, {}, at);
}

inline int widgetCount(QWidget* window) {
  return static_cast<int>(window->findChildren<QWidget*>().size());
}

// Answers the commands of standard input on the event loop; the end of the input quits.
class Commands : public QObject {
 public:
  using Handler = std::function<QString()>;
  explicit Commands(std::map<std::string, Handler> handlers)
      : handlers_(std::move(handlers)), notifier_(STDIN_FILENO, QSocketNotifier::Read) {
    connect(&notifier_, &QSocketNotifier::activated, this, &Commands::readable);
  }

 private:
  void readable() {
    char chunk[256];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      notifier_.setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
    // A command runs the event loop itself: no new input is read until it has answered.
    notifier_.setEnabled(false);
    for (auto end = buffered_.find('\n'); end != std::string::npos; end = buffered_.find('\n')) {
      const std::string name = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      const auto handler = handlers_.find(name);
      say(handler == handlers_.end() ? QStringLiteral("error unknown command") : handler->second());
    }
    notifier_.setEnabled(true);
  }

  std::map<std::string, Handler> handlers_;
  QSocketNotifier notifier_;
  std::string buffered_;
};

}  // namespace sk::bench::files
