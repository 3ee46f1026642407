// The check page offscreen, driven through its controls by their keys: first against the scripted
// core, then against the real core and the fake company server.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QtTest>

#include "l10n/app_localizations.h"
#include "support/real_core.h"
#include "support/screenshot.h"
#include "support/state_fixture.h"
#include "support/views.h"
#include "support/wait.h"
#include "ui/macos/doctor_page.h"
#include "ui/macos/shell.h"
#include "ui/macos/widgets.h"

using app::MacAlert;
using app::MacButton;
using app::MacDoctorPage;
using app::MacGroup;
using app::MacRow;
using app::MacStatusPill;
using app::test::Answer;
using app::test::Backdrop;
using app::test::object;
using app::test::Opened;
using app::test::StateFixture;

namespace {

QJsonObject status(const QString& language = "en") {
  return {{"version", "0.1.95"}, {"ui_language", language}, {"storages", QJsonArray()}};
}

// A result of every kind of check: each known status, one the page does not know, a repair.
const char* kMixed = R"({"overall":"fail","checks":[
  {"id":"network","status":"ok","message":"Сеть доступна"},
  {"id":"cache","status":"fixed","message":"Кэш превышал лимит","fixed_by":"удалено 3 файла"},
  {"id":"clock","status":"warn","message":"Часы отстают на 90 с"},
  {"id":"login","status":"fail","message":"Вход не выполнен"},
  {"id":"drive","status":"later","message":"Диск проверяется"}]})";

// The page on screen; reaches its controls by key.
struct Page {
  explicit Page(app::AppState& state) : page(new MacDoctorPage(state)), window(page, {760, 700}) {
    window.show();
  }
  template <class T = QWidget>
  T* find(const QString& key) {
    return page->findChild<T*>(key);
  }
  bool enabled(const QString& key) { return find<MacButton>(key)->isEnabled(); }
  void click(const QString& key) {
    auto* button = find<MacButton>(key);
    QVERIFY2(button && button->isVisible() && button->isEnabled(), qPrintable(key));
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
  }
  QList<MacRow*> rows() {
    QList<MacRow*> out;
    for (QWidget* row : find<MacGroup>("doctor-result")->rows()) out << qobject_cast<MacRow*>(row);
    return out;
  }
  // Each row as "title | subtitle | pill".
  QStringList described() {
    QStringList out;
    for (MacRow* row : rows())
      out << row->title() + " | " + row->subtitle() + " | " +
                 row->findChild<MacStatusPill*>("doctor-status")->text();
    return out;
  }
  MacAlert* alert() {
    if (!app::test::waitFor("an alert", [&] { return !MacAlert::openAlerts(page).isEmpty(); }))
      return nullptr;
    return MacAlert::openAlerts(page).last();
  }
  bool idle() {
    return app::test::waitFor("the page idle", [&] { return !page->busy(); });
  }

  MacDoctorPage* page;
  Backdrop window;
};

// The value of "send" in the last "doctor" request.
QJsonValue sentSend(const app::test::FakeCore& core) {
  for (auto it = core.requests().rbegin(); it != core.requests().rend(); ++it) {
    const QJsonObject request = QJsonDocument::fromJson(*it).object();
    if (request.value("cmd") == "doctor") return request.value("send");
  }
  return {};
}

}  // namespace

class DoctorPageTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { app::setMacAnimations(false); }

  // The report's name of a local time, and a free name when reports of the same minute exist.
  void reportNames() {
    QCOMPARE(app::supportReportName(QDateTime(QDate(2026, 12, 15), QTime(9, 5))),
             QStringLiteral("Skerry-отчёт-2026-12-15-0905.txt"));
    QTemporaryDir dir;
    const QString name = "Skerry-отчёт-2026-12-15-0905.txt";
    QCOMPARE(app::freeReportPath(dir.path(), name), dir.path() + "/" + name);
    for (const QString& taken : {name, QString("Skerry-отчёт-2026-12-15-0905 (2).txt")}) {
      QFile file(dir.path() + "/" + taken);
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // A dangling link is taken too: the core would not write through it.
    QVERIFY(
        QFile::link(dir.path() + "/nowhere", dir.path() + "/Skerry-отчёт-2026-12-15-0905 (3).txt"));
    QCOMPARE(app::freeReportPath(dir.path(), name),
             dir.path() + "/Skerry-отчёт-2026-12-15-0905 (4).txt");
  }

  // The window's "Check" entry shows this page, which sends nothing on its own.
  void inTheWindow() {
    StateFixture f;
    f.core.script("status", {Answer::ok(status())});
    f.start();
    app::MacWindow window(*f.state);
    window.resize(1000, 700);
    window.show();
    window.select(4);
    auto* page = qobject_cast<MacDoctorPage*>(window.page(4));
    QVERIFY(page && page->isVisible());
    QCOMPARE(page->title(), QStringLiteral("Self-check"));
    f.settle();
    QCOMPARE(f.core.count("doctor"), 0);
  }

  // The header as every page's, title and actions on one line inside the page's padding, from the
  // narrowest window to a wide one and in both languages: where the texts leave no room the
  // report buttons show their symbols, with the text as their tip, and stay usable.
  void headerOnOneLine_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("busy");    // a check runs: the indicator shows in the room it keeps
    QTest::addColumn<int>("symbols");  // report buttons that show only their symbol
    QTest::newRow("en 880") << "en" << 880 << false << 1;
    QTest::newRow("en 880, busy") << "en" << 880 << true << 1;
    QTest::newRow("en 1000") << "en" << 1000 << false << 0;
    QTest::newRow("ru 880") << "ru" << 880 << false << 2;
    QTest::newRow("ru 880, busy") << "ru" << 880 << true << 2;
    QTest::newRow("ru 1400") << "ru" << 1400 << false << 1;
  }
  void headerOnOneLine() {
    QFETCH(QString, language);
    QFETCH(int, width);
    QFETCH(bool, busy);
    QFETCH(int, symbols);
    StateFixture f;
    f.core.script("status", {Answer::ok(status(language))});
    f.start();
    app::MacWindow window(*f.state);
    window.resize(width, 560);
    window.show();
    window.select(4);
    auto* page = qobject_cast<MacDoctorPage*>(window.page(4));
    WAIT_FOR(app::test::exposed(&window));
    if (busy) {
      f.core.script("doctor", {Answer::hold()});
      QTest::mouseClick(page->findChild<MacButton*>("doctor-run"), Qt::LeftButton);
      WAIT_FOR(f.core.held() == 1);
      QVERIFY(page->findChild<QWidget*>("doctor-busy")->isVisible());
    }
    QCoreApplication::processEvents();
    const QRect title(page->titleLabel()->mapTo(page, QPoint(0, 0)), page->titleLabel()->size());
    QVERIFY(!page->titleLabel()->elided());
    QVERIFY(title.width() >= page->titleLabel()->sizeHint().width());
    int shownSymbols = 0;
    for (const char* key : {"doctor-support", "doctor-send", "doctor-run"}) {
      auto* button = page->findChild<MacButton*>(key);
      const QRect box(button->mapTo(page, QPoint(0, 0)), button->size());
      QVERIFY2(button->isVisible(), key);
      QVERIFY2(box.left() > title.right(), key);
      QVERIFY2(box.top() < title.bottom() && box.bottom() > title.top(), key);
      // Inside the page's right padding of 28.
      QVERIFY2(box.right() < page->width() - 28,
               qPrintable(QString("%1 %2").arg(key).arg(box.right())));
      QVERIFY2(box.width() >= button->sizeHint().width(), key);
      if (button->text().isEmpty()) {
        ++shownSymbols;
        QVERIFY2(!button->toolTip().isEmpty(), key);
      }
    }
    QCOMPARE(shownSymbols, symbols);
    QCOMPARE(page->findChild<MacButton*>("doctor-run")->text(),
             language == "ru" ? QStringLiteral("Проверить") : QStringLiteral("Check"));
    QCOMPARE(page->findChild<MacButton*>("doctor-support")->toolTip().isEmpty(), symbols == 0);
    if (busy) f.core.answerHeld(0, Answer::ok(object(kMixed)));
    WAIT_FOR(!page->busy());
    f.core.script("doctor", {Answer::ok(object(kMixed))});
    QTest::mouseClick(page->findChild<MacButton*>("doctor-send"), Qt::LeftButton);
    WAIT_FOR(page->result().has_value() && !page->busy());
    QCOMPARE(sentSend(f.core), QJsonValue(true));
  }

  // Before the first check: the explanation, three enabled buttons, nothing sent.
  void beforeTheFirstCheck() {
    StateFixture f;
    f.core.script("status", {Answer::ok(status())});
    QVERIFY(f.refresh().ok());
    Page p(*f.state);
    QVERIFY(p.find("doctor-intro")->isVisible());
    QVERIFY(!p.find("doctor-result")->isVisible());
    QVERIFY(!p.find("doctor-busy")->isVisible());
    QCOMPARE(p.find<MacRow>("doctor-intro-row")->title(),
             QStringLiteral("Checks network, certificate, sign-in, policy and the drive. Press "
                            "\"Check\"."));
    for (const char* key : {"doctor-support", "doctor-send", "doctor-run"})
      QVERIFY2(p.enabled(key), key);
    QCOMPARE(app::test::commands(f.core), QStringList{"status"});
    // A later status redraws the language and leaves the page without a result.
    f.core.script("status", {Answer::ok(status("ru"))});
    QVERIFY(f.refresh().ok());
    QCOMPARE(p.page->title(), QStringLiteral("Самопроверка"));
    QCOMPARE(p.find<MacButton>("doctor-run")->text(), QStringLiteral("Проверить"));
    QCOMPARE(app::test::commands(f.core), (QStringList{"status", "status"}));
  }

  // The result view: each status with its symbol, colour and pill; an unknown status with the red
  // cross and its own text; the repair after the id. "Check and send" differs only by "send".
  void resultOfMixedStatuses() {
    StateFixture f;
    f.core.script("status", {Answer::ok(status())});
    QVERIFY(f.refresh().ok());
    f.core.script("doctor", {Answer::ok(object(kMixed))});
    Page p(*f.state);
    p.click("doctor-run");
    QVERIFY(p.idle());
    QCOMPARE(sentSend(f.core), QJsonValue(false));
    QVERIFY(!p.find("doctor-intro")->isVisible());
    QCOMPARE(p.find<MacGroup>("doctor-result")->header(), QStringLiteral("Result: Failure"));
    const QStringList shown{
        "Сеть доступна | network | OK",
        "Кэш превышал лимит | cache  ·  удалено 3 файла | Fixed",
        "Часы отстают на 90 с | clock | Warning",
        "Вход не выполнен | login | Failure",
        "Диск проверяется | drive | later",
    };
    QCOMPARE(p.described(), shown);
    const struct {
      app::MacGlyph glyph;
      QRgb color;
    } looks[] = {{app::MacGlyph::CheckCircleFill, 0xFF30D158},
                 {app::MacGlyph::Wrench, 0xFF30D158},
                 {app::MacGlyph::WarningFill, 0xFFFF9F0A},
                 {app::MacGlyph::XCircleFill, 0xFFFF453A},
                 {app::MacGlyph::XCircleFill, 0xFFFF453A}};
    const QList<MacRow*> rows = p.rows();
    for (int i = 0; i < rows.size(); ++i) {
      auto* glyph = qobject_cast<app::MacGlyphView*>(rows[i]->leading());
      QVERIFY(glyph);
      QCOMPARE(glyph->glyph(), looks[i].glyph);
      QCOMPARE(rows[i]->findChild<MacStatusPill*>("doctor-status")->color(),
               QColor::fromRgba(looks[i].color));
    }

    // The same result sent: the same rows, no new widget, "send" true.
    p.click("doctor-send");
    QVERIFY(p.idle());
    QCOMPARE(f.core.count("doctor"), 2);
    QCOMPARE(sentSend(f.core), QJsonValue(true));
    QCOMPARE(p.rows(), rows);
    QCOMPARE(p.described(), shown);

    // The language changes every text in place.
    f.core.script("status", {Answer::ok(status("ru"))});
    QVERIFY(f.refresh().ok());
    QCOMPARE(p.find<MacGroup>("doctor-result")->header(), QStringLiteral("Итог: Сбой"));
    QCOMPARE(p.described()[1], QStringLiteral("Кэш превышал лимит | cache  ·  удалено 3 файла | "
                                              "Исправлено"));
    QCOMPARE(p.described()[4], QStringLiteral("Диск проверяется | drive | later"));
    QCOMPARE(p.rows(), rows);
    QVERIFY(app::test::cutLabels(p.page).isEmpty());
  }

  // A result without "checks" shows the titled group without rows; one without "overall" an empty
  // title word.
  void resultWithoutChecks() {
    StateFixture f;
    f.core.script("status", {Answer::ok(status())});
    QVERIFY(f.refresh().ok());
    f.core.script("doctor", {Answer::ok(object(kMixed)), Answer::ok(object(R"({"overall":"ok"})")),
                             Answer::ok(QJsonObject())});
    Page p(*f.state);
    p.click("doctor-run");
    QVERIFY(p.idle());
    QCOMPARE(p.rows().size(), 5);
    p.click("doctor-run");
    QVERIFY(p.idle());
    QVERIFY(p.find("doctor-result")->isVisible());
    QCOMPARE(p.find<MacGroup>("doctor-result")->header(), QStringLiteral("Result: OK"));
    QCOMPARE(p.rows().size(), 0);
    p.click("doctor-run");
    QVERIFY(p.idle());
    QCOMPARE(p.find<MacGroup>("doctor-result")->header(), QStringLiteral("Result: "));
  }

  // While a check runs every button is disabled and the indicator turns; a failing check shows the
  // core's text, keeps the previous result, and frees the buttons when the alert is closed.
  void busyAndFailure() {
    StateFixture f;
    f.core.script("status", {Answer::ok(status())});
    QVERIFY(f.refresh().ok());
    f.core.script("doctor", {Answer::ok(object(kMixed)), Answer::hold(),
                             Answer::error("сервер не отвечает")});
    Page p(*f.state);
    p.click("doctor-run");
    QVERIFY(p.idle());
    const QStringList before = p.described();

    p.click("doctor-send");
    WAIT_FOR(f.core.held() == 1);
    QVERIFY(p.page->busy());
    QVERIFY(p.find("doctor-busy")->isVisible());
    for (const char* key : {"doctor-support", "doctor-send", "doctor-run"})
      QVERIFY2(!p.enabled(key), key);
    QTest::mouseClick(p.find<MacButton>("doctor-run"), Qt::LeftButton);
    p.page->saveReport();
    QCOMPARE(f.core.count("doctor"), 2);
    QCOMPARE(f.core.count("support_report"), 0);
    f.core.answerHeld(0, Answer::error("сервер не отвечает"));

    MacAlert* alert = p.alert();
    QVERIFY(alert);
    QCOMPARE(alert->title(), QStringLiteral("Error"));
    QCOMPARE(alert->message(), QStringLiteral("сервер не отвечает"));
    QVERIFY(p.page->busy());
    QCOMPARE(p.described(), before);
    alert->finish(true);
    QVERIFY(p.idle());
    QVERIFY(!p.find("doctor-busy")->isVisible());
    for (const char* key : {"doctor-support", "doctor-send", "doctor-run"})
      QVERIFY2(p.enabled(key), key);
    QCOMPARE(p.described(), before);

    // A page that is not on screen shows no alert and is free again at once.
    p.window.hide();
    p.page->run(false);
    QVERIFY(p.idle());
    QVERIFY(MacAlert::openAlerts(p.page).isEmpty());
    QCOMPARE(p.described(), before);
  }

  // The report goes to a new file in the downloads folder and that folder is opened; the core's
  // refusal is shown and nothing is opened.
  void supportReport() {
    StateFixture f;
    f.core.script("status", {Answer::ok(status())});
    QVERIFY(f.refresh().ok());
    f.core.script("support_report",
                  {Answer::ok(QJsonObject{{"checks", 9}}),
                   Answer::error("файл уже существует: отчёт пишется только в новый файл")});
    Opened opened;
    Page p(*f.state);
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    QVERIFY(downloads.startsWith(f.home.path()));
    p.click("doctor-support");
    QVERIFY(p.idle());
    QString path;
    for (const QByteArray& line : f.core.requests())
      if (QJsonDocument::fromJson(line)["cmd"] == "support_report")
        path = QJsonDocument::fromJson(line)["path"].toString();
    QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(downloads) +
                                "/Skerry-отчёт-\\d{4}-\\d\\d-\\d\\d-\\d{4}\\.txt$")
                 .match(path)
                 .hasMatch(),
             qPrintable(path));
    QCOMPARE(opened.urls, QList<QUrl>{QUrl::fromLocalFile(downloads)});

    p.click("doctor-support");
    MacAlert* alert = p.alert();
    QVERIFY(alert);
    QCOMPARE(alert->message(),
             QStringLiteral("файл уже существует: отчёт пишется только в новый файл"));
    alert->finish(true);
    QVERIFY(p.idle());
    QCOMPARE(opened.urls.size(), 1);
    QVERIFY(p.enabled("doctor-support"));
  }

  // Before the first check and with a result of every status, in both languages and appearances.
  void screenshots() {
    StateFixture f;
    f.core.script("status", {Answer::ok(status())});
    QVERIFY(f.refresh().ok());
    f.core.script("doctor", {Answer::ok(object(kMixed))});
    Page p(*f.state);
    Page withResult(*f.state);
    withResult.click("doctor-run");
    QVERIFY(withResult.idle());
    // A check that never ends: the indicator takes its room in the header too.
    f.core.script("doctor", {Answer::hold()});
    Page busy(*f.state);
    busy.click("doctor-run");
    WAIT_FOR(f.core.held() == 1);
    // In the window at its narrowest, once the state has started.
    f.start();
    app::MacWindow narrow(*f.state);
    narrow.resize(880, 560);
    narrow.select(4);
    app::test::forEachLook([&](const app::L& l) {
      f.core.script("status", {Answer::ok(status(l.localeName()))});
      QVERIFY(f.refresh().ok());
      for (Page* page : {&p, &withResult, &busy})
        QVERIFY2(!page->page->titleLabel()->elided(), qPrintable(page->page->title()));
      QVERIFY(!app::test::saveScreenshot(&p.window, "doctor-before").isEmpty());
      QVERIFY(!app::test::saveScreenshot(&narrow, "doctor-window-880").isEmpty());
      QVERIFY(!app::test::saveScreenshot(&withResult.window, "doctor-result").isEmpty());
      QVERIFY2(app::test::cutLabels(&p.window).isEmpty(),
               qPrintable(app::test::cutLabels(&p.window).join(", ")));
      QVERIFY2(app::test::cutLabels(&withResult.window).isEmpty(),
               qPrintable(app::test::cutLabels(&withResult.window).join(", ")));
    });
  }

  // The page against the real core and the fake company server.
  void againstTheRealCore();
};

