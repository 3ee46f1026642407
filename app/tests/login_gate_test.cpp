// The approval of browser sign-ins against the scripted core on the fake clock: the card, its
// answers and the unlock check's outcomes, the expiry rules, the order of storages and the pauses;
// the small text helpers; and the system's check of the user through real PAM with a test stack.

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include "app_lock.h"
#include "l10n/app_localizations.h"
#include "platform/system_unlock.h"
#include "support/files.h"
#include "support/screenshot.h"
#include "support/state_fixture.h"
#include "support/views.h"
#include "ui/login_gate.h"
#include "ui/macos/shell.h"
#include "ui/macos/widgets.h"
#include "ui/unlock_sheet.h"

using app::LockCheck;
using app::LoginRequestGate;
using app::MacButton;
using app::MacLabel;
using app::test::Answer;
using app::test::Backdrop;
using Phase = LoginRequestGate::Phase;

namespace {

// The local wall clock at the fake clock's start.
const qint64 kWall0 =
    QDateTime::fromString("2026-12-18T12:00:00Z", Qt::ISODate).toMSecsSinceEpoch();
const char* kChromeMac =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36";

QString iso(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

QJsonObject storage(const QString& key, bool loggedIn = true) {
  return {{"key", key}, {"server", "https://files.example.ru"}, {"logged_in", loggedIn}};
}

QJsonObject status(const QList<QJsonObject>& storages, const QString& language = "en") {
  QJsonArray list;
  for (const QJsonObject& s : storages) list.append(s);
  return {{"version", "0.1.95"}, {"ui_language", language}, {"storages", list}};
}

// A request the server granted `lifetimeS` seconds, created at `created` on the server's clock.
QJsonObject request(const QString& id, qint64 created, qint64 lifetimeS = 600,
                    const QString& code = "123456", const QString& ip = "203.0.113.7",
                    const QString& agent = kChromeMac) {
  QJsonObject out{{"id", id},
                  {"code", code},
                  {"created_at", iso(created)},
                  {"expires_at", iso(created + lifetimeS * 1000)}};
  if (!ip.isEmpty()) out["ip"] = ip;
  out["user_agent"] = agent.isEmpty() ? QJsonValue() : QJsonValue(agent);
  return out;
}

Answer pending(const QList<QJsonObject>& requests) {
  QJsonArray items;
  for (const QJsonObject& r : requests) items.append(r);
  return Answer::ok(QJsonObject{{"supported", true}, {"items", items}});
}

Answer decided(const QString& result = "done") {
  return Answer::ok(QJsonObject{{"result", result}});
}

// The gate over a page, a state whose core the test scripts, the fake clock, and an unlock
// stand-in that answers what the test sets.
struct GateFixture {
  explicit GateFixture(const QList<QJsonObject>& storages = {storage("k1")},
                       const QString& language = "en") {
    f.clock.setEpochMs(kWall0);
    f.core.script("status", {Answer::ok(status(storages, language))});
    QVERIFY(f.refresh().ok());
    auto* page = new app::MacPage(language == "ru" ? "Обзор" : "Overview");
    auto* group = new app::MacGroup;
    auto* row = new app::MacRow(language == "ru" ? "Хранилище" : "Storage");
    field = new app::MacTextField;
    row->setTrailing(field);
    group->addRow(row);
    page->addContent(group);
    gate = new LoginRequestGate(
        *f.state, page,
        [this](const app::L&, const QString& reason, QWidget*,
               std::function<void(LockCheck)> done) {
          reasons << reason;
          if (hold) {
            held = std::move(done);
            return;
          }
          QMetaObject::invokeMethod(
              qApp, [done, check = unlock] { done(check); }, Qt::QueuedConnection);
        },
        LoginRequestGate::kPollMs);
    // As in the main window, an accent stands around everything.
    auto* accent = new app::MacAccent;
    accent->setContent(gate);
    window = std::make_unique<Backdrop>(accent);
    window->resize(760, 620);
  }

  // Shows the window; the first pass runs right after the first frame.
  void show(bool expectPass = true) {
    const int before = asks();
    window->show();
    if (expectPass) WAIT_FOR(asks() > before && !gate->checking());
  }
  // Moves the clock to the next poll and lets the pass end.
  void next(qint64 ms = LoginRequestGate::kPollMs) {
    f.clock.advance(ms);
    WAIT_FOR(!gate->checking());
  }
  int asks() const { return f.core.count("login_requests"); }
  // The "storage_key" of every ask, in order.
  QStringList askedKeys() const {
    QStringList out;
    for (const QByteArray& line : f.core.requests()) {
      const QJsonObject r = QJsonDocument::fromJson(line).object();
      if (r.value("cmd") == "login_requests") out << r.value("storage_key").toString();
    }
    return out;
  }
  QList<QJsonObject> decides() const {
    QList<QJsonObject> out;
    for (const QByteArray& line : f.core.requests()) {
      const QJsonObject r = QJsonDocument::fromJson(line).object();
      if (r.value("cmd") == "login_request_decide") out << r;
    }
    return out;
  }
  template <class T = QWidget>
  T* find(const QString& key) const {
    return window->findChild<T*>(key);
  }
  bool visible(const QString& key) const {
    QWidget* w = find(key);
    return w && w->isVisible();
  }
  QString text(const QString& key) const { return find<MacLabel>(key)->text(); }
  void click(const QString& key) {
    auto* button = find<MacButton>(key);
    QVERIFY2(button && button->isVisible() && button->isEnabled(), qPrintable(key));
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
  }
  // Answers the card and waits until the gate is no longer deciding.
  void answer(const QString& key) {
    click(key);
    WAIT_FOR(!gate->deciding());
  }
  QString shownId() const {
    return gate->shown() ? gate->shown()->value("id").toString() : QString();
  }

  app::test::StateFixture f;
  LockCheck unlock = LockCheck::Ok;
  // Whether the stand-in keeps the check's answer for the test to give.
  bool hold = false;
  std::function<void(LockCheck)> held;
  QStringList reasons;
  app::MacTextField* field = nullptr;
  LoginRequestGate* gate = nullptr;
  std::unique_ptr<Backdrop> window;
};

}  // namespace

class LoginGateTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void init() {
    app::setMacAnimations(false);
    app::appLockOpen().setOpen(true);
  }

