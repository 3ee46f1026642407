#pragma once

// The central state of one instance: the last status of its core, the error that keeps the window
// from showing it, the pending pair link, the server notifications, and the duties that follow
// every status (application icon, File Provider domain, notifications, offline favourites, the
// change signal). It is observable: every change emits changed().

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "clock.h"
#include "console.h"
#include "instance.h"
#include "ipc.h"
#include "launcher.h"
#include "platform_bridge.h"
#include "result.h"
#include "server_entry.h"
#include "update/updater.h"

namespace app {

class Servers;

// The store of notifications already announced (kept on disk by its owner).
class NotificationStore {
 public:
  virtual ~NotificationStore() = default;
  // The items among these that were not announced before, in order.
  virtual QList<QJsonObject> fresh(const QList<QJsonObject>& items) = 0;
};

class AppState : public QObject, public UpdateHost {
  Q_OBJECT
 public:
  static constexpr qint64 kRefreshMs = 3000;
  static constexpr qint64 kNotificationsMs = 60 * 1000;
  static constexpr qint64 kFavoritesMs = 900 * 1000;
  static constexpr qint64 kEnabledCheckMs = 5000;

  struct Options {
    Clock* clock = &systemClock();
    ServiceLauncher::Options launcher;
    Console console = standardConsole();
    // The catalogue address of the updater's self-test; none for normal automatic checks.
    std::optional<QString> updateSelftest;
  };

  AppState(Instance instance, HostBridge& host, Options options, QObject* parent = nullptr);
  AppState(Instance instance, HostBridge& host) : AppState(std::move(instance), host, Options()) {}
  ~AppState() override;

  const Instance& instance() const { return instance_; }
  IpcClient& ipc() override { return ipc_; }
  ServiceLauncher& launcher() { return launcher_; }
  PlatformBridge& bridge() { return bridge_; }
  Clock& clock() override { return *options_.clock; }
  Servers* servers() const { return servers_; }
  // The registry that opened this state and its entries: a title another server also has is told
  // apart by the server's address.
  void setServers(Servers* servers, const QList<ServerEntry>* entries) {
    servers_ = servers;
    serverEntries_ = entries;
  }

  const std::optional<QJsonObject>& status() const override { return status_; }
  const std::optional<QString>& error() const { return error_; }
  bool starting() const { return starting_; }
  bool disposed() const { return disposed_; }
  const std::optional<QUrl>& pendingPairLink() const { return pendingPairLink_; }
  const std::optional<QString>& pairLinkError() const { return pairLinkError_; }
  std::optional<bool> fileProviderEnabled() const { return fileProviderEnabled_; }
  const std::optional<QString>& keptFilesFolder() const { return keptFilesFolder_; }
  void clearKeptFilesFolder();
  const std::optional<QList<QJsonObject>>& notifications() const { return notifications_; }
  qint64 unread() const { return unread_; }
  const std::optional<QString>& fileProviderTitle() const { return fileProviderTitle_; }
  const QString& iconKey() const { return iconKey_; }
  qint64 changesSeen() const { return changesSeen_; }
  bool favoritesRunning() const { return favoritesRun_ != nullptr; }

  // Receives newly arrived unread notifications.
  std::function<void(const QList<QJsonObject>&)> onNewNotifications;
  void setSeenNotifications(NotificationStore* store) { seen_ = store; }

  // Derived from the status on every use; none fails without a status.
  QList<QJsonObject> storages() const;
  QList<QJsonObject> pairs() const;
  bool loggedIn() const;
  QJsonObject login() const;
  QJsonObject disk() const;
  bool macFileProvider() const;
  bool offlineFavoritesOn() const;
  QList<QJsonObject> policyNotices() const;
  bool wiped() const;
  // The stored interface language; none means the system's.
  std::optional<QString> locale() const;
  // The pending link read once, the way the core reads it when it signs in: the server shown is
  // the one the core will use.
  QString pendingPairServer() const;
  std::optional<QString> pendingPairLogin() const;
  // The key a pending link names more than once ("server", "code" or "login"): the page offers
  // no confirmation of such a link, and the core refuses it too.
  std::optional<QString> pendingPairRepeatedKey() const;
  Updater& updater();

  // Brings the core up, refreshes once, starts the periodic refresh and the update checks.
  // language: stored before the first status ("set_ui_language"), so that a new instance starts
  // in the language the window speaks.
  void start(std::function<void()> done = {}, std::optional<QString> language = std::nullopt);
  // Asks "status" and runs the duties that follow it. A control-call failure becomes the error and
  // keeps the last status; other failures reach done.
  void refresh(std::function<void(Result<Done>)> done = {});
  // A command followed by a refresh (after success or a dropped connection).
  void call(const QString& command, const Params& params, QObject* context, ReplyFn done) override;
  void refreshNotifications(std::function<void(Result<Done>)> done = {});
  void markNotificationsRead(const QJsonArray& ids, bool all, QObject* context,
                             std::function<void(Result<Done>)> done);
  // "offline_favorites_sync" when signed in with offline favourites on; one run at a time, a second
  // caller joins the run under way.
  void syncOfflineFavorites(QObject* context, ReplyFn done);
  void setLanguage(const std::optional<QString>& code, QObject* context, ReplyFn done);
  void changeServer(const QJsonObject& storage, QObject* context, ReplyFn done);
  void setPendingPairLink(const QUrl& link);
  void confirmPendingPairLink(std::function<void()> done = {});
  // Stops the timers and the updater; no notification follows.
  void dispose();

 Q_SIGNALS:
  void changed();

 private:
  void notify();
  void duties();
  QString domainTitle() const;
  void registerDomain(bool want, const QString& title);

  Instance instance_;
  Options options_;
  IpcClient ipc_;
  ServiceLauncher launcher_;
  PlatformBridge bridge_;
  Servers* servers_ = nullptr;
  const QList<ServerEntry>* serverEntries_ = nullptr;
  std::unique_ptr<Updater> updater_;

  std::optional<QJsonObject> status_;
  std::optional<QString> error_;
  bool starting_ = true;
  std::optional<QUrl> pendingPairLink_;
  QString pendingPairServer_;
  std::optional<QString> pendingPairLogin_;
  std::optional<QString> pendingPairRepeatedKey_;
  std::optional<QString> pairLinkError_;
  std::optional<bool> fileProviderEnabled_;
  std::optional<QString> keptFilesFolder_;
  std::optional<QList<QJsonObject>> notifications_;
  qint64 unread_ = 0;
  NotificationStore* seen_ = nullptr;
  std::optional<bool> fileProviderRegistered_;
  std::optional<QString> fileProviderTitle_;
  QString iconKey_;
  qint64 changesSeen_ = 0;
  std::optional<qint64> lastNotificationsAt_;
  std::optional<qint64> lastFavoritesSync_;
  std::optional<qint64> lastEnabledCheck_;
  // The callers waiting for the offline-favourites run under way.
  std::unique_ptr<QList<ReplyFn>> favoritesRun_;
  QSet<QString> knownNotificationIds_;
  std::unique_ptr<ClockTimer> refreshTimer_;
  bool disposed_ = false;
};

}  // namespace app
