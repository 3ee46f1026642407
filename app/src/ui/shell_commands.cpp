#include "shell_commands.h"

#include <QPointer>
#include <QWidget>

#include "l10n/app_localizations.h"
#include "platform_bridge.h"
#include "state.h"

namespace app {

namespace {

// Each item in its text form, as the host's list may hold other values.
QStringList textsOf(const QVariantList& items) {
  QStringList texts;
  for (const QVariant& item : items) texts << item.toString();
  return texts;
}

}  // namespace

std::optional<ShellCommand> ShellCommand::parse(const QStringList& texts) {
  static const QPair<const char*, Verb> verbs[] = {{"--share", Verb::Share},
                                                   {"--link", Verb::Link},
                                                   {"--colleague-link", Verb::Colleague},
                                                   {"--info", Verb::Info}};
  for (qsizetype i = 0; i + 1 < texts.size(); ++i) {
    if (texts[i + 1].isEmpty()) continue;
    for (const auto& [name, verb] : verbs)
      if (texts[i] == QLatin1String(name)) return ShellCommand{verb, texts[i + 1]};
  }
  return std::nullopt;
}

QString ShellCommand::text() const {
  static const char* const names[] = {"share", "link", "colleague", "info"};
  return QStringLiteral("ShellVerb.") + QLatin1String(names[int(verb)]) + QLatin1Char(' ') + path;
}

ShellCommands& ShellCommands::shared() {
  static ShellCommands commands;
  return commands;
}

void ShellCommands::setPending(std::optional<ShellCommand> command) {
  pending_ = std::move(command);
  Q_EMIT pendingChanged();
}

void ShellCommands::listen(HostBridge& host, const QStringList& arguments) {
  push(ShellCommand::parse(arguments));
  // The host calls "command" after it stored a new one, which it then hands over on request.
  host.setHandler(QString::fromLatin1(kWindowChannel), QStringLiteral("command"),
                  [this, &host](const HostArgs&, const HostBridge::Reply& reply) {
                    pull(host);
                    reply(HostAnswer::of(QVariant()));
                  });
  pull(host);
}

void ShellCommands::pull(HostBridge& host) {
  host.invoke(QString::fromLatin1(kWindowChannel), QStringLiteral("takeCommand"), {}, this,
              [this](const HostAnswer& answer) {
                // Nothing pending, no host or a failing one: no command.
                if (answer.kind != HostAnswer::Kind::Value ||
                    answer.value.typeId() != QMetaType::QVariantList)
                  return;
                push(ShellCommand::parse(textsOf(answer.value.toList())));
              });
}

void ShellCommands::push(std::optional<ShellCommand> command) {
  if (command) setPending(std::move(command));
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
