#pragma once

// The commands that reach the window from the file manager's Services menu or the command line
// (share a file, copy a link, show information), what runs one, and the two link copies that the
// files page offers as well.

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "result.h"

class QWidget;

namespace app {

class AppState;
class HostBridge;
class L;

struct ShellCommand {
  enum class Verb { Share, Link, Colleague, Info };
  Verb verb = Verb::Info;
  QString path;  // a local file inside a storage's folder

  // The first of "--share", "--link", "--colleague-link", "--info" that a non-empty text follows,
  // with that text as the path; none without such a pair.
  static std::optional<ShellCommand> parse(const QStringList& texts);
  // "ShellVerb." with the verb's name, a blank and the path: for diagnostics.
  QString text() const;
};

// The one pending command of the process; every change notifies.
class ShellCommands : public QObject {
  Q_OBJECT
 public:
  static ShellCommands& shared();

  // At start, before the first window: the command of the process arguments, then the host's
  // pending command ("takeCommand" on the window channel), fetched at once. Later the host calls
  // "command": with a list as its one argument that list is the command, else the host holds one
  // to fetch.
  void listen(HostBridge& host, const QStringList& arguments);

  const std::optional<ShellCommand>& pending() const { return pending_; }
  void setPending(std::optional<ShellCommand> command);
  // The pending command, cleared.
  std::optional<ShellCommand> take();

 Q_SIGNALS:
  void pendingChanged();

 private:
  void pull(HostBridge& host);
  // A command replaces the pending one, a newer over an older not yet run; none changes nothing.
  void push(std::optional<ShellCommand> command);

  std::optional<ShellCommand> pending_;
};

using SayFn = std::function<void(const QString&)>;
// Shows a page (the share dialog, the file information) as the caller prefers.
using PresentFn = std::function<void(QWidget* page)>;

// What a public link lookup came to: exactly one of a link (made just now or found), the need of
// the share dialog, or links turned off.
struct QuickLink {
  std::optional<QJsonObject> link;
  bool created = false;
  bool needsDialog = false;
  bool linksOff = false;
};

// The node's active link whose address may be copied, else a new download link when the policy
// lets one be made without the user's choices. A failed command fails it.
void quickPublicLink(AppState& state, const QJsonObject& node,
                     std::function<void(Result<QuickLink>)> done);

// Puts the node's public link on the clipboard and says so; opens the share dialog on its links
// (through present when given) when a link needs the user's choices. done runs once at the end;
// nothing is said once the context is gone.
void copyPublicLink(QWidget* context, AppState& state, const QJsonObject& node, bool macStyle,
                    const L& l, SayFn say, PresentFn present = {}, std::function<void()> done = {});
// Puts the node's link for colleagues on the clipboard and says so.
void copyColleagueLink(QWidget* context, AppState& state, const QJsonObject& node, const L& l,
                       SayFn say, std::function<void()> done = {});

// Finds the node of the command's path and runs the verb on it; done runs once it has ended.
void runShellCommand(QWidget* context, AppState& state, const L& l, const ShellCommand& command,
                     bool macStyle, SayFn say, PresentFn present, std::function<void()> done);

// Runs one shell command for the window.
class ShellCommandRunner {
 public:
  struct Actions {
    // Shows one text to the user.
    SayFn message;
    // Shows a page (the share dialog, the file information) over the window.
    PresentFn present;
  };
  virtual ~ShellCommandRunner() = default;
  // done runs once when the command has ended, however it ended.
  virtual void run(QWidget* place, AppState& state, const L& l, const ShellCommand& command,
                   bool macStyle, Actions actions, std::function<void()> done) = 0;

  // runShellCommand.
  static ShellCommandRunner& standard();
};

}  // namespace app
