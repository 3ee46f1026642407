// The approval of browser sign-ins against the real core (`sk-core serve` in a temporary home) and
// the in-process fake company server: a request the server holds reaches the card, and the
// answers reach the server, with the unlock check answering each of its outcomes.

#include <QJsonArray>
#include <QVBoxLayout>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "app_lock.h"
#include "platform_bridge.h"
#include "support/real_core.h"
#include "support/wait.h"
#include "ui/login_gate.h"
#include "ui/macos/widgets.h"

using app::LockCheck;
using app::LoginRequestGate;
using app::MacButton;
using app::MacLabel;
using Phase = LoginRequestGate::Phase;

namespace {

const char* kFirefoxWindows =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:128.0) Gecko/20100101 Firefox/128.0";

// The real core of the instance "default", signed in to the fake server, and the gate over a page
// on the fake clock with an unlock stand-in.
struct CoreGate : app::test::RealCore {
  CoreGate() {
    signIn();
    gate = new LoginRequestGate(
        *state, new app::MacPage("Overview"),
        [this](const app::L&, const QString&, QWidget*, std::function<void(LockCheck)> done) {
          ++checks;
          QMetaObject::invokeMethod(
              qApp, [done, check = unlock] { done(check); }, Qt::QueuedConnection);
        });
    auto* accent = new app::MacAccent;
    accent->setContent(gate);
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->addWidget(accent);
    window->resize(760, 620);
    window->show();
    // The pass after the first frame finds nothing yet.
    WAIT_FOR(asks() == 1 && !gate->checking());
    QVERIFY(!gate->shown());
  }
  ~CoreGate() { window.reset(); }

  std::size_t asks() const { return server->requests("GET login-requests").size(); }
  // The next poll, run to its end.
  void next() {
    clock.advance(LoginRequestGate::kPollMs);
    WAIT_FOR(!gate->checking());
  }
  void answer(const QString& key) {
    auto* button = window->findChild<MacButton*>(key);
    QVERIFY2(button && button->isVisible() && button->isEnabled(), qPrintable(key));
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    WAIT_FOR(!gate->deciding());
  }
  QString text(const QString& key) const { return window->findChild<MacLabel*>(key)->text(); }
  std::string state_of(const std::string& id) const { return server->login_request_state(id); }

  LockCheck unlock = LockCheck::Ok;
  int checks = 0;
  LoginRequestGate* gate = nullptr;
  std::unique_ptr<QWidget> window;
};

}  // namespace

class LoginGateCoreTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void init() {
    app::setMacAnimations(false);
    app::appLockOpen().setOpen(true);
  }

  // "It's me" with the check passed approves at the server.
  void approvedAtTheServer() {
    CoreGate r;
    const std::string id =
        r.server->add_login_request(r.login, "482913", "198.51.100.4", kFirefoxWindows);
    r.next();
    QCOMPARE(r.gate->shownStorage(), r.key);
    QCOMPARE(r.text("login-req-code"), QString("482 913"));
    QCOMPARE(r.text("login-req-ip"), QString("Address: 198.51.100.4"));
    QCOMPARE(r.text("login-req-browser"), QString("Browser: Firefox, Windows"));
    // The server grants ten minutes, its two times written to whole seconds or finer.
    QVERIFY2(QStringList({"10:00 left", "9:59 left"}).contains(r.text("login-req-left")),
             qPrintable(r.text("login-req-left")));

    r.answer("login-req-approve");
    QCOMPARE(r.checks, 1);
    QCOMPARE(r.gate->phase(), Phase::Approved);
    QCOMPARE(r.state_of(id), std::string("approved"));
    r.answer("login-req-ok");
    QVERIFY(!r.gate->shown());
  }

  // A refused check sends nothing; no device lock shows the warning and sends nothing; "Not me"
  // still denies at the server.
  void refusedChecksSendNothing() {
    CoreGate r;
    const std::string id = r.server->add_login_request(r.login, "1234567");
    r.next();
    QCOMPARE(r.text("login-req-code"), QString("123 456 7"));
    QCOMPARE(r.text("login-req-browser"), QString("Browser: unknown browser"));
    const auto decisions = [&] {
      return r.server->requests("POST login-requests/*/approve").size() +
             r.server->requests("POST login-requests/*/deny").size();
    };

    r.unlock = LockCheck::Failed;
    r.answer("login-req-approve");
    QCOMPARE(r.gate->phase(), Phase::Ask);
    QCOMPARE(decisions(), std::size_t(0));
    QCOMPARE(r.state_of(id), std::string("pending"));

    r.unlock = LockCheck::NoDeviceLock;
    r.answer("login-req-approve");
    QCOMPARE(r.gate->phase(), Phase::NoLock);
    QVERIFY(r.window->findChild<QWidget*>("login-req-nolock")->isVisible());
    QCOMPARE(decisions(), std::size_t(0));
    QCOMPARE(r.state_of(id), std::string("pending"));

    r.answer("login-req-deny");
    QCOMPARE(r.checks, 2);
    QCOMPARE(r.gate->phase(), Phase::Denied);
    QCOMPARE(r.state_of(id), std::string("denied"));
  }

  // A server without the feature is asked once while the gate lives.
  void unsupportedServerAskedOnce() {
    CoreGate r;
    r.server->set_login_requests_supported(false);
    r.next();
    r.next();
    r.next();
    QCOMPARE(r.asks(), std::size_t(2));
    QVERIFY(!r.gate->shown());
  }
};

QTEST_MAIN(LoginGateCoreTest)
#include "login_gate_core_test.moc"
