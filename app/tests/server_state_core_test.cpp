// What the window says when the server is gone, against the real core and the fake server over
// HTTPS: stopped, back with a certificate the device does not trust (and the trust alert that
// answers it), and hung while the Files page waits for it.

#include <QCryptographicHash>
#include <QFile>
#include <QTcpServer>
#include <QVBoxLayout>
#include <QtTest>

#include "files/browser.h"
#include "l10n/app_localizations.h"
#include "support/real_core.h"
#include "support/screenshot.h"
#include "support/views.h"
#include "support/wait.h"
#include "ui/macos/files/files_page.h"
#include "ui/macos/network.h"
#include "ui/macos/overview.h"
#include "ui/macos/widgets.h"
#include "ui/macos/window_base.h"

using namespace app;
using app::test::click;
using app::test::waitFor;

namespace {

QByteArray pemBody(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray base64;
  for (const QByteArray& line : file.readAll().split('\n'))
    if (!line.startsWith("-----")) base64 += line.trimmed();
  return QByteArray::fromBase64(base64);
}

QString caPathOf(const sk::fake::FakeServer& server) {
  return QString::fromStdString(server.ca_path().string());
}

// A free port below the system's ephemeral range: a server stopped there gets it back, as no
// socket the system numbers itself (the core's own listeners among them) takes it meanwhile.
std::uint16_t fixedPort() {
  QFile range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  if (range.open(QIODevice::ReadOnly))
    low = range.readAll().simplified().split(' ').first().toInt();
  for (int port = low - 1 - int(QCoreApplication::applicationPid() % 4000); port > 1024; --port) {
    QTcpServer probe;
    if (probe.listen(QHostAddress::LocalHost, quint16(port))) return quint16(port);
  }
  return 0;
}

// The real core trusting the fake server's CA and signed in to it.
struct Core : test::RealCore {
  Core() : test::RealCore({}, test::Transport::https, fixedPort()) {
    setMacAnimations(false);
    const QByteArray der = pemBody(caPathOf(*server));
    QVERIFY(!der.isEmpty());
    const Reply added = direct("ca_add", {{"der_base64", QString::fromLatin1(der.toBase64())}});
    QVERIFY2(added.ok(), qPrintable(added.failure().text));
    signIn();
  }
  ~Core() {
    setCertificatePicker({});
    setMacAnimations(true);
  }
  // A request of the core's to the server now, as opening the Files page makes one.
  void touchServer() { direct("list_remote"); }
  // Every look of the window: the core speaks each language in turn.
  void pictures(QWidget* window, const QString& name) {
    test::forEachLook([&](const L& l) {
      QVERIFY(direct("set_ui_language", {{"language", l.localeName()}}).ok());
      QVERIFY(refresh());
      QVERIFY(!test::saveScreenshot(window, name).isEmpty());
    });
    setMacAnimations(false);
  }
};

}  // namespace

class ServerStateCoreTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // Signed in and reached; the server stopped: no connection, in the storage's pill and a row
  // that says so; back with a certificate of another authority: refused, with the button that
  // leads to the trust alert, whose "Trust" lets the core reach the server again.
  void overviewFollowsTheServer() {
    Core r;
    QWidget window;
    window.resize(760, 900);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* accent = new MacAccent;
    auto* page = new MacOverviewPage(*r.state);
    accent->setContent(page);
    layout->addWidget(accent);
    window.show();
    auto pill = [&] { return window.findChild<MacStatusPill*>("overview-storage-status")->text(); };
    auto* reachRow = window.findChild<MacRow*>("overview-connection");
    auto* addCertificate = window.findChild<QWidget*>("overview-add-certificate");
    QVERIFY(reachRow && addCertificate);
    auto l = [&]() -> const L& { return windowL(*r.state); };

    r.touchServer();
    WAIT_FOR(r.refresh() && pill() == l().pick(texts::kSignedIn));
    QVERIFY(!reachRow->isVisible());

    const std::uint16_t port = r.server->port();
    r.server->stop();
    r.touchServer();
    WAIT_FOR(r.refresh() && pill() == l().pick("No connection", "Нет связи"));
    QVERIFY(reachRow->isVisible());
    QCOMPARE(reachRow->title(), l().pick("No connection to the server", "Нет связи с сервером"));
    QVERIFY(!addCertificate->isVisible());
    r.pictures(&window, "overview-offline");

    sk::fake::Options options;
    options.port = port;
    r.server.reset();
    try {
      r.server = sk::fake::FakeServer::start(options);
    } catch (const std::exception& e) {
      QFAIL(e.what());
    }
    const QString newCa = caPathOf(*r.server);
    r.touchServer();
    WAIT_FOR(r.refresh() && pill() == l().pick("Certificate not trusted", "Сертификат не принят"));
    QVERIFY(reachRow->subtitle().contains(l().pick("does not trust", "не доверяет")));
    QVERIFY(addCertificate->isVisible());
    r.pictures(&window, "overview-untrusted");

    setCertificatePicker(
        [newCa](QWidget*, std::function<void(const QStringList&)> done) { done({newCa}); });
    click(addCertificate);
    WAIT_FOR(!MacAlert::openAlerts(page).isEmpty());
    MacAlert* alert = MacAlert::openAlerts(page).last();
    QVERIFY2(
        alert->message().startsWith(l().pick("SHA-256 fingerprint:\n", "Отпечаток SHA-256:\n")),
        qPrintable(alert->message()));
    click(alert->findChild<QWidget*>("net-ca-trust"));
    // The new server knows nothing of this device's sign-in, but it is reached.
    WAIT_FOR([&] {
      r.touchServer();
      return r.refresh() &&
             r.state->storages().first().value("connection") == QStringLiteral("online");
    }());
    QVERIFY(!reachRow->isVisible());
    QVERIFY(pill() != l().pick("Certificate not trusted", "Сертификат не принят"));
  }

  // The server holds the places: the Files page waits with a spinner and says so, and shows the
  // places once they come.
  void filesPageWaitsForAHungServer() {
    Core r;
    r.server->script("GET places", {sk::fake::Step::gated_answer()});
    QWidget window;
    window.resize(1000, 700);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    MacFilesPage::Options options;
    options.browser.cacheRoot = r.home.path() + QStringLiteral("/files-cache");
    auto* page = new MacFilesPage(*r.state, options, &window);
    layout->addWidget(page);
    window.show();
    auto l = [&]() -> const L& { return windowL(*r.state); };
    auto* loading = window.findChild<MacGroup*>("mac-files-loading");
    QVERIFY(loading);
    WAIT_FOR(r.server->gated_requests() > 0);
    QApplication::processEvents();
    QVERIFY(loading->isVisible());
    QVERIFY(window.findChild<QWidget*>("mac-files-spinner")->isVisible());
    QCOMPARE(loading->findChild<MacRow*>()->title(),
             l().pick("Waiting for the server…", "Ждём ответа сервера…"));
    r.pictures(&window, "files-waiting");
    QVERIFY(loading->isVisible());

    r.server->release_gated();
    WAIT_FOR(!page->browser().places().isEmpty());
    QApplication::processEvents();
    QVERIFY(!loading->isVisible());
    QVERIFY(!window.findChild<QWidget*>("mac-files-spinner")->isVisible());
    delete page;
  }
};

QTEST_MAIN(ServerStateCoreTest)
#include "server_state_core_test.moc"
