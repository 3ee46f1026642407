// The storage page offscreen, driven through its controls by their keys: first against the
// scripted core, then against the real core and the fake company server.

#include <QApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <future>

#include <nlohmann/json.hpp>

#include "hand_over.h"
#include "host_channels.h"
#include "platform/app_links.h"
#include "platform_bridge.h"
#include "servers.h"
#include "support/real_core.h"
#include "support/screenshot.h"
#include "support/state_fixture.h"
#include "support/views.h"
#include "ui/desktop_login.h"
#include "ui/macos/network.h"
#include "ui/macos/storage_page.h"
#include "ui/macos/widgets.h"
#include "ui/servers_section.h"

using app::MacButton;
using app::MacLabel;
using app::MacStoragePage;
using app::MacTextField;
using app::Result;
using app::test::Answer;
using app::test::Backdrop;
using app::test::commands;
using app::test::StateFixture;

namespace {

QJsonObject method(const QString& kind, const QString& id = {}, const QString& title = {}) {
  QJsonObject out{{"kind", kind}};
  if (!id.isEmpty()) out["id"] = id;
  if (!title.isEmpty()) out["title"] = title;
  return out;
}

QJsonObject storage(const QString& key, bool loggedIn,
                    QJsonArray methods = {method("password", "password")}) {
  return {{"key", key},
          {"title", "Орлента"},
          {"server", "https://files.example.ru"},
          {"user", loggedIn ? QJsonValue("ivan") : QJsonValue()},
          {"logged_in", loggedIn},
          {"login_methods", methods},
          {"last_login_user", "ivan@example.ru"}};
}

QJsonObject status(const QList<QJsonObject>& storages, const QString& language = "en",
                   const QJsonObject& login = {}) {
  QJsonArray list;
  for (const QJsonObject& s : storages) list.append(s);
  return {{"version", "0.1.95"}, {"ui_language", language}, {"storages", list}, {"login", login}};
}

// The parameters of the command's last request as "key=value", in the order sent.
QStringList sent(const app::test::FakeCore& core, const QString& command) {
  for (auto it = core.requests().rbegin(); it != core.requests().rend(); ++it) {
    const QJsonObject request = QJsonDocument::fromJson(*it).object();
    if (request.value("cmd").toString() != command) continue;
    QStringList out;
    // The request line keeps the caller's order; QJsonObject would sort it.
    const QByteArray line = it->trimmed();
    for (const QString& key : request.keys())
      if (key != "cmd") out << key;
    std::sort(out.begin(), out.end(), [&](const QString& a, const QString& b) {
      return line.indexOf("\"" + a.toUtf8() + "\":") < line.indexOf("\"" + b.toUtf8() + "\":");
    });
    for (QString& key : out) key += "=" + app::textForm(request.value(key));
    return out;
  }
  return {};
}

Answer tooManyAttempts(int seconds) {
  return Answer::raw(
      "{\"ok\":false,\"error\":\"Слишком много попыток\",\"code\":"
      "\"too_many_attempts\",\"retry_after_s\":" +
      QByteArray::number(seconds) + "}\n");
}

QPoint middle(QWidget* widget) {
  return widget->rect().center();
}

// A web session that answers each opening with the outcome the test set.
class FakeSession final : public app::WebSession {
 public:
  explicit FakeSession(QList<Result<QString>>* outcomes, QStringList* pages)
      : outcomes_(outcomes), pages_(pages) {}
  void open(const QUrl& page, const QString&, std::function<void(Result<QString>)> done) override {
    *pages_ << page.toString();
    QTimer::singleShot(0, &guard_,
                       [this, done = std::move(done)] { done(outcomes_->takeFirst()); });
  }

 private:
  QList<Result<QString>>* outcomes_;
  QStringList* pages_;
  QObject guard_;
};

// The page over a state whose core the test scripts.
struct PageFixture {
  explicit PageFixture(const QJsonObject& first, app::Servers* servers = nullptr) {
    f.state->setServers(servers, servers ? &servers->entries() : nullptr);
    f.core.script("status", {Answer::ok(first)});
    QVERIFY(f.refresh().ok());
    app::StoragePageHooks hooks;
    hooks.webSession = [this] { return std::make_unique<FakeSession>(&webOutcomes, &webPages); };
    hooks.addCertificate = [this](QWidget*, app::AppState&, std::function<void(bool)> done) {
      ++certificateOffers;
      QTimer::singleShot(0, [this, done] { done(certificateAdded); });
    };
    page = new MacStoragePage(*f.state, nullptr, hooks);
    window = std::make_unique<Backdrop>(page, QSize(720, 1000));
    window->show();
    window->resize(720, 900);
  }
  // The statuses the next refreshes answer, the last one repeating.
  void next(const QList<QJsonObject>& statuses) {
    QList<Answer> answers;
    for (const QJsonObject& s : statuses) answers << Answer::ok(s);
    f.core.script("status", answers);
  }

