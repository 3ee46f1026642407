// The network groups against the real core: `sk-core serve` in a temporary home and the fake
// company server over HTTPS with its own throwaway CA. What the controls send is what the core
// reads: the values it reports afterwards show in the controls of a view made anew, and its
// refusals show in the error line unchanged.

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QtTest>

#include "support/real_core.h"
#include "support/screenshot.h"
#include "support/views.h"
#include "support/wait.h"
#include "ui/macos/network.h"
#include "ui/macos/widgets.h"

using app::MacAlert;
using app::MacLabel;
using app::MacNetworkGroups;
using app::MacPopup;
using app::MacRow;
using app::MacTextField;
using app::test::choose;
using app::test::click;
using app::test::retype;
using app::test::waitFor;

namespace {

// The real core and the fake server; the groups on a settings page over the state of that core.
struct CoreGroups : app::test::RealCore {
  CoreGroups() : app::test::RealCore({}, app::test::Transport::https) {
    // Alerts close at once: the answer of "Trust" is not held behind an animation.
    app::setMacAnimations(false);
    speak("en");
    window.resize(760, 1100);
    auto* accent = new app::MacAccent(&window);
    accent->setGeometry(window.rect());
    page = new app::MacPage(QStringLiteral("Settings"));
    accent->setContent(page);
    window.show();
    reopen();
  }
  ~CoreGroups() {
    app::setCertificatePicker({});
    page->removeContent(view);
  }

  // A new view, as the settings page makes when it is opened again: all it shows is read anew.
  void reopen() {
    if (view) page->removeContent(view);
    view = new MacNetworkGroups(*state);
    page->addContent(view);
    WAIT_FOR(view->model().loaded());
  }
  template <class T = QWidget>
  T* find(const QString& key) const {
    return view->findChild<T*>(key);
  }
  bool idle() {
    return waitFor("the page idle", [&] { return !view->model().busy(); });
  }
  QJsonObject network() { return *direct("network_settings"); }
  // The interface language the core keeps, and the groups redrawn in it.
  void speak(const QString& language) {
    QVERIFY(direct("set_ui_language", {{"language", language}}).ok());
    QVERIFY(refresh());
  }
  QString error() const {
    auto* line = find<MacLabel>("net-error");
    return line->isVisible() ? line->text() : QString();
  }

  QWidget window;
  app::MacPage* page = nullptr;
  MacNetworkGroups* view = nullptr;
};

// The SHA-256 fingerprint of the certificate in a PEM file, as the core writes fingerprints.
QString fingerprintOf(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray base64;
  for (const QByteArray& line : file.readAll().split('\n'))
    if (!line.startsWith("-----")) base64 += line.trimmed();
  return QString::fromLatin1(
      QCryptographicHash::hash(QByteArray::fromBase64(base64), QCryptographicHash::Sha256)
          .toHex(':')
          .toUpper());
}

}  // namespace

class NetworkCoreTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // The proxy: "No proxy" at once; "Custom" with address, login and password on "Save"; the
  // core's refusals in the error line; a save with the password field empty keeps the stored one.
  void proxyAgainstTheRealCore() {
    CoreGroups r;
    auto* mode = r.find<MacPopup>("net-proxy-mode");
    QCOMPARE(mode->shownLabel(), QStringLiteral("System"));
    QVERIFY(!r.find("net-proxy-url")->isVisible());
    QCOMPARE(r.error(), QString());

    choose(mode, 1);
    QVERIFY(r.idle());
    QCOMPARE(r.error(), QString());
    QCOMPARE(r.network().value("proxy_mode").toString(), QStringLiteral("none"));

    choose(mode, 2);
    QVERIFY(r.idle());
    // Nothing sent until "Save".
    QCOMPARE(r.network().value("proxy_mode").toString(), QStringLiteral("none"));
    retype(r.find<MacTextField>("net-proxy-url"), " http://proxy.corp.example:3128 ");
    retype(r.find<MacTextField>("net-proxy-user"), " anna ");
    retype(r.find<MacTextField>("net-proxy-password"), "s3cret pass");
    click(r.find("net-proxy-save"));
    QVERIFY(r.idle());
    QCOMPARE(r.error(), QString());
    QVERIFY(r.find("net-proxy-done")->isVisible());
    QCOMPARE(r.find<MacLabel>("net-proxy-done")->text(), QStringLiteral("Saved"));
    QCOMPARE(r.find<MacTextField>("net-proxy-password")->text(), QString());
    const QJsonObject saved = r.network();
    QCOMPARE(saved.value("proxy_mode").toString(), QStringLiteral("manual"));
    QCOMPARE(saved.value("proxy_url").toString(), QStringLiteral("http://proxy.corp.example:3128"));
    QCOMPARE(saved.value("proxy_user").toString(), QStringLiteral("anna"));
    QCOMPARE(saved.value("proxy_has_password").toBool(), true);

    // What the core refuses, in its own words; the mode shown and the typed password stay, the
    // stored settings do not change.
    const QList<QPair<QString, QString>> refused{
        {"ftp://proxy.corp.example:3128",
         "адрес прокси должен начинаться с http://, https:// или socks5://"},
        {"http://anna:pw@proxy.corp.example:3128",
         "логин и пароль прокси вводятся отдельными полями, не в адресе"},
        {"socks5://proxy.corp.example", "в адресе прокси нет имени или порта"},
        {"", "укажите адрес прокси"},
    };
    retype(r.find<MacTextField>("net-proxy-password"), "other");
    for (const auto& [address, text] : refused) {
      retype(r.find<MacTextField>("net-proxy-url"), address);
      click(r.find("net-proxy-save"));
      QVERIFY(r.idle());
      QCOMPARE(r.error(), text);
      QVERIFY(!r.find("net-proxy-done")->isVisible());
      QCOMPARE(mode->shownLabel(), QStringLiteral("Custom"));
      QCOMPARE(r.find<MacTextField>("net-proxy-password")->text(), QStringLiteral("other"));
      QCOMPARE(r.network(), saved);
    }

    // Read anew: the stored values in the controls, the password only as a placeholder.
    r.reopen();
    mode = r.find<MacPopup>("net-proxy-mode");
    QCOMPARE(mode->shownLabel(), QStringLiteral("Custom"));
    QCOMPARE(r.find<MacTextField>("net-proxy-url")->text(),
             QStringLiteral("http://proxy.corp.example:3128"));
    QCOMPARE(r.find<MacTextField>("net-proxy-user")->text(), QStringLiteral("anna"));
    auto* password = r.find<MacTextField>("net-proxy-password");
    QCOMPARE(password->text(), QString());
    QCOMPARE(password->placeholder(),
             QStringLiteral("Password saved. Leave the field empty to keep it."));
    QCOMPARE(r.error(), QString());

    // "Save" with the field empty sends no password: the stored one stays.
    retype(r.find<MacTextField>("net-proxy-url"), "socks5://proxy.corp.example:1080");
    click(r.find("net-proxy-save"));
    QVERIFY(r.idle());
    QCOMPARE(r.error(), QString());
    QCOMPARE(r.network().value("proxy_url").toString(),
             QStringLiteral("socks5://proxy.corp.example:1080"));
    QCOMPARE(r.network().value("proxy_has_password").toBool(), true);

    // Back to the system's proxy: the address is dropped.
    choose(mode, 0);
    QVERIFY(r.idle());
    QCOMPARE(r.error(), QString());
    r.reopen();
    QCOMPARE(r.find<MacPopup>("net-proxy-mode")->shownLabel(), QStringLiteral("System"));
    QVERIFY(!r.find("net-proxy-url")->isVisible());
    QCOMPARE(r.network().value("proxy_mode").toString(), QStringLiteral("system"));
    QVERIFY(r.network().value("proxy_url").isNull());
  }

  // The speed limits and the organisation certificates: each change reaches the core, shows again
  // in a view made anew, and a trusted CA lets the core reach the server that showed it. Then the
  // pictures of the groups and of the trust alert in every look.
  void speedAndCertificatesAgainstTheRealCore() {
    CoreGroups r;
    const QString caPath = QString::fromStdString(r.server->ca_path().string());
    const QString fingerprint = fingerprintOf(caPath);
    QCOMPARE(fingerprint.count(':'), 31);
    const QString url = QString::fromStdString(r.server->url());
    QCOMPARE(r.direct("add_storage", {{"server", url}}).failure().code,
             std::optional<QString>("tls_untrusted"));

    choose(r.find<MacPopup>("net-down"), 2);
    QVERIFY(r.idle());
    choose(r.find<MacPopup>("net-up"), 1);
    QVERIFY(r.idle());
    QCOMPARE(r.error(), QString());
    QCOMPARE(r.network().value("speed_down_kbs").toInt(), 1024);
    QCOMPARE(r.network().value("speed_up_kbs").toInt(), 256);

    QVERIFY(r.find("net-ca-none")->isVisible());
    app::setCertificatePicker(
        [caPath](QWidget*, std::function<void(const QStringList&)> done) { done({caPath}); });
    click(r.find("net-ca-add"));
    WAIT_FOR(!MacAlert::openAlerts(r.view).isEmpty());
    MacAlert* alert = MacAlert::openAlerts(r.view).last();
    QVERIFY2(alert->message().contains(app::fingerprintLines(fingerprint)),
             qPrintable(alert->message()));
    // Only the dry run so far: nothing is trusted.
    QVERIFY(r.network().value("ca").toArray().isEmpty());
    click(alert->findChild<QWidget*>("net-ca-trust"));
    QVERIFY(r.idle());
    QCOMPARE(r.error(), QString());
    WAIT_FOR(r.find<MacRow>("net-ca-" + fingerprint) != nullptr);
    const QJsonArray trusted{QJsonObject{{"fingerprint", fingerprint}}};
    QCOMPARE(r.network().value("ca").toArray(), trusted);
    QVERIFY(r.direct("add_storage", {{"server", url}}).ok());

    r.reopen();
    QCOMPARE(r.find<MacPopup>("net-down")->shownLabel(), QStringLiteral("1 MB/s"));
    QCOMPARE(r.find<MacPopup>("net-up")->shownLabel(), QStringLiteral("256 KB/s"));
    auto* row = r.find<MacRow>("net-ca-" + fingerprint);
    QVERIFY(row != nullptr && row->isVisible());
    QCOMPARE(row->title(), app::fingerprintLines(fingerprint));
    QVERIFY(!r.find("net-ca-none")->isVisible());

    app::test::forEachLook([&](const app::L& l) {
      r.speak(l.localeName());
      r.page->setTitle(l.pick("Settings", "Настройки"));
      QCOMPARE(r.find<MacPopup>("net-down")->shownLabel(), l.pick("1 MB/s", "1 МБ/с"));
      app::test::saveScreenshot(&r.window, "network-groups-real");
      // A refused address in the custom form, in the core's words.
      choose(r.find<MacPopup>("net-proxy-mode"), 2);
      retype(r.find<MacTextField>("net-proxy-url"), "ftp://proxy.corp.example:3128");
      click(r.find("net-proxy-save"));
      QVERIFY(r.idle());
      QCOMPARE(r.error(),
               QStringLiteral("адрес прокси должен начинаться с http://, https:// или socks5://"));
      app::test::saveScreenshot(&r.window, "network-refused-real");
      choose(r.find<MacPopup>("net-proxy-mode"), 0);
      QVERIFY(r.idle());
      click(r.find("net-ca-add"));
      WAIT_FOR(!MacAlert::openAlerts(r.view).isEmpty());
      app::test::saveScreenshot(&r.window, "network-trust-alert-real");
      click(MacAlert::openAlerts(r.view).last()->findChild<QWidget*>("net-ca-cancel"));
      WAIT_FOR(MacAlert::openAlerts(r.view).isEmpty());
    });
    r.speak("en");

    // Limits off again and the certificate removed: the core reports both.
    choose(r.find<MacPopup>("net-down"), 0);
    QVERIFY(r.idle());
    click(r.find("net-ca-remove-" + fingerprint));
    QVERIFY(r.idle());
    QCOMPARE(r.error(), QString());
    r.reopen();
    QCOMPARE(r.find<MacPopup>("net-down")->shownLabel(), QStringLiteral("Unlimited"));
    QCOMPARE(r.find<MacPopup>("net-up")->shownLabel(), QStringLiteral("256 KB/s"));
    QVERIFY(r.find("net-ca-" + fingerprint) == nullptr);
    QVERIFY(r.find("net-ca-none")->isVisible());
    QVERIFY(r.network().value("ca").toArray().isEmpty());
  }
};

QTEST_MAIN(NetworkCoreTest)
#include "network_core_test.moc"
