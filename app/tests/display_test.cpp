// The display helpers as tables of inputs and the texts the user reads.

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <time.h>

#include "display.h"

using app::Failure;
using app::SyncState;

namespace {

// The English texts, looked up on the first call and held by the function's static, so the
// returned reference stays valid for the rest of the run. The lookup is dereferenced without a
// check: the language has to exist.
const app::L& en() {
  static const auto l = *app::lookupL("en");
  return *l;
}
// The Russian texts, held the same way, so one test can compare both languages side by side.
const app::L& ru() {
  static const auto l = *app::lookupL("ru");
  return *l;
}

// Text that does not parse, or is not an object, gives an empty object. A typo in a row's JSON
// therefore reads as "all keys missing" and not as a parse error.
QJsonObject json(const char* text) {
  return QJsonDocument::fromJson(text).object();
}

}  // namespace

// Many slots bear the name of the helper they test, so inside the class the helpers have to be
// called with their app:: prefix.
class DisplayTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // QtTest runs this slot before the others, so the zone is set before a row or a check works with
  // local time.
  void initTestCase() {
    // Local time three hours ahead of UTC, without summer time.
    qputenv("TZ", "MSK-3");
    // Makes the C library read the changed TZ. In the POSIX form the sign is reversed: "-3" means
    // three hours ahead, so 06:05 UTC is 09:05 local in the rows below.
    tzset();
  }

  // The rows sit on both sides of each threshold, where the unit or the number of decimals
  // changes.
  void humanSize_data() {
    QTest::addColumn<double>("bytes");
    QTest::addColumn<QString>("en");
    QTest::addColumn<QString>("ru");
    QTest::newRow("0") << 0.0 << "0 B"
                       << "0 Б";
    QTest::newRow("1023") << 1023.0 << "1023 B"
                          << "1023 Б";
    QTest::newRow("1024") << 1024.0 << "1.0 KB"
                          << "1.0 КБ";
    QTest::newRow("1536") << 1536.0 << "1.5 KB"
                          << "1.5 КБ";
    // The decimals are chosen from the size before rounding: 10239 / 1024 is 9.999, still below
    // 10, so it keeps one decimal and rounds to "10.0".
    QTest::newRow("10239") << 10239.0 << "10.0 KB"
                           << "10.0 КБ";
    // From exactly 10 KB on, the decimal is dropped.
    QTest::newRow("10240") << 10240.0 << "10 KB"
                           << "10 КБ";
    // The unit is also chosen before rounding: one byte short of a megabyte stays in KB and rounds
    // up to 1024.
    QTest::newRow("1048575") << 1048575.0 << "1024 KB"
                             << "1024 КБ";
    QTest::newRow("1048576") << 1048576.0 << "1.0 MB"
                             << "1.0 МБ";
    // Megabytes keep their decimal above 10, unlike kilobytes, and again the last byte before the
    // next unit shows as 1024.
    QTest::newRow("1073741823") << 1073741823.0 << "1024.0 MB"
                                << "1024.0 МБ";
    QTest::newRow("1073741824") << 1073741824.0 << "1.00 GB"
                                << "1.00 ГБ";
    // Gigabytes are the largest unit: 5497558138880 / 1073741824 gives 5120, with two decimals.
    QTest::newRow("5 TB") << 5497558138880.0 << "5120.00 GB"
                          << "5120.00 ГБ";
  }
  void humanSize() {
    QFETCH(double, bytes);
    QFETCH(QString, en);
    QFETCH(QString, ru);
    // The fetched strings en and ru hide the functions of the same names, so the functions need
    // the leading "::".
    QCOMPARE(app::humanSize(bytes, ::en()), en);
    QCOMPARE(app::humanSize(bytes, ::ru()), ru);
  }

  void shortDate_data() {
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("shown");
    QTest::newRow("UTC instant") << QJsonValue("2026-11-13T06:05:00Z") << "13.11 09:05";
    QTest::newRow("with fraction") << QJsonValue("2026-11-13T06:05:59.123Z") << "13.11 09:05";
    // 23:30 at one hour behind UTC is 00:30 UTC on the 14th, which is 03:30 local: the day changes
    // as well as the hour.
    QTest::newRow("offset") << QJsonValue("2026-11-13T23:30:00-01:00") << "14.11 03:30";
    // A time without a zone is taken as local already and is not shifted.
    QTest::newRow("no zone is local") << QJsonValue("2026-11-13T09:05:00") << "13.11 09:05";
    QTest::newRow("date alone") << QJsonValue("2026-11-13") << "13.11 00:00";
    QTest::newRow("short word") << QJsonValue("вчера") << "вчера";
    // There is no month 13, so the text is not a time. What is shown then is its first 16
    // characters with the "T" replaced by a blank.
    QTest::newRow("long unparsable")
        << QJsonValue("2026-13-45T10:00:00 somewhere") << "2026-13-45 10:00";
    QTest::newRow("number") << QJsonValue(5) << "5";
    // This text is exactly 16 characters long, so the cut leaves it whole.
    QTest::newRow("date and junk") << QJsonValue("2026-11-13 later") << "2026-11-13 later";
    // An impossible hour takes the same way as other unparsable text: it is cut to 16 characters,
    // not corrected to the next day.
    QTest::newRow("hour 25") << QJsonValue("2026-11-13T25:00:00") << "2026-11-13 25:00";
  }
  void shortDate() {
    QFETCH(QJsonValue, value);
    QFETCH(QString, shown);
    QCOMPARE(app::shortDate(value), shown);
  }

  // One reader for every screen: what reads as a server time, and each form it is shown in.
  void serverTimeForms_data() {
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("dayMonth");
    QTest::addColumn<QString>("dayMonthTime");
    QTest::addColumn<QString>("dayMonthYear");
    QTest::addColumn<QString>("dayMonthYearTime");
    QTest::newRow("UTC instant") << QJsonValue("2026-11-13T06:05:00Z") << "13.11"
                                 << "13.11 09:05"
                                 << "13.11.2026"
                                 << "13.11.2026 09:05";
    // 22:30 UTC on the last day of the year is 01:30 local on the first of January, so day, month
    // and year all have to come from the converted time.
    QTest::newRow("fraction") << QJsonValue("2026-12-31T22:30:00.250+00:00") << "01.01"
                              << "01.01 01:30"
                              << "01.01.2027"
                              << "01.01.2027 01:30";
    QTest::newRow("offset") << QJsonValue("2026-11-13T23:30:00-01:00") << "14.11"
                            << "14.11 03:30"
                            << "14.11.2026"
                            << "14.11.2026 03:30";
    QTest::newRow("no zone is local") << QJsonValue("2026-03-05T09:07:00") << "05.03"
                                      << "05.03 09:07"
                                      << "05.03.2026"
                                      << "05.03.2026 09:07";
    QTest::newRow("no seconds") << QJsonValue("2026-03-05T09:07") << "05.03"
                                << "05.03 09:07"
                                << "05.03.2026"
                                << "05.03.2026 09:07";
    QTest::newRow("date alone") << QJsonValue("2026-11-13") << "13.11"
                                << "13.11 00:00"
                                << "13.11.2026"
                                << "13.11.2026 00:00";
    // The year is shown without padding, "999" and not "0999". The offset equals the local zone,
    // so the hour stays 03.
    QTest::newRow("year below 1000") << QJsonValue("0999-01-02T03:04:00+03:00") << "02.01"
                                     << "02.01 03:04"
                                     << "02.01.999"
                                     << "02.01.999 03:04";
    // Anything else is no time: none of the forms.
    QTest::newRow("date and junk") << QJsonValue("2026-11-13 later") << ""
                                   << ""
                                   << ""
                                   << "";
    QTest::newRow("hour 25") << QJsonValue("2026-11-13T25:00:00") << ""
                             << ""
                             << ""
                             << "";
    QTest::newRow("empty") << QJsonValue("") << ""
                           << ""
                           << ""
                           << "";
    // A number is not read as seconds since 1970, though this one would make a plausible date.
    QTest::newRow("number") << QJsonValue(1763013900) << ""
                            << ""
                            << ""
                            << "";
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << ""
                          << ""
                          << ""
                          << "";
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << ""
                             << ""
                             << ""
                             << "";
    QTest::newRow("object") << QJsonValue(QJsonObject{{"at", "2026-11-13"}}) << ""
                            << ""
                            << ""
                            << "";
  }
  void serverTimeForms() {
    QFETCH(QJsonValue, value);
    QFETCH(QString, dayMonth);
    QFETCH(QString, dayMonthTime);
    QFETCH(QString, dayMonthYear);
    QFETCH(QString, dayMonthYearTime);
    const std::optional<QDateTime> at = app::serverTime(value);
    // An empty dayMonth column marks the rows that are no time, so each row states through it
    // whether a value is expected.
    QCOMPARE(at.has_value(), !dayMonth.isEmpty());
    // The forms take a time that exists; for the other rows the test is complete here.
    if (!at) return;
    // The reader converts to local time whatever offset the text had, and the forms below show
    // that local time.
    QCOMPARE(at->timeSpec(), Qt::LocalTime);
    QCOMPARE(app::dayMonth(*at), dayMonth);
    QCOMPARE(app::dayMonthTime(*at), dayMonthTime);
    QCOMPARE(app::dayMonthYear(*at), dayMonthYear);
    QCOMPARE(app::dayMonthYearTime(*at), dayMonthYearTime);
  }

  // The lenient reader takes what the strict one takes and blanks around the text; both take a
  // blank in place of the "T". The instant is the same either way.
  void lenientServerTimeForms_data() {
    QTest::addColumn<QJsonValue>("value");
    // Tells whether the strict reader takes the text too; the third column holds the instant, or
    // -1 where neither reader finds one.
    QTest::addColumn<bool>("strict");
    QTest::addColumn<qint64>("epochMs");
    // 06:05 UTC, the instant that most rows write in different ways; built from its parts so that
    // it does not depend on the readers under test.
    const qint64 at = QDateTime(QDate(2026, 11, 13), QTime(6, 5), Qt::UTC).toMSecsSinceEpoch();
    QTest::newRow("ISO") << QJsonValue("2026-11-13T06:05:00Z") << true << at;
    // The fraction must survive as milliseconds, hence 250 more.
    QTest::newRow("fraction") << QJsonValue("2026-11-13T06:05:00.250Z") << true << at + 250;
    QTest::newRow("blank for T") << QJsonValue("2026-11-13 06:05:00Z") << true << at;
    // 09:05 at three hours ahead is the same 06:05 UTC.
    QTest::newRow("blank for T with an offset")
        << QJsonValue("2026-11-13 09:05:00+03:00") << true << at;
    // The one row where the readers differ: the strict one refuses the blanks and the line break
    // around the text, the lenient one reads past them.
    QTest::newRow("blanks around") << QJsonValue("  2026-11-13T06:05:00Z\n") << false << at;
    QTest::newRow("date and junk") << QJsonValue("2026-11-13 later") << false << qint64(-1);
    QTest::newRow("hour 25") << QJsonValue("2026-11-13 25:00:00Z") << false << qint64(-1);
    QTest::newRow("number") << QJsonValue(1763013900) << false << qint64(-1);
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << false << qint64(-1);
  }
  void lenientServerTimeForms() {
    QFETCH(QJsonValue, value);
    QFETCH(bool, strict);
    QFETCH(qint64, epochMs);
    // Negative numbers serve as "no time" here, so a row cannot describe an instant before 1970.
    const std::optional<qint64> expected =
        epochMs < 0 ? std::nullopt : std::optional<qint64>(epochMs);
    QCOMPARE(app::epochMs(app::lenientServerTime(value)), expected);
    // Where strict is false the strict reader must give nothing, even if the lenient one found a
    // time.
    QCOMPARE(app::epochMs(app::serverTime(value)), strict ? expected : std::nullopt);
  }

  void retryAndSignInTexts() {
    QCOMPARE(app::formatRetry(en(), 59), QStringLiteral("59 s"));
    // Seconds stay in the text even when they are zero; below a minute the minutes are left out,
    // as the 59 above shows.
    QCOMPARE(app::formatRetry(en(), 60), QStringLiteral("1 min 0 s"));
    QCOMPARE(app::formatRetry(en(), 125), QStringLiteral("2 min 5 s"));
    QCOMPARE(app::formatRetry(ru(), 125), QStringLiteral("2 мин 5 с"));

    // The wait is a separate field because loginErrorText takes it as its own argument, next to
    // the failure.
    struct Row {
      Failure error;
      qint64 wait;
      const char* en;
      const char* ru;
    };
    // Known codes replace the failure's text, except server_unavailable, which puts it after its
    // own words. An unknown code, or none, shows the failure's text unchanged. too_many_attempts
    // has two wordings: a wait of 0 says just to try again, while 90 is spelled out as 1 min 30 s.
    const Row rows[] = {
        {Failure::ipc("x", "invalid_credentials"), 0, "Wrong login or password",
         "Неверный логин или пароль"},
        {Failure::ipc("x", "account_locked"), 0,
         "The account is locked. Contact your administrator",
         "Учётная запись заблокирована. Обратитесь к администратору"},
        {Failure::ipc("x", "too_many_attempts"), 0, "Too many attempts. Try again",
         "Слишком много попыток. Попробуйте ещё раз"},
        {Failure::ipc("x", "too_many_attempts", 90), 90,
         "Too many attempts. Try again in 1 min 30 s",
         "Слишком много попыток. Повторить можно через 1 мин 30 с"},
        {Failure::ipc("x", "invalid_code"), 0, "Wrong code. Try again",
         "Неверный код. Попробуйте ещё раз"},
        {Failure::ipc("x", "tenant_required"), 0,
         "Enter the organization: this server hosts several",
         "Укажите организацию: на этом сервере их несколько"},
        {Failure::ipc("нет связи", "server_unavailable"), 0,
         "The server is temporarily unavailable: нет связи",
         "Сервер временно недоступен: нет связи"},
        {Failure::ipc("что-то другое", "other_code"), 0, "что-то другое", "что-то другое"},
        {Failure::ipc("служба Skerry не запущена"), 0, "служба Skerry не запущена",
         "служба Skerry не запущена"},
        // A code on a failure that is no control-call failure is no sign-in code.
        {Failure{Failure::Kind::Host, "отменено", QStringLiteral("invalid_code"), {}}, 0,
         "отменено", "отменено"},
    };
    for (const Row& row : rows) {
      QCOMPARE(app::loginErrorText(en(), row.error, row.wait), QString::fromUtf8(row.en));
      QCOMPARE(app::loginErrorText(ru(), row.error, row.wait), QString::fromUtf8(row.ru));
    }
  }

  void namesAndAddresses() {
    // The initials are the first letters of the first two words, in capitals. Blanks, dots,
    // underscores and hyphens separate words, so "a_b-c d" gives "AB", and a leading hyphen adds
    // no empty word. One word gives one letter, and a text without letters gives "?".
    const QPair<const char*, const char*> initials[] = {
        {"Anna Smirnova", "AS"},
        {"anna.smirnova@example.ru", "AS"},
        {"   ", "?"},
        {"", "?"},
        {"-anna", "A"},
        {"иван петров", "ИП"},
        {"a_b-c d", "AB"},
        {"  Борис  ", "Б"},
    };
    for (const auto& [name, want] : initials)
      QCOMPARE(app::initialsOf(QString::fromUtf8(name)), QString::fromUtf8(want));

    const QPair<const char*, const char*> schemes[] = {
        {"https://files.example.ru/", "files.example.ru/"},
        {"http://x", "x"},
        {"HTTPS://x", "HTTPS://x"},
        {"http://https://x", "https://x"},
        {"ftp://x", "ftp://x"},
    };
    for (const auto& [text, want] : schemes)
      QCOMPARE(app::stripScheme(QString::fromUtf8(text)), QString::fromUtf8(want));
  }

  // Together the rows fix which state wins when several apply: stopped, paused, syncing, error,
  // first comparison, in sync. Changing the order of the checks in syncStateOf breaks the rows
  // that combine two of them.
  void syncState_data() {
    QTest::addColumn<QString>("pair");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("label");
    // An invalid QVariant, the default one, means that no detail is expected, which differs from
    // an empty text.
    QTest::addColumn<QVariant>("detail");
    // A reason for the stop wins over both the pause flag and the pending work, and becomes the
    // detail.
    QTest::newRow("stopped beats paused")
        << R"({"paused":true,"status":{"paused_reason":"удалено 500 файлов","work_total":3}})"
        << int(SyncState::Stopped) << "Stopped: needs your review"
        << QVariant("удалено 500 файлов");
    // The pause wins over three pending items; the detail is the time of the last check, 06:05 UTC
    // shown as 09:05 local.
    QTest::newRow("paused with work pending")
        << R"({"paused":true,"status":{"work_total":3,"last_cycle_at":"2026-11-13T06:05:00Z"}})"
        << int(SyncState::Paused) << "Paused" << QVariant("Checked 13.11 09:05");
    QTest::newRow("paused never checked")
        << R"({"paused":true})" << int(SyncState::Paused) << "Paused" << QVariant();
    // While work is pending the last error is not shown, neither in the label nor as a detail.
    QTest::newRow("syncing") << R"({"status":{"work_total":10,"work_done":4,"last_error":"x"}})"
                             << int(SyncState::Syncing) << "Syncing: 4 of 10" << QVariant();
    // The done count is limited to the total, so 12 of 10 reads "10 of 10".
    QTest::newRow("done above total")
        << R"({"status":{"work_total":10,"work_done":12}})" << int(SyncState::Syncing)
        << "Syncing: 10 of 10" << QVariant();
    // The error wins even though no cycle has finished; without it, zero cycles would mean the
    // first comparison.
    QTest::newRow("error before the first cycle")
        << R"({"status":{"cycles":0,"last_error":"нет сети"}})" << int(SyncState::Error)
        << "Some errors, will retry automatically" << QVariant("нет сети");
    QTest::newRow("first") << R"({"status":{"files_tracked":0}})" << int(SyncState::First)
                           << "First comparison with the server…" << QVariant();
    // A missing status object reads like one with no finished cycle.
    QTest::newRow("no status") << R"({})" << int(SyncState::First)
                               << "First comparison with the server…" << QVariant();
    QTest::newRow("in sync")
        << R"({"paused":false,"status":{"cycles":3,"last_cycle_at":"2026-11-13T06:05:00Z"}})"
        << int(SyncState::Ok) << "Everything is in sync" << QVariant("Checked 13.11 09:05");
    // The core's own form: the keys it has no value for are null.
    QTest::newRow("nulls count as missing")
        << R"({"status":{"cycles":2,"last_error":null,"last_cycle_at":null,"paused_reason":null}})"
        << int(SyncState::Ok) << "Everything is in sync" << QVariant();
    // Values are not converted: "yes" does not pause, "5" is no pending work, the reason 7 does
    // not stop, and the cycles "2" count as none, which leaves the first comparison.
    QTest::newRow("other types count as missing")
        << R"({"paused":"yes","status":{"work_total":"5","cycles":"2","paused_reason":7}})"
        << int(SyncState::First) << "First comparison with the server…" << QVariant();
  }
  void syncState() {
    QFETCH(QString, pair);
    QFETCH(int, state);
    QFETCH(QString, label);
    QFETCH(QVariant, detail);
    // The state is compared as an int because the table stores it so, which spares the enum a
    // metatype declaration.
    const app::SyncInfo info = app::syncStateOf(en(), json(pair.toUtf8().constData()));
    QCOMPARE(int(info.state), state);
    QCOMPARE(info.label, label);
    QCOMPARE(info.detail.has_value(), detail.isValid());
    if (detail.isValid()) QCOMPARE(*info.detail, detail.toString());
    QVERIFY(!info.explanation.isEmpty());
  }
  void syncStateInRussian() {
    // The done count is limited from below as well: -2 shows as 0.
    const auto info = app::syncStateOf(ru(), json(R"({"status":{"work_total":7,"work_done":-2}})"));
    QCOMPARE(info.label, QStringLiteral("Синхронизация: 0 из 7"));
    QVERIFY(info.explanation.startsWith(QStringLiteral("Приложение переносит изменения")));
  }

  void labels() {
    // The helper gets only the texts, so the version, build and date come from elsewhere; these
    // expectations have to change together with them.
    QCOMPARE(app::buildLabel(en()), QStringLiteral("Version 0.1.95, build a20ee31 of 13.11.2026"));
    QCOMPARE(app::buildLabel(ru()), QStringLiteral("Версия 0.1.95, сборка a20ee31 от 13.11.2026"));
    // At most two parts of the version are kept: "1.4.2" becomes "1.4", while "1.27" and "2" stay
    // whole. An empty text, a number or a missing key gives nothing.
    QCOMPARE(app::contractLabel(json(R"({"contract":"1.4.2"})")), std::optional<QString>("1.4"));
    QCOMPARE(app::contractLabel(json(R"({"contract":"1.27"})")), std::optional<QString>("1.27"));
    QCOMPARE(app::contractLabel(json(R"({"contract":"2"})")), std::optional<QString>("2"));
    QCOMPARE(app::contractLabel(json(R"({"contract":""})")), std::nullopt);
    QCOMPARE(app::contractLabel(json(R"({"contract":1.4})")), std::nullopt);
    QCOMPARE(app::contractLabel(json(R"({})")), std::nullopt);
  }

  void branding() {
    // The storage's "branding" object with this "color".
    auto colored = [](const QJsonValue& color) {
      return QJsonObject{{"branding", QJsonObject{{"color", color}}}};
    };
    // A color is exactly six hex digits in either case, with an optional "#" and blanks around the
    // whole, but not after the "#". The result is made opaque, so "1a2B3c" becomes 0xFF1A2B3C.
    // Forms with three, five or eight digits, color names and numbers are refused.
    const QPair<QJsonObject, std::optional<QRgb>> colors[] = {
        {colored("1a2B3c"), 0xFF1A2B3C},
        {colored(" #FFaa00 "), 0xFFFFAA00},
        {colored("#12345"), std::nullopt},
        {colored("#11223344"), std::nullopt},
        {colored("#abc"), std::nullopt},
        {colored("red"), std::nullopt},
        {colored("# 123456"), std::nullopt},
        {colored(123456), std::nullopt},
        {QJsonObject{{"branding", "#123456"}}, std::nullopt},
        {QJsonObject{}, std::nullopt},
    };
    for (const auto& [storage, want] : colors) QCOMPARE(app::brandColor(storage), want);

    // Blanks around the title are cut off. A title that is then empty, or is not a string, gives
    // way to the fallback in the second argument.
    QCOMPARE(app::brandTitle(json(R"({"branding":{"title":"  Орлента "}})"), "x"),
             QStringLiteral("Орлента"));
    QCOMPARE(app::brandTitle(json(R"({"branding":{"title":"  "}})"), "Skerry"),
             QStringLiteral("Skerry"));
    QCOMPARE(app::brandTitle(json(R"({"branding":{"title":5}})"), "Skerry"),
             QStringLiteral("Skerry"));

    using Stamp = std::optional<app::FileStamp>;
    QCOMPARE(app::brandIcon(json(R"({"branding_icon":"/i.png","branding_icon_mtime":17})")),
             Stamp(app::FileStamp("/i.png", 17)));
    // A modification time that is not a whole number counts as 0, and the icon is still used; only
    // the path decides whether there is one.
    QCOMPARE(app::brandIcon(json(R"({"branding_icon":"/i.png","branding_icon_mtime":"17"})")),
             Stamp(app::FileStamp("/i.png", 0)));
    QCOMPARE(app::brandIcon(json(R"({"branding_icon":"/i.png","branding_icon_mtime":1.5})")),
             Stamp(app::FileStamp("/i.png", 0)));
    // An empty path means no icon, not a stamp with an empty path.
    QCOMPARE(app::brandIcon(json("{\"branding_icon\":\"\"}")), Stamp());
    QCOMPARE(app::userAvatar(json(R"({"user_avatar":"/a.jpg","user_avatar_mtime":3})")),
             Stamp(app::FileStamp("/a.jpg", 3)));
    // The avatar has its own keys and does not fall back to the brand icon.
    QCOMPARE(app::userAvatar(json(R"({"branding_icon":"/i.png"})")), Stamp());

    QCOMPARE(app::lastLoginUser(json(R"({"last_login_user":"anna"})")),
             std::optional<QString>("anna"));
    // Unlike an empty icon path, an empty login name is kept as a value; only null or a missing
    // key gives nothing.
    QCOMPARE(app::lastLoginUser(json("{\"last_login_user\":\"\"}")), std::optional<QString>(""));
    QCOMPARE(app::lastLoginUser(json(R"({"last_login_user":null})")), std::nullopt);
    QCOMPARE(app::lastLoginUser(json(R"({})")), std::nullopt);
  }

  void fileKinds() {
    using K = app::FileKind;
    // The kind follows the text after the last dot, whatever its case, so "backup.tar.gz" is
    // decided by "gz". No dot, or nothing after it, gives Other. A leading dot gets no special
    // treatment: ".json" is Code, while ".bashrc" is Other because that ending is not known.
    const QPair<const char*, K> kinds[] = {
        {"Report.PDF", K::Pdf},   {"backup.tar.gz", K::Archive}, {"README", K::Other},
        {"photo.HEIC", K::Image}, {"clip.m4v", K::Video},        {"song.flac", K::Audio},
        {"t.numbers", K::Sheet},  {"letter.pages", K::Doc},      {"deck.key", K::Slides},
        {"main.dart", K::Code},   {"notes.md", K::Text},         {"notes.markdown", K::Other},
        {"trailing.", K::Other},  {".bashrc", K::Other},         {".json", K::Code},
    };
    for (const auto& [name, kind] : kinds) QCOMPARE(app::fileKind(name), kind);
    // The folder flag wins over the extension.
    QCOMPARE(app::fileKind("Report.pdf", /*folder=*/true), K::Folder);
    QVERIFY(app::isImageName("a.jpeg"));
    QVERIFY(!app::isImageName("a.pdf"));
    QCOMPARE(app::fileKindColor(K::Pdf), QRgb(0xFFFF3B30));
    QCOMPARE(app::fileKindColor(K::Other), QRgb(0xFF8E8E93));

    QCOMPARE(app::fileTypeLabel("a.jpeg"), QStringLiteral("JPEG"));
    // The label is the extension in capitals, cut to four characters; a name without one gives an
    // empty label.
    QCOMPARE(app::fileTypeLabel("a.markdown"), QStringLiteral("MARK"));
    QCOMPARE(app::fileTypeLabel("README"), QString());
  }

  void onboardingMarker() {
    QTemporaryDir dir;
    // None of these folders exists yet inside the temporary one, so marking has to create the
    // whole path, blank included.
    const QString root = dir.path() + "/Library/Application Support/Skerry/s2";
    QVERIFY(!app::onboardingDone(root));
    app::markOnboardingDone(root);
    QVERIFY(app::onboardingDone(root));
    QFile marker(root + "/onboarding-done");
    QVERIFY(marker.open(QIODevice::ReadOnly));
    const QString written = QString::fromUtf8(marker.readAll());
    // The marker holds the time of the marking. Reading it back checks the format and not the
    // value, which differs on each run.
    QVERIFY2(QDateTime::fromString(written, Qt::ISODateWithMs).isValid(), qPrintable(written));
    // Qt ends a UTC time in this format with "Z", so its absence shows the time was written as
    // local.
    QVERIFY(!written.endsWith('Z'));
    // A folder that cannot be made is no failure.
    app::markOnboardingDone(root + "/onboarding-done/x");
  }

  // The text scale decides past 1.3 (10 points above 13); the padding follows the flags and the
  // reading direction.
  void textScaleAndTilePadding_data() {
    QTest::addColumn<double>("scale");
    QTest::addColumn<bool>("rtl");
    QTest::addColumn<bool>("multiline");
    QTest::addColumn<bool>("notched");
    QTest::addColumn<bool>("large");
    QTest::addColumn<QMargins>("padding");  // a null one: none
    QTest::newRow("standard text, one line")
        << 1.0 << false << false << false << false << QMargins();
    // The limit itself is still standard text. The row also shows that the notched flag alone
    // brings no padding.
    QTest::newRow("1.3 is not large") << 1.3 << false << false << true << false << QMargins();
    // The margins are left, top, right, bottom: the leading side gets 20 and the trailing side 14.
    QTest::newRow("multiline") << 1.0 << false << true << false << false
                               << QMargins(20, 10, 14, 10);
    // With the notched flag the leading side drops from 20 to 14, equal to the trailing one.
    QTest::newRow("multiline, notched")
        << 1.0 << false << true << true << false << QMargins(14, 10, 14, 10);
    // Large text gives even a one-line tile the padding of a multiline one.
    QTest::newRow("large text") << 1.35 << false << false << false << true
                                << QMargins(20, 10, 14, 10);
    // Read from right to left, the leading side is the right one, so 20 and 14 change places.
    QTest::newRow("large text, right to left")
        << 2.0 << true << false << false << true << QMargins(14, 10, 20, 10);
    // Both sides are 14 when notched, so the direction makes no difference.
    QTest::newRow("notched, right to left")
        << 1.0 << true << true << true << false << QMargins(14, 10, 14, 10);
  }
  void textScaleAndTilePadding() {
    QFETCH(double, scale);
    QFETCH(bool, rtl);
    QFETCH(bool, multiline);
    QFETCH(bool, notched);
    QFETCH(bool, large);
    QFETCH(QMargins, padding);
    const app::DisplayContext context{scale, rtl ? Qt::RightToLeft : Qt::LeftToRight};
    QCOMPARE(app::largeText(context), large);
    const auto got = app::tilePadding(context, {.multiline = multiline, .notched = notched});
    // QMargins() has four zeros and counts as null, which the table uses for "no padding"; a row
    // could not expect a real padding of zeros.
    QCOMPARE(got.has_value(), !padding.isNull());
    if (got) QCOMPARE(*got, padding);
  }

  void userCancel() {
    // Both spellings of the code count, but only in capitals and only on a host failure: the same
    // code on a control-call failure is not a cancel.
    QVERIFY(app::isUserCancel({Failure::Kind::Host, "", QStringLiteral("CANCELED"), {}}));
    QVERIFY(app::isUserCancel({Failure::Kind::Host, "", QStringLiteral("CANCELLED"), {}}));
    QVERIFY(!app::isUserCancel({Failure::Kind::Host, "", QStringLiteral("canceled"), {}}));
    QVERIFY(!app::isUserCancel(Failure::ipc("", "CANCELED")));
  }

  // Each path and stamp is read once; a new stamp replaces the older one; a failed read stays
  // failed for that stamp.
  void byteCache() {
    QTemporaryDir dir;
    const QString path = dir.path() + "/icon.png";
    // Truncating replaces the old content fully, so what the cache returns is one text or the
    // other and not a mix.
    auto write = [&](const QByteArray& bytes) {
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      file.write(bytes);
    };
    app::ByteCache cache;
    QCOMPARE(cache.bytes(path, 1), QByteArray());  // no file yet
    write("first");
    // The file exists by now, but the failed read for stamp 1 is remembered and not tried again.
    QCOMPARE(cache.bytes(path, 1), QByteArray());
    // A different stamp is what makes the cache read the file again.
    QCOMPARE(cache.bytes(path, 2), QByteArray("first"));
    write("second");
    // The content changed under the same stamp, so the older bytes are still returned: callers
    // have to pass a new stamp to see a change.
    QCOMPARE(cache.bytes(path, 2), QByteArray("first"));
    QCOMPARE(cache.bytes(path, 3), QByteArray("second"));
    // Three stamps of one path leave a single entry, so the cache grows with the number of paths
    // and not with their changes.
    QCOMPARE(cache.size(), 1);
    QCOMPARE(cache.bytes(path + "x", 3), QByteArray());
    // A path that could not be read takes up an entry too, which is how its failure is remembered.
    QCOMPARE(cache.size(), 2);
  }
};

// This main creates only a core application, without a display. It is enough while the tests here
// make no widgets or windows.
QTEST_GUILESS_MAIN(DisplayTest)
#include "display_test.moc"