  void loginCodes_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("shown");
    QTest::newRow("five digits") << "12345"
                                 << "12345";
    QTest::newRow("six with blanks") << "  123456 "
                                     << "123 456";
    QTest::newRow("seven") << "1234567"
                           << "123 456 7";
    QTest::newRow("nine") << "123456789"
                          << "123 456 789";
    QTest::newRow("letters and digits") << "12AB3456"
                                        << "12AB3456";
    QTest::newRow("empty") << ""
                           << "";
  }
  void loginCodes() {
    QFETCH(QString, code);
    QFETCH(QString, shown);
    QCOMPARE(app::formatLoginCode(code), shown);
  }

  void timeLeft_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("shown");
    QTest::newRow("299 s") << qint64(299000) << "4:59";
    QTest::newRow("part of a second") << qint64(299999) << "4:59";
    QTest::newRow("zero") << qint64(0) << "0:00";
    QTest::newRow("negative") << qint64(-5000) << "0:00";
    QTest::newRow("an hour") << qint64(3600000) << "60:00";
  }
  void timeLeft() {
    QFETCH(qint64, ms);
    QFETCH(QString, shown);
    QCOMPARE(app::loginRequestLeft(ms), shown);
  }

  void browsers_data() {
    QTest::addColumn<QString>("agent");
    QTest::addColumn<QString>("shown");  // empty: none
    QTest::newRow("chrome on macOS") << kChromeMac << "Chrome, macOS";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("blank") << "   "
                           << "";
    QTest::newRow("yandex on windows")
        << "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 "
           "YaBrowser/24.1.0 Safari/537.36"
        << "Яндекс Браузер, Windows";
    QTest::newRow("edge") << "Mozilla/5.0 (Windows NT 10.0) Chrome/120.0 Safari/537.36 Edg/120.0"
                          << "Edge, Windows";
    QTest::newRow("chrome on android")
        << "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/126.0 Mobile "
           "Safari/537.36"
        << "Chrome, Android";
    QTest::newRow("safari on iPhone")
        << "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 "
           "Version/17.5 Mobile/15E148 Safari/604.1"
        << "Safari, iOS";
    QTest::newRow("firefox on linux")
        << "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"
        << "Firefox, Linux";
    QTest::newRow("system only") << "Something (CrOS x86_64)"
                                 << "ChromeOS";
    QTest::newRow("browser only") << "OPR/110.0"
                                  << "Opera";
    QTest::newRow("neither") << "curl/8.5.0"
                             << "";
  }
  void browsers() {
    QFETCH(QString, agent);
    QFETCH(QString, shown);
    const std::optional<QString> out = app::describeBrowser(agent);
    QCOMPARE(out.value_or(QString()), shown);
    QCOMPARE(out.has_value(), !shown.isEmpty());
    QVERIFY(!app::describeBrowser(std::nullopt));
  }

  // The card with its details and countdown; "It's me" after the unlock check answers ok; the
  // answered request is not shown again; "Done" gives the window back.
  void approveAfterTheCheck() {
    GateFixture g;
    g.f.core.script("login_requests", {pending({request("r1", kWall0)})});
    g.f.core.script("login_request_decide", {decided()});
    g.show();
    QCOMPARE(g.shownId(), QString("r1"));
    QVERIFY(g.visible("login-req-overlay"));
    QVERIFY(!g.gate->child()->isEnabled());
    QCOMPARE(g.text("login-req-code"), QString("123 456"));
    QCOMPARE(g.text("login-req-ip"), QString("Address: 203.0.113.7"));
    QCOMPARE(g.text("login-req-browser"), QString("Browser: Chrome, macOS"));
    QCOMPARE(g.text("login-req-left"), QString("10:00 left"));
    QVERIFY(!g.visible("login-req-nolock"));
    g.f.clock.advance(1000);
    QCOMPARE(g.text("login-req-left"), QString("9:59 left"));

    g.answer("login-req-approve");
    QCOMPARE(g.reasons, QStringList{"confirm the Skerry sign-in in a browser"});
    QCOMPARE(g.decides().size(), 1);
    const QJsonObject sent = g.decides().first();
    QCOMPARE(sent.value("storage_key").toString(), QString("k1"));
    QCOMPARE(sent.value("id").toString(), QString("r1"));
    QCOMPARE(sent.value("approve"), QJsonValue(true));
    QCOMPARE(g.gate->phase(), Phase::Approved);
    QVERIFY(g.visible("login-req-result") && !g.visible("login-req-approve"));
    QCOMPARE(g.text("login-req-result"), QString("Sign-in confirmed. Return to the browser."));

    // The server still lists it (its answer is on the way): never shown again.
    g.click("login-req-ok");
    QVERIFY(!g.gate->shown() && !g.visible("login-req-overlay"));
    QVERIFY(g.gate->child()->isEnabled());
    g.next();
    QVERIFY(!g.gate->shown());
    QCOMPARE(g.decides().size(), 1);
  }

  // The unlock check's other answers: a refusal sends nothing and leaves the card answerable; no
  // device lock shows the warning and sends nothing, and "Not me" still denies.
  void unlockRefusals() {
    GateFixture g;
    g.f.core.script("login_requests", {pending({request("r1", kWall0, 600, "654321", "", "")})});
    g.f.core.script("login_request_decide", {decided()});
    g.show();
    QVERIFY(!g.visible("login-req-ip"));
    QCOMPARE(g.text("login-req-browser"), QString("Browser: unknown browser"));

    g.unlock = LockCheck::Failed;
    g.answer("login-req-approve");
    QVERIFY(g.decides().isEmpty());
    QCOMPARE(g.gate->phase(), Phase::Ask);
    QVERIFY(g.find<MacButton>("login-req-approve")->isEnabled());

    g.unlock = LockCheck::NoDeviceLock;
    g.answer("login-req-approve");
    QVERIFY(g.decides().isEmpty());
    QCOMPARE(g.gate->phase(), Phase::NoLock);
    QVERIFY(g.visible("login-req-nolock"));
    QCOMPARE(g.text("login-req-nolock"),
             QString("To confirm the sign-in, turn on screen lock on this device: confirming is "
                     "the same as entering your password."));
    // In noLock neither expiry nor disappearance closes the card; the countdown stops at 0:00.
    g.f.core.script("login_requests", {pending({})});
    g.next(601 * 1000);
    QCOMPARE(g.shownId(), QString("r1"));
    QCOMPARE(g.text("login-req-left"), QString("0:00 left"));

    g.answer("login-req-deny");
    QCOMPARE(g.reasons.size(), 2);  // "Not me" asks for no check
    QCOMPARE(g.decides().size(), 1);
    QCOMPARE(g.decides().first().value("approve"), QJsonValue(false));
    QCOMPARE(g.gate->phase(), Phase::Denied);
    QCOMPARE(g.text("login-req-result"),
             QString("Sign-in denied. Passwordless sign-in is closed for you for 15 minutes. If it "
                     "was not you, change your password and tell your administrator."));
  }

  // Expiry: no parsable "expires_at" is never shown; one not after "created_at" ends at
  // "expires_at" on the local clock; otherwise the granted lifetime counts from first sight, so a
  // local clock an hour off changes nothing; the ticker closes the card when the time is up.
  void expiryRules() {
    {
      GateFixture g;
      QJsonObject broken = request("r1", kWall0);
      broken["expires_at"] = "tomorrow";
      g.f.core.script("login_requests", {pending({broken})});
      g.show();
      QVERIFY(!g.gate->shown());
      g.next();
      QVERIFY(!g.gate->shown());
    }
    {
      GateFixture g;
      QJsonObject flat = request("r1", kWall0);
      flat["created_at"] = iso(kWall0 + 90 * 1000);
      flat["expires_at"] = iso(kWall0 + 90 * 1000);
      g.f.core.script("login_requests", {pending({flat})});
      g.show();
      QCOMPARE(g.text("login-req-left"), QString("1:30 left"));
      g.f.clock.advance(89 * 1000);
      QVERIFY(g.gate->shown());
      g.f.clock.advance(1000);
      QVERIFY(!g.gate->shown());
    }
    for (const qint64 offset : {qint64(3600 * 1000), -qint64(3600 * 1000)}) {
      GateFixture g;
      g.f.clock.setEpochMs(kWall0 +
                           offset);  // the local clock an hour ahead or behind the server's
      g.f.core.script("login_requests", {pending({request("r1", kWall0, 300)})});
      g.show();
      QCOMPARE(g.text("login-req-left"), QString("5:00 left"));
      g.f.clock.advance(299 * 1000);
      QCOMPARE(g.text("login-req-left"), QString("0:01 left"));
      g.f.clock.advance(1000);
      QVERIFY(!g.gate->shown());
    }
  }

  // Two storages with pending requests: the first in the status's order is shown and the second
  // is not asked in that pass; it comes once the first is answered, and replaces the result card.
  // Storages not signed in are not asked; a request that disappears closes the card.
  void storagesInOrder() {
    GateFixture g({storage("k0", false), storage("k1"), storage("k2")});
    g.f.core.script("login_requests", {pending({request("a", kWall0)})});
    g.f.core.script("login_request_decide", {decided()});
    g.show();
    QCOMPARE(g.askedKeys(), QStringList{"k1"});
    QCOMPARE(g.shownId(), QString("a"));
    g.next();
    QCOMPARE(g.askedKeys(), QStringList({"k1", "k1"}));

    g.answer("login-req-deny");
    QCOMPARE(g.gate->phase(), Phase::Denied);
    g.f.core.script("login_requests",
                    {pending({request("a", kWall0)}), pending({request("b", kWall0)})});
    g.next();
    QCOMPARE(g.askedKeys().mid(2), QStringList({"k1", "k2"}));
    QCOMPARE(g.shownId(), QString("b"));
    QCOMPARE(g.gate->shownStorage(), QString("k2"));
    QCOMPARE(g.gate->phase(), Phase::Ask);

    // "b" vanishes at the server: the card closes without a word.
    g.f.core.script("login_requests", {pending({})});
    g.next();
    QVERIFY(!g.gate->shown());
    QVERIFY(!g.visible("login-req-overlay"));
  }

  // The answer "gone" closes the card without a result; a failed answer shows its text and keeps
  // the card answerable; a server without the feature is asked once; an ask that hangs is given
  // up after 10 s and the next storage is asked.
  void answersAndFailures() {
    {
      GateFixture g;
      g.f.core.script("login_requests", {pending({request("r1", kWall0)})});
      g.f.core.script("login_request_decide", {decided("gone")});
      g.show();
      g.answer("login-req-approve");
      QVERIFY(!g.gate->shown());
      QVERIFY(!g.visible("login-req-result"));
    }
    {
      GateFixture g;
      g.f.core.script("login_requests", {pending({request("r1", kWall0)})});
      g.f.core.script("login_request_decide", {Answer::error("Сервер недоступен"), decided()});
      g.show();
      g.answer("login-req-deny");
      QCOMPARE(g.gate->phase(), Phase::Ask);
      QCOMPARE(g.shownId(), QString("r1"));
      const auto alerts = app::MacAlert::openAlerts(g.gate);
      QCOMPARE(alerts.size(), 1);
      QCOMPARE(alerts.first()->message(), QString("Сервер недоступен"));
      alerts.first()->finish({});
      // Not recorded as answered: the next pass keeps it, and it can be answered again.
      g.next();
      QCOMPARE(g.shownId(), QString("r1"));
      g.answer("login-req-deny");
      QCOMPARE(g.gate->phase(), Phase::Denied);
      QCOMPARE(g.decides().size(), 2);
    }
    {
      GateFixture g({storage("k1"), storage("k2")});
      g.f.core.script(
          "login_requests",
          {Answer::ok(QJsonObject{{"supported", false}, {"items", QJsonArray{}}}), pending({})});
      g.show();
      g.next();
      g.next();
      QCOMPARE(g.askedKeys(), QStringList({"k1", "k2", "k2", "k2"}));
    }
    {
      GateFixture g({storage("k1"), storage("k2")});
      g.f.core.script("login_requests", {Answer::hold(), pending({request("r2", kWall0)})});
      g.show(false);
      WAIT_FOR(g.f.core.held() == 1);
      QVERIFY(g.gate->checking());
      g.f.clock.advance(LoginRequestGate::kAskLimitMs);
      WAIT_FOR(!g.gate->checking());
      QCOMPARE(g.askedKeys(), QStringList({"k1", "k2"}));
      QCOMPARE(g.gate->shownStorage(), QString("k2"));
      // The late reply of the first ask changes nothing.
      g.f.core.answerHeld(0, pending({request("late", kWall0)}));
      g.f.settle();
      QCOMPARE(g.shownId(), QString("r2"));
    }
  }

  // The instance is closed while the unlock check runs: its state goes a moment before the
  // window, and the check's answer, which comes from another thread, may fall in between. It
  // sends nothing through the state that is gone.
  void stateGoneDuringTheCheck() {
    GateFixture g;
    g.hold = true;
    g.f.core.script("login_requests", {pending({request("r1", kWall0)})});
    g.f.core.script("login_request_decide", {decided()});
    g.show();
    g.click("login-req-approve");
    QVERIFY(g.held && g.gate->deciding());
    g.f.state->dispose();
    g.f.state.reset();
    g.held(LockCheck::Ok);
    g.f.settle();
    QVERIFY(g.decides().isEmpty());
  }

  // No polls while the lock is closed or the application is in the background; a pass at once
  // when it opens again or comes back.
  void pausedWhileLockedOrHidden() {
    {
      GateFixture g;
      g.f.core.script("login_requests", {pending({})});
      g.show();
      QCOMPARE(g.asks(), 1);

      app::appLockOpen().setOpen(false);
      g.next();
      g.next();
      QCOMPARE(g.asks(), 1);
      app::appLockOpen().setOpen(true);
      WAIT_FOR(g.asks() == 2 && !g.gate->checking());

      g.gate->applicationStateChanged(Qt::ApplicationHidden);
      g.next();
      g.gate->applicationStateChanged(Qt::ApplicationSuspended);
      g.next();
      QCOMPARE(g.asks(), 2);
      g.gate->applicationStateChanged(Qt::ApplicationActive);
      WAIT_FOR(g.asks() == 3 && !g.gate->checking());
      g.gate->applicationStateChanged(Qt::ApplicationInactive);
      WAIT_FOR(g.asks() == 4 && !g.gate->checking());
    }

    // No signed-in storage: nothing is asked.
    GateFixture none({storage("k1", false)});
    none.show(false);
    none.next();
    QCOMPARE(none.asks(), 0);
  }

  // A long code is shrunk to the card's width rather than cut.
  void longCodeFits() {
    GateFixture g;
    g.f.core.script("login_requests",
                    {pending({request("r1", kWall0, 600, "123456789012345678")})});
    g.show();
    auto* code = g.find<MacLabel>("login-req-code");
    QCOMPARE(code->text(), QString("123 456 789 012 345 678"));
    QVERIFY(!code->elided());
    // Once the layout has taken the smaller font.
    WAIT_FOR2(app::test::cutLabels(g.window.get()).isEmpty(),
              app::test::cutLabels(g.window.get()).join("|"));
  }

  // The language switch redraws the card in place.
  void languageRedrawsTheCard() {
    GateFixture g;
    g.f.core.script("login_requests", {pending({request("r1", kWall0)})});
    g.show();
    auto* title = g.gate->card()->findChildren<MacLabel*>().first();
    QCOMPARE(title->text(), QString("Skerry sign-in in a browser"));
    g.f.core.script("status", {Answer::ok(status({storage("k1")}, "ru"))});
    QVERIFY(g.f.refresh().ok());
    QCOMPARE(title->text(), QString("Вход в Skerry в браузере"));
    QCOMPARE(g.text("login-req-left"), QString("Осталось 10:00"));
    QCOMPARE(g.find<MacButton>("login-req-approve")->text(), QString("Это я"));
  }

  // The main window stands under the gate, polling every 4 s on the state's clock, and "It's me"
  // there asks for the account password; cancelling it sends nothing.
  void mainWindowUnderTheGate() {
    app::test::StateFixture f;
    f.core.script("status", {Answer::ok(status({storage("k1")}))});
    f.core.script("login_requests", {pending({})});
    QVERIFY(f.refresh().ok());
    app::MacosShell shell(*f.state);
    shell.resize(980, 720);
    shell.show();
    auto* gate = shell.findChild<LoginRequestGate*>();
    QVERIFY(gate && gate->child() == shell.macWindow());
    WAIT_FOR(f.core.count("login_requests") == 1 && !gate->checking());
    f.core.script("login_requests",
                  {pending({request("r1", QDateTime::currentMSecsSinceEpoch())})});
    f.clock.advance(3999);
    QCOMPARE(f.core.count("login_requests"), 1);
    f.clock.advance(1);
    WAIT_FOR(gate->shown().has_value());
    QVERIFY(!shell.macWindow()->isEnabled());

    auto* approve = shell.findChild<MacButton*>("login-req-approve");
    QTest::mouseClick(approve, Qt::LeftButton, {}, approve->rect().center());
    QCOMPARE(app::MacSheet::openSheets(&shell).size(), 1);
    auto* cancel = shell.findChild<MacButton*>("unlock-cancel");
    QTest::mouseClick(cancel, Qt::LeftButton, {}, cancel->rect().center());
    WAIT_FOR(!gate->deciding());
    QCOMPARE(f.core.count("login_request_decide"), 0);
    QCOMPARE(gate->phase(), Phase::Ask);
  }

  // The system's check of the user through real PAM with a test stack of service files.
  void pamOutcomes_data() {
    QTest::addColumn<QString>("stack");  // the service file; empty: none at all
    QTest::addColumn<QString>("user");   // empty: the user running the test
    QTest::addColumn<LockCheck>("outcome");
    QTest::newRow("permit") << "auth required pam_permit.so\naccount required pam_permit.so\n"
                            << "" << LockCheck::Ok;
    QTest::newRow("deny") << "auth required pam_deny.so\naccount required pam_permit.so\n"
                          << "" << LockCheck::Failed;
    QTest::newRow("account refused")
        << "auth required pam_permit.so\naccount required pam_deny.so\n"
        << "" << LockCheck::Failed;
    QTest::newRow("missing module")
        << "auth required pam_skerry_missing.so\naccount required pam_permit.so\n"
        << "" << LockCheck::NoDeviceLock;
    QTest::newRow("unknown user") << "auth required pam_unix.so\naccount required pam_unix.so\n"
                                  << "skerry-no-such-user" << LockCheck::NoDeviceLock;
    QTest::newRow("no stack") << ""
                              << "" << LockCheck::NoDeviceLock;
  }
  void pamOutcomes() {
    QFETCH(QString, stack);
    QFETCH(QString, user);
    QFETCH(LockCheck, outcome);
    QTemporaryDir confdir;
    if (!stack.isEmpty()) QVERIFY(app::test::writeAll(confdir.filePath("skerry"), stack.toUtf8()));
    app::PamOptions options;
    options.confdir = confdir.path();
    if (!user.isEmpty()) options.user = user;
    QByteArray password("secret");
    QCOMPARE(app::lockCheckText(app::checkAccountPassword(password, options)),
             app::lockCheckText(outcome));
    QVERIFY(password.isEmpty());
  }

  // The password sheet: it shows the reason, and the typed password goes to the stack; "Cancel"
  // is a failed check.
  void passwordSheet() {
    QTemporaryDir confdir;
    QVERIFY(app::test::writeAll(confdir.filePath("skerry"),
                                "auth required pam_permit.so\naccount required pam_permit.so\n"));
    app::PamOptions options;
    options.confdir = confdir.path();
    Backdrop window(new QWidget);
    window.resize(700, 500);
    window.show();
    const auto l = app::makeLEn();
    for (const QString button : {"unlock-allow", "unlock-cancel"}) {
      std::optional<LockCheck> got;
      app::systemUnlock(
          *l, "confirm the Skerry sign-in in a browser", &window,
          [&](LockCheck check) { got = check; }, options);
      const auto sheets = app::MacSheet::openSheets(&window);
      QCOMPARE(sheets.size(), 1);
      auto* reason = sheets.first()->findChild<MacLabel*>("unlock-reason");
      QCOMPARE(reason->text(), QString("Skerry wants to confirm the Skerry sign-in in a browser."));
      auto* field = sheets.first()->findChild<app::MacTextField*>("unlock-password");
      QVERIFY(field->obscured());
      // The field has the focus as the sheet opens.
      WAIT_COMPARE(QApplication::focusWidget(), field->editor());
      app::test::typeKeys("secret");
      auto* press = sheets.first()->findChild<MacButton*>(button);
      QTest::mouseClick(press, Qt::LeftButton, {}, press->rect().center());
      WAIT_FOR(got.has_value());
      QCOMPARE(app::lockCheckText(*got),
               app::lockCheckText(button == "unlock-allow" ? LockCheck::Ok : LockCheck::Failed));
      WAIT_FOR(app::MacSheet::openSheets(&window).isEmpty());
    }

    // The place goes while the password is checked on its thread: the answer is dropped.
    auto* place = new QWidget(&window);
    std::optional<LockCheck> got;
    app::systemUnlock(
        *l, "confirm the Skerry sign-in in a browser", place, [&](LockCheck check) { got = check; },
        options);
    auto* sheet = app::MacSheet::openSheets(&window).first();
    WAIT_COMPARE(QApplication::focusWidget(),
                 sheet->findChild<app::MacTextField*>("unlock-password")->editor());
    app::test::typeKeys("secret");
    auto* allow = sheet->findChild<MacButton*>("unlock-allow");
    QTest::mouseClick(allow, Qt::LeftButton, {}, allow->rect().center());
    delete place;
    QVERIFY(QThreadPool::globalInstance()->waitForDone(app::test::hangLimitMs()));
    QCoreApplication::sendPostedEvents();
    QVERIFY(!got);
  }

  void screenshots() {
    app::test::forEachLook([&](const app::L& l) {
      const QString lang = l.localeName();
      GateFixture g({storage("k1")}, lang);
      g.f.core.script("login_requests", {pending({request("r1", kWall0, 300)})});
      g.f.core.script("login_request_decide", {decided()});
      g.show();
      g.f.clock.advance(1000);
      app::test::saveScreenshot(g.window.get(), "login-request");
      QVERIFY2(app::test::cutLabels(g.window.get()).isEmpty(),
               qPrintable(app::test::cutLabels(g.window.get()).join("|")));

      // The password sheet of the system's check over the card.
      app::systemUnlock(
          l,
          l.pick("confirm the Skerry sign-in in a browser", "подтвердить вход в Skerry в браузере"),
          g.window.get(), [](LockCheck) {});
      app::test::saveScreenshot(g.window.get(), "unlock-password");
      QVERIFY(app::test::cutLabels(g.window.get()).isEmpty());
      g.click("unlock-cancel");
      WAIT_FOR(app::MacSheet::openSheets(g.window.get()).isEmpty());

      g.unlock = LockCheck::NoDeviceLock;
      g.answer("login-req-approve");
      app::test::saveScreenshot(g.window.get(), "login-request-nolock");
      QVERIFY(app::test::cutLabels(g.window.get()).isEmpty());
      g.answer("login-req-deny");
      app::test::saveScreenshot(g.window.get(), "login-request-denied");
      g.f.core.script("login_requests", {pending({request("r2", kWall0, 300)})});
      g.next();
      g.unlock = LockCheck::Ok;
      g.answer("login-req-approve");
      app::test::saveScreenshot(g.window.get(), "login-request-approved");
      QVERIFY(app::test::cutLabels(g.window.get()).isEmpty());
    });
  }
};

QTEST_MAIN(LoginGateTest)
#include "login_gate_test.moc"
