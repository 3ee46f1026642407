/*
 * Keeps the list of server instances in a JSON file and holds the open AppState of the active one.
 * load() comes first, since it fills the list from the file. Loading, adding and switching end in
 * open(), which closes the previous state before the factory makes the next. The open state
 * reports back through its changed() signal, from which noteTitle() copies title, server and user
 * into the entry. Removal is a chain of callbacks: sign out the storages, drop the entry,
 * uninstall the service, delete the folders with retries.
 */
#include "servers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>
#include <QTimer>

#include <filesystem>
#include <utility>

#include "build_info.h"
#include "display.h"
#include "file_io.h"
#include "instance/instance_folder.h"
#include "instance/interface_cache.h"
#include "json_text.h"
#include "platform/app_links.h"
#include "state.h"

namespace app {

// The last dot decides where the id goes: with id "s2", "window.json" becomes "window-s2.json",
// "a.b.json" becomes "a.b-s2.json" and "log" becomes "log-s2".
QString instanceFileName(const QString& name, const QString& id) {
  if (id == QStringLiteral("default")) return name;
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return name + QLatin1Char('-') + id;
  return name.left(dot) + QLatin1Char('-') + id + name.mid(dot);
}

// Reads the file on its own, without a Servers object, so no state is opened, nothing is written
// and pending deletions are left alone.
QStringList backgroundInstances(const QString& registryFile, const Console& console) {
  QStringList names;
  QFile file(registryFile);
  if (file.exists()) {
    // The lambda folds a failed open and a failed parse into one Result, so that both are logged
    // at one place.
    const auto parsed = [&]() -> Result<QJsonObject> {
      if (!file.open(QIODevice::ReadOnly))
        return Failure::of(Failure::Kind::Other, file.errorString());
      return parseObject(file.readAll());
    }();
    if (!parsed) console(QStringLiteral("Skerry фон: servers.json: ") + parsed.failure().text);
    if (parsed)
      for (const QJsonValue& item : parsed->value(QStringLiteral("servers")).toArray()) {
        if (!item.isObject()) continue;
        const QString name = textOrEmpty(item.toObject().value(QStringLiteral("instance")));
        if (!name.isEmpty()) names << name;
      }
  }
  // The fallback also covers a file that parses but lists no usable entry.
  return names.isEmpty() ? QStringList{QStringLiteral("default")} : names;
}

// Only scheme and host are checked here; the query is read by setPendingPairLink(), which also
// records a query it cannot read.
bool handlePairLink(AppState& state, const QUrl& link) {
  if (link.scheme() != QStringLiteral("skerry") || link.host() != QStringLiteral("pair"))
    return false;
  state.setPendingPairLink(link);
  return true;
}

void listenForPairLinks(Servers& registry, AppLinks& links) {
  QObject::connect(&links, &AppLinks::arrived, &registry, [&registry](const QUrl& link) {
    // The state is looked up on each arrival because switchTo() replaces it. A link that arrives
    // while no state is open is dropped, not queued.
    if (AppState* state = registry.state()) handlePairLink(*state, link);
  });
}

Result<QString> supportFolder() {
  const auto registry = Servers::defaultRegistry();
  if (!registry) return registry.failure();
  return QFileInfo(*registry).absolutePath();
}

Result<QString> Servers::defaultRegistry() {
  const QByteArray home = qgetenv("HOME");
  if (home.isEmpty())
    return Failure::of(Failure::Kind::Other, QStringLiteral("переменная HOME не задана"));
  // Cuts the last path component: if the folder of "default" were "/a/b/default", the registry
  // would be "/a/b/servers.json", beside the instance folders.
  return QString::fromStdString(sk::instance::instance_folder(home.toStdString(), "default"))
             .section(QLatin1Char('/'), 0, -2) +
         QStringLiteral("/servers.json");
}

Servers::Servers(QString file, StateFactory factory, Console console, QObject* parent)
    : QObject(parent),
      file_(std::move(file)),
      factory_(std::move(factory)),
      console_(std::move(console)) {}

Servers::~Servers() {
  closeState();
}

// Both the place the registry is written to and the root under which removeInstanceFolder()
// deletes, so changing it moves the deletions too.
QString Servers::folder() const {
  return QFileInfo(file_).absolutePath();
}

// The array is joined by hand because the entries are already serialised with their own key order,
// which a QJsonObject would replace by sorted keys. setRaw() then puts the finished bytes in as
// they are.
QByteArray Servers::toJson() const {
  QByteArray servers = "[";
  for (qsizetype i = 0; i < entries_.size(); ++i) {
    if (i > 0) servers += ',';
    servers += entries_[i].toJson();
  }
  servers += ']';
  return OrderedJson()
      .set(QStringLiteral("active"), active_)
      .setRaw(QStringLiteral("servers"), servers)
      .set(QStringLiteral("pending_delete"), QJsonArray::fromStringList(pendingDelete_))
      .bytes();
}

// A missing or unreadable file does not stop the start: the lists keep what they held, which on a
// first load is nothing, and the steps below fill in the default. An unreadable file is not
// overwritten here, since save() runs only when there were pending deletions.
void Servers::load() {
  QFile file(file_);
  if (file.exists()) {
    const auto parsed = [&]() -> Result<QJsonObject> {
      if (!file.open(QIODevice::ReadOnly))
        return Failure::of(Failure::Kind::Other, file.errorString());
      return parseObject(file.readAll());
    }();
    if (!parsed) {
      console_(QStringLiteral("Skerry: servers.json не разобрался: ") + parsed.failure().text);
    } else {
      const QJsonObject& object = *parsed;
      entries_.clear();
      for (const QJsonValue& item : object.value(QStringLiteral("servers")).toArray()) {
        if (!item.isObject()) continue;
        ServerEntry entry = ServerEntry::fromJson(item.toObject());
        // The instance id is the key for every lookup and names the folder, so an entry without
        // one is dropped.
        if (!entry.instance.isEmpty()) entries_.append(entry);
      }
      active_ = textOrEmpty(object.value(QStringLiteral("active")));
      pendingDelete_.clear();
      for (const QJsonValue& id : object.value(QStringLiteral("pending_delete")).toArray())
        pendingDelete_.append(textOrEmpty(id));
    }
  }
  // From here on the list has at least one entry, which the call to first() below relies on.
  if (entries_.isEmpty()) entries_.append({QStringLiteral("default"), {}, {}, {}});
  const bool listed = std::any_of(entries_.begin(), entries_.end(),
                                  [&](const ServerEntry& e) { return e.instance == active_; });
  // The active id has to be a listed one. If the file names "s3" but lists only "default" and
  // "s2", "default" is opened.
  if (!listed) active_ = entries_.first().instance;
  if (!pendingDelete_.isEmpty()) {
    for (const QString& id : pendingDelete_) {
      const bool held = std::any_of(entries_.begin(), entries_.end(),
                                    [&](const ServerEntry& e) { return e.instance == id; });
      // An id that is listed again belongs to a live instance, so its folder must stay.
      if (held) continue;
      const auto removed = removeInstanceFolder(folder(), id);
      if (!removed)
        console_(QStringLiteral("Skerry: каталог сервера ") + id + QStringLiteral(" не удалён: ") +
                 removed.failure().text);
    }
    // Cleared and saved once after the loop, so that the next load does not go through the same
    // ids again.
    pendingDelete_.clear();
    save();
  }
  open(active_);
}

// Picks a free id, appends a blank entry and lets switchTo() save and open it. Title, server and
// user are filled in later by noteTitle().
QString Servers::add() {
  // The window keeps its language: the open server's choice goes to the new one.
  carriedLanguage_ = state_ != nullptr ? state_->locale() : std::nullopt;
  QStringList taken = pendingDelete_;
  for (const ServerEntry& entry : entries_) taken.append(entry.instance);
  QString id;
  // Ids count up from "s2". With "default" and "s2" listed and a leftover folder "s3" on disk, the
  // result is "s4", so a new server does not inherit the files of an old one.
  for (int n = 2;; ++n) {
    id = QStringLiteral("s%1").arg(n);
    if (taken.contains(id)) continue;
    std::error_code ec;
    const auto path =
        std::filesystem::path(QFile::encodeName(folder()).toStdString()) / id.toStdString();
    // symlink_status does not follow links, so a dangling link also counts as taken, and the error
    // code overload reports problems without throwing.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) break;
  }
  entries_.append({id, {}, {}, {}});
  // Set before switchTo(), whose changed() signal may lead a listener to read it. The entry must
  // be in the list by then as well, because switchTo() ignores unlisted ids.
  justAdded_ = id;
  switchTo(id);
  return id;
}

// An id that is already active or not listed changes nothing and emits nothing. Otherwise
// changed() comes last, when state() already gives the new instance's state.
void Servers::switchTo(const QString& id) {
  if (id == active_) return;
  if (std::none_of(entries_.begin(), entries_.end(),
                   [&](const ServerEntry& e) { return e.instance == id; }))
    return;
  active_ = id;
  save();
  open(id);
  Q_EMIT changed();
}

// Disconnecting first keeps anything the state emits while it is disposed from reaching
// noteTitle(). Deletion is deferred because this can run inside one of the state's own callbacks,
// as when remove() drops the active instance after its last sign-out reply.
void Servers::closeState() {
  if (state_ == nullptr) return;
  disconnect(state_, nullptr, this, nullptr);
  state_->dispose();
  state_->deleteLater();
  state_ = nullptr;
}

// Without a factory, or when it returns null, the registry simply has no open state. The entries
// and the signal are connected before start(), so that the first status already reaches
// noteTitle().
void Servers::open(const QString& id) {
  closeState();
  if (!factory_) return;
  state_ = factory_(id);
  if (state_ == nullptr) return;
  state_->setServers(this, &entries_);
  connect(state_, &AppState::changed, this, &Servers::noteTitle);
  // The exchange hands the carried language over once; a later plain switch starts with none.
  state_->start({}, std::exchange(carriedLanguage_, std::nullopt));
}

// Runs on each changed() of the open state, which the periodic refresh also emits, so it compares
// before it writes: without that the registry would be saved on each refresh.
void Servers::noteTitle() {
  if (state_ == nullptr || !state_->status()) return;
  const auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const ServerEntry& e) {
    return e.instance == state_->instance().id();
  });
  if (entry == entries_.end()) return;
  const QList<QJsonObject> storages = state_->storages();
  QString server, title, user;
  if (!storages.isEmpty()) {
    const QJsonObject first = storages.first();
    server = bareServer(textOrEmpty(first.value(QStringLiteral("server"))));
    const QJsonValue branding = first.value(QStringLiteral("branding"));
    const QJsonValue brandingTitle = branding.toObject().value(QStringLiteral("title"));
    // A branding title that is missing, not a string or blank falls back to the bare server name.
    title = brandingTitle.isString() ? brandingTitle.toString().trimmed() : QString();
    if (title.isEmpty()) title = server;
    // The login's user wins; the storage's own is taken only when the login has none or null.
    const QJsonValue loginUser = state_->login().value(QStringLiteral("user"));
    user = textOrEmpty(loginUser.isUndefined() || loginUser.isNull()
                           ? first.value(QStringLiteral("user"))
                           : loginUser);
  }
  // An empty user is not a difference, so after a sign-out the entry keeps the user last seen
  // while title and server still follow the status.
  if (entry->title == title && entry->server == server && (entry->user == user || user.isEmpty()))
    return;
  entry->title = title;
  entry->server = server;
  if (!user.isEmpty()) entry->user = user;
  save();
  Q_EMIT changed();
}

