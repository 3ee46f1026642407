#pragma once

// The server's notifications in a sheet of the window: the list the AppState keeps, "Mark all
// read", and a click that marks a notification read and then opens its node (the sheet closes
// with a copy of the node record) or, for a decision taken only in the web version, offers to
// open it. The sheet keeps no list of its own; it redraws whenever the AppState changes.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QWidget>

#include "ui/macos/widgets_glyphs.h"

namespace app {

class AppState;
class L;
class MacButton;
class MacGroup;
class MacLabel;
class MacSpinner;

// The second text of a row: "text" when not empty, then a line of the time and, for a decision,
// "decision needed in the web version"; the second line is always there, maybe empty.
QString notificationSubtitle(const L& l, const QJsonObject& notification);
// An ISO 8601 time as local "dd.MM HH:mm"; empty when unreadable or missing.
QString notificationTime(const QJsonValue& value);
// The icon of a notification's kind; the bell for a kind not known.
MacGlyph notificationIcon(const QJsonValue& kind);

class MacNotificationsSheet : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 560;

  explicit MacNotificationsSheet(AppState& state, QWidget* parent = nullptr);

  // The address "Open web version" opens: the first storage's "server" when it is an http or
  // https address, else empty.
  QString webAddress() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  const L& l() const;
  void render();
  QWidget* row(const QJsonObject& notification);
  void tap(const QJsonObject& notification);
  void read(const QJsonArray& ids, bool all);
  void askWeb(const QJsonObject& notification);
  // Closes the sheet with the value; nothing more happens in it afterwards.
  void close(const QVariant& result);
  bool stillOpen() const;

  AppState& state_;
  bool asked_ = false;
  bool closed_ = false;
  // The rows are made again only when the list or the language changes.
  QString shownSignature_;

  MacLabel* title_;
  MacButton* readAll_;
  MacSpinner* spinner_;
  MacLabel* empty_;
  QWidget* listBox_;
  MacGroup* group_;
  MacButton* done_;
};

}  // namespace app
