// Web sign-in: the flow against the scripted core with a fake session, and the real QtWebEngine
// window offscreen against the fake company server's sign-in page, loaded from the web sign-in
// module beside the interface's library as the application loads it.

#include <QApplication>
#include <QJsonDocument>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

#include "display.h"
#include "support/process.h"
#include "support/state_fixture.h"
#include "ui/desktop_login.h"

using app::Failure;
using app::Result;
using app::WebNavigation;
using app::test::Answer;
using app::test::StateFixture;

// The navigation table stores this enum as a test column, which QtTest handles through the
// metatype system. The macro has to stand outside the namespaces and ahead of the first use in the
// table.
Q_DECLARE_METATYPE(WebNavigation)

namespace {

// Answers each opening with the outcome the test set, on the next turn of the event loop.
class FakeSession final : public app::WebSession {
 public:
  explicit FakeSession(Result<QString> outcome) : outcome_(std::move(outcome)) {}
  // The arguments are recorded at once, while the outcome is only scheduled, so a caller sees open
  // return before its callback runs, however early the outcome was set.
  void open(const QUrl& page, const QString& scheme,
            std::function<void(Result<QString>)> done) override {
    pages << page;
    schemes << scheme;
    // The guard is the timer's context object: if the session is destroyed before the event loop
    // turns, the pending call is dropped and the captured this is not used after its end.
    QTimer::singleShot(0, &guard_, [this, done = std::move(done)] { done(outcome_); });
  }
  QList<QUrl> pages;
  QStringList schemes;

