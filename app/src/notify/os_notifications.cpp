/*
 * Sends server notifications to the desktop's notification service over D-Bus, without blocking.
 * show() first has init() query the service, then showFrom() hands the items over one at a time,
 * each after the reply to the one before. notify() remembers the number the service gave, so a
 * later item with the same id replaces the earlier one. In the background,
 * deliverNotificationsInBackground() fetches the items over a command channel, filters them
 * through SeenNotifications and uses the same show().
 */
#include "notify/os_notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QJsonArray>
#include <QVariantMap>

#include "app_lock.h"
#include "ipc.h"
#include "json_text.h"
#include "notify/seen_notifications.h"
#include "state.h"

namespace app {

namespace {

// The well-known name, which reaches whichever process provides the service at the moment. The
// interface below has the same spelling but a different role in the call.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QString textOf(const QDBusError& error) {
  return error.message().isEmpty() ? error.name() : error.message();
}

QString flag(bool value) {
  return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A key that is not there reads as undefined and an explicit JSON null as null; both count as no
// value.
bool absent(const QJsonValue& value) {
  return value.isUndefined() || value.isNull();
}

// Runs done with the call's outcome on the event loop.
void whenFinished(QObject* context, const QDBusPendingCall& call,
                  std::function<void(const QDBusMessage&)> done) {
  // The context is both parent and receiver, so if it is destroyed before the reply, the watcher
  // goes with it and done does not run.
  auto* watcher = new QDBusPendingCallWatcher(call, context);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                   [watcher, done = std::move(done)] {
                     watcher->deleteLater();
                     done(watcher->reply());
                   });
}

}  // namespace

// The session bus is connected on the first call, and later calls return the same object with its
// numbers and flags.
OsNotifications& OsNotifications::instance() {
  static OsNotifications sender(QDBusConnection::sessionBus(), appLockOpen(), standardConsole());
  return sender;
}

// The lock is kept by reference, so it must outlive the sender.
OsNotifications::OsNotifications(QDBusConnection bus, AppLock& lockOpen, Console console,
                                 QObject* parent)
    : QObject(parent), bus_(std::move(bus)), lockOpen_(lockOpen), console_(std::move(console)) {}

// The multiplication wraps modulo 2^32, which the hash relies on, hence the unsigned type. An
// empty id leaves the start value 2166136261, and clearing the top bit gives 18652613.
quint32 OsNotifications::identifierOf(const QString& id) {
  quint32 hash = 2166136261u;
  for (const char byte : id.toUtf8()) {
    // Plain char may be signed. Without the cast a byte from 0x80 up, as in Cyrillic text, would
    // be sign-extended and flip the upper 24 bits as well, giving another identifier.
    hash ^= quint8(byte);
    hash *= 16777619u;
  }
  return hash & 0x7FFFFFFFu;
}

// A default title replaces one that is missing or null, but not an empty string. A node that is
// not an object leaves the payload empty.
OsNotifications::Shown OsNotifications::displayed(const QJsonObject& item) {
  const QJsonValue node = item.value(QStringLiteral("node"));
  const QJsonValue title = item.value(QStringLiteral("title"));
  const QJsonValue body = item.value(QStringLiteral("text"));
  return {identifierOf(textForm(item.value(QStringLiteral("id")))),
          absent(title) ? QStringLiteral("Skerry") : textForm(title),
          absent(body) ? QString() : textForm(body),
          node.isObject() ? textForm(node.toObject().value(QStringLiteral("id"))) : QString()};
}

void OsNotifications::init(std::function<void(bool)> done) {
  // After one success done runs at once, with no further call on the bus; a failure leaves ready_
  // false, so the next init() asks again.
  if (ready_) return done(true);
  const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                           QStringLiteral("GetCapabilities"));
  whenFinished(
      this, bus_.asyncCall(call), [this, done = std::move(done)](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ErrorMessage) {
          console_(QStringLiteral("Skerry: уведомления ОС недоступны: ") +
                   textOf(QDBusError(reply)));
          return done(false);
        }
        ready_ = true;
        // A service that reads markup in the body would take the server's text as
        // markup (links, images): the text then goes escaped.
        markup_ = reply.arguments().value(0).toStringList().contains(QStringLiteral("body-markup"));
        done(true);
      });
}

// The outcome of init() is dropped: done runs whether the service answered or not.
void OsNotifications::requestPermission(std::function<void()> done) {
  init([done = std::move(done)](bool) { done(); });
}

void OsNotifications::show(const QList<QJsonObject>& items, std::function<void()> done) {
  auto go = [this, items, done = std::move(done)](bool ready) mutable {
    console_(QStringLiteral("Skerry: уведомления ОС: новых %1, готово %2, замок открыт %3")
                 .arg(items.size())
                 .arg(flag(ready), flag(lockOpen_.open())));
    if (!ready) {
      if (done) done();
      return;
    }
    QList<Shown> shown;
    for (const QJsonObject& item : items) shown << displayed(item);
    // While the application is locked nothing is asked; the notifications still go out.
    if (!asked_ && lockOpen_.open()) {
      // Set before the request, so it is made at most once per sender. A show() while locked
      // leaves it false, and a later one with the lock open makes the request.
      asked_ = true;
      return requestPermission([this, shown, done = std::move(done)]() mutable {
        showFrom(std::move(shown), std::move(done));
      });
    }
    showFrom(std::move(shown), std::move(done));
  };
  // An empty list does not touch the bus. It still writes the log line, which then says not ready
  // whatever ready_ holds, and still calls done.
  if (items.isEmpty()) return go(false);
  init(std::move(go));
}

