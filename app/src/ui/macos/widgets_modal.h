#pragma once

// The two modal surfaces of the set, the alert and the sheet, and what keeps the keyboard in them.

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

#include "ui/macos/widgets_style.h"
#include "ui/macos/widgets_text.h"

namespace app {

// Makes an overlay that covers its window modal for the keyboard as well: while it is shown, keys
// sent to widgets beneath it are dropped. Alerts, sheets and menus of the set are such overlays.
void markMacModal(QWidget* overlay);

// One button of an alert: its label, the value the alert closes with, whether it is the default
// (accent-filled) button, whether it is destructive, and its key (objectName; "alert-button-<n>"
// when empty).
struct MacAlertButton {
  MacAlertButton(QString label, QVariant result, bool isDefault = false, bool destructive = false,
                 QString key = {})
      : label(std::move(label)),
        result(std::move(result)),
        isDefault(isDefault),
        destructive(destructive),
        key(std::move(key)) {}
  QString label;
  QVariant result;
  bool isDefault = false;
  bool destructive = false;
  QString key;
};

// An open alert: a box 270 wide over a barrier that covers the window. It stays until one of its
// buttons closes it; then finished() is emitted, the completion runs and the alert is deleted.
class MacAlert : public QWidget {
  Q_OBJECT
 public:
  // The alerts open over the window of the place, the newest last.
  static QList<MacAlert*> openAlerts(const QWidget* place);
  QString title() const;
  QString message() const;
  QWidget* box() const { return box_; }
  // The button widgets in order.
  QList<QAbstractButton*> buttons() const { return buttons_; }
  // Closes it as its button with this value would.
  void finish(const QVariant& result);
  // Closes it as its cancel button would (the one closing with false, else its only button);
  // an alert without such a button stays.
  void cancel();

 Q_SIGNALS:
  void finished(const QVariant& result);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend MacAlert* showMacAlert(QWidget*, QWidget*, const QString&, const QString&, QWidget*,
                                const QList<MacAlertButton>&, std::function<void(const QVariant&)>);
  explicit MacAlert(QWidget* window);
  QWidget* box_ = nullptr;
  MacLabel* title_ = nullptr;
  MacLabel* message_ = nullptr;
  QList<QAbstractButton*> buttons_;
  std::function<void(const QVariant&)> done_;
  bool finished_ = false;
  // Where the keyboard focus goes back to when it closes.
  QPointer<QWidget> previousFocus_;
};

// Opens a modal alert over the window of the place and returns at once. icon may be null (the
// screens pass a 44-point glyph in a status colour); an empty message is left out. done, when
// given, gets the closing button's result.
MacAlert* showMacAlert(QWidget* place, QWidget* icon, const QString& title, const QString& message,
                       const QList<MacAlertButton>& buttons,
                       std::function<void(const QVariant&)> done = {});
// The same with a content widget (fields of a form) under the message, 16 above the buttons. An
// empty title is left out as well; the message then stands in the body style.
MacAlert* showMacAlert(QWidget* place, QWidget* icon, const QString& title, const QString& message,
                       QWidget* content, const QList<MacAlertButton>& buttons,
                       std::function<void(const QVariant&)> done = {});

// An open sheet: the content in a box attached to the top of the window, sliding in from above.
class MacSheet : public QWidget {
  Q_OBJECT
 public:
  static QList<MacSheet*> openSheets(const QWidget* place);
  // The sheet a content widget stands in, or null.
  static MacSheet* of(const QWidget* content);
  QWidget* content() const { return content_; }
  QWidget* box() const { return box_; }
  // Closes the sheet with a value (none: closed without one).
  void finish(const QVariant& result = {});
  // As its cancel button would: the content's shown button keyed "…-cancel" is clicked; without
  // one the sheet closes without a value.
  void cancel();
  // Whether the slide-in has ended.
  bool settled() const { return settled_; }

 Q_SIGNALS:
  void settledChanged();
  void finished(const QVariant& result);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend MacSheet* showMacSheet(QWidget*, QWidget*, int, std::function<void(const QVariant&)>);
  explicit MacSheet(QWidget* window);
  void place();
  QWidget* box_ = nullptr;
  QWidget* content_ = nullptr;
  int width_ = mac::kSheetDefaultWidth;
  int offset_ = 0;
  bool settled_ = false;
  bool finishing_ = false;
  std::function<void(const QVariant&)> done_;
  QPointer<QWidget> previousFocus_;
};

// Opens the content in a modal sheet over the window of the place and returns at once; the sheet
// is as high as its content (a content with a fixed height gives a fixed sheet). done, when given,
// gets the value the content closed it with.
MacSheet* showMacSheet(QWidget* place, QWidget* content, int width = mac::kSheetDefaultWidth,
                       std::function<void(const QVariant&)> done = {});

}  // namespace app