  template <class T = QWidget>
  T* find(const QString& key, const QString& within = {}) {
    QWidget* root = page;
    if (!within.isEmpty()) root = page->findChild<QWidget*>("storage-" + within);
    return root ? root->findChild<T*>(key) : nullptr;
  }
  bool shown(const QString& key, const QString& within = {}) {
    QWidget* widget = find(key, within);
    return widget && widget->isVisible();
  }
  bool enabled(const QString& key, const QString& within = {}) {
    auto* button = find<MacButton>(key, within);
    return button && button->isVisible() && button->isEnabled();
  }
  void click(const QString& key, const QString& within = {}) {
    auto* button = find<MacButton>(key, within);
    QVERIFY2(button && button->isVisible() && button->isEnabled(), qPrintable(key));
    QTest::mouseClick(button, Qt::LeftButton, {}, middle(button));
  }
  // Clicks into the field and types, as a user does.
  void type(const QString& key, const QString& text, const QString& within = {}) {
    auto* field = find<MacTextField>(key, within);
    QVERIFY2(field, qPrintable(key));
    app::test::retype(field, text);
  }
  // Clicks into the field and presses Return.
  void enter(const QString& key, const QString& within = {}) {
    auto* field = find<MacTextField>(key, within);
    QVERIFY2(field, qPrintable(key));
    app::test::submit(field);
  }
  QString labelText(const QString& key, const QString& within = {}) {
    QWidget* box = find(key, within);
    if (!box) return {};
    if (auto* label = qobject_cast<MacLabel*>(box)) return label->text();
    QStringList texts;
    for (MacLabel* label : box->findChildren<MacLabel*>())
      if (label->isVisible()) texts << label->text();
    return texts.join("\n");
  }
  // No action runs: no waiting line, and "Add" is not held back.
  bool idle() {
    for (QWidget* waiting : page->findChildren<QWidget*>("login-waiting"))
      if (waiting->isVisible()) return false;
    auto* add = find<MacButton>("storage-add-button");
    return !add->isVisible() || add->isEnabled();
  }
  bool settled(const QString& command, int count = 1) {
    return app::test::waitFor(command, [&] { return f.core.count(command) >= count && idle(); });
  }

  StateFixture f;
  MacStoragePage* page = nullptr;
  std::unique_ptr<Backdrop> window;
  QList<Result<QString>> webOutcomes;
  QStringList webPages;
  int certificateOffers = 0;
  bool certificateAdded = false;
};

}  // namespace

class StoragePageTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // The address gets "https://" unless it has a scheme; the tenant only when given; the refresh
  // that follows replaces the form with the new storage.
  void addServer_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("tenant");
    QTest::addColumn<QStringList>("params");
    QTest::newRow("bare host") << "files.example.ru"
                               << "" << QStringList{"server=https://files.example.ru"};
    QTest::newRow("http kept, tenant")
        << "http://127.0.0.1:8080"
        << " acme " << QStringList{"server=http://127.0.0.1:8080", "tenant=acme"};
    QTest::newRow("trimmed") << "  files.example.ru/  "
                             << "   " << QStringList{"server=https://files.example.ru/"};
    QTest::newRow("empty") << ""
                           << "" << QStringList{"server="};
  }
  void addServer() {
    QFETCH(QString, address);
    QFETCH(QString, tenant);
    QFETCH(QStringList, params);
    PageFixture p(status({}));
    QVERIFY(p.shown("storage-add"));
    QVERIFY(!p.shown("change-server"));
    QVERIFY(p.labelText("storage-build").startsWith("Version 0.1.95"));
    p.f.core.script("add_storage", {Answer::ok(QJsonObject{})});
    p.next({status({storage("k1", false)})});
    p.type("storage-add-server", address);
    p.type("storage-add-tenant", tenant);
    p.click("storage-add-button");
    QVERIFY(p.settled("add_storage"));
    QCOMPARE(sent(p.f.core, "add_storage"), params);
    WAIT_FOR(!p.shown("storage-add"));
    QVERIFY(p.shown("change-server", "k1"));  // in the same drawing
    // The first storage's last login fills the empty login field once.
    QCOMPARE(p.find<MacTextField>("login-user", "k1")->text(), QString("ivan@example.ru"));
  }

  // Password, then the second factor: the code form, "Back" without a command, "Confirm" with the
  // step's challenge; "ok" refreshes into the signed-in row, and "Sign out" back out of it.
  void passwordSignInWithSecondFactorAndSignOut() {
    PageFixture p(status({storage("k1", false)}));
    QVERIFY(p.shown("login-user", "k1"));
    QVERIFY(!p.shown("login-tenant", "k1"));
    QVERIFY(!p.shown("login-code", "k1"));
    p.f.core.script("login_password", {Answer::ok(QJsonObject{{"step", "totp"},
                                                              {"challenge", "ch-1"},
                                                              {"hint", "Google Authenticator"}})});
    p.type("login-user", " ivan ", "k1");
    p.type("login-password", " secret ", "k1");
    p.click("login-submit", "k1");
    WAIT_FOR(p.shown("login-code", "k1"));
    QCOMPARE(sent(p.f.core, "login_password"),
             (QStringList{"storage_key=k1", "login=ivan", "password= secret "}));
    QVERIFY(!p.shown("login-password", "k1"));
    QVERIFY(p.find<MacTextField>("login-code", "k1")->fieldFocused());
    QCOMPARE(p.labelText("login-code-text", "k1"),
             QString("Enter the code from your authenticator app"));
    QVERIFY(p.labelText("storage-sign-in", "k1").contains("Google Authenticator"));
    // No refresh after the password step.
    QCOMPARE(commands(p.f.core), (QStringList{"status", "login_password"}));

    p.click("login-back", "k1");
    QVERIFY(p.shown("login-password", "k1"));
    QCOMPARE(commands(p.f.core).size(), 2);
    p.click("login-submit", "k1");
    WAIT_FOR(p.shown("login-code", "k1"));

    p.f.core.script("login_mfa", {Answer::error("Неверный код", "invalid_code"),
                                  Answer::ok(QJsonObject{{"state", "ok"}})});
    p.next({status({storage("k1", true)})});
    p.type("login-code", " 123456 ", "k1");
    p.enter("login-code", "k1");
    QVERIFY(p.settled("login_mfa"));
    QCOMPARE(sent(p.f.core, "login_mfa"),
             (QStringList{"storage_key=k1", "challenge=ch-1", "code=123456"}));
    // A wrong code is said under the code field; the next try clears it, and going back shows it
    // in the password form.
    QVERIFY(p.shown("login-code", "k1"));
    QVERIFY(p.shown("login-code-error", "k1"));
    QCOMPARE(p.labelText("login-code-error", "k1"), QString("Wrong code. Try again"));
    QVERIFY(!p.shown("login-error", "k1"));
    p.click("login-back", "k1");
    QCOMPARE(p.labelText("login-error", "k1"), QString("Wrong code. Try again"));
    p.click("login-submit", "k1");
    WAIT_FOR(p.shown("login-code", "k1"));
    QVERIFY(!p.shown("login-code-error", "k1"));
    p.type("login-code", "654321", "k1");
    p.click("login-confirm", "k1");
    WAIT_FOR(p.shown("storage-sign-out", "k1"));
    QVERIFY(!p.shown("storage-sign-in", "k1"));
    QVERIFY(!p.shown("change-server", "k1"));
    QCOMPARE(p.find<MacTextField>("login-password", "k1")->text(), QString());

    p.f.core.script("logout", {Answer::ok(QJsonObject{})});
    p.next({status({storage("k1", false)})});
    p.click("storage-sign-out", "k1");
    QVERIFY(p.settled("logout"));
    QCOMPARE(sent(p.f.core, "logout"), QStringList{"storage_key=k1"});
    WAIT_FOR(p.shown("login-submit", "k1"));
    QVERIFY(!p.shown("storage-sign-out", "k1"));
  }

  // Return in a sign-in field runs its action once: one sign-in, one code check, one pairing.
  void oneReturnSendsOneCommand_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("command");
    QTest::newRow("password") << "login-password"
                              << "login_password";
    QTest::newRow("one-time code") << "login-code"
                                   << "login_mfa";
    QTest::newRow("pairing code") << "login-pair-code"
                                  << "login_pair";
  }
  void oneReturnSendsOneCommand() {
    QFETCH(QString, field);
    QFETCH(QString, command);
    PageFixture p(status({storage("k1", false)}));
    if (field == "login-code") {
      p.f.core.script("login_password",
                      {Answer::ok(QJsonObject{{"step", "totp"}, {"challenge", "ch-1"}})});
      p.type("login-password", "pw", "k1");
      p.click("login-submit", "k1");
      WAIT_FOR(p.shown("login-code", "k1"));
    }
    p.f.core.script(command, {Answer::error("нет", "refused")});
    p.type(field, "secret-1", "k1");
    p.enter(field, "k1");
    QVERIFY(p.settled(command));
    p.f.settle();
    QCOMPARE(p.f.core.count(command), 1);
  }

  // Two storages not signed in share the step: "Confirm" under the second sends its own key.
  void twoStoragesShareTheStep() {
    PageFixture p(status({storage("k1", false), storage("k2", false)}));
    p.f.core.script("login_password",
                    {Answer::ok(QJsonObject{{"step", "email"}, {"challenge", "ch-7"}})});
    p.type("login-password", "pw", "k1");
    p.enter("login-password", "k1");
    WAIT_FOR(p.shown("login-code", "k2"));
    QVERIFY(p.shown("login-code", "k1"));
    QCOMPARE(p.labelText("login-code-text", "k2"), QString("The code was sent to your email"));
    p.f.core.script("login_mfa", {Answer::error("Неверный код", "invalid_code")});
    p.type("login-code", "111", "k2");
    p.click("login-confirm", "k2");
    QVERIFY(p.settled("login_mfa"));
    QCOMPARE(sent(p.f.core, "login_mfa"),
             (QStringList{"storage_key=k2", "challenge=ch-7", "code=111"}));
  }

  // "too_many_attempts" with 90 s: "Sign in" stays disabled while the line counts down each second
  // of the clock; at 0 the line has no time and "Sign in" works again.
  void tooManyAttemptsCountsDown() {
    PageFixture p(status({storage("k1", false)}));
    p.f.core.script("login_password", {tooManyAttempts(90)});
    p.type("login-password", "pw", "k1");
    p.click("login-submit", "k1");
    QVERIFY(p.settled("login_password"));
    QCOMPARE(p.labelText("login-error", "k1"),
             QString("Too many attempts. Try again in 1 min 30 s"));
    QVERIFY(!p.enabled("login-submit", "k1"));
    QVERIFY(p.enabled("change-server", "k1"));  // only "Sign in" waits
    p.f.clock.advance(1000);
    QCOMPARE(p.labelText("login-error", "k1"),
             QString("Too many attempts. Try again in 1 min 29 s"));
    // Enter still runs the action; its failure restarts the count; another action leaves it.
    p.f.core.script("login_pair", {Answer::error("код не подошёл")});
    p.type("login-pair-code", "XYZ", "k1");
    p.click("login-pair-connect", "k1");
    QVERIFY(p.settled("login_pair"));
    QCOMPARE(p.labelText("login-error", "k1"), QString("код не подошёл"));
    QVERIFY(p.enabled("login-submit", "k1"));

    p.f.core.script("login_password", {tooManyAttempts(3)});
    p.enter("login-password", "k1");
    QVERIFY(p.settled("login_password", 2));
    QCOMPARE(p.labelText("login-error", "k1"), QString("Too many attempts. Try again in 3 s"));
    p.f.clock.advance(2000);
    QCOMPARE(p.labelText("login-error", "k1"), QString("Too many attempts. Try again in 1 s"));
    QVERIFY(!p.enabled("login-submit", "k1"));
    p.f.clock.advance(1000);
    QCOMPARE(p.labelText("login-error", "k1"), QString("Too many attempts. Try again"));
    QVERIFY(p.enabled("login-submit", "k1"));
    WAIT_COMPARE(p.f.clock.pending(), 0);  // the one-second timer is gone
  }

  // An untrusted certificate: the core's text and the certificate button; a refused certificate
  // leaves nothing; an added one sends the same address and tenant again, and the storage then
  // signs in.
  void untrustedCertificateEndsSignedIn() {
    PageFixture p(status({}));
    p.f.core.script("add_storage", {Answer::error("сертификат сервера не доверен", "tls_untrusted"),
                                    Answer::error("сертификат сервера не доверен", "tls_untrusted"),
                                    Answer::ok(QJsonObject{})});
    p.type("storage-add-server", "files.example.ru");
    p.type("storage-add-tenant", "acme");
    p.click("storage-add-button");
    QVERIFY(p.settled("add_storage"));
    QCOMPARE(p.labelText("storage-add-error"), QString("сертификат сервера не доверен"));
    QVERIFY(p.shown("login-add-ca"));

    p.certificateAdded = false;
    p.click("login-add-ca");
    WAIT_FOR(p.certificateOffers == 1 && p.idle());
    QVERIFY(!p.shown("storage-add-error"));
    QVERIFY(!p.shown("login-add-ca"));
    QCOMPARE(p.f.core.count("add_storage"), 1);

    p.click("storage-add-button");
    QVERIFY(p.settled("add_storage", 2));
    p.certificateAdded = true;
    p.next({status({storage("k1", false)})});
    p.click("login-add-ca");
    WAIT_FOR(p.shown("login-submit", "k1"));
    QCOMPARE(p.f.core.count("add_storage"), 3);
    QCOMPARE(sent(p.f.core, "add_storage"),
             (QStringList{"server=https://files.example.ru", "tenant=acme"}));

    p.f.core.script("login_password", {Answer::ok(QJsonObject{{"state", "ok"}})});
    p.next({status({storage("k1", true)})});
    p.type("login-password", "pw", "k1");
    p.click("login-submit", "k1");
    WAIT_FOR(p.shown("storage-sign-out", "k1"));
    // The tenant field typed into the add form goes with the sign-in.
    QCOMPARE(
        sent(p.f.core, "login_password"),
        (QStringList{"storage_key=k1", "login=ivan@example.ru", "password=pw", "tenant=acme"}));
  }

  // "Other server" removes the storage and the add form returns; when the core refuses, its text
  // shows in the password form's error line and the storage stays.
  void otherServer() {
    PageFixture p(status({storage("k1", false)}));
    p.f.core.script("remove_storage",
                    {Answer::error("сервер ещё используют пары папок"), Answer::ok(QJsonObject{})});
    p.click("change-server", "k1");
    QVERIFY(p.settled("remove_storage"));
    QCOMPARE(sent(p.f.core, "remove_storage"), QStringList{"storage_key=k1"});
    QCOMPARE(p.labelText("login-error", "k1"), QString("сервер ещё используют пары папок"));
    QVERIFY(p.shown("change-server", "k1"));

    p.next({status({})});
    p.click("change-server", "k1");
    WAIT_FOR(p.shown("storage-add"));
    QVERIFY(!p.find("change-server"));
  }

  // Tenant required: the field shows when the storage has no tenant, a blank one fails without a
  // command; the browser form for a server without a password method; single sign-on buttons.
  void formsOfTheMethods() {
    QJsonObject tenantless = storage("k1", false);
    tenantless["tenant_required"] = true;
    QJsonObject ssoOnly =
        storage("k2", false, {method("sso", "corp", "Corp SSO"), method("kerberos", "krb")});
    QJsonObject mixed = storage("k3", false,
                                {method("password", "password"), method("sso", "corp", ""),
                                 method("sso", "", "Google"), method("kerberos", "krb")});
    PageFixture p(status({tenantless, ssoOnly, mixed}));
    QVERIFY(p.shown("login-tenant", "k1"));
    QVERIFY(!p.shown("login-tenant", "k3"));
    p.click("login-submit", "k1");
    WAIT_FOR(p.idle());
    QCOMPARE(p.labelText("login-error", "k1"),
             QString("Enter the organization: this server hosts several"));
    QCOMPARE(p.f.core.count("login_password"), 0);

    QVERIFY(p.shown("login-browser", "k2"));
    QVERIFY(!p.shown("login-password", "k2"));
    QVERIFY(!p.find("login-sso-corp", "k2") || !p.shown("login-sso-corp", "k2"));
    QVERIFY(!p.shown("login-error", "k2"));

    QCOMPARE(p.find<MacButton>("login-sso-corp", "k3")->text(), QString("Sign in with corp"));
    QCOMPARE(p.find<MacButton>("login-sso-sso", "k3")->text(), QString("Google"));
    QVERIFY(!p.find("login-sso-krb", "k3"));
  }

  // Single sign-on and the "web" step run the web sign-in; a closed window shows nothing.
  void webSignIn() {
    QJsonObject mixed = storage("k1", false, {method("password"), method("sso", "corp")});
    PageFixture p(status({mixed}));
    p.f.core.script("login_app", {Answer::ok(QJsonObject{{"url", "https://sso.example.ru/a"}})});
    p.f.core.script("login_app_finish", {Answer::ok(QJsonObject{})});
    p.webOutcomes = {QString("skerry://auth?code=c1&state=s1")};
    p.click("login-sso-corp", "k1");
    QVERIFY(p.settled("login_app_finish"));
    QCOMPARE(sent(p.f.core, "login_app"), (QStringList{"storage_key=k1", "provider=corp"}));
    QCOMPARE(sent(p.f.core, "login_app_finish"),
             QStringList{"callback_url=skerry://auth?code=c1&state=s1"});

    // A "web" step without an address is a code step; with one, the web sign-in on it.
    p.f.core.script("login_password",
                    {Answer::ok(QJsonObject{{"step", "web"}}),
                     Answer::ok(QJsonObject{{"step", "web"}, {"url", "https://s.example.ru/w"}})});
    p.type("login-password", "pw", "k1");
    p.click("login-submit", "k1");
    WAIT_FOR(p.shown("login-code", "k1"));
    QCOMPARE(p.labelText("login-code-text", "k1"), QString("The code was sent to your email"));
    p.click("login-back", "k1");
    p.webOutcomes = {app::Failure{app::Failure::Kind::Host, "closed", QString("CANCELED"), {}}};
    p.click("login-submit", "k1");
    QVERIFY(p.settled("login_app", 2));
    WAIT_FOR(p.webPages.size() == 2 && p.idle());
    QCOMPARE(sent(p.f.core, "login_app"),
             (QStringList{"storage_key=k1", "url=https://s.example.ru/w"}));
    QVERIFY(p.shown("login-password", "k1"));
    QVERIFY(!p.shown("login-error", "k1"));
    QCOMPARE(p.f.core.count("login_app_finish"), 1);
  }

  // The core's own sign-in shows in the waiting and failure lines of the storage it names.
  void theCoresSignInLines() {
    PageFixture p(status(
        {storage("k1", false), storage("k2", false)}, "en",
        QJsonObject{{"state", "error"}, {"storage_key", "k2"}, {"error", "доступ запрещён"}}));
    QVERIFY(!p.shown("login-failed", "k1"));
    QCOMPARE(p.labelText("login-failed", "k2"), QString("Sign-in failed: доступ запрещён"));
    p.next({status({storage("k1", false), storage("k2", false)}, "en",
                   QJsonObject{{"state", "pending"}})});
    QVERIFY(p.f.refresh().ok());
    QVERIFY(p.shown("login-waiting", "k1") && p.shown("login-waiting", "k2"));
    QVERIFY(!p.shown("login-failed", "k2"));
  }

  // The pairing link and the pairing code.
  void pairingLinkAndCode() {
    PageFixture p(status({storage("k1", false)}));
    QVERIFY(!p.shown("pair-link"));
    const QUrl link("skerry://pair?server=https://files.example.ru&login=ivan");
    p.f.state->setPendingPairLink(link);
    QVERIFY(p.shown("pair-link"));
    QVERIFY(p.labelText("pair-link").contains("Sign in to files.example.ru as ivan"));
    p.click("pair-link-cancel");
    QVERIFY(!p.shown("pair-link"));
    QCOMPARE(commands(p.f.core), QStringList{"status"});

    p.f.state->setPendingPairLink(link);
    p.f.core.script("login_pair", {Answer::ok(QJsonObject{})});
    p.click("pair-link-connect");
    WAIT_FOR(!p.shown("pair-link"));
    QCOMPARE(sent(p.f.core, "login_pair"), QStringList{"url=" + link.toString()});

    p.enter("login-pair-code", "k1");  // empty: nothing is sent
    QVERIFY(p.idle());
    QCOMPARE(p.f.core.count("login_pair"), 1);
    p.type("login-pair-code", "  https://files.example.ru/pair/AB12  ", "k1");
    p.enter("login-pair-code", "k1");
    QVERIFY(p.settled("login_pair", 2));
    QCOMPARE(sent(p.f.core, "login_pair"),
             (QStringList{"storage_key=k1", "url=https://files.example.ru/pair/AB12"}));
    QCOMPARE(p.find<MacTextField>("login-pair-code", "k1")->text(), QString());
  }

  // The language follows the state at once; a refresh that changed nothing makes no widget.
  // The language follows the state at once, in place: neither the switch nor a refresh that
  // changed nothing makes a widget.
  void languageAndQuietRefresh() {
    const QList<QJsonObject> storages{
        storage("k1", false, {method("password"), method("sso", "corp")}), storage("k2", true)};
    PageFixture p(status(storages));
    QCOMPARE(p.find<MacButton>("login-submit", "k1")->text(), QString("Sign in"));
    QCOMPARE(p.find<MacButton>("login-sso-corp", "k1")->text(), QString("Sign in with corp"));
    const QList<QWidget*> before = p.page->findChildren<QWidget*>();
    p.next({status(storages, "ru")});
    QVERIFY(p.f.refresh().ok());
    QCOMPARE(p.find<MacButton>("login-submit", "k1")->text(), QString("Войти"));
    QCOMPARE(p.find<MacButton>("login-sso-corp", "k1")->text(), QString("Войти через corp"));
    QCOMPARE(p.find<MacButton>("storage-sign-out", "k2")->text(), QString("Выйти"));
    QCOMPARE(p.find<MacButton>("change-server", "k1")->text(), QString("Другой сервер"));
    QCOMPARE(p.page->findChild<app::MacPage*>()->title(), QString("Хранилище"));
    QVERIFY(p.labelText("storage-build").startsWith("Версия 0.1.95"));
    QVERIFY(p.f.refresh().ok());
    QVERIFY(p.f.refresh().ok());
    QCOMPARE(p.page->findChildren<QWidget*>(), before);
  }

  // The servers group stands at the foot, above the build label, when the state has a registry.
  void serversGroupAtTheFoot() {
    {
      PageFixture p(status({storage("k1", true)}));
      QVERIFY(!p.page->findChild<app::MacServersGroup*>());
    }
    app::test::TempHome home;
    app::Servers servers(home.skerry() + "/servers.json", {});
    PageFixture p(status({storage("k1", true)}), &servers);
    auto* group = p.page->findChild<app::MacServersGroup*>();
    QVERIFY(group);
    QVERIFY(group->isVisible());
    auto* build = p.find("storage-build");
    QCOMPARE(group->parentWidget(), build->parentWidget());
    QVERIFY(group->geometry().bottom() <= build->geometry().top());
    QVERIFY(group->geometry().top() >= p.find("storage-k1")->geometry().bottom());
  }

  void screenshots() {
    app::test::forEachLook([&](const app::L& l) {
      const QString lang = l.localeName();
      {
        PageFixture p(status({}, lang));
        app::test::saveScreenshot(p.window.get(), "storage-add-server");
      }
      {
        PageFixture p(status({}, lang));
        p.f.core.script("add_storage",
                        {Answer::error("сертификат сервера не доверен", "tls_untrusted")});
        p.type("storage-add-server", "files.example.ru");
        p.click("storage-add-button");
        QVERIFY(p.settled("add_storage"));
        app::test::saveScreenshot(p.window.get(), "storage-untrusted");
      }
      {
        PageFixture p(status({storage("k1", false)}, lang));
        p.f.state->setPendingPairLink(QUrl("skerry://pair?server=files.example.ru&login=ivan"));
        app::test::saveScreenshot(p.window.get(), "storage-pair-link");
      }
      {
        PageFixture p(status({storage("k1", false)}, lang));
        app::test::saveScreenshot(p.window.get(), "storage-not-signed-in");
        p.f.core.script(
            "login_password",
            {Answer::error("Неверный логин или пароль", "invalid_credentials"), tooManyAttempts(90),
             Answer::ok(QJsonObject{{"step", "sms"},
                                    {"channel", "sms"},
                                    {"challenge", "c"},
                                    {"hint", "+7 *** ***-12-34"}})});
        p.type("login-password", "pw", "k1");
        p.click("login-submit", "k1");
        QVERIFY(p.settled("login_password"));
        app::test::saveScreenshot(p.window.get(), "storage-error-line");
        p.click("login-submit", "k1");
        QVERIFY(p.settled("login_password", 2));
        app::test::saveScreenshot(p.window.get(), "storage-countdown");
        p.enter("login-password", "k1");
        WAIT_FOR(p.shown("login-code", "k1"));
        app::test::saveScreenshot(p.window.get(), "storage-second-factor");
        p.f.core.script("login_mfa", {Answer::error("Неверный код", "invalid_code")});
        p.type("login-code", "111111", "k1");
        p.click("login-confirm", "k1");
        QVERIFY(p.settled("login_mfa"));
        QVERIFY(p.shown("login-code-error", "k1"));
        app::test::saveScreenshot(p.window.get(), "storage-code-error");
      }
      {
        PageFixture p(status(
            {storage("k1", false,
                     {method("password"), method("sso", "corp"), method("sso", "g", "Google")}),
             storage("k2", false, {method("sso", "corp")})},
            lang,
            QJsonObject{{"state", "error"}, {"storage_key", "k2"}, {"error", "доступ запрещён"}}));
        app::test::saveScreenshot(p.window.get(), "storage-methods");
      }
      {
        PageFixture p(status({storage("k1", true)}, lang));
        app::test::saveScreenshot(p.window.get(), "storage-signed-in");
      }
    });
  }

  // The same page against the real core and the fake company server.
  void againstTheRealCore();
  void browserSignInAgainstTheRealCore();
  void untrustedCertificateAgainstTheRealCore();
  void pairingLinkThroughTheHandOverAgainstTheRealCore();
};