 private:
  Result<QString> outcome_;
  // Declared last, so it is destroyed first, and with it a pending timer call that would still
  // read the outcome.
  QObject guard_;
};

// The parameters of the command's last request, in the order sent.
QStringList sentKeys(const app::test::FakeCore& core, const QString& command) {
  // Walking from the newest request back makes the first match the last one sent, so earlier
  // requests of the same command do not matter.
  for (auto it = core.requests().rbegin(); it != core.requests().rend(); ++it) {
    const QJsonObject request = QJsonDocument::fromJson(*it).object();
    if (request.value("cmd").toString() != command) continue;
    QStringList out;
    // QJsonObject iterates sorted by key, so expected lists have to be alphabetical:
    // "provider=corp" comes before "storage_key=k1". A value that is not a string comes out as a
    // bare "key=".
    for (auto field = request.begin(); field != request.end(); ++field)
      if (field.key() != "cmd") out << field.key() + "=" + field.value().toString();
    return out;
  }
  // An empty list stands both for a command that was not sent and for one sent without parameters.
  return {};
}

// Runs the whole flow for the storage "k1" and returns what it delivers. The context object is a
// local declared ahead of the wait, so it lives until the result is there.
Result<app::Done> signIn(StateFixture& f, app::WebSession& session,
                         const std::optional<QString>& provider,
                         const std::optional<QString>& url) {
  QObject context;
  return app::test::awaited<Result<app::Done>>([&](auto deliver) {
    app::desktopWebLogin(*f.state, "k1", provider, url, session, &context, deliver);
  });
}

// Starts the server process and reads its output up to "ready", which means a constructed object
// can be addressed at once. The address is taken from the line that starts with "url: ", whose
// five characters mid(5) cuts off; without such a line it stays empty.
struct FakeServer {
  FakeServer() : program(QStringLiteral(SK_FAKESERVER_BIN), {"--plain", "--seed", "demo"}) {
    for (const QString& line : program.readUntil("ready"))
      if (line.startsWith("url: ")) url = line.mid(5);
  }
  // The sign-in page of a started sign-in that calls back to the address.
  QUrl authorize(const QString& redirect) const {
    QUrl page(url + "/api/client/v1/auth/authorize");
    QUrlQuery query;
    query.addQueryItem("client_id", "igcwai-jvx");
    query.addQueryItem("redirect_uri", redirect);
    query.addQueryItem("code_challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    query.addQueryItem("code_challenge_method", "S256");
    // The tests expect this value back at the end of the callback address, so it has to match
    // their "&state=st-1".
    query.addQueryItem("state", "st-1");
    page.setQuery(query);
    return page;
  }
  app::test::Program program;
  QString url;
};

// Opens the page with "skerry" as the callback scheme and waits for the outcome. The optional step
// runs right after open has returned, which lets a test act on the window or the clock while the
// session is still undecided.
Result<QString> awaitSession(app::WebEngineSession& session, const QUrl& page,
                             const std::function<void()>& meanwhile = {}) {
  return app::test::awaited<Result<QString>>([&](auto deliver) {
    session.open(page, "skerry", deliver);
    // The default is an empty function, and calling one would throw, hence the check.
    if (meanwhile) meanwhile();
  });
}

// Finds the web view by its object name, so that name is part of what the tests rely on. The
// session must have a window open when this is called; a window without such a view gives null.
QWebEnginePage* pageOf(const app::WebEngineSession& session) {
  auto* view = session.window()->findChild<QWebEngineView*>("web-login-view");
  return view ? view->page() : nullptr;
}

}  // namespace

// The test class has no fields: each slot builds the core, server or clock it needs, so the slots
// can run alone or in another order. QtTest runs a slot once per row of the matching _data slot,
// or once if there is none.
class DesktopLoginTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void navigation_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<WebNavigation>("expected");
    QTest::newRow("https page") << "https://sso.example.ru/login"
                                << "skerry" << WebNavigation::Load;
    QTest::newRow("http page") << "http://127.0.0.1:8080/authorize"
                               << "skerry" << WebNavigation::Load;
    QTest::newRow("callback") << "skerry://auth?code=c&state=s"
                              << "skerry" << WebNavigation::Callback;
    // QUrl lowercases the scheme when it parses an address, and the row requires that such a
    // callback is still recognised.
    QTest::newRow("callback in capitals") << "SKERRY://auth?code=c"
                                          << "skerry" << WebNavigation::Callback;
    QTest::newRow("the reply's scheme") << "orlenta-app://cb?code=c"
                                        << "orlenta-app" << WebNavigation::Callback;
    // The address is the same kind that counts as a callback above, but this sign-in expects
    // "orlenta-app". What is caught depends on the scheme passed in, not on a fixed one.
    QTest::newRow("another app's scheme") << "skerry://auth?code=c"
                                          << "orlenta-app" << WebNavigation::Refuse;
    // From here on come schemes that are neither http(s) nor the callback: each must be refused,
    // not loaded.
    QTest::newRow("file") << "file:///etc/passwd"
                          << "skerry" << WebNavigation::Refuse;
    QTest::newRow("data") << "data:text/html,<b>x</b>"
                          << "skerry" << WebNavigation::Refuse;
    QTest::newRow("javascript") << "javascript:alert(1)"
                                << "skerry" << WebNavigation::Refuse;
    QTest::newRow("about") << "about:blank"
                           << "skerry" << WebNavigation::Refuse;
  }
  void navigation() {
    QFETCH(QString, url);
    QFETCH(QString, scheme);
    QFETCH(WebNavigation, expected);
    QCOMPARE(app::webNavigation(QUrl(url), scheme), expected);
  }

  // The parameters as given, the scheme of the reply (else "skerry"), the callback unchanged, and
  // a refresh after each command and once more at the end.
  void signInThroughASession_data() {
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QString>("scheme");
    // A null string in the first two columns means the argument is not given at all; the test body
    // turns it into an empty optional.
    QTest::newRow("browser form") << QString() << QString()
                                  << QJsonObject{{"url", "https://s.example.ru/a?x=1"}}
                                  << QStringList{"storage_key=k1"} << "skerry";
    // The reply names its own callback scheme, so "orl" has to reach the session in place of the
    // default.
    QTest::newRow("provider") << "corp" << QString()
                              << QJsonObject{{"url", "https://s.example.ru/a"},
                                             {"callback_scheme", "orl"}}
                              << QStringList{"provider=corp", "storage_key=k1"} << "orl";
    // The given address is only sent to the core. The page opened is the one from the reply, "/b"
    // here and not "/web?t=9".
    QTest::newRow("web step address")
        << QString() << "https://s.example.ru/web?t=9"
        << QJsonObject{{"url", "https://s.example.ru/b"}}
        << QStringList{"storage_key=k1", "url=https://s.example.ru/web?t=9"} << "skerry";
  }
  void signInThroughASession() {
    QFETCH(QString, provider);
    QFETCH(QString, url);
    QFETCH(QJsonObject, reply);
    QFETCH(QStringList, sent);
    QFETCH(QString, scheme);
    StateFixture f;
    f.core.script("status", {Answer::ok(QJsonObject{{"version", "0.1.95"}})});
    f.core.script("login_app", {Answer::ok(reply)});
    f.core.script("login_app_finish", {Answer::ok(QJsonObject{{"user", "ivan"}})});
    // The escaped "%2B" is there on purpose: decoding or re-encoding the address on its way to
    // login_app_finish would alter the text and fail the comparison below.
    const QString callback = "skerry://auth?code=ac_Z%2B1&state=st-1";
    FakeSession session(callback);
    const auto done = signIn(f, session, provider.isNull() ? std::nullopt : std::optional(provider),
                             url.isNull() ? std::nullopt : std::optional(url));
    QVERIFY2(done.ok(), qPrintable(done.failure().text));
    QCOMPARE(sentKeys(f.core, "login_app"), sent);
    QCOMPARE(session.pages, QList<QUrl>{QUrl(reply.value("url").toString())});
    QCOMPARE(session.schemes, QStringList{scheme});
    QCOMPARE(sentKeys(f.core, "login_app_finish"), QStringList{"callback_url=" + callback});
    // Comparing the whole list pins the order too: the first refresh comes before
    // login_app_finish, and a missing or extra refresh fails the test.
    QCOMPARE(app::test::commands(f.core),
             (QStringList{"login_app", "status", "login_app_finish", "status", "status"}));
  }

  // Nothing is caught: the first failure ends the sign-in and reaches the caller as it is.
  void failuresReachTheCaller() {
    {
      StateFixture f;
      f.core.script("login_app", {Answer::error("хранилища нет", "not_found")});
      FakeSession session(QString("skerry://auth"));
      const auto done = signIn(f, session, std::nullopt, std::nullopt);
      QVERIFY(!done.ok());
      QCOMPARE(done.failure().text, QString("хранилища нет"));
      // The core refused login_app, so there is no address to show and the session must not have
      // been opened.
      QVERIFY(session.pages.isEmpty());
    }
    {
      StateFixture f;
      f.core.script("status", {Answer::ok(QJsonObject{{"version", "0.1.95"}})});
      f.core.script("login_app", {Answer::ok(QJsonObject{{"url", "https://s.example.ru/a"}})});
      // Here the core agrees and the session itself fails, with the host kind and code that
      // isUserCancel recognises.
      FakeSession session(Failure{Failure::Kind::Host, "closed", QString("CANCELED"), {}});
      const auto done = signIn(f, session, std::nullopt, std::nullopt);
      QVERIFY(!done.ok());
      QVERIFY(app::isUserCancel(done.failure()));
      // The flow stops after the first refresh: login_app_finish is not sent, and the closing
      // refresh does not happen either.
      QCOMPARE(app::test::commands(f.core), (QStringList{"login_app", "status"}));
    }
  }

  // Without the module an opening fails with a text naming the module, once open has returned;
  // a session gone before then reports nothing.
  void missingModuleFailsTheOpening() {
    const QString module = "/nonexistent/libSkerryWebSignIn.so";
    app::test::FakeClock clock;
    QWidget owner;
    {
      app::WebEngineSession session(clock, &owner, module);
      // True only while open is running. The callback copies it, which shows whether the failure
      // was reported from inside the call or later.
      bool opening = true;
      bool calledInsideOpen = false;
      const auto outcome = app::test::awaited<Result<QString>>([&](auto deliver) {
        session.open(QUrl("https://s.example.ru/a"), "skerry",
                     [&, deliver](const Result<QString>& outcome) {
                       calledInsideOpen = opening;
                       deliver(outcome);
                     });
        opening = false;
      });
      QVERIFY(!calledInsideOpen);
      QVERIFY(!outcome.ok());
      // A missing module must not look like the user's own cancel.
      QVERIFY(!app::isUserCancel(outcome.failure()));
      QVERIFY2(outcome.failure().text.contains(module), qPrintable(outcome.failure().text));
      QVERIFY(!session.window());
    }
    // Declared outside the block because the callback refers to it, and the session is to be gone
    // before the event loop turns.
    bool called = false;
    {
      app::WebEngineSession session(clock, &owner, module);
      session.open(QUrl("https://s.example.ru/a"), "skerry", [&](auto) { called = true; });
    }
    // Gives a report queued by the destroyed session its chance to arrive; without this turn the
    // check below would prove nothing.
    QCoreApplication::processEvents();
    QVERIFY(!called);
  }

  // The real window against the fake server's sign-in page, which signs in at once and redirects
  // to the callback address: the address comes back whole and the window is gone.
  void realSessionCatchesTheCallback() {
    FakeServer server;
    QVERIFY(!server.url.isEmpty());
    app::test::FakeClock clock;
    QWidget owner;
    app::WebEngineSession session(clock, &owner);
    const auto outcome = awaitSession(session, server.authorize("skerry://auth"));
    QVERIFY2(outcome.ok(), qPrintable(outcome.failure().text));
    // The server makes up the code, so only its "ac_" start and the echoed state at the end can be
    // compared.
    QVERIFY2(outcome->startsWith("skerry://auth?code=ac_"), qPrintable(*outcome));
    QVERIFY2(outcome->endsWith("&state=st-1"), qPrintable(*outcome));
    QVERIFY(!session.window());
    // A finished session must also take its time limit off the clock.
    QCOMPARE(clock.pending(), 0);
  }

  // A redirect to a scheme that is neither the callback nor http(s) is not followed, and the
  // session waits on; the user's close then ends it as a cancel.
  void realSessionRefusesOtherSchemesAndCloseIsACancel() {
    FakeServer server;
    app::test::FakeClock clock;
    QWidget owner;
    app::WebEngineSession session(clock, &owner);
    const auto outcome = awaitSession(session, server.authorize("file:///etc/hostname"), [&] {
      QWebEnginePage* page = pageOf(session);
      QVERIFY(page);
      // The step runs before the test waits for the outcome, so the spy is in place to catch the
      // end of the load that the wait below needs.
      QSignalSpy finished(page, &QWebEnginePage::loadFinished);
      WAIT_FOR(!finished.isEmpty());
      QVERIFY(page->url().scheme() != "file");
      QVERIFY(session.window()->isVisible());
      session.window()->close();
    });
    QVERIFY(!outcome.ok());
    QVERIFY(app::isUserCancel(outcome.failure()));
    QVERIFY(!session.window());
  }

  // The session ends at 300 s on the clock, not before.
  void realSessionTimesOut() {
    FakeServer server;
    app::test::FakeClock clock;
    QWidget owner;
    app::WebEngineSession session(clock, &owner);
    const auto outcome =
        awaitSession(session, QUrl(server.url + "/api/client/v1/server-info"), [&] {
          // With the limit at 300 s, the clock first stands at 299999 ms, where the window must
          // still exist, and the next millisecond ends the session. The clock is a fake, so no
          // real time is spent.
          clock.advance(app::WebEngineSession::kLimitMs - 1);
          QVERIFY(session.window());
          clock.advance(1);
        });
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.failure().kind, Failure::Kind::Timeout);
    QVERIFY(!app::isUserCancel(outcome.failure()));
    QVERIFY(!session.window());
  }
};

int main(int argc, char** argv) {
  // Qt reads this attribute when the application object is created, so it has to be set before.
  // QtWebEngine needs shared contexts, and here it arrives later, with a module loaded at run
  // time, too late to ask for them itself.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  DesktopLoginTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "desktop_login_test.moc"
