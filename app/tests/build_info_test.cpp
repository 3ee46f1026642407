/*
 * Pins the version built into the app to a literal, so both must change together.
 */
#include <QtTest>

#include "build_info.h"

class BuildInfoTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void versionMatchesTheCore() {
    QCOMPARE(QString::fromLatin1(app::build::kVersion), QStringLiteral("0.1.95"));
  }
};

QTEST_GUILESS_MAIN(BuildInfoTest)
#include "build_info_test.moc"
