#pragma once

// The system notifications of this process: server notifications shown by the desktop's
// notification service (freedesktop.org notifications over the D-Bus session bus), and the
// delivery of an instance's fresh notifications from the background.

#include <QDBusConnection>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

#include "console.h"

namespace app {

class AppState;
class CommandChannel;
class AppLock;

class OsNotifications : public QObject {
  Q_OBJECT
 public:
  // One notification as handed to the system.
  struct Shown {
    quint32 identifier;  // the stable identifier of the item's id, 0 to 2147483647
    QString title;
    QString body;
    QString payload;  // the id of the item's file or folder, else empty
  };

  // The sender of this process, on the session bus; made on first use.
  static OsNotifications& instance();

  OsNotifications(QDBusConnection bus, AppLock& lockOpen, Console console,
                  QObject* parent = nullptr);

  bool ready() const { return ready_; }
  bool asked() const { return asked_; }

  // The same id text gives the same identifier in every process: the low 31 bits of its 32-bit
  // FNV-1a hash over UTF-8.
  static quint32 identifierOf(const QString& id);
  static Shown displayed(const QJsonObject& item);

  // Whether the notification service answers; a failure is logged and tried again next time.
  void init(std::function<void(bool ready)> done);
  // The freedesktop service shows notifications without asking: nothing to request beyond init.
  void requestPermission(std::function<void()> done);
  // Shows each item, in order; done when all were handed over.
  void show(const QList<QJsonObject>& items, std::function<void()> done = {});

 private:
  void showFrom(QList<Shown> items, std::function<void()> done);
  void notify(const Shown& item, std::function<void()> done);

  QDBusConnection bus_;
  AppLock& lockOpen_;
  Console console_;
  bool ready_ = false;
  // The service reads markup in the body.
  bool markup_ = false;
  bool asked_ = false;
  // The service's own number of the notification shown last for each stable identifier, and the
  // unique bus name of the service connection that gave it: the number is passed as replaces_id,
  // so one id stays one notification. The service numbers notifications itself; a number it never
  // gave out (a restarted service numbers afresh) could replace another application's one.
  struct Issued {
    QString by;
    quint32 number = 0;
  };
  QHash<quint32, Issued> shownAs_;
};

// Attaches to a new state its seen-notifications store (for its instance) and the sender of its
// fresh notifications, asked for when the first fresh items come: the window's start does not
// wait for the session bus.
void wireOsNotifications(AppState& state,
                         std::function<OsNotifications&()> sender = &OsNotifications::instance);

// Asks the instance's core over the channel for its notifications, shows the fresh ones and
// gives their number; 0 after a failure, which is logged.
void deliverNotificationsInBackground(CommandChannel& channel, const QString& instance,
                                      std::function<void(int shown)> done,
                                      OsNotifications& sender = OsNotifications::instance(),
                                      Console console = standardConsole());

// The delivery in the form the background entry takes (BackgroundParts::deliverNotifications).
std::function<void(CommandChannel&, const QString&, std::function<void()>)>
backgroundNotificationDelivery();

}  // namespace app
