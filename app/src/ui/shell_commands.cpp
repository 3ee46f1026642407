/*
 * Receives commands to share an item, copy a link to it or show its details, and carries them out.
 * `listen` collects them from the start arguments and from the host, and one slot holds the latest
 * until `take` hands it over, with `pendingChanged` telling of both steps. `runShellCommand` then
 * turns the command's path into a node and opens a page or copies a link. The work runs through
 * chained asynchronous calls, and each way out of their reply handlers calls `done`, after a
 * failure or when the page is gone too.
 */
#include "shell_commands.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>

#include "display.h"
#include "files/file_info_page.h"
#include "files/share_controller.h"
#include "files/share_dialog.h"
#include "files/share_text.h"
#include "json_text.h"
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

// Looks at neighbouring pairs and takes the first flag followed by a text that is not empty; a
// flag in last place has no path and is passed over. From "app", "--share", "", "--info", "/a" the
// result is Info with "/a", because the path after "--share" is empty.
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
  // Indexed by the verb's number, so the names must stand in the order in which the enum declares
  // its values. Share with the path "/a" reads "ShellVerb.share /a".
  static const char* const names[] = {"share", "link", "colleague", "info"};
  return QStringLiteral("ShellVerb.") + QLatin1String(names[int(verb)]) + QLatin1Char(' ') + path;
}

ShellCommands& ShellCommands::shared() {
  static ShellCommands commands;
  return commands;
}

// The signal goes out on every call, also when the new value equals the old one or is none.
void ShellCommands::setPending(std::optional<ShellCommand> command) {
  pending_ = std::move(command);
  Q_EMIT pendingChanged();
}

// The arguments go first, then the handler is set, and only then is the host asked for a command
// it may already hold. The handler keeps a reference to `host`, which must therefore live as long
// as the handler can be called.
void ShellCommands::listen(HostBridge& host, const QStringList& arguments) {
  push(ShellCommand::parse(arguments));
  host.setHandler(QString::fromLatin1(kWindowChannel), QStringLiteral("command"),
                  [this, &host](const HostArgs& args, const HostBridge::Reply& reply) {
                    // A single list argument is the command itself. A call in any other form only
                    // tells that there may be one, which is then fetched from the host.
                    if (args.size() == 1 && args.first().second.typeId() == QMetaType::QVariantList)
                      push(ShellCommand::parse(textsOf(args.first().second.toList())));
                    else
                      pull(host);
                    // The host gets an empty answer in both cases, so it does not learn whether
                    // the texts formed a command.
                    reply(HostAnswer::of(QVariant()));
                  });
  // The tray's quit belongs to the host; the window has nothing to do for it.
  host.setHandler(
      QString::fromLatin1(kWindowChannel), QStringLiteral("trayQuit"),
      [](const HostArgs&, const HostBridge::Reply& reply) { reply(HostAnswer::of(QVariant())); });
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
  // Texts without a command are dropped here. Otherwise an empty answer to `pull` would wipe out
  // the command just read from the arguments.
  if (command) setPending(std::move(command));
}

std::optional<ShellCommand> ShellCommands::take() {
  std::optional<ShellCommand> out = std::move(pending_);
  // A moved-from optional still counts as holding a value, so it has to be emptied by hand. This
  // comes before the signal, so that a slot calling `take` again gets none.
  pending_.reset();
  if (out) Q_EMIT pendingChanged();
  return out;
}

namespace {

QString errorText(const L& l, const Failure& failure) {
  return l.pick("Error: ", "Ошибка: ") + failure.text;
}

void putOnClipboard(const QString& text) {
  QGuiApplication::clipboard()->setText(text);
}

// The first active link whose address may be copied: not expired, with an address, and active
// (a link without a status is).
std::optional<QJsonObject> copyableLink(const ShareController& controller,
                                        const QList<QJsonObject>& links) {
  for (const QJsonObject& link : links) {
    // Only a true boolean marks a link as expired; a missing field or a value of another type does
    // not.
    if (link.value(QStringLiteral("is_expired")) == QJsonValue(true)) continue;
    if (!controller.linkUrl(link)) continue;
    if (textOf(link, QStringLiteral("status")).value_or(QStringLiteral("active")) !=
        QStringLiteral("active"))
      continue;
    return link;
  }
  return std::nullopt;
}

}  // namespace