// Takes the first item and calls itself with the rest from the callback of notify(), so one call
// is in flight per list and the order is kept. An empty list ends the chain.
void OsNotifications::showFrom(QList<Shown> items, std::function<void()> done) {
  if (items.isEmpty()) {
    if (done) done();
    return;
  }
  const Shown next = items.takeFirst();
  notify(next, [this, items = std::move(items), done = std::move(done)]() mutable {
    showFrom(std::move(items), std::move(done));
  });
}

// A replacement goes to the very connection that numbered the notification (unique bus names are
// never reused): once that service is gone the call fails, and the item is shown as a new one.
void OsNotifications::notify(const Shown& item, std::function<void()> done) {
  // The iterator is used before the call is sent and is not captured below, because shownAs_ may
  // change before the reply arrives.
  const auto issued = shownAs_.constFind(item.identifier);
  const bool replacing = issued != shownAs_.cend();
  QDBusMessage call = QDBusMessage::createMethodCall(replacing ? issued->by : kService, kPath,
                                                     kInterface, QStringLiteral("Notify"));
  // The file or folder id travels as a hint under the "x-" prefix meant for vendor-specific keys,
  // apart from the visible text.
  const QVariantMap hints{{QStringLiteral("x-skerry-payload"), item.payload}};
  // D-Bus arguments are typed and positional, so the unsigned 0 and the qint32 matter. A replaced
  // number of 0 asks for a new notification, and -1 leaves the display time to the service.
  call << QStringLiteral("Skerry") << (replacing ? issued->number : 0u) << QString() << item.title
       << (markup_ ? item.body.toHtmlEscaped() : item.body) << QStringList() << hints << qint32(-1);
  whenFinished(
      this, bus_.asyncCall(call),
      [this, item, replacing, done = std::move(done)](const QDBusMessage& reply) mutable {
        if (reply.type() == QDBusMessage::ErrorMessage) {
          if (replacing) {
            // Forgetting the entry first makes the second attempt a plain new notification. If
            // that fails too, replacing is false and the error is logged, so there is at most one
            // retry.
            shownAs_.remove(item.identifier);
            return notify(item, std::move(done));
          }
          console_(QStringLiteral("Skerry: уведомление ОС не показано: ") +
                   textOf(QDBusError(reply)));
        } else if (!reply.arguments().isEmpty() && !reply.service().isEmpty()) {
          // The sender of the reply is the unique name of the connection that answered, and it is
          // stored with the number because the two are valid only together.
          shownAs_[item.identifier] = {reply.service(), reply.arguments().first().toUInt()};
        }
        // Reached after a logged error as well, so one refused item does not stop those behind it.
        done();
      });
}

void wireOsNotifications(AppState& state, std::function<OsNotifications&()> sender) {
  state.setSeenNotifications(
      new SeenNotifications(SeenNotifications::fileOf(state.instance().id()), &state));
  // The handler keeps the function, not a sender, and calls it for each batch.
  state.onNewNotifications = [sender = std::move(sender)](const QList<QJsonObject>& items) {
    sender().show(items);
  };
}

void deliverNotificationsInBackground(CommandChannel& channel, const QString& instance,
                                      std::function<void(int)> done, OsNotifications& sender,
                                      Console console) {
  // The sender serves as the context of the call and is captured by reference, so it must live
  // until the reply comes.
  channel.call(QStringLiteral("notifications"), {}, &sender,
               [instance, done = std::move(done), &sender, console](const Reply& reply) {
                 if (!reply) {
                   console(QStringLiteral("Skerry фон: уведомления: ") + reply.failure().text);
                   return done(0);
                 }
                 // Entries that are not objects are skipped, and a reply without "items" gives an
                 // empty list.
                 QList<QJsonObject> items;
                 for (const QJsonValue& item : reply->value(QStringLiteral("items")).toArray())
                   if (item.isObject()) items << item.toObject();
                 const QList<QJsonObject> fresh =
                     SeenNotifications(SeenNotifications::fileOf(instance)).fresh(items);
                 // The number is taken before showing, so it counts the fresh items handed to
                 // show(), including any that the service then refuses.
                 sender.show(fresh, [done, count = int(fresh.size())] { done(count); });
               });
}

std::function<void(CommandChannel&, const QString&, std::function<void()>)>
backgroundNotificationDelivery() {
  // Drops the count and relies on the default sender, so the session bus is first needed when a
  // delivery runs, not when this function is made.
  return [](CommandChannel& channel, const QString& instance, std::function<void()> done) {
    deliverNotificationsInBackground(channel, instance, [done = std::move(done)](int) { done(); });
  };
}

}  // namespace app