// A failure is only logged: the list in memory stays as it is and the next save() tries to write
// it again.
void Servers::save() {
  // Writes are synchronous, so each one writes the registry as it is when it starts, in order.
  const QString dir = folder();
  if (!QDir().mkpath(dir)) {
    console_(QStringLiteral("Skerry: servers.json не записан: не создаётся каталог ") + dir);
    return;
  }
  const auto written = writeFileAtomically(file_, toJson());
  if (!written)
    console_(QStringLiteral("Skerry: servers.json не записан: ") + written.failure().text);
}

// Refusals and shortcuts come first, then the sign-out through an AppState, and only after its
// success does forgetAfterSignOut() touch the list.
void Servers::remove(const QString& id, QObject* context, std::function<void(Result<Done>)> done) {
  // The guard drops only the final report when the context is gone; the removal itself runs on.
  auto finish = [guard = QPointer<QObject>(context), done = std::move(done)](Result<Done> result) {
    if (guard) done(std::move(result));
  };
  // An id that could name another folder is refused before anything is touched.
  if (!validInstanceId(id))
    return finish(Failure::of(Failure::Kind::Other,
                              QStringLiteral("недопустимый идентификатор сервера «%1»").arg(id)));
  // The last entry is kept, since the list must not become empty; the caller gets success with
  // nothing done.
  if (entries_.size() < 2) return finish(Done{});
  // The active instance is signed out through its open state. Another one gets a temporary state
  // that is never started, so it runs no refreshes and serves only for its launcher and its
  // control calls.
  AppState* working = id == active_ ? state_ : nullptr;
  AppState* temporary = nullptr;
  if (working == nullptr && factory_) working = temporary = factory_(id);
  if (working == nullptr) return forgetAfterSignOut(id, std::move(finish));

  // Runs on success and on failure alike, so the temporary state is disposed of either way. On
  // failure the entry, the service and the folder are not touched.
  auto end = [this, id, temporary, finish = std::move(finish)](Result<Done> signedOut) mutable {
    if (temporary != nullptr) {
      temporary->dispose();
      temporary->deleteLater();
    }
    if (!signedOut) return finish(signedOut.failure());
    forgetAfterSignOut(id, std::move(finish));
  };
  QPointer<AppState> guard(working);
  // The launch result is not looked at: the status call that follows decides how the removal goes
  // on.
  working->launcher().ensureRunning({}, working, [guard, end](const Result<Done>&) mutable {
    if (!guard) return;
    guard->ipc().call(
        QStringLiteral("status"), {}, guard, [guard, end](const Reply& status) mutable {
          // A failure of kind Ipc goes on with an empty storage list, while a timeout or an
          // undecodable reply ends the removal.
          if (!status && !status.failure().isIpc()) return end(status.failure());
          QList<QJsonObject> storages;
          if (status)
            for (const QJsonValue& item : status->value(QStringLiteral("storages")).toArray())
              if (item.isObject()) storages.append(item.toObject());
          signOut(guard, storages, 0, std::move(end));
        });
  });
}