namespace {

// The real core with the in-process fake company server (plain HTTP) added as its server, and the
// page over the state of that core.
struct CorePage : app::test::RealCore {
  CorePage() {
    QVERIFY(direct("add_storage", {{"server", QString::fromStdString(server->url())}}).ok());
    QVERIFY(direct("set_ui_language", {{"language", "en"}}).ok());
    QVERIFY(refresh());
  }
  ~CorePage() { page.reset(); }

  std::unique_ptr<Page> page;
};

}  // namespace

// "Check" shows the core's own checks in its order; "Save report" writes a new file in the
// downloads folder, and with the names of this minute and the next taken it writes beside them,
// never over.
void DoctorPageTest::againstTheRealCore() {
  CorePage r;
  Opened opened;
  r.page = std::make_unique<Page>(*r.state);
  Page& p = *r.page;
  p.click("doctor-run");
  QVERIFY(p.idle());
  const app::Reply own = r.direct("doctor", {{"send", false}});
  QVERIFY(own.ok());
  QStringList ids;
  for (const QJsonValue& check : own->value("checks").toArray())
    ids << check.toObject().value("id").toString();
  QVERIFY(ids.size() > 3);
  QStringList shown;
  for (MacRow* row : p.rows()) shown << row->subtitle().section("  ·  ", 0, 0);
  QCOMPARE(shown, ids);
  QVERIFY(p.page->result()->value("overall").isString());

  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  QVERIFY(downloads.startsWith(r.home.path()));
  p.click("doctor-support");
  QVERIFY(p.idle());
  QVERIFY(MacAlert::openAlerts(p.page).isEmpty());
  QStringList written = QDir(downloads).entryList(QDir::Files);
  QCOMPARE(written.size(), 1);
  QFile report(downloads + "/" + written.first());
  QVERIFY(report.open(QIODevice::ReadOnly));
  QVERIFY(QString::fromUtf8(report.readAll()).contains("Отчёт Skerry для поддержки"));
  QCOMPARE(opened.urls, QList<QUrl>{QUrl::fromLocalFile(downloads)});

  // The names of this minute and the next are taken: the report goes beside them.
  const QDateTime now = QDateTime::currentDateTime();
  QStringList taken;
  for (const QDateTime& at : {now, now.addSecs(60)}) {
    const QString name = app::supportReportName(at);
    if (!QFile::exists(downloads + "/" + name)) {
      QFile file(downloads + "/" + name);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write("kept");
    }
    taken << name;
  }
  taken.removeDuplicates();
  QMap<QString, QByteArray> before;
  for (const QString& name : QDir(downloads).entryList(QDir::Files)) {
    QFile file(downloads + "/" + name);
    QVERIFY(file.open(QIODevice::ReadOnly));
    before[name] = file.readAll();
  }
  p.click("doctor-support");
  QVERIFY(p.idle());
  QVERIFY(MacAlert::openAlerts(p.page).isEmpty());
  const QStringList after = QDir(downloads).entryList(QDir::Files);
  QCOMPARE(after.size(), before.size() + 1);
  for (auto it = before.begin(); it != before.end(); ++it) {
    QFile file(downloads + "/" + it.key());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), it.value());
  }
  QString added;
  for (const QString& name : after)
    if (!before.contains(name)) added = name;
  QVERIFY2(added.endsWith(" (2).txt"), qPrintable(added));

  // The core itself refuses an existing file.
  const app::Reply refused =
      r.direct("support_report", {{"path", downloads + "/" + taken.first()}});
  QVERIFY(!refused.ok());
  QVERIFY2(refused.failure().text.contains("уже существует"), qPrintable(refused.failure().text));
}

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  DoctorPageTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "doctor_page_test.moc"