// Asks for the policy, then for the item's links, and creates a link only when none can be copied.
// Each step either ends through `finish` or starts the next one, so `done` gets a single outcome:
// a failure, links turned off, a link, or the need for the dialog.
void quickPublicLink(AppState& state, const QJsonObject& node,
                     std::function<void(Result<QuickLink>)> done) {
  // The controller carries the policy's rules; it goes in every case, also after a failure.
  auto* controller = new ShareController(state, node);
  auto finish = [controller, done = std::move(done)](Result<QuickLink> outcome) {
    controller->dispose();
    // Deleted later rather than at once, because `finish` runs inside callbacks that belong to
    // calls made with or by the controller.
    controller->deleteLater();
    done(std::move(outcome));
  };
  state.ipc().call(
      QStringLiteral("link_policy"), {}, controller,
      [&state, controller, finish](const Reply& policy) {
        if (!policy) return finish(policy.failure());
        // This has to come before the questions below, as the controller answers them by the
        // policy.
        controller->setLinkPolicy(policy.value());
        QuickLink out;
        // Tested before the links are listed, so with links turned off an existing one is not
        // offered either.
        if (!controller->linksOn()) {
          out.linksOff = true;
          return finish(out);
        }
        state.ipc().call(
            QStringLiteral("links_list"), {{QStringLiteral("node_id"), controller->nodeId()}},
            controller, [controller, finish](const Reply& links) {
              if (!links) return finish(links.failure());
              QuickLink out;
              if (auto link = copyableLink(*controller, replyItems(links.value()))) {
                out.link = std::move(link);
                return finish(out);
              }
              // A password, an approval or a hidden address are the user's business.
              if (controller->passwordRequired() || controller->requiresApproval() ||
                  !controller->urlCopyable()) {
                out.needsDialog = true;
                return finish(out);
              }
              controller->createLink(QStringLiteral("download"), controller->defaultDays(),
                                     LinkOptions{}, [controller, finish](const Reply& made) {
                                       if (!made) return finish(made.failure());
                                       QuickLink out;
                                       // The link has been made by now, but without an address
                                       // there is nothing to copy, so the dialog takes over and
                                       // `created` stays false.
                                       if (controller->linkUrl(made.value())) {
                                         out.link = made.value();
                                         out.created = true;
                                       } else {
                                         out.needsDialog = true;
                                       }
                                       finish(out);
                                     });
            });
      });
}

// Turns the outcome of `quickPublicLink` into a message, a clipboard text or the share dialog.
// `state` and `l` are held by reference until the reply, so both must outlive the call; the page
// may go earlier, and then only `done` is called.
void copyPublicLink(QWidget* context, AppState& state, const QJsonObject& node, bool macStyle,
                    const L& l, SayFn say, PresentFn present, std::function<void()> done) {
  QPointer<QWidget> page(context);
  quickPublicLink(
      state, node,
      [page, &state, node, macStyle, &l, say, present, done](const Result<QuickLink>& outcome) {
        auto end = [&done] {
          if (done) done();
        };
        if (!page) return end();
        if (!outcome) {
          say(errorText(l, outcome.failure()));
          return end();
        }
        if (outcome->linksOff) {
          say(l.pick("Public links are turned off for this item",
                     "Публичные ссылки на этот объект выключены"));
          return end();
        }
        if (const auto& link = outcome->link) {
          putOnClipboard(link->value(QStringLiteral("url")).toString());
          QString term = l.pick(texts::kNoExpiry);
          // A missing or null expiry gives the wording for no expiry. A value that shareDate
          // cannot turn into a date is shown in its own text form.
          if (const QJsonValue until = link->value(QStringLiteral("expires_at"));
              !until.isUndefined() && !until.isNull()) {
            const QString date = shareDate(until);
            term = l.pick(texts::kUntil) + (date.isEmpty() ? textForm(until) : date);
          }
          say(outcome->created ? l.pick("Public link created and copied (",
                                        "Создана и скопирована публичная ссылка (") +
                                     term + QLatin1Char(')')
                               : l.pick("Public link copied (", "Публичная ссылка скопирована (") +
                                     term + QLatin1Char(')'));
          return end();
        }
        // What remains is the case for the dialog. A caller with a `present` function receives the
        // page and shows it itself; without one a dialog opens over the context.
        if (present)
          present(new ShareDialogPage(state, node, macStyle, ShareTab::Links));
        else
          openShareDialog(page, state, node, macStyle, ShareTab::Links);
        end();
      });
}