namespace {

// The real core and the in-process fake company server, and the page over the state of that core.
struct CorePage : app::test::RealCore {
  explicit CorePage(const std::function<void(sk::fake::FakeServer&)>& prepare = {},
                    app::test::Transport transport = app::test::Transport::http)
      : app::test::RealCore(prepare, transport) {
    QVERIFY(refresh());
    page = new MacStoragePage(*state);
    window = std::make_unique<Backdrop>(page, QSize(720, 1000));
    window->show();
  }
  ~CorePage() { window.reset(); }

  QWidget* find(const QString& key) { return page->findChild<QWidget*>(key); }
  bool shown(const QString& key) { return find(key) && find(key)->isVisible(); }
  void click(const QString& key) {
    auto* button = page->findChild<MacButton*>(key);
    QVERIFY2(button && button->isVisible() && button->isEnabled(), qPrintable(key));
    QTest::mouseClick(button, Qt::LeftButton, {}, middle(button));
  }
  void type(const QString& key, const QString& text) {
    auto* field = page->findChild<MacTextField*>(key);
    QVERIFY2(field, qPrintable(key));
    app::test::retype(field, text);
  }
  QString errorLine(const QString& key = "login-error") {
    QStringList texts;
    for (MacLabel* label : find(key)->findChildren<MacLabel*>()) texts << label->text();
    return texts.join("\n");
  }
  // The interface language the core keeps, and the page redrawn in it.
  void speak(const QString& language) {
    QVERIFY(direct("set_ui_language", {{"language", language}}).ok());
    QVERIFY(refresh());
  }
  MacButton* submit() { return page->findChild<MacButton*>("login-submit"); }
  // Adds the fake server through the form; the storage is listed, not signed in.
  void addServer() {
    QVERIFY(shown("storage-add"));
    // Plain HTTP: the address keeps its scheme.
    type("storage-add-server", QString::fromStdString(server->url()));
    click("storage-add-button");
    WAIT_FOR(shown("change-server"));
    QVERIFY(!shown("storage-add"));
  }

