#pragma once

// Helpers of the view tests: the window's background behind a view, the desktop's opener of
// addresses caught, and the controls of the component set driven as a user drives them.

#include <QApplication>
#include <QDesktopServices>
#include <QPainter>
#include <QStringList>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <QtTest>

#include "support/wait.h"
#include "ui/macos/widgets.h"

namespace app::test {

// The window's background behind the content, as the main window paints it; resized to the size
// when one is given.
class Backdrop final : public QWidget {
 public:
  explicit Backdrop(QWidget* content, QSize size = {}) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    if (size.isValid()) resize(size);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), MacColors::of(this).windowFill());
  }
};

// Catches the addresses of these schemes that a view hands to the desktop, so that nothing opens.
class Opened : public QObject {
  Q_OBJECT
 public:
  explicit Opened(const QStringList& schemes = {QStringLiteral("file")}) : schemes_(schemes) {
    for (const QString& scheme : schemes_) QDesktopServices::setUrlHandler(scheme, this, "open");
  }
  ~Opened() override {
    for (const QString& scheme : schemes_) QDesktopServices::unsetUrlHandler(scheme);
  }
  QList<QUrl> urls;

 public Q_SLOTS:
  void open(const QUrl& url) { urls << url; }

 private:
  QStringList schemes_;
};

// Whether the widget's window is on the screen; whether it has the keyboard.
inline bool exposed(QWidget* widget) {
  const QWindow* window = widget->window()->windowHandle();
  return window != nullptr && window->isExposed();
}
inline bool active(QWidget* widget) {
  const QWindow* window = widget->window()->windowHandle();
  return window != nullptr && window->isActive();
}

// Clicks the middle of a control that must be shown and enabled.
inline void click(QWidget* widget) {
  QVERIFY(widget != nullptr);
  QVERIFY2(widget->isVisible() && widget->isEnabled(), qPrintable(widget->objectName()));
  QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

// Opens the popup with a click and clicks the item.
inline void choose(MacPopup* popup, int index) {
  click(popup);
  QVERIFY(popup->menuOpen());
  click(popup->menu()->findChild<QWidget*>(QStringLiteral("popup-item-%1").arg(index)));
}

// The keyboard as a user has it: keys go to the widget that has the keyboard focus, never to one
// the test names.

// The widget keys go to now; fails the test when none has the focus.
inline QWidget* keyboardTarget() {
  QWidget* target = QApplication::focusWidget();
  if (target == nullptr) QTest::qFail("no widget has the keyboard focus", __FILE__, __LINE__);
  return target;
}

// Types the text with the keyboard.
inline void typeKeys(const QString& text) {
  if (QWidget* target = keyboardTarget()) QTest::keyClicks(target, text);
}

// Presses and releases one key.
inline void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  if (QWidget* target = keyboardTarget()) QTest::keyClick(target, key, modifiers);
}

// Clicks the middle of a shown field, on whatever widget of it lies there as a mouse does, and
// checks that the field took the keyboard focus.
inline void focusField(QWidget* field) {
  QVERIFY(field != nullptr && field->isVisible() && field->isEnabled());
  const QPoint middle = field->rect().center();
  QWidget* under = field->childAt(middle);
  QWidget* target = under != nullptr ? under : field;
  QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(field, middle));
  WAIT_FOR(
      QApplication::focusWidget() != nullptr &&
      (QApplication::focusWidget() == field || field->isAncestorOf(QApplication::focusWidget())));
}

// Clicks into a shown field and types the text in place of what it held.
inline void retype(MacTextField* field, const QString& text) {
  focusField(field);
  if (QTest::currentTestFailed()) return;
  field->setText({});
  typeKeys(text);
}

// Clicks into a shown field and presses Return in it.
inline void submit(MacTextField* field) {
  focusField(field);
  if (QTest::currentTestFailed()) return;
  pressKey(Qt::Key_Return);
}

}  // namespace app::test
