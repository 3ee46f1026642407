#include "shell_commands.h"

#include <QPointer>
#include <QWidget>

#include "l10n/app_localizations.h"
#include "state.h"

namespace app {

ShellCommands& ShellCommands::shared() {
  static ShellCommands commands;
  return commands;
}

void ShellCommands::setPending(std::optional<ShellCommand> command) {
  pending_ = std::move(command);
  Q_EMIT pendingChanged();
}

std::optional<ShellCommand> ShellCommands::take() {
  std::optional<ShellCommand> out = std::move(pending_);
  pending_.reset();
  if (out) Q_EMIT pendingChanged();
  return out;
}

namespace {

// Resolves the path; a path outside every storage is reported. The verbs' screens are not built
// yet, so a resolved command ends here.
class PathRunner : public ShellCommandRunner {
 public:
  void run(QWidget* place, AppState& state, const L& l, const ShellCommand& command,
           bool /*appleStyle*/, Actions actions, std::function<void()> done) override {
    const QString prefix = l.pick("Error: ", "Ошибка: ");
    state.ipc().call(QStringLiteral("node_by_path"), {{QStringLiteral("path"), command.path}},
                     place, [prefix, actions, done](const Reply& reply) {
                       if (!reply) actions.message(prefix + reply.failure().text);
                       done();
                     });
  }
};

}  // namespace

ShellCommandRunner& ShellCommandRunner::standard() {
  static PathRunner runner;
  return runner;
}

}  // namespace app