  MacStoragePage* page = nullptr;
  std::unique_ptr<Backdrop> window;
};

}  // namespace

void StoragePageTest::againstTheRealCore() {
  CorePage r;
  const auto creds = r.server->demo_credentials();
  r.addServer();
  // The core learns the server's sign-in methods after adding it; the status shows them later.
  WAIT_FOR(r.refresh() && r.shown("login-user"));

  // Too many attempts from the server: "Sign in" waits out the count on the clock.
  sk::fake::Step limited = sk::fake::Step::error(429, "too_many_attempts", "Слишком много попыток");
  limited.retry_after(5);
  r.server->script("POST auth/token", {limited});
  r.type("login-user", QString::fromStdString(creds.second_factor_login));
  r.type("login-password", QString::fromStdString(creds.second_factor_password));
  r.click("login-submit");
  WAIT_FOR(r.shown("login-error") && !r.submit()->isEnabled() && !r.shown("login-waiting"));
  // This core keeps no interface language: the window speaks the system's.
  const auto l = app::chooseLanguage(std::nullopt, QLocale::system().uiLanguages()) == "ru"
                     ? app::makeLRu()
                     : app::makeLEn();
  const app::Failure limit = app::Failure::ipc({}, QString("too_many_attempts"));
  QCOMPARE(r.errorLine(), app::loginErrorText(*l, limit, 5));
  r.clock.advance(4000);
  QVERIFY(!r.submit()->isEnabled());
  r.clock.advance(1000);
  QVERIFY(r.submit()->isEnabled());
  QCOMPARE(r.errorLine(), app::loginErrorText(*l, limit, 0));

  // Password and the second factor.
  r.click("login-submit");
  WAIT_FOR2(r.shown("login-code") || r.shown("login-error"), r.core->errors());
  QVERIFY2(r.shown("login-code"), qPrintable(r.errorLine()));
  r.type("login-code", QString::fromStdString(creds.second_factor_code));
  r.click("login-confirm");
  WAIT_FOR2(r.shown("storage-sign-out"), r.errorLine());
  QCOMPARE(r.state->storages().first().value("logged_in").toBool(), true);

  // Sign out, then give the server up.
  r.click("storage-sign-out");
  WAIT_FOR(r.shown("change-server") && !r.shown("login-waiting"));
  r.click("change-server");
  WAIT_FOR(r.shown("storage-add"));
  QVERIFY(r.state->storages().isEmpty());
}

