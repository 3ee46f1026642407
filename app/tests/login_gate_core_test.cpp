// The approval of browser sign-ins against the real core (`sk-core serve` in a temporary home) and
// the in-process fake company server: a request the server holds reaches the card, and the
// answers reach the server, with the unlock check answering each of its outcomes.

#include <QJsonArray>
#include <QVBoxLayout>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "app_lock.h"
#include "platform_bridge.h"
#include "skfake/fake_server.h"
#include "state.h"
#include "support/fake_clock.h"
#include "support/process.h"
#include "support/state_fixture.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "ui/login_gate.h"
#include "ui/macos/widgets.h"

using app::LockCheck;
using app::LoginRequestGate;
using app::MacButton;
using app::MacLabel;
using app::test::until;
using Phase = LoginRequestGate::Phase;

namespace {

const char* kFirefoxWindows =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:128.0) Gecko/20100101 Firefox/128.0";

// The real core of the instance "default", signed in to the fake server, and the gate over a page
// on the fake clock with an unlock stand-in.
struct RealCore {
  RealCore() {
    sk::fake::Options options;
    options.tls = false;
    options.seed_demo = true;
    server = sk::fake::FakeServer::start(options);
    core = std::make_unique<app::test::Program>(
        QStringLiteral(SK_CORE_BIN), QStringList{"--instance", "default", "serve", "--no-mount"});
    app::AppState::Options stateOptions;
    stateOptions.clock = &clock;
    stateOptions.console = [](const QString&) {};
    state = std::make_unique<app::AppState>(app::Instance("default"), host.bridge, stateOptions);
    QVERIFY2(until([&] {
               QObject context;
               return app::test::await<bool>([&](auto deliver) {
                        state->ipc().ping(&context, deliver);
                      }).value_or(false) ||
                      core->process().state() == QProcess::NotRunning;
             }),
             qPrintable(core->errors()));
    const auto creds = server->demo_credentials();
    login = creds.login;
    const app::Reply added =
        call("add_storage", {{"server", QString::fromStdString(server->url())}});
    QVERIFY2(added.ok(), qPrintable(added.failure().text));
    QVERIFY(refresh());
    key = state->storages().first().value("key").toString();
    const app::Reply in =
        call("login_password", {{"storage_key", key},
                                {"login", QString::fromStdString(creds.login)},
                                {"password", QString::fromStdString(creds.password)}});
    QVERIFY2(in.ok(), qPrintable(in.failure().text));
    QVERIFY(refresh());
    QVERIFY(state->loggedIn());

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
    QVERIFY(until([&] { return asks() == 1 && !gate->checking(); }));
    QVERIFY(!gate->shown());
  }
  ~RealCore() {
    window.reset();
    state->dispose();
    call("quit", {});
  }

  app::Reply call(const QString& command, const app::Params& params) {
    QObject context;
    return *app::test::await<app::Reply>(
        [&](auto deliver) { state->ipc().call(command, params, &context, deliver); });
  }
  bool refresh() {
    return app::test::await<app::Result<app::Done>>([&](auto deliver) { state->refresh(deliver); })
        ->ok();
  }
  std::size_t asks() const { return server->requests("GET login-requests").size(); }
  // The next poll, run to its end.
  void next() {
    clock.advance(LoginRequestGate::kPollMs);
    QVERIFY(until([&] { return !gate->checking(); }));
  }
  void answer(const QString& key) {
    auto* button = window->findChild<MacButton*>(key);
    QVERIFY2(button && button->isVisible() && button->isEnabled(), qPrintable(key));
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    QVERIFY(until([&] { return !gate->deciding(); }));
  }
  QString text(const QString& key) const { return window->findChild<MacLabel*>(key)->text(); }
  std::string state_of(const std::string& id) const { return server->login_request_state(id); }

  app::test::TempHome home;
  std::unique_ptr<sk::fake::FakeServer> server;
  std::unique_ptr<app::test::Program> core;
  app::test::FakeClock clock;
  app::test::RecordingHost host;
  std::unique_ptr<app::AppState> state;
  std::string login;
  QString key;
  LockCheck unlock = LockCheck::ok;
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
    RealCore r;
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
    QCOMPARE(r.gate->phase(), Phase::approved);
    QCOMPARE(r.state_of(id), std::string("approved"));
    r.answer("login-req-ok");
    QVERIFY(!r.gate->shown());
  }

  // A refused check sends nothing; no device lock shows the warning and sends nothing; "Not me"
  // still denies at the server.
  void refusedChecksSendNothing() {
    RealCore r;
    const std::string id = r.server->add_login_request(r.login, "1234567");
    r.next();
    QCOMPARE(r.text("login-req-code"), QString("123 456 7"));
    QCOMPARE(r.text("login-req-browser"), QString("Browser: unknown browser"));
    const auto decisions = [&] {
      return r.server->requests("POST login-requests/*/approve").size() +
             r.server->requests("POST login-requests/*/deny").size();
    };

    r.unlock = LockCheck::failed;
    r.answer("login-req-approve");
    QCOMPARE(r.gate->phase(), Phase::ask);
    QCOMPARE(decisions(), std::size_t(0));
    QCOMPARE(r.state_of(id), std::string("pending"));

    r.unlock = LockCheck::noDeviceLock;
    r.answer("login-req-approve");
    QCOMPARE(r.gate->phase(), Phase::noLock);
    QVERIFY(r.window->findChild<QWidget*>("login-req-nolock")->isVisible());
    QCOMPARE(decisions(), std::size_t(0));
    QCOMPARE(r.state_of(id), std::string("pending"));

    r.answer("login-req-deny");
    QCOMPARE(r.checks, 2);
    QCOMPARE(r.gate->phase(), Phase::denied);
    QCOMPARE(r.state_of(id), std::string("denied"));
  }

  // A server without the feature is asked once while the gate lives.
  void unsupportedServerAskedOnce() {
    RealCore r;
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
