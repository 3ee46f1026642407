// The interface's entry and root view: the window of the active instance, built afresh when
// another instance becomes active, and kept while the same one only changes.

#include <QFile>
#include <QJsonArray>
#include <QPointer>
#include <QtTest>

#include <memory>

#include "platform/app_links.h"
#include "servers.h"
#include "state.h"
#include "support/fake_core.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "ui/app_root.h"
#include "ui/macos/shell.h"
#include "ui/shell_commands.h"

using app::Servers;
using app::SkerryApp;
using app::test::Answer;
using app::test::FakeCore;

namespace {

// A core for the instance that answers "ping" and the given statuses.
std::unique_ptr<FakeCore> coreOf(const QString& id, QList<Answer> statuses) {
  auto core = std::make_unique<FakeCore>(app::Instance(id).socketPath());
  if (!core->listen()) return nullptr;
  core->script("ping", {Answer::ok(QJsonObject{{"pong", true}})});
  core->script("status", std::move(statuses));
  return core;
}

void writeRegistry(const app::test::TempHome& home, const QByteArray& json) {
  QDir().mkpath(home.skerry());
  QFile file(home.skerry() + "/servers.json");
  if (file.open(QIODevice::WriteOnly)) file.write(json);
}

// The instance whose window the root view shows.
QString shown(SkerryApp& root) {
  auto* shell = qobject_cast<app::MacosShell*>(root.shell());
  return shell ? shell->state().instance().id() : QString();
}

const QJsonObject kBare{{"version", "0.1.95"}, {"storages", QJsonArray{}}};
const QJsonObject kBranded{
    {"version", "0.1.95"},
    {"storages", QJsonArray{QJsonObject{{"server", "https://files.example.ru"},
                                        {"branding", QJsonObject{{"title", "Орлента"}}}}}}};

}  // namespace

class RootTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // A new title of the active instance keeps its window; switching to another instance builds a
  // new one, even when the switch comes from a control inside the window being replaced.
  void shellFollowsTheActiveInstance() {
    app::test::TempHome home;
    writeRegistry(home,
                  R"({"active":"default","servers":[{"instance":"default"},{"instance":"s2"}]})");
    auto first = coreOf("default", {Answer::ok(kBare), Answer::ok(kBranded)});
    auto second = coreOf("s2", {Answer::ok(kBare)});
    QVERIFY(first && second);
    app::HostBridge host;
    auto servers = std::make_unique<Servers>(
        home.skerry() + "/servers.json",
        [&](const QString& id) { return new app::AppState(app::Instance(id), host); },
        [](const QString&) {});
    servers->load();
    SkerryApp root(std::move(servers));
    QCOMPARE(shown(root), QStringLiteral("default"));

    QPointer<QWidget> firstShell = root.shell();
    WAIT_FOR(first->count("status") >= 1);
    app::test::await<bool>([&](auto deliver) {
      root.servers().state()->refresh([deliver](const app::Result<app::Done>&) { deliver(true); });
    });
    QCOMPARE(root.servers().entries().first().title, QStringLiteral("Орлента"));
    QCOMPARE(root.shell(), firstShell.data());

    bool aliveInHandler = false;
    QMetaObject::invokeMethod(
        firstShell.data(),
        [&] {
          root.servers().switchTo("s2");
          aliveInHandler = !firstShell.isNull() && firstShell->isHidden();
        },
        Qt::QueuedConnection);
    WAIT_FOR(firstShell.isNull());
    QVERIFY(aliveInHandler);
    QCOMPARE(root.servers().active(), QStringLiteral("s2"));
    QCOMPARE(shown(root), QStringLiteral("s2"));
    QCOMPARE(root.findChildren<app::MacosShell*>().size(), 1);

    QPointer<QWidget> secondShell = root.shell();
    root.servers().switchTo("default");
    WAIT_FOR(secondShell.isNull());
    QCOMPARE(shown(root), QStringLiteral("default"));
  }

  // The entry opens the registry under the home folder at its active instance, and refuses to
  // start without a home folder.
  void entryOpensTheRegistry() {
    app::test::TempHome home;
    writeRegistry(home, R"({"active":"s2","servers":[{"instance":"default"},{"instance":"s2"}]})");
    auto core = coreOf("s2", {Answer::ok(kBare)});
    QVERIFY(core);
    app::HostBridge host;
    auto started = app::startInterface(host, {});
    QVERIFY(started.ok());
    std::unique_ptr<SkerryApp> root(*started);
    QCOMPARE(root->servers().active(), QStringLiteral("s2"));
    QCOMPARE(shown(*root), QStringLiteral("s2"));
    WAIT_FOR(root->servers().state()->status().has_value());

    const QByteArray saved = qgetenv("HOME");
    qunsetenv("HOME");
    const auto refused = app::startInterface(host, {});
    qputenv("HOME", saved);
    QVERIFY(!refused.ok());
  }

  // The entry takes the shell command of the process arguments, and hands the pair links that
  // arrive to the active instance; other links of the scheme are not its.
  void entryTakesCommandsAndPairLinks() {
    app::test::TempHome home;
    auto core = coreOf("default", {Answer::ok(kBare)});
    QVERIFY(core);
    app::HostBridge host;
    auto started =
        app::startInterface(host, {"--report-drawn", "--colleague-link", "/home/a/b.txt"});
    QVERIFY(started.ok());
    std::unique_ptr<SkerryApp> root(*started);
    const auto command = app::ShellCommands::shared().take();
    QVERIFY(command);
    QCOMPARE(command->text(), QStringLiteral("ShellVerb.colleague /home/a/b.txt"));

    app::AppState& state = *root->servers().state();
    app::AppLinks::shared().deliver(QUrl("skerry://login?server=https://a.example"));
    QCOMPARE(state.pendingPairLink(), std::nullopt);
    const QUrl link("skerry://pair?server=https://a.example&login=anna");
    app::AppLinks::shared().deliver(link);
    QCOMPARE(state.pendingPairLink(), std::optional<QUrl>(link));
    QCOMPARE(state.pendingPairServer(), QStringLiteral("a.example"));
  }
};

QTEST_MAIN(RootTest)
#include "root_test.moc"
