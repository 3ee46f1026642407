#pragma once

// The commands that reach the window from the file manager's Services menu or the command line
// (share a file, copy a link, show information), and what runs one. Only the pending value and
// the path lookup live here so far; the verbs' own screens belong to the files pages.

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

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
  // pending command ("takeCommand" on the window channel), fetched at once and again whenever the
  // host calls "command".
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

// Runs one shell command for the window.
class ShellCommandRunner {
 public:
  struct Actions {
    // Shows one text to the user.
    std::function<void(const QString&)> message;
    // Shows a page (the share dialog, the file information) over the window.
    std::function<void(QWidget* page)> present;
  };
  virtual ~ShellCommandRunner() = default;
  // done runs once when the command has ended, however it ended.
  virtual void run(QWidget* place, AppState& state, const L& l, const ShellCommand& command,
                   bool appleStyle, Actions actions, std::function<void()> done) = 0;

  static ShellCommandRunner& standard();
};

}  // namespace app
