// The core launcher with a stand-in executable that records every run, and a scripted core socket.

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QtTest>

#include "launcher.h"
#include "support/fake_core.h"
#include "support/standin.h"
#include "support/temp_home.h"
#include "support/wait.h"

using app::Result;
using app::ServiceLauncher;
using app::test::Answer;
using app::test::FakeCore;

namespace {

// Fast polls for the tests; the count stays the real one.
ServiceLauncher::Options fastPolls() {
  ServiceLauncher::Options options;
  // Only the wait is shortened, so a start that fails after 50 polls ends quickly and the ping
  // totals in the tests still hold.
  options.pollIntervalMs = 1;
  return options;
}

// Turns the launcher's callback into a return value: it waits until the result is delivered. The
// context object lives on this stack frame for the whole wait.
Result<app::Done> ensure(ServiceLauncher& launcher, const QString& version) {
  QObject context;
  return app::test::awaited<Result<app::Done>>([&](auto deliver) {
    launcher.ensureRunning(version, &context,
                           [deliver](Result<app::Done> up) { deliver(std::move(up)); });
  });
}

const QString kInstall = QStringLiteral("--instance\tdefault\tservice\tinstall");

}  // namespace

class LauncherTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // SK_CORE_BIN, else a development build's own core; never the search path or the working
  // directory.
  void coreBinary() {
    QTemporaryDir dir;
    const QString tool = dir.path() + "/sk-core-build";
    // QFile::copy carries the permissions over, so the copy can be executed as well.
    QVERIFY(QFile::copy(SK_STANDIN_BIN, tool));
    // An existing file without the execute permission, for the cases where being there is not
    // enough.
    QFile(dir.path() + "/plain").open(QIODevice::WriteOnly);
    // A new launcher is made for each call, so each one is tried with the environment as it is at
    // that moment.
    const auto binary = [](std::optional<QString> developmentCore) {
      ServiceLauncher::Options options;
      options.developmentCore = std::move(developmentCore);
      return ServiceLauncher(app::Instance("default"), options).coreBinary();
    };

    qputenv("SK_CORE_BIN", tool.toUtf8());
    QCOMPARE(*binary(std::nullopt), tool);
    // A missing path, a file that can't be executed and a directory. The last one matters because
    // directories usually carry the execute bit, so testing that bit alone would accept it.
    for (const QString& bad : {dir.path() + "/missing", dir.path() + "/plain", dir.path()}) {
      qputenv("SK_CORE_BIN", bad.toUtf8());
      // A usable development core is offered here, and the call still fails: a wrong SK_CORE_BIN
      // is an error and does not fall through to the next choice.
      const auto refused = binary(tool);
      QVERIFY(!refused.ok());
      QCOMPARE(refused.failure().text, "SK_CORE_BIN не указывает на исполняемый файл: " + bad);
    }

    // Empty counts as unset: then the development core, when it is an executable file.
    qputenv("SK_CORE_BIN", "");
    QCOMPARE(*binary(tool), tool);
    // No development core, and one that is not executable, end in the same failure.
    for (const std::optional<QString>& none :
         {std::optional<QString>(), std::optional<QString>(dir.path() + "/plain")}) {
      const auto missing = binary(none);
      QVERIFY(!missing.ok());
      QCOMPARE(int(missing.failure().kind), int(app::Failure::Kind::Process));
      QCOMPARE(missing.failure().text, QString::fromUtf8(app::kNoCore));
    }
    qunsetenv("SK_CORE_BIN");

#ifdef NDEBUG
    QCOMPARE(app::buildTreeCore(), std::nullopt);
#else
    // Only that a path is given is checked, not that a core has been built there.
    QVERIFY(app::buildTreeCore().has_value());
#endif
  }

  // A first start: install; a detached serve only when the install fails; then polling.
  void firstStart_data() {
    QTest::addColumn<QByteArray>("installExit");
    QTest::addColumn<QByteArray>("installServes");
    QTest::addColumn<QStringList>("runs");
    QTest::newRow("install brings the service up")
        << QByteArray("0") << QByteArray("1") << QStringList{kInstall};
    // The failed install is followed by a second run, serve, and the start as a whole still
    // succeeds.
    QTest::newRow("install fails: serve detached")
        << QByteArray("1") << QByteArray("0")
        << QStringList{kInstall, "--instance\tdefault\tserve"};
  }
  void firstStart() {
    QFETCH(QByteArray, installExit);
    QFETCH(QByteArray, installServes);
    QFETCH(QStringList, runs);
    app::test::TempHome home;
    app::test::StandIn core;
    qputenv("SK_STANDIN_INSTALL_EXIT", installExit);
    qputenv("SK_STANDIN_INSTALL_SERVES", installServes);
    qputenv("SK_STANDIN_VERSION", "0.1.94");  // no version check follows a start
    // The default poll interval is kept here: the service is a separate process that needs time to
    // come up, and polls 1 ms apart could run out first.
    ServiceLauncher launcher(app::Instance("default"));
    const auto up = ensure(launcher, "0.1.95");
    QVERIFY2(up.ok(), qPrintable(up.failure().text));
    // The whole list is compared, so a second install, which a check of 0.1.94 against 0.1.95
    // would cause, fails the test.
    QCOMPARE(core.commands(), runs);
  }

  // Failed pings: one at first, then 50 polls, then the failure text.
  void serviceThatNeverAnswers() {
    app::test::TempHome home;
    app::test::StandIn core;
    const app::Instance instance("default");
    FakeCore socket(instance.socketPath());
    QVERIFY(socket.listen());
    // The last scripted answer is repeated for as long as the launcher asks, so one entry serves
    // every ping.
    socket.script("ping", {Answer::error("не готова")});
    ServiceLauncher launcher(instance, fastPolls());
    const auto up = ensure(launcher, "0.1.95");
    QVERIFY(!up.ok());
    QVERIFY(up.failure().isIpc());
    // The launcher's own text is delivered, not the error that the pings were answered with.
    QCOMPARE(up.failure().text, QStringLiteral("служба не запустилась"));
    QCOMPARE(up.failure().code, std::nullopt);
    // 1 ping at first and 50 polls after the install make 51.
    QCOMPARE(socket.count("ping"), 51);
    // The version is asked for only after a good ping, and there was none.
    QCOMPARE(socket.count("status"), 0);
    // The install itself succeeded, so no detached serve follows, although the service stays
    // silent.
    QCOMPARE(core.commands(), QStringList{kInstall});
  }

  void versionCheck_data() {
    QTest::addColumn<QString>("expect");
    QTest::addColumn<QList<Answer>>("status");
    QTest::addColumn<QByteArray>("installExit");
    QTest::addColumn<QStringList>("runs");
    QTest::addColumn<QStringList>("asked");
    const QList<Answer> old{Answer::ok(QJsonObject{{"version", "0.1.94"}})};
    QTest::newRow("same version") << "0.1.95"
                                  << QList<Answer>{Answer::ok(QJsonObject{{"version", "0.1.95"}})}
                                  << QByteArray("0") << QStringList{}
                                  << QStringList{"ping", "status"};
    // With no version in the answer there is nothing to compare, so the service is left as it is.
    QTest::newRow("no version") << "0.1.95" << QList<Answer>{Answer::ok(QJsonObject{})}
                                << QByteArray("0") << QStringList{}
                                << QStringList{"ping", "status"};
    // A failed status does not fail the start, since the ping has already shown that the service
    // is up.
    QTest::newRow("status fails") << "0.1.95" << QList<Answer>{Answer::error("занята")}
                                  << QByteArray("0") << QStringList{}
                                  << QStringList{"ping", "status"};
    // An empty expected version skips the check entirely: status is not asked, though it would
    // have given an old version.
    QTest::newRow("no version expected")
        << "" << old << QByteArray("0") << QStringList{} << QStringList{"ping"};
    QTest::newRow("other version: reinstall")
        << "0.1.95" << old << QByteArray("0") << QStringList{kInstall}
        << QStringList{"ping", "status", "ping"};
    // A failed reinstall is tried a second time and then left. Unlike at a first start, no
    // detached serve is run, and the start succeeds because the service still answers the ping.
    QTest::newRow("reinstall fails: once more")
        << "0.1.95" << old << QByteArray("1") << QStringList{kInstall, kInstall}
        << QStringList{"ping", "status", "ping"};
  }
  void versionCheck() {
    QFETCH(QString, expect);
    QFETCH(QList<Answer>, status);
    QFETCH(QByteArray, installExit);
    QFETCH(QStringList, runs);
    QFETCH(QStringList, asked);
    app::test::TempHome home;
    app::test::StandIn core;
    qputenv("SK_STANDIN_INSTALL_EXIT", installExit);
    const app::Instance instance("default");
    FakeCore socket(instance.socketPath());
    // Listening before the launcher begins makes the first ping find a running service, which
    // leads to the version check and not to a first start.
    QVERIFY(socket.listen());
    // The old core keeps answering after the reinstall: the first good ping still ends it.
    socket.script("ping", {Answer::ok(QJsonObject{{"pong", true}})});
    socket.script("status", status);
    ServiceLauncher launcher(instance, fastPolls());
    const auto up = ensure(launcher, expect);
    QVERIFY2(up.ok(), qPrintable(up.failure().text));
    QCOMPARE(core.commands(), runs);
    QCOMPARE(socket.commands(), asked);
  }

  void reinstalledServiceThatNeverAnswers() {
    app::test::TempHome home;
    app::test::StandIn core;
    const app::Instance instance("default");
    FakeCore socket(instance.socketPath());
    QVERIFY(socket.listen());
    // The first ping finds the old service; from the second on the connection is closed without an
    // answer, as if the reinstalled one never came up.
    socket.script("ping", {Answer::ok(QJsonObject{}), Answer::close()});
    socket.script("status", {Answer::ok(QJsonObject{{"version", "0.1.90"}})});
    ServiceLauncher launcher(instance, fastPolls());
    const auto up = ensure(launcher, "0.1.95");
    QVERIFY(!up.ok());
    QCOMPARE(up.failure().text, QStringLiteral("служба не запустилась после обновления"));
    // 1 good ping before the reinstall and 50 failed polls after it.
    QCOMPARE(socket.count("ping"), 51);
  }

  // An sk-core on the search path and one where the working directory's "../target/debug/" leads
  // are never run: without a core of its own the start fails with the text, and nothing ran.
  void noCoreOfItsOwn() {
    app::test::TempHome home;
    app::test::StandIn core;
    qunsetenv("SK_CORE_BIN");
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.path() + "/bin"));
    QVERIFY(QDir().mkpath(dir.path() + "/work"));
    QVERIFY(QDir().mkpath(dir.path() + "/target/debug"));
    QVERIFY(QFile::copy(SK_STANDIN_BIN, dir.path() + "/bin/sk-core"));
    QVERIFY(QFile::copy(SK_STANDIN_BIN, dir.path() + "/target/debug/sk-core"));
    // The search path and the working directory belong to the whole process, so both are kept to
    // be put back.
    const QByteArray path = qgetenv("PATH");
    const QString before = QDir::currentPath();
    qputenv("PATH", (dir.path() + "/bin:" + path).toUtf8());
    // From here "../target/debug/sk-core" leads to the second copy.
    QDir::setCurrent(dir.path() + "/work");
    ServiceLauncher::Options options = fastPolls();
    // Drops whatever core the options hold by default, so that a development build has none
    // either.
    options.developmentCore.reset();
    ServiceLauncher launcher(app::Instance("default"), options);
    const auto up = ensure(launcher, "0.1.95");
    QObject context;
    const auto ran = *app::test::await<Result<app::RunOutput>>([&](auto deliver) {
      launcher.run({"mcp", "clients"}, &context, deliver);
    });
    // Put back before the first check: a failing QVERIFY or QCOMPARE returns from the method at
    // once and would leave the later tests with the changed path and directory.
    QDir::setCurrent(before);
    qputenv("PATH", path);
    QVERIFY(!up.ok());
    QCOMPARE(int(up.failure().kind), int(app::Failure::Kind::Process));
    QCOMPARE(up.failure().text, QString::fromUtf8(app::kNoCore));
    QVERIFY(!ran.ok());
    QCOMPARE(ran.failure().text, QString::fromUtf8(app::kNoCore));
    QCOMPARE(core.runs(), QStringList{});
  }

  void runAndControl() {
    app::test::TempHome home;
    app::test::StandIn core;
    // An exit code other than 0 is not a failure of the run: the result is ok and carries the
    // code, 3, beside the output.
    qputenv("SK_STANDIN_EXIT", "3");
    // An instance other than "default" shows that the launcher passes its own instance's name on.
    ServiceLauncher launcher(app::Instance("s2"));
    QObject context;
    const auto ran = app::test::awaited<Result<app::RunOutput>>([&](auto deliver) {
      launcher.run({"mcp", "clients", "--json"}, &context, deliver);
    });
    QVERIFY(ran.ok());
    QCOMPARE(ran->code, 3);
    QCOMPARE(ran->out, QStringLiteral("--instance\ts2\tmcp\tclients\t--json\n"));
    QCOMPARE(ran->err, QStringLiteral("err\n"));
    // control() delivers the exit code alone, without the output that run() collects.
    const auto code = app::test::awaited<Result<int>>([&](auto deliver) {
      launcher.control({"service", "status"}, &context, deliver);
    });
    QCOMPARE(code.value(), 3);
    // The earlier run is recorded too, so only the last entry belongs to control().
    QCOMPARE(core.commands().last(), QStringLiteral("--instance\ts2\tservice\tstatus"));
  }
};

QTEST_GUILESS_MAIN(LauncherTest)
#include "launcher_test.moc"