// Walks the list by calling itself from each reply, so the removals run one after the other. With
// two storages it sends index 0, then 1, and at next == 2 reports success; a failed reply ends the
// walk.
void Servers::signOut(QPointer<AppState> state, QList<QJsonObject> storages, qsizetype next,
                      std::function<void(Result<Done>)> done) {
  if (!state) return;
  if (next >= storages.size()) return done(Done{});
  const QJsonValue key = storages[next].value(QStringLiteral("key"));
  state->ipc().call(QStringLiteral("remove_storage"), {{QStringLiteral("storage_key"), key}}, state,
                    [state, storages, next, done = std::move(done)](const Reply& reply) mutable {
                      if (!reply) return done(reply.failure());
                      signOut(state, std::move(storages), next + 1, std::move(done));
                    });
}

void Servers::forgetAfterSignOut(const QString& id, std::function<void(Result<Done>)> done) {
  // Noted before active_ is changed below.
  const bool wasActive = id == active_;
  entries_.removeIf([&](const ServerEntry& entry) { return entry.instance == id; });
  if (wasActive) {
    active_ = entries_.first().instance;
    // Opening the successor closes the removed instance's state, so it is no longer refreshing
    // when the folder is deleted.
    open(active_);
  }
  save();
  Q_EMIT changed();
  forgetDesktop(id, std::move(done));
}

