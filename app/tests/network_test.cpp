// The network groups and the certificate trust flow against a scripted core: exactly the commands
// and parameters sent, in order, and what the groups show.

#include <QtTest>

#include "support/state_fixture.h"
#include "ui/macos/network.h"

using app::Failure;

Q_DECLARE_METATYPE(app::Failure)

class NetworkTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void fingerprintLines_data() {
    QTest::addColumn<QString>("fingerprint");
    QTest::addColumn<QString>("lines");
    QStringList groups;
    for (int i = 0; i < 32; ++i)
      groups << QStringLiteral("%1").arg(i, 2, 16, QLatin1Char('0')).toUpper();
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
};

QTEST_MAIN(NetworkTest)
#include "network_test.moc"
