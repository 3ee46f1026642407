// The control-socket client against the real core: `sk-core serve` in a temporary home, signed in
// to the fake company server over plain HTTP.

#include <QFileInfo>
#include <QJsonArray>
#include <QtTest>

#include "ipc.h"
#include "launcher.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/wait.h"

using app::IpcClient;
using app::Reply;

class IpcCoreTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void commandsOfARealCore() {
    app::test::TempHome home;
    app::test::Program server(QStringLiteral(SK_FAKESERVER_BIN), {"--plain", "--seed", "demo"});
    QString url, login, password;
    for (const QString& line : server.readUntil("ready")) {
      if (line.startsWith("url: ")) url = line.mid(5);
      if (line.startsWith("login: ")) login = line.mid(7);
      if (line.startsWith("password: ")) password = line.mid(10);
    }
    QVERIFY2(!url.isEmpty() && !login.isEmpty(), qPrintable(server.errors()));

    const app::Instance instance(QStringLiteral("default"));
    app::test::Program core(QStringLiteral(SK_CORE_BIN),
                            {"--instance", "default", "serve", "--no-mount"});
    IpcClient client(instance);
    QObject context;
    auto call = [&](const QString& command, const app::Params& params = {}) {
      return app::test::awaited<Reply>([&](auto deliver) {
        client.call(command, params, &context, [deliver](Reply reply) { deliver(reply); });
      });
    };
    WAIT_FOR2(
        QFileInfo::exists(instance.socketPath()) || core.process().state() == QProcess::NotRunning,
        core.errors());
    QVERIFY2(core.process().state() != QProcess::NotRunning, qPrintable(core.errors()));
    WAIT_FOR2(call("ping").ok(), core.errors());

    const Reply status = call("status");
    QVERIFY(status.ok());
    QCOMPARE(status->value("version").toString(), QStringLiteral("0.1.95"));

    // A refused value comes back as the core's Russian text.
    const Reply missing = call("pair_pause", {{"id", "нет-такой"}});
    QVERIFY(!missing.ok());
    QVERIFY(missing.failure().isIpc());
    QCOMPARE(missing.failure().text, QStringLiteral("пары нет-такой нет"));

    const Reply added = call("add_storage", {{"server", url}});
    QVERIFY2(added.ok(), qPrintable(added.failure().text));
    const Reply listed = call("status");
    const QJsonArray storages = listed->value("storages").toArray();
    QCOMPARE(storages.size(), 1);
    const QString key = storages.first().toObject().value("key").toString();
    QCOMPARE(storages.first().toObject().value("logged_in").toBool(), false);

    const Reply wrong =
        call("login_password", {{"storage_key", key}, {"login", login}, {"password", "не тот"}});
    QVERIFY(!wrong.ok());
    QCOMPARE(wrong.failure().code, std::optional<QString>("invalid_credentials"));

    const Reply right =
        call("login_password", {{"storage_key", key}, {"login", login}, {"password", password}});
    QVERIFY2(right.ok(), qPrintable(right.failure().text));
    QCOMPARE(right->value("state").toString(), QStringLiteral("ok"));
    const Reply after = call("status");
    QCOMPARE(after->value("storages").toArray().first().toObject().value("logged_in").toBool(),
             true);

    // A result that is a list arrives wrapped.
    const Reply activity = call("activity");
    QVERIFY(activity.ok());
    QVERIFY(activity->value("value").isArray());
  }

  // The launcher once against the real core: its service install has no service manager here, so
  // the launcher starts "serve" detached and polls until it answers.
  void launcherStartsTheRealCore_data() {
    QTest::addColumn<qsizetype>("depth");
    QTest::newRow("home") << qsizetype(0);
    // As on domain-joined machines: the control socket lies past what a socket address holds.
    QTest::newRow("deep home") << qsizetype(150);
  }
  void launcherStartsTheRealCore() {
    QFETCH(qsizetype, depth);
    app::test::TempHome home(depth);
    qputenv("SK_CORE_BIN", SK_CORE_BIN);
    const app::Instance instance(QStringLiteral("default"));
    app::ServiceLauncher launcher(instance);
    QObject context;
    const auto up = app::test::awaited<app::Result<app::Done>>(
        [&](auto deliver) { launcher.ensureRunning("0.1.95", &context, deliver); });
    qunsetenv("SK_CORE_BIN");
    QVERIFY2(up.ok(), qPrintable(up.failure().text));

    IpcClient client(instance);
    auto call = [&](const QString& command) {
      return app::test::awaited<Reply>([&](auto deliver) {
        client.call(command, {}, &context, [deliver](Reply reply) { deliver(reply); });
      });
    };
    QCOMPARE(call("status")->value("version").toString(), QStringLiteral("0.1.95"));
    QVERIFY(QFileInfo(instance.socketPath()).exists());
    // The detached service is ours to stop.
    QVERIFY(call("quit").ok());
    WAIT_FOR(!call("ping").ok());
  }
};

QTEST_GUILESS_MAIN(IpcCoreTest)
#include "ipc_core_test.moc"
