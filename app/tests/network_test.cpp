// The network groups and the certificate trust flow against a scripted core: exactly the commands
// and parameters sent, in order, and what the groups show.

#include <QTemporaryDir>
#include <QtTest>

#include "support/screenshot.h"
#include "support/state_fixture.h"
#include "support/views.h"
#include "ui/macos/network.h"
#include "ui/macos/widgets.h"

using app::Failure;
using app::MacAlert;
using app::MacButton;
using app::MacLabel;
using app::MacNetworkGroups;
using app::MacPopup;
using app::MacRow;
using app::MacTextField;
using app::test::Answer;
using app::test::choose;
using app::test::click;
using app::test::object;

Q_DECLARE_METATYPE(app::Failure)

namespace {

// English, whatever the system's languages.
const char* kStatus = R"({"version":"0.1.95","ui_language":"en"})";
// Every group filled: a custom proxy with a stored password, one certificate ("%1"), a limit.
const char* kFull =
    R"({"proxy_mode":"manual","proxy_url":"http://proxy.corp.example:3128","proxy_user":"anna",)"
    R"("proxy_has_password":true,"ca":[{"fingerprint":"%1"}],"speed_down_kbs":1024,)"
    R"("speed_up_kbs":0})";
// The refresh after a command sent through the state.
const char* kRefresh = R"({"cmd":"status"})";

// 32 groups, as the core gives a SHA-256 fingerprint.
QString fingerprint(int seed) {
  QStringList groups;
  for (int i = 0; i < 32; ++i)
    groups << QStringLiteral("%1").arg((seed * 7 + i) % 256, 2, 16, QLatin1Char('0')).toUpper();
  return groups.join(':');
}

// The alert open over the place once it is there.
MacAlert* alertOver(QWidget* place) {
  if (!app::test::waitFor("an alert", [&] { return !MacAlert::openAlerts(place).isEmpty(); }))
    return nullptr;
  return MacAlert::openAlerts(place).last();
}

QAbstractButton* alertButton(MacAlert* alert, const char* key) {
  return alert == nullptr ? nullptr : alert->findChild<QAbstractButton*>(QString::fromLatin1(key));
}

// The network groups shown over a scripted core whose "network_settings" answers as given.
struct Groups {
  explicit Groups(const Answer& settings) {
    f.core.script("status", {Answer::ok(object(kStatus))});
    QVERIFY(f.refresh().ok());
    before = int(f.core.requests().size());
    f.core.script("network_settings", {settings});
    // On a page of a window, as the settings page places them.
    window.resize(760, 1100);
    auto* accent = new app::MacAccent(&window);
    accent->setGeometry(window.rect());
    // Titled as the settings page that holds the groups; the screenshots set its language.
    page = new app::MacPage(QStringLiteral("Settings"));
    accent->setContent(page);
    view = new MacNetworkGroups(*f.state);
    page->addContent(view);
    window.show();
  }
  explicit Groups(const char* network) : Groups(Answer::ok(object(network))) {
    WAIT_FOR(view->model().loaded());
  }
  ~Groups() { app::setCertificatePicker({}); }

  template <class T = QWidget>
  T* find(const QString& key) const {
    return view->findChild<T*>(key);
  }
  // The request lines since the view was made, without pings and line feeds.
  QStringList sent() const {
    QStringList out;
    for (const QByteArray& line : f.core.requests().mid(before))
      if (!line.contains("\"cmd\":\"ping\"")) out << QString::fromUtf8(line.trimmed());
    return out;
  }
  // Waits until the model is idle after n commands in all.
  bool settled(int n) {
    return app::test::waitFor("the model idle after the commands",
                              [&] { return sent().size() >= n && !view->model().busy(); }) &&
           sent().size() == n;
  }
  // The certificate file the open panel hands over (or cancels with none).
  void pickFile(const QStringList& paths) {
    app::setCertificatePicker(
        [paths](QWidget*, std::function<void(const QStringList&)> done) { done(paths); });
  }

  app::test::StateFixture f;
  int before = 0;
  QWidget window;
  MacNetworkGroups* view = nullptr;
  app::MacPage* page = nullptr;
};

}  // namespace

class NetworkTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void fingerprintLines_data() {
    QTest::addColumn<QString>("fingerprint");
    QTest::addColumn<QString>("lines");
    const QStringList groups = fingerprint(0).split(':');
    const auto join = [&](qsizetype from, qsizetype n) { return groups.mid(from, n).join(':'); };
    QTest::newRow("32 groups: four lines of 8")
        << groups.join(':')
        << join(0, 8) + "\n" + join(8, 8) + "\n" + join(16, 8) + "\n" + join(24, 8);
    QTest::newRow("10 groups: 8 and 2") << join(0, 10) << join(0, 8) + "\n" + join(8, 2);
    QTest::newRow("8 groups: one line") << join(0, 8) << join(0, 8);
    QTest::newRow("9 groups: 8 and 1") << join(0, 9) << join(0, 8) + "\n" + groups[8];
    QTest::newRow("without a colon unchanged") << "ABCDEF0123"
                                               << "ABCDEF0123";
    QTest::newRow("empty") << ""
                           << "";
  }
  void fingerprintLines() {
    QFETCH(QString, fingerprint);
    QFETCH(QString, lines);
    QCOMPARE(app::fingerprintLines(fingerprint), lines);
  }

  void isUntrusted_data() {
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<bool>("untrusted");
    QTest::newRow("core's tls_untrusted")
        << Failure::ipc("недоверенный сертификат", "tls_untrusted") << true;
    QTest::newRow("another code") << Failure::ipc("сеть недоступна", "network") << false;
    QTest::newRow("no code") << Failure::ipc("недоверенный сертификат") << false;
    QTest::newRow("not the core's")
        << Failure{Failure::Kind::Other, "x", "tls_untrusted", {}} << false;
    QTest::newRow("timeout") << Failure{Failure::Kind::Timeout, "x", "tls_untrusted", {}} << false;
  }
  void isUntrusted() {
    QFETCH(Failure, failure);
    QFETCH(bool, untrusted);
    QCOMPARE(app::isUntrusted(failure), untrusted);
  }

  // Nothing until the first load; a failed load shows its text over the defaults.
  void failedLoadShowsDefaults() {
    Groups g(Answer::hold());
    WAIT_FOR(g.f.core.held() == 1);
    for (const char* key : {"net-error", "net-proxy", "net-ca", "net-speed"})
      QVERIFY2(!g.find(key)->isVisible(), key);
    g.f.core.answerHeld(0, Answer::error("служба недоступна"));
    WAIT_FOR(g.view->model().loaded());
    QCOMPARE(g.find<MacLabel>("net-error")->text(), QStringLiteral("служба недоступна"));
    QVERIFY(g.find("net-error")->isVisible());
    QCOMPARE(g.find<MacPopup>("net-proxy-mode")->shownLabel(), QStringLiteral("System"));
    QVERIFY(!g.find("net-proxy-url")->isVisible());
    QCOMPARE(g.find<MacPopup>("net-down")->shownLabel(), QStringLiteral("Unlimited"));
    QCOMPARE(g.find<MacPopup>("net-up")->shownLabel(), QStringLiteral("Unlimited"));
    QVERIFY(g.view->findChildren<MacRow*>(QRegularExpression("^net-ca-[0-9A-F]")).isEmpty());
    const QStringList sent{R"({"cmd":"network_settings"})"};
    QCOMPARE(g.sent(), sent);
  }

  // "No proxy" is saved at once; "Custom" only on "Save", the password only when typed and
  // forgotten once the core has it; a refusal keeps the mode and the typed password.
  void proxyModes() {
    Groups g(R"({"proxy_url":null,"proxy_user":null,"proxy_has_password":true,"ca":[]})");
    auto* mode = g.find<MacPopup>("net-proxy-mode");
    QCOMPARE(mode->shownLabel(), QStringLiteral("System"));  // "proxy_mode" missing
    g.f.core.script("proxy_set", {Answer::ok(object(R"({"proxy_mode":"none"})"))});
    choose(mode, 1);
    QVERIFY(g.settled(3));
    const QStringList none{R"({"cmd":"proxy_set","mode":"none","url":""})", R"({"cmd":"status"})"};
    QCOMPARE(g.sent().mid(1), none);
    QCOMPARE(mode->shownLabel(), QStringLiteral("No proxy"));

    choose(mode, 2);
    QCOMPARE(mode->shownLabel(), QStringLiteral("Custom"));
    g.f.settle();
    QCOMPARE(g.sent().size(), 3);
    // "No proxy" was saved, the custom proxy is not yet: nothing says "Saved" beside its button.
    QVERIFY(g.find("net-proxy-save")->isVisible());
    QVERIFY(!g.find("net-proxy-done")->isVisible());
    auto* password = g.find<MacTextField>("net-proxy-password");
    QVERIFY(password->isVisible());
    QCOMPARE(password->placeholder(), QStringLiteral("Proxy password"));
    app::test::retype(g.find<MacTextField>("net-proxy-url"), " http://proxy.corp.example:3128 ");
    app::test::retype(g.find<MacTextField>("net-proxy-user"), " anna ");

    // Saved without a password while one is stored: no "password" key.
    g.f.core.script(
        "proxy_set",
        {Answer::ok(object(R"({"proxy_mode":"manual","proxy_url":"http://proxy.corp.example:3128",)"
                           R"("proxy_user":"anna","proxy_has_password":true})"))});
    click(g.find("net-proxy-save"));
    QVERIFY(g.settled(5));
    const QString manual = R"({"cmd":"proxy_set","mode":"manual",)"
                           R"("url":"http://proxy.corp.example:3128","user":"anna"})";
    QCOMPARE(g.sent()[3], manual);
    QCOMPARE(g.find<MacLabel>("net-proxy-done")->text(), QStringLiteral("Saved"));
    QVERIFY(g.find("net-proxy-done")->isVisible());
    QCOMPARE(password->placeholder(),
             QStringLiteral("Password saved. Leave the field empty to keep it."));
    QCOMPARE(g.find<MacTextField>("net-proxy-url")->text(),
             QStringLiteral("http://proxy.corp.example:3128"));

    // A refusal: its text in the error line, mode and password kept, no done text.
    app::test::retype(password, "s3cret pass");
    g.f.core.script("proxy_set", {Answer::hold()});
    click(g.find("net-proxy-save"));
    WAIT_FOR(g.f.core.held() == 1);
    QVERIFY(!g.find<MacButton>("net-proxy-save")->active());
    QVERIFY(!mode->active());
    QVERIFY(!g.find<MacPopup>("net-down")->active());
    g.f.core.answerHeld(0, Answer::error("адрес прокси должен начинаться с http://"));
    QVERIFY(g.settled(6));
    const QString withPassword = R"({"cmd":"proxy_set","mode":"manual",)"
                                 R"("url":"http://proxy.corp.example:3128","user":"anna",)"
                                 R"("password":"s3cret pass"})";
    QCOMPARE(g.sent()[5], withPassword);
    QCOMPARE(g.find<MacLabel>("net-error")->text(),
             QStringLiteral("адрес прокси должен начинаться с http://"));
    QVERIFY(!g.find("net-proxy-done")->isVisible());
    QCOMPARE(mode->shownLabel(), QStringLiteral("Custom"));
    QCOMPARE(password->text(), QStringLiteral("s3cret pass"));
    QVERIFY(g.find<MacButton>("net-proxy-save")->active());

    // Saved with the password: the field is emptied.
    g.f.core.script("proxy_set", {Answer::ok(object(R"({"proxy_mode":"manual",)"
                                                    R"("proxy_has_password":true})"))});
    click(g.find("net-proxy-save"));
    QVERIFY(g.settled(8));
    QCOMPARE(g.sent()[6], g.sent()[5]);
    QCOMPARE(g.sent()[7], QString::fromLatin1(kRefresh));
    QCOMPARE(password->text(), QString());
    QVERIFY(!g.find("net-error")->isVisible());
  }

  // An unknown value shows as "Unlimited"; a change sends both limits, the other one as it was.
  void speedLimits() {
    Groups g(R"({"proxy_mode":"system","speed_down_kbs":300,"speed_up_kbs":5120.7})");
    auto* down = g.find<MacPopup>("net-down");
    auto* up = g.find<MacPopup>("net-up");
    QStringList labels;
    for (const auto& item : up->items()) labels << item.label;
    QCOMPARE(labels, (QStringList{"Unlimited", "256 KB/s", "1 MB/s", "5 MB/s", "10 MB/s"}));
    QCOMPARE(down->shownLabel(), QStringLiteral("Unlimited"));
    QCOMPARE(up->shownLabel(), QStringLiteral("5 MB/s"));

    g.f.core.script("speed_set",
                    {Answer::ok(object(R"({"speed_down_kbs":300,"speed_up_kbs":1024})")),
                     Answer::ok(object(R"({"speed_down_kbs":256,"speed_up_kbs":1024})"))});
    choose(up, 2);
    QVERIFY(g.settled(3));
    choose(down, 1);
    QVERIFY(g.settled(5));
    const QStringList sent{R"({"cmd":"speed_set","down_kbs":300,"up_kbs":1024})", kRefresh,
                           R"({"cmd":"speed_set","down_kbs":256,"up_kbs":1024})", kRefresh};
    QCOMPARE(g.sent().mid(1), sent);
    QCOMPARE(up->shownLabel(), QStringLiteral("1 MB/s"));
    QCOMPARE(down->shownLabel(), QStringLiteral("256 KB/s"));
  }

  // The file is sent for its fingerprint without adding it; only "Trust" adds it for good.
  void addCertificateConfirmed() {
    Groups g(R"({"proxy_mode":"system","ca":[]})");
    QTemporaryDir dir;
    const QByteArray pem =
        "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n"
        "-----END CERTIFICATE-----\n";
    QFile file(dir.filePath("corp.pem"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(pem);
    file.close();
    g.pickFile({file.fileName(), dir.filePath("other.pem")});
    const QString fp = fingerprint(1);
    g.f.core.script(
        "ca_add",
        {Answer::ok(QJsonObject{{"fingerprint", fp}}),
         Answer::ok(QJsonObject{
             {"fingerprint", fp},
             {"network", QJsonObject{{"proxy_mode", "system"},
                                     {"ca", QJsonArray{QJsonObject{{"fingerprint", fp}}}}}}})});
    QVERIFY(g.find("net-ca-add")->isVisible());
    click(g.find("net-ca-add"));
    MacAlert* alert = alertOver(g.view);
    QVERIFY(alert != nullptr);
    QCOMPARE(alert->title(), QStringLiteral("Trust this certificate?"));
    QCOMPARE(alert->message(),
             "SHA-256 fingerprint:\n" + app::fingerprintLines(fp) +
                 "\n\nCheck it with your IT department. The app will trust servers whose "
                 "certificates are issued by this authority.");
    QVERIFY(!g.view->model().busy());  // off while the user decides
    const QString b64 = QString::fromLatin1(pem.toBase64());
    const QStringList dryRun{"{\"cmd\":\"ca_add\",\"der_base64\":\"" + b64 +
                             "\",\"dry_run\":true}"};
    QCOMPARE(g.sent().mid(1), dryRun);

    click(alertButton(alert, "net-ca-trust"));
    QVERIFY(g.settled(4));
    const QStringList add{"{\"cmd\":\"ca_add\",\"der_base64\":\"" + b64 + "\"}", kRefresh};
    QCOMPARE(g.sent().mid(2), add);
    auto* row = g.find<MacRow>("net-ca-" + fp);
    QVERIFY(row != nullptr && row->isVisible());
    QCOMPARE(row->title(), app::fingerprintLines(fp));
    QCOMPARE(g.view->model().doneText(), std::optional<QString>("Certificate added"));
    QVERIFY(!g.find("net-proxy-done")->isVisible());  // held, shown only beside "Save"
  }

  // Cancelling the file choice or the trust alert, or a refused dry run, adds nothing.
  void addCertificateNotConfirmed() {
    Groups g(R"({"proxy_mode":"system","ca":[]})");
    QTemporaryDir dir;
    QFile file(dir.filePath("corp.der"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("\x30\x82\x01\x0a\x00\xff", 6));
    file.close();
    const QString b64 = QString::fromLatin1(QByteArray("\x30\x82\x01\x0a\x00\xff", 6).toBase64());
    const QString dryRun = "{\"cmd\":\"ca_add\",\"der_base64\":\"" + b64 + "\",\"dry_run\":true}";

    g.pickFile({});
    click(g.find("net-ca-add"));
    g.f.settle();
    QCOMPARE(g.sent().size(), 1);

    g.pickFile({file.fileName()});
    g.f.core.script("ca_add", {Answer::ok(QJsonObject{{"fingerprint", fingerprint(2)}})});
    click(g.find("net-ca-add"));
    MacAlert* alert = alertOver(g.view);
    click(alertButton(alert, "net-ca-cancel"));
    WAIT_FOR(MacAlert::openAlerts(g.view).isEmpty());
    g.f.settle();
    QCOMPARE(g.sent().mid(1), QStringList{dryRun});
    QVERIFY(!g.find("net-error")->isVisible());
    QVERIFY(g.view->model().certificates().isEmpty());

    g.f.core.script("ca_add", {Answer::error("файл не является сертификатом")});
    click(g.find("net-ca-add"));
    QVERIFY(g.settled(3));
    QCOMPARE(g.sent().mid(1), (QStringList{dryRun, dryRun}));
    QVERIFY(MacAlert::openAlerts(g.view).isEmpty());
    QCOMPARE(g.find<MacLabel>("net-error")->text(),
             QStringLiteral("файл не является сертификатом"));

    // A dry run without a fingerprint offers nothing to trust.
    g.f.core.script("ca_add", {Answer::ok(QJsonObject{{"der", "ok"}})});
    click(g.find("net-ca-add"));
    QVERIFY(g.settled(4));
    QCOMPARE(g.sent().last(), dryRun);
    QVERIFY(MacAlert::openAlerts(g.view).isEmpty());
    QCOMPARE(g.find<MacLabel>("net-error")->text(),
             QStringLiteral("служба Skerry не дала отпечаток сертификата"));

    // A file that cannot be read is shown in the error line; nothing is sent.
    g.pickFile({dir.filePath("missing.pem")});
    click(g.find("net-ca-add"));
    WAIT_FOR(g.find<MacLabel>("net-error")->text().startsWith("Файл сертификата не прочитан"));
    g.f.settle();
    QCOMPARE(g.sent().size(), 4);
  }

  // "Remove" sends the fingerprint as it is; the other rows stay the same widgets.
  void removeCertificate() {
    const QString first = fingerprint(3);
    const QString second = fingerprint(4);
    Groups g(
        qPrintable(QStringLiteral(R"({"ca":[{"fingerprint":"%1"},"junk",{"fingerprint":"%2"}]})")
                       .arg(first, second)));
    QVERIFY(!g.find("net-ca-none")->isVisible());
    MacRow* kept = g.find<MacRow>("net-ca-" + second);
    QVERIFY(kept != nullptr);
    g.f.core.script(
        "ca_remove",
        {Answer::ok(QJsonObject{{"ca", QJsonArray{QJsonObject{{"fingerprint", second}}}}})});
    click(g.find("net-ca-remove-" + first));
    QVERIFY(g.settled(3));
    const QStringList sent{"{\"cmd\":\"ca_remove\",\"fingerprint\":\"" + first + "\"}", kRefresh};
    QCOMPARE(g.sent().mid(1), sent);
    WAIT_FOR(g.find("net-ca-" + first) == nullptr);
    QCOMPARE(g.find<MacRow>("net-ca-" + second), kept);
  }

  // A status that changed nothing makes no widget; the language switch redraws every text in
  // place. Then the pictures of the groups and of the trust alert in every look.
  void languageAndScreenshots() {
    Groups g(qPrintable(QString::fromLatin1(kFull).arg(fingerprint(6))));
    const auto widgets = [&] {
      QList<QWidget*> all = g.window.findChildren<QWidget*>();
      std::sort(all.begin(), all.end());
      return all;
    };
    const QList<QWidget*> made = widgets();
    QVERIFY(g.f.refresh().ok());
    QCOMPARE(widgets(), made);

    g.f.core.script("status", {Answer::ok(object(R"({"version":"0.1.95","ui_language":"ru"})"))});
    QVERIFY(g.f.refresh().ok());
    QCOMPARE(widgets(), made);
    QCOMPARE(g.find<app::MacGroup>("net-proxy")->header(), QStringLiteral("Прокси"));
    QCOMPARE(g.find<MacPopup>("net-proxy-mode")->shownLabel(), QStringLiteral("Свой"));
    QCOMPARE(g.find<MacTextField>("net-proxy-password")->placeholder(),
             QStringLiteral("Пароль сохранён. Оставьте поле пустым, чтобы не менять."));
    QCOMPARE(g.find<MacButton>("net-proxy-save")->text(), QStringLiteral("Сохранить"));
    QCOMPARE(g.find<MacRow>("net-ca-add")->title(), QStringLiteral("Добавить сертификат"));
    QCOMPARE(g.find<MacButton>("net-ca-remove-" + fingerprint(6))->text(),
             QStringLiteral("Убрать"));
    QCOMPARE(g.find<app::MacGroup>("net-speed")->header(), QStringLiteral("Скорость передачи"));
    QCOMPARE(g.find<MacPopup>("net-down")->shownLabel(), QStringLiteral("1 МБ/с"));
    QCOMPARE(g.find<MacPopup>("net-up")->shownLabel(), QStringLiteral("Без ограничения"));

    QTemporaryDir dir;
    QFile file(dir.filePath("corp.pem"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("pem");
    file.close();
    g.pickFile({file.fileName()});
    g.f.core.script("ca_add", {Answer::ok(QJsonObject{{"fingerprint", fingerprint(7)}})});
    app::test::forEachLook([&](const app::L& l) {
      g.f.core.script(
          "status",
          {Answer::ok(QJsonObject{{"version", "0.1.95"}, {"ui_language", l.localeName()}})});
      QVERIFY(g.f.refresh().ok());
      g.page->setTitle(l.pick("Settings", "Настройки"));
      app::test::saveScreenshot(&g.window, "network-groups");
      click(g.find("net-ca-add"));
      MacAlert* alert = alertOver(g.view);
      QVERIFY(alert != nullptr);
      QCOMPARE(alert->title(), l.pick("Trust this certificate?", "Доверять этому сертификату?"));
      app::test::saveScreenshot(&g.window, "network-trust-alert");
      click(alertButton(alert, "net-ca-cancel"));
      WAIT_FOR(MacAlert::openAlerts(g.view).isEmpty());
    });
  }

  // The storage page's flow: an error is shown in an alert of its own; a trusted file is added.
  void macAddCertificateFromStoragePage() {
    app::test::StateFixture f;
    f.core.script("status", {Answer::ok(object(kStatus))});
    QVERIFY(f.refresh().ok());
    QWidget page;
    page.resize(680, 500);
    page.show();
    QTemporaryDir dir;
    QFile file(dir.filePath("corp.pem"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("pem");
    file.close();
    const QStringList paths{file.fileName()};
    app::setCertificatePicker(
        [paths](QWidget*, std::function<void(const QStringList&)> done) { done(paths); });
    struct Restore {
      ~Restore() { app::setCertificatePicker({}); }
    } restore;

    f.core.script("ca_add", {Answer::error("файл не является сертификатом")});
    std::optional<bool> added;
    app::macAddCertificate(&page, *f.state, [&](bool result) { added = result; });
    WAIT_FOR(added.has_value());
    QCOMPARE(*added, false);
    MacAlert* alert = alertOver(&page);
    QVERIFY(alert != nullptr);
    QCOMPARE(alert->title(), QStringLiteral("файл не является сертификатом"));
    click(alertButton(alert, "alert-ok"));
    WAIT_FOR(MacAlert::openAlerts(&page).isEmpty());

    const QString fp = fingerprint(5);
    f.core.script("ca_add", {Answer::ok(QJsonObject{{"fingerprint", fp}}),
                             Answer::ok(QJsonObject{{"network", QJsonObject{}}})});
    added.reset();
    app::macAddCertificate(&page, *f.state, [&](bool result) { added = result; });
    click(alertButton(alertOver(&page), "net-ca-trust"));
    WAIT_FOR(added.has_value());
    QCOMPARE(*added, true);
    QCOMPARE(app::test::commands(f.core),
             (QStringList{"status", "ca_add", "ca_add", "ca_add", "status"}));
    const QByteArray trusted = R"({"cmd":"ca_add","der_base64":"cGVt"})";
    QCOMPARE(f.core.requests()[3].trimmed(), trusted);
    QVERIFY(MacAlert::openAlerts(&page).isEmpty());
  }
};

QTEST_MAIN(NetworkTest)
#include "network_test.moc"