// The active instance is left out because its own start() already asks for the same version. The
// ids are copied up front, so later changes to the list do not disturb the walk.
void Servers::updateOtherServices(std::function<void()> done) {
  QStringList ids;
  for (const ServerEntry& entry : entries_)
    if (entry.instance != active_) ids << entry.instance;
  updateNext(ids, std::move(done));
}

void Servers::updateNext(QStringList ids, std::function<void()> done) {
  if (ids.isEmpty()) {
    if (done) done();
    return;
  }
  const QString id = ids.takeFirst();
  // The shared pointer is captured by the callback, which keeps the client alive until the answer
  // comes; the launcher below is held the same way.
  auto client = std::make_shared<IpcClient>(Instance(id), launcherOptions_.replyTimeoutMs);
  client->ping(this, [this, id, ids, client, done = std::move(done)](bool answered) mutable {
    if (!answered) return updateNext(std::move(ids), std::move(done));
    auto launcher = std::make_shared<ServiceLauncher>(Instance(id), launcherOptions_);
    launcher->ensureRunning(
        QString::fromLatin1(build::kVersion), this,
        [this, id, ids, launcher, done = std::move(done)](const Result<Done>& up) mutable {
          if (!up)
            console_(QStringLiteral("Skerry: служба сервера ") + id +
                     QStringLiteral(" не обновлена: ") + up.failure().text);
          updateNext(std::move(ids), std::move(done));
        });
  });
}

