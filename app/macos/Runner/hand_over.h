#pragma once

// One application per user: a start while another runs hands its arguments to the running one
// and ends. That is how the desktop's Services verbs ("Skerry --share FILE") and the links of the
// application's scheme reach the window that is open. The socket lies in a folder of its own in
// the user's runtime folder, which only the user may enter, and only the user's own processes are
// heard on it.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <sys/types.h>

#include <memory>

#include "result.h"

class QSocketNotifier;
class QWidget;

namespace app {
class AppLinks;
}

namespace runner {

class ShellServices;

// "skerry" in the runtime folder, made 0700 when missing. Refused when the runtime folder is not
// an absolute path, or when what stands at the name is not a folder of this user with mode 0700
// (a link there is refused, never followed).
app::Result<QString> handOverFolder(const QString& runtimeFolder);

class HandOver : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kSocketName = "hand-over.sock";
  // The longest message a start may hand over.
  static constexpr qsizetype kMaxMessage = 64 * 1024;

  // Claims the socket of the folder. When an application listens there, it is handed the
  // arguments, and the answer is none: this start has nothing more to do. Otherwise this start
  // listens from now on, in place of a socket left by an application that is gone. Fails when
  // the socket cannot be made or the running application does not take the arguments.
  static app::Result<std::unique_ptr<HandOver>> claim(const QString& folder,
                                                      const QStringList& arguments);
  // Stops listening and removes the socket, unless another has taken its place.
  ~HandOver() override;

 Q_SIGNALS:
  // The arguments of a later start by this user.
  void received(const QStringList& arguments);

 private:
  HandOver(int listener, QString path, ino_t inode);
  void acceptAll();
  void serve(int connection);

  int listener_;
  QSocketNotifier* notifier_;
  QString path_;
  ino_t inode_;
};

// The links of the application's scheme among the arguments, in order.
QList<QUrl> schemeLinks(const QStringList& arguments);

// Takes every argument that is a link of the application's scheme, valid or not, out of the
// process's arguments, in order: its bytes are overwritten where the system shows the command line
// to every user, and the entry leaves argv. A pairing link's code is then readable in no command
// line for the life of the process. Called first thing, before anything reads argv.
QStringList takeSchemeArguments(int& argc, char** argv);

// What a later start handed over. A start without arguments raises the window. Each link of the
// application's scheme raises the window and goes to links. The first Services verb ("--share",
// "--link", "--colleague-link", "--info") with the arguments after it, up to the next option, is
// delivered as the system's Services request.
void receive(const QStringList& arguments, ShellServices& services, app::AppLinks& links,
             QWidget& window);

// The Services request of a verb on items: the first item that is the absolute path of an
// existing file becomes the pending command, the window comes to the front, and the interface is
// told. Without such an item nothing happens. True when a command was stored.
bool deliver(const QString& verb, const QStringList& items, ShellServices& services,
             QWidget& window);

// Brings the window to the front, shown and not minimised, as the system does for a request.
void raiseWindow(QWidget& window);

}  // namespace runner
