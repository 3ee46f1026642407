// The host bridge: what each operation sends and what it makes of the host's answers.

#include <QtTest>

#include "platform_bridge.h"
#include "support/wait.h"

using app::HostAnswer;
using app::PlatformBridge;
using app::Result;

namespace {

// platform is built on a reference to bridge, so bridge has to stay declared before it. args
// collects the arguments of calls to handlers set through answer(), in call order and across
// channels, so a test compares the whole sequence.
struct Host {
  app::HostBridge bridge;
  PlatformBridge platform{bridge};
  QList<app::HostArgs> args;
  // The handler replies at once, inside the call, with its own copy of answer. It captures this,
  // so the Host must stay where it is while its bridge is in use. Calling this again for the same
  // channel and method changes what later questions get, which questionsAndCommands relies on.
  void answer(const char* channel, const char* method, const HostAnswer& answer) {
    bridge.setHandler(channel, method, [this, answer](const app::HostArgs& a, auto reply) {
      args << a;
      reply(answer);
    });
  }
};

// T cannot be deduced from start, so callers name it. start receives the deliver callback and
// passes it on to the operation under test.
template <class T, class Start>
T await(Start start) {
  return app::test::awaited<T>([&](auto deliver) { start(deliver); });
}

// registerDomain looks at the kind of this default answer and then sets no handler at all, so the
// bridge itself has to produce the outcome.
const HostAnswer kNoHandler{};
// registerDomain compares both parts, so the code and the text must reach the failure unchanged.
const HostAnswer kPlatformError = HostAnswer::error("UNAVAILABLE", "нет связи с системой");

}  // namespace

// QFETCH and addColumn need the type in Qt's meta-type system, and the macro has to stand outside
// any namespace.
Q_DECLARE_METATYPE(app::HostAnswer)

class BridgeTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // The first and third rows get the same "/kept" from the host but differ in loggedIn: the path
  // is handed on for a removed domain and dropped for a signed-in one.
  void registerDomain_data() {
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<HostAnswer>("answer");
    QTest::addColumn<QVariant>("kept");  // invalid: none; "error": fails
    QTest::newRow("signed in, a text") << true << HostAnswer::of(QString("/kept")) << QVariant();
    // The answer is a valid value holding empty text; it must come out as no folder, not as a
    // folder with an empty path.
    QTest::newRow("removed, empty text") << false << HostAnswer::of(QString()) << QVariant();
    QTest::newRow("removed, folder")
        << false << HostAnswer::of(QString("/kept")) << QVariant("/kept");
    // A value of the wrong type counts as no folder; it is neither a failure nor turned into the
    // text "true".
    QTest::newRow("removed, not a text") << false << HostAnswer::of(true) << QVariant();
    QTest::newRow("no handler") << false << kNoHandler << QVariant();
    QTest::newRow("platform error") << false << kPlatformError << QVariant("error");
  }
  void registerDomain() {
    QFETCH(bool, loggedIn);
    QFETCH(HostAnswer, answer);
    QFETCH(QVariant, kept);
    Host host;
    const bool handled = answer.kind != HostAnswer::Kind::NotImplemented;
    if (handled) host.answer(app::kCoreChannel, "fileProviderRegister", answer);
    QObject context;
    const auto got = await<Result<std::optional<QString>>>([&](auto deliver) {
      host.platform.fileProviderRegister("s2", loggedIn, "Орлента", &context, deliver);
    });
    // A host with the method is asked exactly once, with these arguments.
    const QList<app::HostArgs> asked{
        {{"logged_in", loggedIn}, {"title", QString("Орлента")}, {"instance", QString("s2")}}};
    // Without a handler nobody records a call, so the expected list is empty for that row.
    QCOMPARE(host.args, handled ? asked : QList<app::HostArgs>{});
    // A failed result holds no value, so this branch must return before the checks below look
    // inside it.
    if (kept == QVariant("error")) {
      QVERIFY(!got.ok());
      QCOMPARE(got.failure().text, QStringLiteral("нет связи с системой"));
      QCOMPARE(got.failure().code, std::optional<QString>("UNAVAILABLE"));
      return;
    }
    QVERIFY(got.ok());
    // Two layers are opened here: got-> reaches the optional inside the Result, and **got below
    // reaches the text inside that optional.
    QCOMPARE(got->has_value(), kept.isValid());
    if (kept.isValid()) QCOMPARE(**got, kept.toString());
  }

  // The questions absorb a platform error as "no answer"; the others pass it on.
  void questionsAndCommands() {
    // The lambdas ask anew on every call, so the same four operations run against no handlers,
    // then platform errors, then real values.
    Host host;
    QObject context;
    auto enabled = [&] {
      return await<std::optional<bool>>(
          [&](auto d) { host.platform.fileProviderEnabled("default", &context, d); });
    };
    auto path = [&] {
      return await<std::optional<QString>>(
          [&](auto d) { host.platform.fileProviderPath("default", &context, d); });
    };
    auto openFile = [&] {
      return await<Result<bool>>([&](auto d) { host.platform.openFileMac("/f.txt", &context, d); });
    };
    auto signal = [&] {
      return await<Result<app::Done>>(
          [&](auto d) { host.platform.fileProviderSignal("default", &context, d); });
    };
    // A missing method is no failure here: the questions give nullopt, openFile gives false and
    // the signal succeeds.
    QCOMPARE(enabled(), std::nullopt);
    QCOMPARE(path(), std::nullopt);
    QCOMPARE(openFile().value(), false);
    QVERIFY(signal().ok());

    host.answer(app::kCoreChannel, "fileProviderEnabled", kPlatformError);
    host.answer(app::kCoreChannel, "fileProviderPath", kPlatformError);
    host.answer(app::kWindowChannel, "openFile", kPlatformError);
    host.answer(app::kCoreChannel, "fileProviderSignal", kPlatformError);
    QCOMPARE(enabled(), std::nullopt);
    QCOMPARE(path(), std::nullopt);
    QVERIFY(!openFile().ok());
    QVERIFY(!signal().ok());

    // false is a real answer and must stay distinct from nullopt, which means the host gave none.
    host.answer(app::kCoreChannel, "fileProviderEnabled", HostAnswer::of(false));
    host.answer(app::kCoreChannel, "fileProviderPath", HostAnswer::of(QString("/Domains/O")));
    host.answer(app::kWindowChannel, "openFile", HostAnswer::of(QVariant()));
    QCOMPARE(enabled(), std::optional<bool>(false));
    QCOMPARE(path(), std::optional<QString>("/Domains/O"));
    QCOMPARE(openFile().value(), false);  // answering nothing is false
    host.answer(app::kWindowChannel, "openFile", HostAnswer::of(true));
    QCOMPARE(openFile().value(), true);
  }

  // The key "path" is sent even without a path, holding empty text. The host answers false, yet
  // both calls succeed, because the command does not judge the value it gets back.
  void appIconWithoutPathSendsEmptyText() {
    Host host;
    host.answer(app::kWindowChannel, "appIcon", HostAnswer::of(false));
    QObject context;
    QVERIFY((await<Result<app::Done>>([&](auto d) {
               host.platform.appIcon(std::nullopt, &context, d);
             }).ok()));
    QVERIFY((await<Result<app::Done>>([&](auto d) {
               host.platform.appIcon(QString("/i.png"), &context, d);
             }).ok()));
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(host.args,
             (QList<app::HostArgs>{{{"path", QString("")}}, {{"path", QString("/i.png")}}}));
  }

  // masterKey goes through no handler, an empty answer and a text. The first two fail with
  // different messages, so a host lacking the method can be told from one that has no key to give.
  void hostValuesOfTheInProcessCore() {
    Host host;
    QObject context;
    auto key = [&] {
      return await<Result<QString>>([&](auto d) { host.platform.masterKey(&context, d); });
    };
    QCOMPARE(key().failure().text,
             QStringLiteral("метод masterKey канала ru.orlenta.skerry/core не реализован"));
    host.answer(app::kCoreChannel, "masterKey", HostAnswer::of(QVariant()));
    QCOMPARE(key().failure().text, QStringLiteral("платформа не отдала мастер-ключ"));
    host.answer(app::kCoreChannel, "masterKey", HostAnswer::of(QString("k")));
    QCOMPARE(key().value(), QStringLiteral("k"));
    // dataRoot treats an empty answer as a failure too, with a message of its own.
    host.answer(app::kCoreChannel, "dataRoot", HostAnswer::of(QVariant()));
    QCOMPARE((await<Result<QString>>([&](auto d) { host.platform.dataRoot(&context, d); }))
                 .failure()
                 .text,
             QStringLiteral("платформа не отдала каталог данных"));
  }

  // The answer comes on the event loop, once, and not to a caller that is gone.
  void answersAreDeliveredLaterAndOnce() {
    // Host replies inside the handler, while this test has to hold the reply back, so it uses the
    // bridge directly.
    app::HostBridge bridge;
    app::HostBridge::Reply kept;
    // Each invoke overwrites kept with the reply of the newest question.
    bridge.setHandler(app::kCoreChannel, "fileProviderEnabled",
                      [&](const app::HostArgs&, auto reply) { kept = reply; });
    int answers = 0;
    {
      QObject context;
      bridge.invoke(app::kCoreChannel, "fileProviderEnabled", {}, &context,
                    [&](const HostAnswer&) { ++answers; });
      kept(HostAnswer::of(true));
      kept(HostAnswer::of(false));
      // This has to come before the wait: both replies are already given, and a count of 0 shows
      // that delivery does not happen inside the reply call.
      QCOMPARE(answers, 0);
      WAIT_FOR(answers == 1);
    }
    // The context lives on the heap so that it can be destroyed between the question and its
    // answer.
    auto* gone = new QObject;
    bridge.invoke(app::kCoreChannel, "fileProviderEnabled", {}, gone,
                  [&](const HostAnswer&) { ++answers; });
    delete gone;
    kept(HostAnswer::of(true));
    // Gives any queued delivery its chance to run. Without it the count could stay at 1 merely
    // because the event loop had not turned.
    QCoreApplication::processEvents();
    QCOMPARE(answers, 1);
  }
};

QTEST_GUILESS_MAIN(BridgeTest)
#include "bridge_test.moc"
