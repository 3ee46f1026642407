// The main window against the real core: `sk-core serve` in a temporary home and the fake company
// server over plain HTTP. The window starts, shows the overview, and follows a sign-in.

#include <QFileInfo>
#include <QStackedWidget>
#include <QtTest>

#include "platform_bridge.h"
#include "state.h"
#include "support/process.h"
#include "support/screenshot.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "ui/macos/overview.h"
#include "ui/macos/shell.h"
#include "ui/macos/widgets.h"

using app::test::waitFor;

// Runs the window against a core process and a server process, and checks what it shows before and
// after a sign-in. The server prints its address and credentials, the core creates the socket of
// its instance, and then the state is started on the same instance. Adding the storage and signing
// in go through the state that the window was built on, so the widgets have to follow without
// being told. Server and core are declared before the state and the window, and so are destroyed
// after them.
class ShellCoreTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void startAndOverviewWithARealCore() {
    app::setMacAnimations(false);
    // Declared first, so that it is destroyed last, after both processes and the window.
    app::test::TempHome home;
    app::test::Program server(QStringLiteral(SK_FAKESERVER_BIN), {"--plain", "--seed", "demo"});
    QString url, login, password;
    for (const QString& line : server.readUntil("ready")) {
      // The number given to mid() is the length of the prefix with its space: "url: " has 5
      // characters, "login: " 7 and "password: " 10.
      if (line.startsWith("url: ")) url = line.mid(5);
      if (line.startsWith("login: ")) login = line.mid(7);
      if (line.startsWith("password: ")) password = line.mid(10);
    }
    QVERIFY2(!url.isEmpty() && !login.isEmpty(), qPrintable(server.errors()));

    const app::Instance instance(QStringLiteral("default"));
    app::test::Program core(QStringLiteral(SK_CORE_BIN),
                            {"--instance", "default", "serve", "--no-mount"});
    // Waits for either outcome. A core that ends at start stops the wait at once, and the check
    // below then reports its error output.
    WAIT_FOR2(
        QFileInfo::exists(instance.socketPath()) || core.process().state() == QProcess::NotRunning,
        core.errors());
    QVERIFY2(core.process().state() != QProcess::NotRunning, qPrintable(core.errors()));

    qputenv("SK_CORE_BIN", SK_CORE_BIN);
    app::HostBridge host;
    app::AppState state(instance, host);
    app::MacosShell shell(state);
    shell.resize(980, 720);
    shell.show();
    app::MacWindow* window = shell.macWindow();
    auto* content = window->findChild<QStackedWidget*>("shell-content");
    QCOMPARE(content->currentWidget()->objectName(), QStringLiteral("shell-starting"));

    bool started = false;
    state.start([&] { started = true; });
    WAIT_FOR(started);
    // Unset after the wait and not right after start(), because the start reports its end through
    // the callback.
    qunsetenv("SK_CORE_BIN");
    QVERIFY2(!state.error(), qPrintable(state.error().value_or("")));
    QCOMPARE(content->currentWidget()->objectName(), QStringLiteral("shell-pages"));
    QWidget* overview = window->page(0);
    QVERIFY(overview->isVisible());

    auto call = [&](const QString& command, const app::Params& params) {
      return app::test::awaited<app::Reply>([&](auto deliver) {
        state.call(command, params, &shell, [deliver](app::Reply reply) { deliver(reply); });
      });
    };
    // No language chosen yet: the system's, English in this test's environment.
    QCOMPARE(overview->findChild<app::MacRow*>("overview-storage")->title(),
             QStringLiteral("No storage added. Enter the Skerry server address in the Storage "
                            "section."));
    QCOMPARE(window->findChild<app::MacLabel*>("account-chip-name")->text(),
             QStringLiteral("Not signed in"));

    // Add the storage and sign in through the state, as the storage page does.
    const app::Reply added = call("add_storage", {{"server", url}});
    QVERIFY2(added.ok(), qPrintable(added.failure().text));
    // The home is new, so the first storage is the one just added. This relies on the state's list
    // holding it by the time the reply arrives, as first() must not be called on an empty list.
    const QString key = state.storages().first().value("key").toString();
    const app::Reply in =
        call("login_password", {{"storage_key", key}, {"login", login}, {"password", password}});
    QVERIFY2(in.ok(), qPrintable(in.failure().text));

    WAIT_FOR(state.loggedIn());
    auto* pill = overview->findChild<app::MacStatusPill*>("overview-storage-status");
    QCOMPARE(pill->text(), QStringLiteral("Signed in"));
    QVERIFY(overview->findChild<QWidget*>("overview-drive")->isVisible());
    QCOMPARE(window->findChild<app::MacLabel*>("account-chip-name")->text(),
             state.storages().first().value("user").toString());
    // The core's activity of the sign-in reaches the list.
    WAIT_FOR([&] {
      // Looked up again on each try, since the row may not exist before the first activity is
      // shown.
      auto* row = overview->findChild<QWidget*>("overview-activity-0");
      return row != nullptr && row->isVisible();
    }());
    app::test::saveScreenshot(&shell, "shell-real-core");
  }
};

QTEST_MAIN(ShellCoreTest)
#include "shell_core_test.moc"
