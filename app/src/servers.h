#pragma once

// The registry of servers the user added: one instance of the core per server, listed in
// "servers.json" beside the instance folders, one of them active with an open AppState.

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QStringList>
#include <QUrl>
#include <optional>

#include <functional>

#include "console.h"
#include "launcher.h"
#include "result.h"
#include "server_entry.h"

namespace app {

class AppState;

// The name of a per-instance file of the interface: unchanged for "default", otherwise "-" and the
// id before the last "." (or at the end without one).
QString instanceFileName(const QString& name, const QString& id);

// The folder of the interface's per-instance files: the folder of servers.json.
Result<QString> supportFolder();

// The instances the background entry runs a pass for: the registry file's entries in order, or
// "default" alone when there is none (a file that cannot be read is logged).
QStringList backgroundInstances(const QString& registryFile, const Console& console);

// A pairing link ("skerry://pair?server=…&login=…") becomes the state's pending link; any other
// link is ignored. True when it was taken.
bool handlePairLink(AppState& state, const QUrl& link);

class AppLinks;
class Servers;

// Each link that arrives goes to handlePairLink with the registry's active state at that moment,
// for as long as the registry lives. Called once per registry.
void listenForPairLinks(Servers& registry, AppLinks& links);

class Servers : public QObject {
  Q_OBJECT
 public:
  // Makes the AppState of an id; the registry owns what it returns (nothing in tests that need no
  // state).
  using StateFactory = std::function<AppState*(const QString& id)>;

  // "servers.json" in the folder of the instance folders under $HOME. An unset or empty HOME is
  // refused: the registry's folder is where instance folders get deleted.
  static Result<QString> defaultRegistry();

  Servers(QString file, StateFactory factory, Console console = standardConsole(),
          QObject* parent = nullptr);
  // How the core is run to uninstall a forgotten instance's service.
  void setLauncherOptions(const ServiceLauncher::Options& options) { launcherOptions_ = options; }
  ~Servers() override;

  const QString& file() const { return file_; }
  const QList<ServerEntry>& entries() const { return entries_; }
  const QString& active() const { return active_; }
  const QString& justAdded() const { return justAdded_; }
  void clearJustAdded() { justAdded_.clear(); }
  AppState* state() const { return state_; }

  // Reads the file, settles the active id, deletes pending folders, opens the active instance.
  void load();
  // A new instance, made active; its id.
  QString add();
  // Makes a listed instance active.
  void switchTo(const QString& id);
  // Signs the instance's storages out, drops its entry, uninstalls its service and deletes its
  // folder. Fails, leaving everything as it was, when signing a storage out fails.
  void remove(const QString& id, QObject* context, std::function<void(Result<Done>)> done);

  // Brings the core of every other instance that answers "ping" to the expected version, one
  // instance after the other; failures are only logged. Cores that do not answer are not started.
  void updateOtherServices(std::function<void()> done = {});

  // The serialised registry, as written to the file.
  QByteArray toJson() const;

 Q_SIGNALS:
  void changed();

 private:
  QString folder() const;
  void open(const QString& id);
  void closeState();
  void noteTitle();
  void save();
  static void signOut(QPointer<AppState> state, QList<QJsonObject> storages, qsizetype next,
                      std::function<void(Result<Done>)> done);
  void forgetAfterSignOut(const QString& id, std::function<void(Result<Done>)> done);
  void forgetDesktop(const QString& id, std::function<void(Result<Done>)> done);
  void updateNext(QStringList ids, std::function<void()> done);
  void deleteFolder(const QString& id, int attempt, std::function<void(Result<Done>)> done);

  QString file_;
  StateFactory factory_;
  Console console_;
  QList<ServerEntry> entries_;
  QString active_ = QStringLiteral("default");
  QString justAdded_;
  // The language the next opened instance is started in: the open one's own, for a new server.
  std::optional<QString> carriedLanguage_;
  QStringList pendingDelete_;
  AppState* state_ = nullptr;
  ServiceLauncher::Options launcherOptions_;
  int retryDelayMs_ = 500;
};

}  // namespace app