// A server that announces no sign-in methods: the browser form runs the real in-app window on the
// fake server's sign-in page, which calls back at once; the core finishes the sign-in.
void StoragePageTest::browserSignInAgainstTheRealCore() {
  CorePage r([](sk::fake::FakeServer& server) {
    server.set_server_info({{"login", {{"methods", nlohmann::json::array()}}}});
  });
  r.addServer();
  WAIT_FOR(r.refresh() && r.shown("login-browser"));
  QVERIFY(!r.shown("login-password"));
  r.click("login-browser");
  WAIT_FOR2(r.shown("storage-sign-out"), r.core->errors());
  QCOMPARE(r.state->storages().first().value("logged_in").toBool(), true);
  // The sign-in window is gone.
  for (QWidget* top : QApplication::topLevelWidgets())
    QVERIFY(top->objectName() != "web-login-window" || !top->isVisible());
}

// A server whose certificate this device does not trust: the core's refusal offers the organisation
// certificate; the trust alert shows the CA's fingerprint while nothing is added yet, a cancel adds
// nothing, "Trust" adds it, the server is added with the same address and the password signs in.
void StoragePageTest::untrustedCertificateAgainstTheRealCore() {
  app::setMacAnimations(false);
  CorePage r({}, app::test::Transport::https);
  const auto creds = r.server->demo_credentials();
  const QString caPath = QString::fromStdString(r.server->ca_path().string());
  QFile caFile(caPath);
  QVERIFY(caFile.open(QIODevice::ReadOnly));
  QByteArray base64;
  for (const QByteArray& line : caFile.readAll().split('\n'))
    if (!line.startsWith("-----")) base64 += line.trimmed();
  const QString fingerprint = QString::fromLatin1(
      QCryptographicHash::hash(QByteArray::fromBase64(base64), QCryptographicHash::Sha256)
          .toHex(':')
          .toUpper());
  app::setCertificatePicker(
      [caPath](QWidget*, std::function<void(const QStringList&)> done) { done({caPath}); });
  struct Restore {
    ~Restore() { app::setCertificatePicker({}); }
  } restore;
  const auto trusted = [&] { return r.direct("network_settings")->value("ca").toArray(); };
  const QString url = QString::fromStdString(r.server->url());
  QVERIFY(url.startsWith("https://"));
  r.type("storage-add-server", url);
  // The dry run and the alert in every look; each is cancelled and leaves the core as it was.
  const auto untrusted = [&] {
    r.click("storage-add-button");
    WAIT_FOR2(r.shown("login-add-ca"), r.core->errors());
    // The core's own text, as the core gives it to any client.
    const app::Reply refused = r.direct("add_storage", {{"server", url}});
    QCOMPARE(refused.failure().code, std::optional<QString>("tls_untrusted"));
    QCOMPARE(r.errorLine("storage-add-error"), refused.failure().text);
    QVERIFY(r.state->storages().isEmpty());
    r.click("login-add-ca");
  };
  const auto alertOver = [&]() -> app::MacAlert* {
    if (!app::test::waitFor("an alert",
                            [&] { return !app::MacAlert::openAlerts(r.page).isEmpty(); }))
      return nullptr;
    return app::MacAlert::openAlerts(r.page).last();
  };
  const auto press = [](app::MacAlert* alert, const char* key) {
    auto* button = alert->findChild<QAbstractButton*>(key);
    QVERIFY2(button && button->isVisible(), key);
    QTest::mouseClick(button, Qt::LeftButton, {}, middle(button));
  };
  app::test::forEachLook([&](const app::L& l) {
    if (QTest::currentTestFailed()) return;
    r.speak(l.localeName());
    untrusted();
    if (QTest::currentTestFailed()) return;
    app::MacAlert* alert = alertOver();
    QVERIFY(alert != nullptr);
    QCOMPARE(alert->title(), l.pick("Trust this certificate?", "Доверять этому сертификату?"));
    QVERIFY2(alert->message().contains(app::fingerprintLines(fingerprint)),
             qPrintable(alert->message()));
    // The dry run has given the fingerprint; the core trusts nothing yet.
    QVERIFY(trusted().isEmpty());
    app::test::saveScreenshot(r.window.get(), "storage-trust-real");
    press(alert, "net-ca-cancel");
    WAIT_FOR(r.shown("storage-add") && !r.shown("login-add-ca"));
    QVERIFY(trusted().isEmpty());
    QVERIFY(r.state->storages().isEmpty());
  });

  if (QTest::currentTestFailed()) return;
  r.speak("en");
  untrusted();
  if (QTest::currentTestFailed()) return;
  app::MacAlert* alert = alertOver();
  QVERIFY(alert != nullptr);
  press(alert, "net-ca-trust");
  WAIT_FOR2(r.shown("change-server"), r.errorLine("storage-add-error"));
  const QJsonArray ca = trusted();
  QCOMPARE(ca.size(), 1);
  QCOMPARE(ca.first().toObject().value("fingerprint").toString(), fingerprint);
  QCOMPARE(r.state->storages().first().value("server").toString(), url);

  WAIT_FOR(r.refresh() && r.shown("login-user"));
  r.type("login-user", QString::fromStdString(creds.login));
  r.type("login-password", QString::fromStdString(creds.password));
  r.click("login-submit");
  WAIT_FOR2(r.shown("storage-sign-out"), r.errorLine());
  QCOMPARE(r.state->storages().first().value("logged_in").toBool(), true);
  app::test::saveScreenshot(r.window.get(), "storage-trusted-signed-in-real");
}

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  StoragePageTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "storage_page_test.moc"

