/*
 * Holds the core's last status reply for one instance and what follows from it. start() brings the
 * core up, fetches a first status and then refreshes on a timer. A refresh that gets a status or
 * an Ipc failure emits changed() and runs duties(), which compares the status with remembered
 * values and times to decide what to send to the host or the core. The accessors read the stored
 * status on each call and give empty values before the first one. The owner calls dispose() before
 * deleting the object.
 */
#include "state.h"

#include <QPointer>
#include <QTimer>

#include <cmath>

#include "build_info.h"
#include "client/link_query.h"
#include "display.h"

namespace app {

namespace {

// A value that is not an array gives an empty list, and items that are not objects are skipped, so
// callers need no checks of their own.
QList<QJsonObject> objects(const QJsonValue& value) {
  QList<QJsonObject> out;
  for (const QJsonValue& item : value.toArray())
    if (item.isObject()) out.append(item.toObject());
  return out;
}

// Only a JSON true counts; 1 or the string "true" is false.
bool exactlyTrue(const QJsonValue& value) {
  return value.isBool() && value.toBool();
}

// The range check comes before the cast, because converting a double outside the qint64 range is
// undefined and the limit is about 9.22e18. Fractions are cut towards zero: 3.9 gives 3, and a
// string gives the fallback.
qint64 wholeOr(const QJsonValue& value, qint64 fallback) {
  if (!value.isDouble() || std::fabs(value.toDouble()) > 9.0e18) return fallback;
  return static_cast<qint64>(std::trunc(value.toDouble()));
}

// A callback that runs only while its context lives.
ReplyFn guarded(QObject* context, ReplyFn done) {
  return [guard = QPointer<QObject>(context), done = std::move(done)](Reply reply) {
    if (guard) done(std::move(reply));
  };
}

}  // namespace

// ipc_ and launcher_ read options_, the member, since the parameter has been moved from. Members
// are initialised in the order of their declaration, so options_ has to stay declared before both.
AppState::AppState(Instance instance, HostBridge& host, Options options, QObject* parent)
    : QObject(parent),
      instance_(instance),
      options_(std::move(options)),
      ipc_(instance, options_.launcher.replyTimeoutMs),
      launcher_(instance, options_.launcher),
      bridge_(host) {}

AppState::~AppState() = default;

// Replies can still arrive between dispose() and deletion; the flag keeps them from emitting.
void AppState::notify() {
  if (!disposed_) Q_EMIT changed();
}

void AppState::clearKeptFilesFolder() {
  keptFilesFolder_.reset();
  notify();
}

QList<QJsonObject> AppState::storages() const {
  return status_ ? objects(status_->value(QStringLiteral("storages"))) : QList<QJsonObject>();
}

QList<QJsonObject> AppState::pairs() const {
  return status_ ? objects(status_->value(QStringLiteral("pairs"))) : QList<QJsonObject>();
}

// One signed-in storage is enough. Before the first status this is false, which also holds back
// the steps of duties() that need a login.
bool AppState::loggedIn() const {
  const auto list = storages();
  return std::any_of(list.begin(), list.end(), [](const QJsonObject& storage) {
    return exactlyTrue(storage.value(QStringLiteral("logged_in")));
  });
}

QJsonObject AppState::login() const {
  return status_ ? status_->value(QStringLiteral("login")).toObject() : QJsonObject();
}

QJsonObject AppState::disk() const {
  return status_ ? status_->value(QStringLiteral("disk")).toObject() : QJsonObject();
}

bool AppState::macFileProvider() const {
  return disk().value(QStringLiteral("mode")) == QStringLiteral("file_provider");
}

bool AppState::offlineFavoritesOn() const {
  return status_ && exactlyTrue(status_->value(QStringLiteral("offline_favorites")));
}

QList<QJsonObject> AppState::policyNotices() const {
  return status_ ? objects(status_->value(QStringLiteral("policy_notices"))) : QList<QJsonObject>();
}

bool AppState::wiped() const {
  return status_ && exactlyTrue(status_->value(QStringLiteral("wiped")));
}

// No status, a value that is not a string and an empty string all read as no language of its own.
std::optional<QString> AppState::locale() const {
  if (!status_) return std::nullopt;
  const QJsonValue language = status_->value(QStringLiteral("ui_language"));
  if (!language.isString() || language.toString().isEmpty()) return std::nullopt;
  return language.toString();
}

// confirmPendingPairLink() clears only the link, not the parts read from it, so this and the next
// two accessors check the link first.
QString AppState::pendingPairServer() const {
  return pendingPairLink_ ? stripScheme(pendingPairServer_) : QString();
}

std::optional<QString> AppState::pendingPairLogin() const {
  return pendingPairLink_ ? pendingPairLogin_ : std::nullopt;
}

std::optional<QString> AppState::pendingPairRepeatedKey() const {
  return pendingPairLink_ ? pendingPairRepeatedKey_ : std::nullopt;
}

// Made on first use and kept, so dispose() has to check whether there is one.
Updater& AppState::updater() {
  if (!updater_) updater_ = std::make_unique<Updater>(*this, options_.updateSelftest);
  return *updater_;
}

// The order is launch, optional language, first status, then the timer and the automatic updates.
// done runs once the first status call has ended, whether it succeeded or not.
void AppState::start(std::function<void()> done, std::optional<QString> language) {
  starting_ = true;
  notify();
  launcher_.ensureRunning(
      QString::fromLatin1(build::kVersion), this,
      [this, done = std::move(done), language](Result<Done> up) {
        // A failed launch is kept as the error text, but the first status is still asked for, and
        // a good reply clears the error again.
        if (up)
          error_.reset();
        else
          error_ = up.failure().text;
        starting_ = false;
        auto first = [this, done] {
          refresh([this, done](const Result<Done>&) {
            // The periodic refresh starts whatever the first one gave: a status that timed out
            // once must not leave the window without refreshes.
            refreshTimer_ = clock().schedule(kRefreshMs, true, [this] { refresh(); });
            updater().startAuto();
            if (done) done();
          });
        };
        // After a failed launch the language is not sent. Otherwise it goes out before the first
        // status, so that status can already show it.
        if (!up || !language) return first();
        // A refused language leaves the instance on the system's; the status says which.
        ipc_.call(QStringLiteral("set_ui_language"), {{QStringLiteral("language"), *language}},
                  this, [first](const Reply&) { first(); });
      });
}

// Three outcomes: a reply replaces the status and clears the error; an Ipc failure keeps the old
// status, records the text and still counts as Done; any other failure changes nothing and goes to
// the caller.
void AppState::refresh(std::function<void(Result<Done>)> done) {
  ipc_.call(QStringLiteral("status"), {}, this, [this, done = std::move(done)](const Reply& reply) {
    if (reply) {
      status_ = *reply;
      error_.reset();
    } else if (reply.failure().isIpc()) {
      error_ = reply.failure().text;
    } else {
      if (done) done(reply.failure());
      return;
    }
    notify();
    duties();
    if (done) done(Done{});
  });
}

// The trimmed disk_title comes first, then the storage's title, then "Skerry". If another registry
// entry already has the same title, the server is added: two servers titled "Team" give "Team
// (host)".
QString AppState::domainTitle() const {
  const auto list = storages();
  const QJsonObject first = list.isEmpty() ? QJsonObject() : list.first();
  QString title = textOrEmpty(first.value(QStringLiteral("disk_title"))).trimmed();
  if (title.isEmpty()) {
    const QJsonValue plain = first.value(QStringLiteral("title"));
    title = list.isEmpty() || plain.isUndefined() || plain.isNull() ? QStringLiteral("Skerry")
                                                                    : textForm(plain);
  }
  const QString server = bareServer(textOrEmpty(first.value(QStringLiteral("server"))));
  if (!server.isEmpty() && serverEntries_ != nullptr) {
    const auto& entries = *serverEntries_;
    // The entry of this very instance is left out, since noteTitle() may have stored the same
    // title there and it would clash with itself.
    const bool shared = std::any_of(entries.begin(), entries.end(), [&](const ServerEntry& e) {
      return e.instance != instance_.id() && e.title == title;
    });
    if (shared) title += QStringLiteral(" (") + server + QLatin1Char(')');
  }
  return title;
}

// Runs after each refresh, so each step remembers what it last sent or when it last ran, and does
// nothing while that still holds. What is remembered is set before the host answers, so a slow
// answer does not lead to a second request.
void AppState::duties() {
  if (!status_) return;
  const auto list = storages();
  const QJsonObject first = list.isEmpty() ? QJsonObject() : list.first();
  const qint64 now = clock().nowMs();

  // The application icon: the first storage's branding icon, sent when its key changes.
  const QJsonValue icon = first.value(QStringLiteral("branding_icon"));
  // Icon and modification time form one key: "a.png" with time "5" gives "a.png#5", so an icon
  // replaced under the same name is sent again.
  const QString key = icon.isString()
                          ? icon.toString() + QLatin1Char('#') +
                                textOrEmpty(first.value(QStringLiteral("branding_icon_mtime")))
                          : QString();
  if (key != iconKey_) {
    iconKey_ = key;
    // An empty key means the storage no longer has an icon, and the host is told so with nullopt.
    bridge_.appIcon(key.isEmpty() ? std::nullopt : std::optional<QString>(icon.toString()), this,
                    [](const Result<Done>&) {});
  }

  // The File Provider domain.
  const QString title = domainTitle();
  const bool fileProvider = macFileProvider();
  const bool signedIn = loggedIn();
  // Signing out turns this false while the mode stays, which makes the step below take the domain
  // away.
  const bool want = signedIn && fileProvider;
  // The first half lets the step run once more after the mode has changed away from file_provider,
  // to unregister what was registered. An unset fileProviderRegistered_ differs from both true and
  // false, so the first status in that mode settles it. A changed title matters only while the
  // domain is wanted.
  if ((fileProvider || fileProviderRegistered_.value_or(false)) &&
      (fileProviderRegistered_ != want || (want && fileProviderTitle_ != title))) {
    fileProviderRegistered_ = want;
    fileProviderTitle_ = title;
    registerDomain(want, title);
  }

  // An unset time means never fetched, so the first signed-in status fetches at once. The time is
  // set inside refreshNotifications(), so a fetch asked for elsewhere also restarts the interval.
  if (signedIn && (!lastNotificationsAt_ || now - *lastNotificationsAt_ >= kNotificationsMs))
    refreshNotifications();
  if (signedIn && offlineFavoritesOn() &&
      (!lastFavoritesSync_ || now - *lastFavoritesSync_ >= kFavoritesMs))
    syncOfflineFavorites(this, [](const Reply&) {});

  qint64 sum = 0;
  for (const QJsonObject& storage : list)
    sum += wholeOr(storage.value(QStringLiteral("changes_seen")), 0);

  // Asked at intervals rather than on each refresh; changed() is emitted only when the answer
  // differs from the last one.
  if (fileProvider && signedIn &&
      (!lastEnabledCheck_ || now - *lastEnabledCheck_ >= kEnabledCheckMs)) {
    lastEnabledCheck_ = now;
    bridge_.fileProviderEnabled(instance_.id(), this, [this](std::optional<bool> enabled) {
      if (enabled == fileProviderEnabled_) return;
      fileProviderEnabled_ = enabled;
      notify();
    });
  }

  // Any difference counts, a lower sum too, for instance after a storage was removed.
  if (fileProvider && sum != changesSeen_) {
    // The first sum seen while signed out is only recorded: going from 0 to 12 stores 12 without a
    // signal. Signed in, the same step does signal.
    const bool firstSum = changesSeen_ == 0 && sum > 0;
    changesSeen_ = sum;
    if (!(firstSum && !signedIn)) {
      options_.console(QStringLiteral("Skerry: лента принесла события (%1), сигнал файловому "
                                      "провайдеру")
                           .arg(sum));
      bridge_.fileProviderSignal(instance_.id(), this, [](const Result<Done>&) {});
    }
  }
}

// Three steps in a row: register or unregister, ask the host for the domain's path, and tell the
// core. Unregistering ends after the first.
void AppState::registerDomain(bool want, const QString& title) {
  bridge_.fileProviderRegister(
      instance_.id(), want, title, this, [this, want](Result<std::optional<QString>> kept) {
        if (!kept) return;  // a host error ends the step
        if (kept->has_value()) {
          // Stays set until clearKeptFilesFolder(), so a later registration that returns no folder
          // does not wipe it.
          keptFilesFolder_ = **kept;
          notify();
        }
        if (!want) return;
        bridge_.fileProviderPath(instance_.id(), this, [this](std::optional<QString> path) {
          if (!path) return;
          // The core already has this path, so the call is spared.
          if (*path == textOrEmpty(disk().value(QStringLiteral("mount_point")))) return;
          ipc_.call(QStringLiteral("disk_fp_path_set"), {{QStringLiteral("path"), *path}}, this,
                    [](const Reply&) {});
        });
      });
}

// Signed out, it reports Done without a call and leaves the last fetch time as it was.
void AppState::refreshNotifications(std::function<void(Result<Done>)> done) {
  if (!loggedIn()) {
    if (done) done(Done{});
    return;
  }
  // Set before the reply, so that a slow or failed fetch also waits for the full interval and
  // duties() does not start another on the next refresh.
  lastNotificationsAt_ = clock().nowMs();
  ipc_.call(QStringLiteral("notifications"), {}, this,
            [this, done = std::move(done)](const Reply& reply) {
              if (!reply) {
                // An Ipc failure counts as Done for the caller, other kinds are passed on; in both
                // cases the list from the last good fetch stays.
                if (done) done(reply.failure().isIpc() ? Result<Done>(Done{}) : reply.failure());
                return;
              }
              const QList<QJsonObject> items = objects(reply->value(QStringLiteral("items")));
              const bool firstFetch = !notifications_.has_value();
              notifications_ = items;
              const QJsonValue unread = reply->value(QStringLiteral("unread"));
              // An item without a "read" flag counts as unread. The core's own number wins when
              // there is one: three items with one read give 2, but "unread": 7 gives 7.
              unread_ = std::count_if(items.begin(), items.end(), [](const QJsonObject& item) {
                return !exactlyTrue(item.value(QStringLiteral("read")));
              });
              if (unread.isDouble()) unread_ = wholeOr(unread, unread_);
              QList<QJsonObject> fresh;
              // With seen_ set, it alone decides what is new. Otherwise the ids known in this
              // session do.
              if (seen_ != nullptr) {
                fresh = seen_->fresh(items);
              } else {
                // The first fetch reports nothing as new and only fills the set of ids; otherwise
                // each start would announce the old unread items again.
                for (const QJsonObject& item : items) {
                  const QString id = textOrEmpty(item.value(QStringLiteral("id")));
                  if (!firstFetch && !exactlyTrue(item.value(QStringLiteral("read"))) &&
                      !knownNotificationIds_.contains(id))
                    fresh.append(item);
                }
                for (const QJsonObject& item : items)
                  knownNotificationIds_.insert(textOrEmpty(item.value(QStringLiteral("id"))));
              }
              if (!fresh.isEmpty() && onNewNotifications) onNewNotifications(fresh);
              notify();
              if (done) done(Done{});
            });
}

// The calls run with this object as context, so the list is refreshed even when the asking object
// is gone; the guard holds back only its callback.
void AppState::markNotificationsRead(const QJsonArray& ids, bool all, QObject* context,
                                     std::function<void(Result<Done>)> done) {
  QPointer<QObject> guard(context);
  ipc_.call(QStringLiteral("notifications_read"),
            {{QStringLiteral("ids"), ids}, {QStringLiteral("all"), all}}, this,
            [this, guard, done = std::move(done)](const Reply& reply) {
              if (!reply) {
                if (guard) done(reply.failure());
                return;
              }
              refreshNotifications([guard, done](const Result<Done>& fetched) {
                if (guard) done(fetched);
              });
            });
}

// Callers that come while a sync is running join it: one command is sent and each of them gets its
// outcome.
void AppState::syncOfflineFavorites(QObject* context, ReplyFn done) {
  if (!loggedIn() || !offlineFavoritesOn()) {
    // Nothing to sync is answered from the event loop, so the caller gets its answer after this
    // function has returned, as with a real call.
    QTimer::singleShot(0, context, [done = std::move(done)] { done(QJsonObject()); });
    return;
  }
  // The list exists exactly while a sync is in flight.
  if (favoritesRun_) {
    favoritesRun_->append(guarded(context, std::move(done)));
    return;
  }
  favoritesRun_ = std::make_unique<QList<ReplyFn>>();
  favoritesRun_->append(guarded(context, std::move(done)));
  lastFavoritesSync_ = clock().nowMs();
  ipc_.call(QStringLiteral("offline_favorites_sync"), {}, this, [this](const Reply& reply) {
    // Taken out before the waiters run, so that a waiter asking for another sync starts a new one
    // instead of joining the finished one.
    const auto waiters = std::move(favoritesRun_);
    notify();
    // An Ipc failure reaches the waiters as an empty object, that is as success; a timeout or
    // decoding failure is passed on.
    const Reply outcome = reply || !reply.failure().isIpc() ? reply : Reply(QJsonObject());
    for (const ReplyFn& waiter : *waiters) waiter(outcome);
  });
}

// Runs a command and refreshes before reporting, so that the caller finds the status already up to
// date.
void AppState::call(const QString& command, const Params& params, QObject* context, ReplyFn done) {
  ipc_.call(command, params, context,
            [this, guard = QPointer<QObject>(context), done = std::move(done)](Reply reply) {
              // A failure with the kDroppedCode code is followed by a refresh as well; other
              // failures changed nothing to fetch and go back at once.
              const bool refreshFirst =
                  reply.ok() || (reply.failure().isIpc() &&
                                 reply.failure().code == QString::fromLatin1(kDroppedCode));
              if (!refreshFirst) return done(std::move(reply));
              refresh([guard, done, reply](const Result<Done>& refreshed) {
                if (!guard) return;
                // A command that succeeded is still reported as failed when the refresh fails,
                // because the stored status does not show its effect. A failed command keeps its
                // own failure whatever the refresh gave.
                if (reply.ok() && !refreshed) return done(refreshed.failure());
                done(reply);
              });
            });
}

// No language is sent as an empty string, the form locale() reads as none.
void AppState::setLanguage(const std::optional<QString>& code, QObject* context, ReplyFn done) {
  call(QStringLiteral("set_ui_language"), {{QStringLiteral("language"), code.value_or(QString())}},
       context, std::move(done));
}

// Sends only remove_storage, the command Servers::signOut() uses too; a new server is not set
// here.
void AppState::changeServer(const QJsonObject& storage, QObject* context, ReplyFn done) {
  call(QStringLiteral("remove_storage"),
       {{QStringLiteral("storage_key"), storage.value(QStringLiteral("key"))}}, context,
       std::move(done));
}

// A new link replaces one still waiting. The parts and the error of the earlier link are cleared,
// so that nothing of it shows beside the new one.
void AppState::setPendingPairLink(const QUrl& link) {
  pendingPairLink_ = link;
  // The query as it goes to the core, read by the core's own reader.
  auto query =
      sk::client::pair_query(sk::client::form_pairs(link.query(QUrl::FullyEncoded).toStdString()));
  pendingPairRepeatedKey_.reset();
  pendingPairServer_.clear();
  pendingPairLogin_.reset();
  if (!query) {
    // The link stays pending even when its query is refused; server and login are then empty and
    // only this text is set.
    pendingPairRepeatedKey_ = QString::fromStdString(query.error());
  } else {
    if (query->server) pendingPairServer_ = QString::fromStdString(*query->server);
    if (query->login) pendingPairLogin_ = QString::fromStdString(*query->login);
  }
  pairLinkError_.reset();
  notify();
}

// Sends the whole link, not the parts read from it. Without a pending link it only calls done.
void AppState::confirmPendingPairLink(std::function<void()> done) {
  if (!pendingPairLink_) {
    if (done) done();
    return;
  }
  call(QStringLiteral("login_pair"),
       {{QStringLiteral("url"), pendingPairLink_->toString(QUrl::FullyEncoded)}}, this,
       [this, done = std::move(done)](const Reply& reply) {
         // Dropped on success and failure alike, so a second confirmation does not send it again;
         // after a failure only the error text remains.
         pendingPairLink_.reset();
         if (reply)
           pairLinkError_.reset();
         else
           pairLinkError_ = reply.failure().text;
         notify();
         if (done) done();
       });
}

// Stops the timer, the updater and the signal while the object still exists, since the owner
// deletes it later from the event loop. Replies under way may still change fields until then, but
// no listener hears of it.
void AppState::dispose() {
  disposed_ = true;
  refreshTimer_.reset();
  if (updater_) updater_->dispose();
  disconnect(this, &AppState::changed, nullptr, nullptr);
}

}  // namespace app