void copyColleagueLink(QWidget* context, AppState& state, const QJsonObject& node, const L& l,
                       SayFn say, std::function<void()> done) {
  QPointer<QWidget> page(context);
  state.ipc().call(QStringLiteral("node_info"),
                   {{QStringLiteral("node_id"), textForm(node.value(QStringLiteral("id")))}},
                   &state, [page, node, &l, say, done](const Reply& reply) {
                     auto end = [&done] {
                       if (done) done();
                     };
                     if (!page) return end();
                     if (!reply) {
                       say(errorText(l, reply.failure()));
                       return end();
                     }
                     // The node's own colleague link before the reply's web address: the share
                     // controller prefers the web address of the reply.
                     std::optional<QString> url;
                     // The first text found wins. When the reply has only "web_url" and the node
                     // has "colleague_url", the node's address is taken; the node's own "web_url"
                     // comes last.
                     for (const auto& [record, key] : {std::pair{&reply.value(), "colleague_url"},
                                                       {&node, "colleague_url"},
                                                       {&reply.value(), "web_url"},
                                                       {&node, "web_url"}}) {
                       url = textOf(*record, QString::fromLatin1(key));
                       if (url) break;
                     }
                     if (!url || url->isEmpty()) {
                       say(l.pick("The server did not send a link for colleagues",
                                  "Сервер не прислал ссылку для коллег"));
                       return end();
                     }
                     putOnClipboard(*url);
                     say(l.pick("Link for colleagues copied", "Ссылка для коллег скопирована"));
                     end();
                   });
}

// The path is resolved first, as the pages and the link functions work on a node and not on a
// path.
void runShellCommand(QWidget* context, AppState& state, const L& l, const ShellCommand& command,
                     bool macStyle, SayFn say, PresentFn present, std::function<void()> done) {
  QPointer<QWidget> page(context);
  const ShellCommand::Verb verb = command.verb;
  // Wrapped so that the branches below can call `done` without testing it. The capture takes the
  // old function before the assignment replaces it.
  done = [done = std::move(done)] {
    if (done) done();
  };
  // The call is tied to the state and not to the page, which is watched through a QPointer, so
  // `done` can still be called after the page is gone.
  state.ipc().call(QStringLiteral("node_by_path"), {{QStringLiteral("path"), command.path}}, &state,
                   [page, &state, &l, verb, macStyle, say, present, done](const Reply& reply) {
                     if (!page) return done();
                     if (!reply) {
                       say(errorText(l, reply.failure()));
                       return done();
                     }
                     const QJsonObject node = reply.value();
                     switch (verb) {
                       case ShellCommand::Verb::Share:
                         if (present)
                           present(new ShareDialogPage(state, node, macStyle, ShareTab::People));
                         else
                           openShareDialog(page, state, node, macStyle, ShareTab::People);
                         return done();
                       case ShellCommand::Verb::Link:
                         // The link verbs still have calls to make, so `done` is passed on to
                         // them; the other verbs call it as soon as their page is handed over or
                         // opened.
                         return copyPublicLink(page, state, node, macStyle, l, say, present, done);
                       case ShellCommand::Verb::Colleague:
                         return copyColleagueLink(page, state, node, l, say, done);
                       case ShellCommand::Verb::Info:
                         if (present)
                           present(new FileInfoPage(state, node, macStyle));
                         else
                           openFileInfo(page, state, node, macStyle);
                         return done();
                     }
                   });
}

namespace {

// Adapts the runner interface to `runShellCommand`, taking the message and page functions out of
// `actions`. It holds no state, so one shared instance is enough.
class StandardRunner : public ShellCommandRunner {
 public:
  void run(QWidget* place, AppState& state, const L& l, const ShellCommand& command, bool macStyle,
           Actions actions, std::function<void()> done) override {
    runShellCommand(place, state, l, command, macStyle, std::move(actions.message),
                    std::move(actions.present), std::move(done));
  }
};

}  // namespace

ShellCommandRunner& ShellCommandRunner::standard() {
  static StandardRunner runner;
  return runner;
}

}  // namespace app
