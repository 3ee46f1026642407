// The texts of a node's detail pages as tables of server values and what the user reads.

#include <QJsonDocument>
#include <QtTest>

#include <time.h>

#include "files/file_info_text.h"
#include "l10n/app_localizations.h"

namespace {

// The static local holds the lookup result for the rest of the run, so the returned reference
// stays valid between tests.
const app::L& en() {
  static const auto l = *app::lookupL("en");
  return *l;
}
const app::L& ru() {
  static const auto l = *app::lookupL("ru");
  return *l;
}

// The value of a JSON text ("null", "1536", "\"x\"").
QJsonValue value(const QByteArray& json) {
  // The brackets let a bare scalar parse as a document on Qt versions that accept only an array or
  // object at the top level. Malformed text leaves an empty array, so at(0) gives Undefined
  // instead of failing.
  return QJsonDocument::fromJson("[" + json + "]").array().at(0);
}

}  // namespace

class FileInfoTextTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // Qt Test runs this slot once before the others, so the expected local times don't depend on the
  // machine's zone. POSIX counts offsets west of Greenwich as positive, hence the minus sign for
  // UTC+3.
  void initTestCase() {
    // Local time three hours ahead of UTC, without summer time.
    qputenv("TZ", "MSK-3");
    tzset();
  }

  void dateTime_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("text");
    QTest::newRow("utc") << QByteArray(R"("2026-03-05T06:07:08Z")") << "05.03.2026 09:07";
    QTest::newRow("fraction") << QByteArray(R"("2026-03-05T06:07:08.125Z")") << "05.03.2026 09:07";
    // 23:30 at +02:00 is 21:30 UTC, and three hours more crosses into the next day and year.
    QTest::newRow("offset, next day")
        << QByteArray(R"("2026-12-31T23:30:00+02:00")") << "01.01.2027 00:30";
    QTest::newRow("short year in full")
        << QByteArray(R"("0999-01-02T00:00:00Z")") << "02.01.999 03:00";
    QTest::newRow("unreadable") << QByteArray(R"("yesterday")") << "";
    QTest::newRow("empty") << QByteArray(R"("")") << "";
    QTest::newRow("null") << QByteArray("null") << "";
    // A bare number is not read as a Unix timestamp.
    QTest::newRow("number") << QByteArray("1700000000") << "";
    QTest::newRow("record") << QByteArray(R"({"at": "2026-03-05T06:07:08Z"})") << "";
  }
  void dateTime() {
    QFETCH(QByteArray, json);
    QFETCH(QString, text);
    QCOMPARE(app::infoDateTime(value(json)), text);
  }

  // Undefined has no JSON spelling, so it can't be a row of the table above.
  void dateTimeOfMissingValue() { QCOMPARE(app::infoDateTime(QJsonValue::Undefined), QString()); }

  void size_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("en");
    QTest::addColumn<QString>("ru");
    QTest::newRow("1536") << QByteArray("1536") << "1.5 KB (1536 bytes)"
                          << "1.5 КБ (1536 байт)";
    QTest::newRow("0") << QByteArray("0") << "0 B (0 bytes)"
                       << "0 Б (0 байт)";
    // Rounding would give 2049 bytes here.
    QTest::newRow("fraction cut to whole") << QByteArray("2048.9") << "2.0 KB (2048 bytes)"
                                           << "2.0 КБ (2048 байт)";
    QTest::newRow("text of digits") << QByteArray(R"("1536")") << ""
                                    << "";
    QTest::newRow("true") << QByteArray("true") << ""
                          << "";
    QTest::newRow("null") << QByteArray("null") << ""
                          << "";
  }
  void size() {
    QFETCH(QByteArray, json);
    QFETCH(QString, en);
    QFETCH(QString, ru);
    // The leading :: is needed because the fetched QString variables hide the functions of the
    // same names.
    QCOMPARE(app::infoSize(value(json), ::en()), en);
    QCOMPARE(app::infoSize(value(json), ::ru()), ru);
  }
};

QTEST_GUILESS_MAIN(FileInfoTextTest)
#include "file_info_text_test.moc"