// A pairing link that a later start hands over to the window, as a browser hands the link of the
// scheme: the page shows the very server the core then signs in to, and a link that names a
// server (or its code or login) twice is offered to neither.
void StoragePageTest::pairingLinkThroughTheHandOverAgainstTheRealCore() {
  CorePage r;
  sk::fake::Options otherOptions;
  otherOptions.seed_demo = true;
  const auto other = sk::fake::FakeServer::start(otherOptions);
  const std::string login = r.server->demo_credentials().login;

  // The running window's side, as main wires it.
  QTemporaryDir runtimeDir;
  QFile::setPermissions(runtimeDir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QString folder = runner::handOverFolder(runtimeDir.path()).value();
  app::HostBridge bridge;
  runner::ShellServices services{bridge};
  app::AppLinks links;
  QWidget window;
  auto claimed = runner::HandOver::claim(folder, {});
  QVERIFY(claimed && claimed.value());
  const std::unique_ptr<runner::HandOver> running = std::move(claimed.value());
  QObject::connect(running.get(), &runner::HandOver::received, [&](const QStringList& handed) {
    runner::receive(handed, services, links, window);
  });
  QObject::connect(&links, &app::AppLinks::arrived,
                   [&](const QUrl& link) { app::handlePairLink(*r.state, link); });
  // A later start on a thread of its own, while this one serves the socket.
  const auto handOver = [&](const std::string& link) {
    auto later = std::async(std::launch::async, [&] {
      const auto sent = runner::HandOver::claim(folder, {QString::fromStdString(link)});
      return sent && !sent.value();
    });
    WAIT_FOR(later.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
    QVERIFY(later.get());
  };
  const auto rowText = [&] {
    auto* row = r.find("pair-link") ? r.find("pair-link")->findChild<app::MacRow*>() : nullptr;
    return row ? row->title() : QString();
  };

  const std::string company = r.server->url();
  const std::string code = r.server->issue_pair_code(login);
  const std::string otherCode = other->issue_pair_code(login);
  const std::string twice =
      "skerry://pair?server=" + company + "&code=" + otherCode + "&server=" + other->url();
  for (const std::string& link :
       {twice, "skerry://pair?code=" + code + "&server=" + company + "&code=" + otherCode,
        "skerry://pair?server=" + company + "&code=" + code + "&login=anna&login=boris"}) {
    handOver(link);
    WAIT_FOR(r.shown("pair-link"));
    QVERIFY2(rowText().contains("more than once") || rowText().contains("больше одного раза"),
             qPrintable(rowText()));
    QVERIFY(!r.shown("pair-link-connect"));
    r.click("pair-link-cancel");
    QVERIFY(!r.shown("pair-link"));
  }
  // The core, handed the same link, refuses it too and adds nothing.
  const app::Reply refused = r.direct("login_pair", {{"url", QString::fromStdString(twice)}});
  QVERIFY(!refused.ok());
  QCOMPARE(refused.failure().text,
           QString("в ссылке подключения «server» указан больше одного раза"));
  QVERIFY(r.refresh());
  QVERIFY(r.state->storages().isEmpty());
  QVERIFY(r.server->requests("POST auth/token").empty());
  QVERIFY(other->requests("POST auth/token").empty());
  QVERIFY(other->requests().empty());

  // One server: the page names it, and Connect signs in to exactly that server.
  handOver("skerry://pair?server=" + company + "&code=" + code);
  WAIT_FOR(r.shown("pair-link-connect"));
  QCOMPARE(rowText().section(' ', -1), app::stripScheme(QString::fromStdString(company)));
  r.click("pair-link-connect");
  WAIT_FOR2(r.refresh() && r.state->loggedIn(), r.state->pairLinkError().value_or(QString()));
  QCOMPARE(r.state->storages().size(), 1);
  QCOMPARE(r.state->storages().first().value("server").toString(), QString::fromStdString(company));
  QVERIFY(other->requests().empty());
}