void Servers::forgetDesktop(const QString& id, std::function<void(Result<Done>)> done) {
  // Its own launcher: the instance's state may be gone already.
  auto launcher = std::make_shared<ServiceLauncher>(Instance(id), launcherOptions_);
  // A command that could not be run is logged and the removal still goes on to the folders. The
  // number it yields is not looked at.
  launcher->control({QStringLiteral("service"), QStringLiteral("uninstall")}, this,
                    [this, id, launcher, done = std::move(done)](const Result<int>& ran) mutable {
                      if (!ran)
                        console_(QStringLiteral("Skerry: автозапуск сервера ") + id +
                                 QStringLiteral(" не снят: ") + ran.failure().text);
                      deleteFolder(id, 1, std::move(done));
                    });
}

// Deletes two folders for the id, the instance's own beside the registry and the one in the
// interface cache. Each attempt goes over both, even if one succeeded before.
void Servers::deleteFolder(const QString& id, int attempt, std::function<void(Result<Done>)> done) {
  const auto removed = removeInstanceFolder(folder(), id);
  // The copies of the server's files that the Files page opened go with it.
  const QByteArray xdg = qgetenv("XDG_CACHE_HOME");
  // An XDG_CACHE_HOME that is unset or empty is passed as null, leaving the cache folder to be
  // worked out from HOME.
  const auto copies = removeInstanceFolder(
      QFile::decodeName(QByteArray::fromStdString(
          sk::instance::interface_caches_folder(sk::instance::user_cache_folder(
              xdg.isEmpty() ? nullptr : xdg.constData(), qgetenv("HOME").toStdString())))),
      id);
  // A failed deletion is tried again, 10 attempts in all, 500 ms apart, then given up silently.
  if ((removed && copies) || attempt >= 10) return done(Done{});
  // Attempt 1 runs at once and attempt 10 after nine waits, 4.5 s later at 500 ms each. The
  // registry is the timer's context, so a pending retry ends with it.
  QTimer::singleShot(retryDelayMs_, this, [this, id, attempt, done = std::move(done)]() mutable {
    deleteFolder(id, attempt + 1, std::move(done));
  });
}

}  // namespace app
