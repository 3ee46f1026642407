// The folder pairs page, the add-pair sheet and the exclusions editor offscreen against the
// scripted core, driven through their controls by their keys.

#include <QJsonArray>
#include <QJsonDocument>
#include <QLayout>
#include <QPointer>
#include <QSet>
#include <QtTest>

#include "display.h"
#include "servers.h"
#include "support/screenshot.h"
#include "support/state_fixture.h"
#include "support/temp_home.h"
#include "support/views.h"
#include "ui/app_root.h"
#include "ui/macos/add_pair_sheet.h"
#include "ui/macos/ignore_editor.h"
#include "ui/macos/pairs_page.h"
#include "ui/macos/widgets.h"

using app::MacAddPairSheet;
using app::MacButton;
using app::MacPairsPage;
using app::MacRow;
using app::test::Answer;
using app::test::object;
using app::test::Opened;
using app::test::StateFixture;

namespace {

QJsonObject storage(bool loggedIn) {
  return QJsonObject{{"key", "k1"}, {"title", "Example"}, {"logged_in", loggedIn}};
}

QJsonObject status(const QJsonArray& pairs, bool loggedIn = true, const QString& language = "en") {
  return QJsonObject{{"version", "0.1.95"},
                     {"ui_language", language},
                     {"storages", QJsonArray{storage(loggedIn)}},
                     {"pairs", pairs}};
}

// The requests of one command, parsed, in order.
QList<QJsonObject> sent(const app::test::FakeCore& core, const QString& command) {
  QList<QJsonObject> out;
  for (const QByteArray& line : core.requests()) {
    const QJsonObject request = QJsonDocument::fromJson(line).object();
    if (request.value("cmd") == command) out << request;
  }
  return out;
}

// Clicks a control that must be shown and enabled.
void click(QWidget* root, const QString& key) {
  auto* button = root->findChild<QAbstractButton*>(key);
  QVERIFY2(button != nullptr, qPrintable(key));
  QVERIFY2(button->isVisible() && button->isEnabled(), qPrintable(key));
  QTest::mouseClick(button, Qt::LeftButton);
}

template <class T = QWidget>
T* find(const QWidget* root, const QString& key) {
  return root->findChild<T*>(key);
}

// The page on a window-sized host, over a started state.
struct Page {
  explicit Page(StateFixture& f, app::LocalFolderChooser chooser = {})
      : page(new MacPairsPage(*f.state, &host, std::move(chooser))) {
    host.resize(860, 900);
    page->resize(860, 900);
    host.show();
  }
  QWidget host;
  MacPairsPage* page;
};

// The only alert open over the widget's window.
app::MacAlert* alert(QWidget* place) {
  const auto alerts = app::MacAlert::openAlerts(place);
  return alerts.size() == 1 ? alerts.first() : nullptr;
}

QAbstractButton* alertButton(app::MacAlert* alert, const QString& key) {
  for (QAbstractButton* button : alert->buttons())
    if (button->objectName() == key) return button;
  return nullptr;
}

// A chooser that answers what the test set.
struct Chooser {
  std::optional<QString> answer;
  int asked = 0;
  app::LocalFolderChooser fn() {
    return [this](QWidget*, std::function<void(std::optional<QString>)> done) {
      ++asked;
      done(answer);
    };
  }
};

const QJsonArray kStorages{
    QJsonObject{{"id", "s1"}, {"kind", "personal"}, {"title", "Личное"}, {"root_id", "r1"}},
    QJsonObject{{"id", "s2"}, {"kind", "team"}, {"title", "Команда"}, {"root_id", "r2"}}};
const QJsonArray kFolders{QJsonObject{{"id", "f1"}, {"name", "Проекты"}},
                          QJsonObject{{"id", "f2"}, {"name", 2026}}};

// The add-pair sheet over the page with the chooser's folder and the first storage's root picked,
// ready for "Create pair"; the test fails when the sheet does not load.
struct OpenSheet {
  MacAddPairSheet* sheet;
  QPointer<app::MacSheet> open;
};
OpenSheet readyToCreate(StateFixture& f, Page& p, Chooser& chooser) {
  auto* sheet = new MacAddPairSheet(*f.state, chooser.fn());
  const QPointer<app::MacSheet> open = app::showMacSheet(p.page, sheet);
  if (!app::test::waitFor("the add-pair sheet to load", [&] { return !sheet->loading(); }))
    return {sheet, open};
  click(sheet, "add-pair-choose");
  QTest::mouseClick(find(sheet, "add-pair-item-r1"), Qt::LeftButton);
  return {sheet, open};
}

}  // namespace

class PairsPageTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void init() { app::setMacAnimations(false); }

  // Every display state: the pill's label and colour, the problem row (a stop wins over the last
  // error), the skipped rows, the pause button and the main row's subtitle.
  void displayStates_data() {
    QTest::addColumn<QJsonObject>("pair");
    QTest::addColumn<QString>("pill");
    QTest::addColumn<QColor>("color");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QStringList>("skipped");
    QTest::addColumn<QString>("pause");
    QTest::addColumn<QString>("subtitle");
    const QColor accent(0xFF0A7AFF);
    QTest::newRow("no status: first")
        << object(R"({"id":"p","local_path":"/a"})") << "First comparison with the server…"
        << accent << "" << QStringList() << "Pause"
        << "Both ways  ·  0 files";
    QTest::newRow("ok")
        << object(R"({"id":"p","local_path":"/a","direction":"upload_only","status":{"cycles":3,)"
                  R"("files_tracked":1,"last_cycle_at":"2026-11-13T09:05:00"}})")
        << "Everything is in sync" << QColor(0xFF30D158) << "" << QStringList() << "Pause"
        << "Upload only  ·  1 file  ·  synced " + app::shortDate(QString("2026-11-13T09:05:00"));
    QTest::newRow("syncing")
        << object(R"({"id":"p","local_path":"/a","direction":"download_only",)"
                  R"("status":{"cycles":1,"work_total":4,"work_done":1,"files_tracked":5}})")
        << "Syncing: 1 of 4" << accent << "" << QStringList() << "Pause"
        << "Download only  ·  5 files";
    QTest::newRow("paused")
        << object(
               R"({"id":"p","local_path":"/a","paused":true,"status":{"cycles":2,"skipped":["a.tmp"]}})")
        << "Paused" << QColor(0xFF8E8E93) << "" << QStringList{"a.tmp"} << "Resume"
        << "Both ways  ·  0 files";
    QTest::newRow("stopped wins over the last error")
        << object(R"({"id":"p","local_path":"/a","paused":false,"status":{"cycles":2,)"
                  R"("paused_reason":"много удалений","last_error":"сеть"}})")
        << "Stopped: needs your review" << QColor(0xFFFF9F0A) << "Stopped: много удалений"
        << QStringList() << "Resume"
        << "Both ways  ·  0 files";
    QTest::newRow("error")
        << object(R"({"id":"p","local_path":"/a","status":{"cycles":2,"last_error":"нет доступа",)"
                  R"("skipped":["x/y.part","z"]}})")
        << "Some errors, will retry automatically" << QColor(0xFFFF453A)
        << "Last error: нет доступа" << QStringList{"x/y.part", "z"} << "Pause"
        << "Both ways  ·  0 files";
  }
  void displayStates() {
    QFETCH(QJsonObject, pair);
    QFETCH(QString, pill);
    QFETCH(QColor, color);
    QFETCH(QString, problem);
    QFETCH(QStringList, skipped);
    QFETCH(QString, pause);
    QFETCH(QString, subtitle);
    StateFixture f;
    f.core.script("status", {Answer::ok(status({pair}))});
    f.start();
    Page p(f);
    auto* state = find<app::MacStatusPill>(p.page, "pair-state-p");
    QCOMPARE(state->text(), pill);
    QCOMPARE(state->color(), color);
    QCOMPARE(find<MacRow>(p.page, "pair-main-p")->title(), QStringLiteral("/a"));
    QCOMPARE(find<MacRow>(p.page, "pair-main-p")->subtitle(), subtitle);
    auto* problemRow = find<MacRow>(p.page, "pair-problem-p");
    QCOMPARE(problemRow->isVisible(), !problem.isEmpty());
    if (!problem.isEmpty()) QCOMPARE(problemRow->title(), problem);
    QStringList shownSkipped;
    for (int i = 0;; ++i) {
      auto* row = find<MacRow>(p.page, QString("pair-skipped-p-%1").arg(i));
      if (row == nullptr || !row->isVisible()) break;
      shownSkipped << row->title();
    }
    QCOMPARE(shownSkipped, skipped);
    auto* pauseButton = find<MacButton>(p.page, "pair-pause-p");
    QCOMPARE(pauseButton->text(), pause);
    QCOMPARE(pauseButton->kind(),
             pause == "Resume" ? app::MacButtonKind::Primary : app::MacButtonKind::Secondary);
    QCOMPARE(find<app::MacGroup>(p.page, "pair-p")->rows().last()->objectName(),
             QStringLiteral("pair-actions-p"));

    // The explanation alert: the state's label and explanation.
    const auto l = app::makeLEn();
    QCOMPARE(find<MacRow>(p.page, "pair-explain-p")->subtitle(),
             app::syncStateOf(*l, pair).detail.value_or(""));
    QTest::mouseClick(find(p.page, "pair-explain-p"), Qt::LeftButton);
    QVERIFY(alert(p.page) != nullptr);
    QCOMPARE(alert(p.page)->title(), pill);
    QCOMPARE(alert(p.page)->message(), app::syncStateOf(*l, pair).explanation);
    alert(p.page)->finish(true);
  }

  // A 300-character name without spaces, in the pair's folder and in a skipped file, is cut with an
  // ellipsis at the row's line limits, in both languages; no text of the page is cut short.
  void longNamesEndInAnEllipsis_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("name");
    QTest::newRow("en") << "en" << QStringLiteral("Quarterly_report_") + QString(283, 'x');
    QTest::newRow("ru") << "ru"
                        << QStringLiteral("Отчёт_за_квартал_") + QString(283, QChar(0x0436));
  }
  void longNamesEndInAnEllipsis() {
    QFETCH(QString, language);
    QFETCH(QString, name);
    QCOMPARE(name.size(), 300);
    const QJsonObject pair{
        {"id", "p"},
        {"local_path", "/home/anna/" + name},
        {"remote_title", "Отчёты"},
        {"status",
         QJsonObject{{"cycles", 1}, {"skipped", QJsonArray{name + ".docx — недопустимое имя"}}}}};
    StateFixture f;
    f.core.script("status", {Answer::ok(status({pair}, true, language))});
    f.start();
    Page p(f);
    p.host.resize(880 - 232, 900);  // the pages' width in the smallest window
    p.page->resize(p.host.size());
    QApplication::processEvents();
    for (const QString key : {"pair-main-p", "pair-skipped-p-0"}) {
      auto* row = find<MacRow>(p.page, key);
      QVERIFY2(row != nullptr && row->isVisible(), qPrintable(key));
      const QStringList lines = row->titleLabel()->shownLines();
      QCOMPARE(lines.size(), 2);
      QVERIFY2(lines.last().endsWith(QChar(0x2026)), qPrintable(lines.last()));
    }
    QCOMPARE(app::test::cutLabels(&p.host), QStringList());
  }

  // A skipped file's long name gives way in its middle on one line: the name's end and the reason
  // after it stay in view.
  void aSkippedNameGivesWayInItsMiddle_data() {
    QTest::addColumn<QString>("language");
    QTest::newRow("en") << "en";
    QTest::newRow("ru") << "ru";
  }
  void aSkippedNameGivesWayInItsMiddle() {
    QFETCH(QString, language);
    const QString reason = QStringLiteral(": загрузка запрещена политикой");
    const QString name = QStringLiteral("Проекты/Установщики/Программа_установки_") +
                         QString(120, QChar(0x0436)) + QStringLiteral("_версия_2.exe");
    const QJsonObject pair{
        {"id", "p"},
        {"local_path", "/home/anna/Проекты"},
        {"remote_title", "Проекты"},
        {"status", QJsonObject{{"cycles", 1}, {"skipped", QJsonArray{name + reason}}}}};
    StateFixture f;
    f.core.script("status", {Answer::ok(status({pair}, true, language))});
    f.start();
    Page p(f);
    p.host.resize(880 - 232, 900);
    p.page->resize(p.host.size());
    QApplication::processEvents();
    auto* row = find<MacRow>(p.page, "pair-skipped-p-0");
    QVERIFY(row != nullptr && row->isVisible());
    QCOMPARE(row->title(), name + reason);
    const QStringList lines = row->titleLabel()->shownLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith("Проекты/") && lines.first().contains(QChar(0x2026)) &&
                 lines.first().endsWith("_версия_2.exe" + reason),
             qPrintable(lines.first()));
    QVERIFY(row->titleLabel()->textRect().width() <= row->titleLabel()->width());
  }

  // The actions send exactly the pair's id; the pause button follows "held"; a refusal is shown in
  // the error alert; "Open in Finder" hands the local folder to the desktop.
  void actions() {
    StateFixture f;
    const QJsonArray pairs{
        object(R"({"id":"p1","local_path":"/home/a/Docs","remote_title":"Личное"})"),
        object(R"({"id":"p2","local_path":"/b","remote_title":"Личное","paused":true})"),
        object(R"({"id":"p3","local_path":"/c","status":{"paused_reason":"r"}})")};
    f.core.script("status", {Answer::ok(status(pairs))});
    f.core.script("pair_pause", {Answer::ok(QJsonObject{{"ok", true}})});
    f.core.script("pair_resume", {Answer::ok(QJsonObject{{"ok", true}})});
    f.core.script("pair_sync", {Answer::ok(QJsonObject()), Answer::error("пары p1 нет")});
    f.start();
    Page p(f);
    // Every pair in the status's order, the same remote title twice.
    QStringList groups;
    for (auto* group : p.page->findChildren<app::MacGroup*>())
      if (group->objectName().startsWith("pair-") && group->isVisible())
        groups << group->objectName() + "=" + group->header();
    QCOMPARE(groups, (QStringList{"pair-p1=Личное", "pair-p2=Личное", "pair-p3="}));

    click(p.page, "pair-pause-p1");
    click(p.page, "pair-pause-p2");
    click(p.page, "pair-pause-p3");
    click(p.page, "pair-sync-p1");
    WAIT_FOR(f.core.count("pair_sync") == 1 && f.core.count("pair_resume") == 2);
    QCOMPARE(sent(f.core, "pair_pause"),
             (QList<QJsonObject>{{{"cmd", "pair_pause"}, {"id", "p1"}}}));
    QCOMPARE(sent(f.core, "pair_resume"),
             (QList<QJsonObject>{{{"cmd", "pair_resume"}, {"id", "p2"}},
                                 {{"cmd", "pair_resume"}, {"id", "p3"}}}));
    QCOMPARE(sent(f.core, "pair_sync"), (QList<QJsonObject>{{{"cmd", "pair_sync"}, {"id", "p1"}}}));
    // Each command refreshed the status.
    WAIT_FOR(f.core.count("status") >= 5);

    click(p.page, "pair-sync-p1");
    WAIT_FOR(alert(p.page) != nullptr);
    QCOMPARE(alert(p.page)->title(), QStringLiteral("Error"));
    QCOMPARE(alert(p.page)->message(), QStringLiteral("пары p1 нет"));
    alert(p.page)->finish(true);

    Opened opened;
    click(p.page, "pair-open-p1");
    QCOMPARE(opened.urls, QList<QUrl>{QUrl::fromLocalFile("/home/a/Docs")});

    // A held pair's "Sync now" says why nothing would happen and sends nothing.
    const int syncs = f.core.count("pair_sync");
    click(p.page, "pair-sync-p3");
    WAIT_FOR(alert(p.page) != nullptr);
    QCOMPARE(alert(p.page)->title(), QStringLiteral("Sync is stopped"));
    QCOMPARE(alert(p.page)->message(),
             QStringLiteral("Stopped: r. Check the changes, then press Resume to sync."));
    alert(p.page)->finish(true);
    WAIT_FOR(alert(p.page) == nullptr);
    click(p.page, "pair-sync-p2");
    WAIT_FOR(alert(p.page) != nullptr);
    QCOMPARE(alert(p.page)->title(), QStringLiteral("The pair is paused"));
    alert(p.page)->finish(true);
    QCOMPARE(f.core.count("pair_sync"), syncs);
  }

  // "Remove" asks first: Cancel sends nothing, "Remove" sends "pair_remove" with the id.
  void removeAsksFirst() {
    StateFixture f;
    const QJsonObject pair = object(R"({"id":"p1","local_path":"/a","remote_title":"R"})");
    f.core.script("status", {Answer::ok(status({pair}))});
    f.core.script("pair_remove", {Answer::ok(QJsonObject{{"ok", true}})});
    f.start();
    Page p(f);
    click(p.page, "pair-remove-p1");
    QVERIFY(alert(p.page) != nullptr);
    QCOMPARE(alert(p.page)->title(), QStringLiteral("Remove"));
    QCOMPARE(alert(p.page)->message(),
             QStringLiteral("Remove the pair? Local files stay in place."));
    QTest::mouseClick(alertButton(alert(p.page), "pair-remove-cancel"), Qt::LeftButton);
    WAIT_FOR(alert(p.page) == nullptr);
    f.settle();
    QCOMPARE(f.core.count("pair_remove"), 0);

    f.core.script("status", {Answer::ok(status({}))});
    click(p.page, "pair-remove-p1");
    QTest::mouseClick(alertButton(alert(p.page), "pair-remove-confirm"), Qt::LeftButton);
    WAIT_FOR(find(p.page, "pair-p1") == nullptr);
    QCOMPARE(sent(f.core, "pair_remove"),
             (QList<QJsonObject>{{{"cmd", "pair_remove"}, {"id", "p1"}}}));
    QVERIFY(find(p.page, "pairs-empty")->isVisible());
  }

  // No pairs: only the no-pairs text; "Add folder" only with a signed-in storage, and it opens the
  // sheet.
  void emptyPageAndTheAddButton() {
    StateFixture f;
    f.core.script("status", {Answer::ok(status({}, false))});
    f.core.script("list_remote", {Answer::ok(kStorages)});
    f.start();
    Page p(f);
    QVERIFY(find(p.page, "pairs-empty")->isVisible());
    QCOMPARE(find<MacRow>(p.page, "pairs-empty")->title(),
             QStringLiteral("No sync pairs yet. Add a local folder and a server folder."));
    QVERIFY(!find(p.page, "pairs-add")->isEnabled());
    QCOMPARE(p.page->title(), QStringLiteral("Sync folders"));

    f.core.script("status", {Answer::ok(status({}, true))});
    QVERIFY(f.refresh().ok());
    click(p.page, "pairs-add");
    const auto sheets = app::MacSheet::openSheets(p.page);
    QCOMPARE(sheets.size(), 1);
    QVERIFY(qobject_cast<MacAddPairSheet*>(sheets.first()->content()) != nullptr);
  }

  // A status that changed nothing makes and paints no widget; reordered pairs keep their groups;
  // the exclusions count follows "ignore"; the language switch redraws the same widgets.
  void rendersInPlace() {
    StateFixture f;
    QJsonArray pairs{object(R"({"id":"p1","local_path":"/a","status":{"cycles":1}})"),
                     object(R"({"id":"p2","local_path":"/b","ignore":["*.bak","node_modules"]})")};
    f.core.script("status", {Answer::ok(status(pairs))});
    f.start();
    Page p(f);
    QCOMPARE(find<MacButton>(p.page, "pair-ignore-p1")->text(), QStringLiteral("Exclusions: 0"));
    QCOMPARE(find<MacButton>(p.page, "pair-ignore-p2")->text(), QStringLiteral("Exclusions: 2"));

    const auto widgets = [&] {
      const auto list = p.page->findChildren<QWidget*>();
      return QSet<QWidget*>(list.begin(), list.end());
    };
    const QSet<QWidget*> before = widgets();
    app::test::PaintCounter paints(&p.host);
    paints.settle();
    QVERIFY(f.refresh().ok());
    for (int pass = 0; pass < 3; ++pass) QApplication::processEvents();
    QCOMPARE(widgets(), before);
    QCOMPARE(paints.paints(), 0);

    QPointer<QWidget> group2 = find(p.page, "pair-p2");
    f.core.script("status", {Answer::ok(status({pairs[1], pairs[0]}, true, "ru"))});
    QVERIFY(f.refresh().ok());
    QCOMPARE(widgets(), before);
    QCOMPARE(find<MacButton>(p.page, "pair-ignore-p2")->text(), QStringLiteral("Исключения: 2"));
    QCOMPARE(find<MacButton>(p.page, "pair-sync-p1")->text(),
             QStringLiteral("Синхронизировать сейчас"));
    QCOMPARE(find<MacRow>(p.page, "pair-main-p1")->subtitle(),
             QStringLiteral("В обе стороны  ·  0 файлов"));
    QCOMPARE(p.page->title(), QStringLiteral("Папки синхронизации"));
    auto* groups = find(p.page, "pairs-groups");
    QCOMPARE(groups->layout()->itemAt(0)->widget(), group2.data());
  }

  // The sheet walks the storages and folders; the crumbs cut and reload; a failed load keeps its
  // crumb and the box shows the error; "Files" goes back to the storages.
  void sheetBrowsing() {
    StateFixture f;
    f.core.script("status", {Answer::ok(status({}))});
    f.core.script("list_remote",
                  {Answer::ok(kStorages), Answer::ok(kFolders), Answer::error("сервер недоступен"),
                   Answer::ok(kFolders), Answer::ok(QJsonArray()), Answer::ok(kStorages)});
    f.start();
    Page p(f);
    Chooser chooser{"/home/a/Docs/"};
    const int refreshes = f.core.count("status");
    auto* sheet = new MacAddPairSheet(*f.state, chooser.fn());
    app::showMacSheet(p.page, sheet);
    QVERIFY(sheet->loading());
    WAIT_FOR(!sheet->loading());
    QCOMPARE(sheet->items(), (QList<MacAddPairSheet::Item>{{"r1", "Личное"}, {"r2", "Команда"}}));
    QVERIFY(find(sheet, "add-pair-item-r1")->isVisible());
    QCOMPARE(find<MacRow>(sheet, "add-pair-item-r2")->title(), QStringLiteral("Команда"));
    // A local folder alone is not enough.
    click(sheet, "add-pair-choose");
    QCOMPARE(*sheet->localPath(), QStringLiteral("/home/a/Docs"));
    QCOMPARE(find<MacRow>(sheet, "add-pair-local")->title(), QStringLiteral("/home/a/Docs"));
    QVERIFY(!find(sheet, "add-pair-create")->isEnabled());

    QTest::mouseClick(find(sheet, "add-pair-item-r1"), Qt::LeftButton);
    QCOMPARE(sheet->crumbs(), (QList<MacAddPairSheet::Item>{{"r1", "Личное"}}));
    QVERIFY(find(sheet, "add-pair-create")->isEnabled());
    WAIT_FOR(!sheet->loading());
    QCOMPARE(sheet->items(), (QList<MacAddPairSheet::Item>{{"f1", "Проекты"}, {"f2", "2026"}}));
    QCOMPARE(find<app::MacLinkButton>(sheet, "add-pair-crumb-0")->text(), QStringLiteral("Личное"));

    // Entering a folder fails: its crumb stays and Create still pairs it.
    QTest::mouseClick(find(sheet, "add-pair-item-f1"), Qt::LeftButton);
    WAIT_FOR(!sheet->loading());
    QCOMPARE(*sheet->error(), QStringLiteral("сервер недоступен"));
    QVERIFY(find(sheet, "add-pair-error")->isVisible());
    QCOMPARE(find<app::MacLabel>(sheet, "add-pair-error")->text(),
             QStringLiteral("сервер недоступен"));
    QCOMPARE(sheet->crumbs().size(), 2);
    QVERIFY(find(sheet, "add-pair-create")->isEnabled());

    // The crumb of the storage cuts the path after it and loads it again; an empty folder shows
    // an empty list.
    click(sheet, "add-pair-crumb-0");
    QCOMPARE(sheet->crumbs().size(), 1);
    WAIT_FOR(!sheet->loading());
    QVERIFY(!sheet->error());
    QTest::mouseClick(find(sheet, "add-pair-item-f2"), Qt::LeftButton);
    WAIT_FOR(!sheet->loading());
    QVERIFY(sheet->items().isEmpty());
    QVERIFY(find(sheet, "add-pair-list")->isVisible());
    QVERIFY(find(sheet, "add-pair-item-f1") == nullptr);

    click(sheet, "add-pair-crumb-files");
    QVERIFY(sheet->crumbs().isEmpty());
    QVERIFY(!find(sheet, "add-pair-create")->isEnabled());
    WAIT_FOR(!sheet->loading());

    QCOMPARE(sent(f.core, "list_remote"),
             (QList<QJsonObject>{{{"cmd", "list_remote"}},
                                 {{"cmd", "list_remote"}, {"folder_id", "r1"}},
                                 {{"cmd", "list_remote"}, {"folder_id", "f1"}},
                                 {{"cmd", "list_remote"}, {"folder_id", "r1"}},
                                 {{"cmd", "list_remote"}, {"folder_id", "f2"}},
                                 {{"cmd", "list_remote"}}}));
    // Browsing went past the state: no refresh.
    QCOMPARE(f.core.count("status"), refreshes);
  }

  // A reply for a level the user has already left is dropped.
  void sheetDropsAStaleReply() {
    StateFixture f;
    f.core.script("status", {Answer::ok(status({}))});
    f.core.script("list_remote", {Answer::hold(), Answer::ok(kStorages)});
    f.start();
    Page p(f);
    auto* sheet = new MacAddPairSheet(*f.state, {});
    app::showMacSheet(p.page, sheet);
    WAIT_FOR(f.core.held() == 1);
    click(sheet, "add-pair-crumb-files");
    WAIT_FOR(!sheet->loading());
    QCOMPARE(sheet->items().size(), 2);
    f.core.answerHeld(0, Answer::ok(kFolders));
    f.settle();
    QCOMPARE(sheet->items().first(), (MacAddPairSheet::Item{"r1", "Личное"}));
    QVERIFY(!sheet->loading());
  }

  // The window is rebuilt for another instance while the add-pair sheet is open (a server
  // removal finishing in the background): the sheet stands over the whole window, outside the
  // old shell, and must go with it rather than stay over the new window bound to the old state.
  void sheetGoesWithTheReplacedWindow() {
    app::test::TempHome home;
    QDir().mkpath(home.skerry());
    QFile registry(home.skerry() + "/servers.json");
    QVERIFY(registry.open(QIODevice::WriteOnly));
    registry.write(R"({"active":"default","servers":[{"instance":"default"},{"instance":"s2"}]})");
    registry.close();
    app::test::FakeCore first(app::Instance("default").socketPath());
    app::test::FakeCore second(app::Instance("s2").socketPath());
    QVERIFY(first.listen() && second.listen());
    for (app::test::FakeCore* core : {&first, &second})
      core->script("ping", {Answer::ok(QJsonObject{{"pong", true}})});
    first.script("status", {Answer::ok(status({}))});
    first.script("list_remote", {Answer::hold()});
    second.script("status", {Answer::ok(status({}, false))});
    app::HostBridge host;
    auto servers = std::make_unique<app::Servers>(
        home.skerry() + "/servers.json",
        [&](const QString& id) { return new app::AppState(app::Instance(id), host); },
        [](const QString&) {});
    servers->load();
    app::SkerryApp root(std::move(servers));
    root.resize(980, 760);
    root.show();
    WAIT_FOR([&] {
      auto* item = find(&root, "sidebar-3");
      return item != nullptr && item->isVisible();
    }());
    QTest::mouseClick(find(&root, "sidebar-3"), Qt::LeftButton);
    WAIT_FOR([&] {
      auto* add = find(&root, "pairs-add");
      return add != nullptr && add->isVisible() && add->isEnabled();
    }());
    click(&root, "pairs-add");
    WAIT_FOR(first.held() == 1);
    QCOMPARE(app::MacSheet::openSheets(&root).size(), 1);
    QPointer<app::MacSheet> sheet = app::MacSheet::openSheets(&root).first();

    QPointer<QWidget> oldShell = root.shell();
    root.servers().switchTo("s2");
    WAIT_FOR(oldShell.isNull());
    WAIT_FOR(sheet.isNull());
    // The old instance's listing answers late: nothing is left to take it.
    first.answerHeld(0, Answer::ok(kStorages));
    WAIT_FOR(first.held() == 0);
    for (int pass = 0; pass < 3; ++pass) QApplication::processEvents();
    QVERIFY(app::MacSheet::openSheets(&root).isEmpty());
  }

  // "pair_add" carries exactly the four values; a storage entered at once pairs its root; a refusal
  // keeps the sheet open with its choices; success closes it.
  void sheetCreates() {
    StateFixture f;
    f.core.script("status", {Answer::ok(status({}))});
    f.core.script("list_remote",
                  {Answer::ok(kStorages), Answer::ok(kFolders), Answer::error("нет сети")});
    f.core.script("pair_add", {Answer::error("папка /home/a уже участвует в паре p9"),
                               Answer::ok(QJsonObject()), Answer::ok(QJsonObject())});
    f.start();
    Page p(f);
    // The dialog's answer without a final "/"; a cancel changes nothing.
    Chooser chooser{"/home/a\n"};
    auto* sheet = new MacAddPairSheet(*f.state, chooser.fn());
    QPointer<app::MacSheet> open = app::showMacSheet(p.page, sheet);
    WAIT_FOR(!sheet->loading());
    click(sheet, "add-pair-choose");
    chooser.answer.reset();
    click(sheet, "add-pair-choose");
    QCOMPARE(chooser.asked, 2);
    QCOMPARE(*sheet->localPath(), QStringLiteral("/home/a"));
    QTest::mouseClick(find(sheet, "add-pair-item-r1"), Qt::LeftButton);
    click(sheet, "add-pair-create");
    WAIT_FOR(alert(p.page) != nullptr);
    QCOMPARE(alert(p.page)->message(), QStringLiteral("папка /home/a уже участвует в паре p9"));
    alert(p.page)->finish(true);
    QVERIFY(open);
    QCOMPARE(sent(f.core, "pair_add").last(), (QJsonObject{{"cmd", "pair_add"},
                                                           {"local_path", "/home/a"},
                                                           {"remote_root_id", "r1"},
                                                           {"remote_title", "Личное"},
                                                           {"direction", "both"}}));
    // The request keeps the four keys in this order.
    QByteArray line;
    for (const QByteArray& request : f.core.requests())
      if (request.contains("pair_add")) line = request;
    QCOMPARE(line, QByteArray(R"({"cmd":"pair_add","local_path":"/home/a","remote_root_id":"r1",)"
                              R"("remote_title":"Личное","direction":"both"})"
                              "\n"));

    // A folder inside whose own listing fails, upload only.
    WAIT_FOR(!sheet->loading());
    QTest::mouseClick(find(sheet, "add-pair-item-f1"), Qt::LeftButton);
    WAIT_FOR(!sheet->loading());
    QVERIFY(sheet->error().has_value());
    auto* direction = find<app::MacPopup>(sheet, "add-pair-direction");
    direction->choose(1);
    QCOMPARE(sheet->direction(), QStringLiteral("upload_only"));
    QCOMPARE(find<MacRow>(sheet, "add-pair-hint")->title(),
             QStringLiteral("The computer is the source: changes go to the server, nothing is "
                            "downloaded"));
    click(sheet, "add-pair-create");
    WAIT_FOR(!open);
    QCOMPARE(sent(f.core, "pair_add").last(), (QJsonObject{{"cmd", "pair_add"},
                                                           {"local_path", "/home/a"},
                                                           {"remote_root_id", "f1"},
                                                           {"remote_title", "Личное / Проекты"},
                                                           {"direction", "upload_only"}}));
    QVERIFY(alert(p.page) == nullptr);
  }

  // The core's refusals of a folder reach the user as the core words them (the home folder, a
  // folder of another user, another instance's pair); the sheet stays open for another choice.
  void sheetShowsTheCoresRefusals() {
    const QStringList refusals = {
        "папку /home/a нельзя сделать папкой пары: это домашняя папка или папка над ней, а в их "
        "скрытых папках лежат настройки и ключи программ, которые не должны попасть на сервер. "
        "Выберите папку внутри домашней",
        "папка /home/a принадлежит другому пользователю этого компьютера: сделать её папкой пары "
        "нельзя",
        "папка /home/a уже участвует в паре b2b2b2b2"};
    StateFixture f;
    f.core.script("status", {Answer::ok(status({}))});
    f.core.script("list_remote", {Answer::ok(kStorages)});
    QList<Answer> answers;
    for (const QString& refusal : refusals) answers << Answer::error(refusal);
    f.core.script("pair_add", answers);
    f.start();
    Page p(f);
    Chooser chooser{"/home/a"};
    const auto [sheet, open] = readyToCreate(f, p, chooser);
    QVERIFY(!QTest::currentTestFailed());
    for (const QString& refusal : refusals) {
      click(sheet, "add-pair-create");
      WAIT_FOR(alert(p.page) != nullptr);
      QCOMPARE(alert(p.page)->message(), refusal);
      alert(p.page)->finish(true);
      WAIT_FOR(alert(p.page) == nullptr);
      QVERIFY(open);
    }
  }

  // "pair_add" succeeds while the direction menu is open (pressed after "Create pair"): the sheet
  // closes under the menu, which stands over the window and must not outlive its pop-up.
  void sheetClosesUnderItsOpenMenu() {
    StateFixture f;
    f.core.script("status", {Answer::ok(status({}))});
    f.core.script("list_remote", {Answer::ok(kStorages), Answer::ok(kFolders)});
    f.core.script("pair_add", {Answer::hold()});
    f.start();
    Page p(f);
    Chooser chooser{"/home/a"};
    const auto [sheet, open] = readyToCreate(f, p, chooser);
    QVERIFY(!QTest::currentTestFailed());
    click(sheet, "add-pair-create");
    WAIT_FOR(f.core.held() == 1);
    auto* direction = find<app::MacPopup>(sheet, "add-pair-direction");
    QTest::mouseClick(direction, Qt::LeftButton);
    QPointer<app::MacPopupMenu> menu = direction->menu();
    QVERIFY(menu && menu->isVisible());

    f.core.answerHeld(0, Answer::ok(QJsonObject()));
    WAIT_FOR(!open);
    WAIT_FOR(menu.isNull());
    QVERIFY(p.host.findChildren<app::MacPopupMenu*>().isEmpty());
  }

  // The editor: blanks trimmed, duplicates and blanks send nothing, the list shown is the core's
  // reply, removing the only mask sends [], a refused mask keeps the list and the typed text.
  void exclusionsEditor() {
    StateFixture f;
    const QJsonObject pair = object(R"({"id":"p1","local_path":"/a","remote_title":"Личное"})");
    f.core.script("status", {Answer::ok(status({pair}))});
    f.core.script(
        "pair_ignore_set",
        {Answer::ok(object(R"({"ignore":["*.bak"],"default":[".DS_Store"]})")),
         Answer::ok(object(R"({"ignore":["node_modules","*.BAK"]})")),
         Answer::error("маска «a/b» — для имени файла или папки, без пути: например *.bak или "
                       "node_modules"),
         Answer::ok(object(R"({"ignore":[]})"))});
    f.start();
    Page p(f);
    click(p.page, "pair-ignore-p1");
    const auto sheets = app::MacSheet::openSheets(p.page);
    QCOMPARE(sheets.size(), 1);
    auto* editor = qobject_cast<app::IgnoreEditor*>(sheets.first()->content());
    QVERIFY(editor != nullptr);
    // A pair without "ignore".
    QVERIFY(find(editor, "ignore-empty")->isVisible());
    QCOMPARE(find<MacRow>(editor, "ignore-empty")->title(), QStringLiteral("No custom exclusions"));
    QCOMPARE(find<app::MacLabel>(editor, "ignore-pair")->text(), QStringLiteral("Личное"));
    auto* input = find<app::MacTextField>(editor, "ignore-input");

    // Blank: nothing.
    app::test::retype(input, "   ");
    click(editor, "ignore-add");
    // Trimmed, sent, the field emptied.
    app::test::retype(input, "  *.bak  ");
    click(editor, "ignore-add");
    WAIT_FOR(!editor->saving());
    QCOMPARE(input->text(), QString());
    QVERIFY(find(editor, "ignore-*.bak")->isVisible());
    QVERIFY(!find(editor, "ignore-empty")->isVisible());
    // A duplicate: nothing sent, the text stays.
    app::test::retype(input, "*.bak");
    app::test::pressKey(Qt::Key_Return);
    QCOMPARE(input->text(), QStringLiteral("*.bak"));
    f.settle();
    QCOMPARE(f.core.count("pair_ignore_set"), 1);
    // The reply is what is shown, in its order and form; one Return sends one list.
    app::test::retype(input, "node_modules");
    app::test::pressKey(Qt::Key_Return);
    WAIT_FOR(f.core.count("pair_ignore_set") >= 2 && !editor->saving());
    f.settle();
    QCOMPARE(f.core.count("pair_ignore_set"), 2);
    QCOMPARE(editor->masks(), (QStringList{"node_modules", "*.BAK"}));
    QVERIFY(find(editor, "ignore-*.bak") == nullptr);
    QVERIFY(find(editor, "ignore-*.BAK")->isVisible());
    // A refusal: the list and the text stay, the core's text in red.
    input->setText("a/b");
    click(editor, "ignore-add");
    WAIT_FOR(f.core.count("pair_ignore_set") == 3 && !editor->saving());
    QCOMPARE(editor->masks(), (QStringList{"node_modules", "*.BAK"}));
    QCOMPARE(input->text(), QStringLiteral("a/b"));
    auto* error = find<app::MacLabel>(editor, "ignore-error");
    QVERIFY(error->isVisible());
    QCOMPARE(error->text(), QStringLiteral("маска «a/b» — для имени файла или папки, без пути: "
                                           "например *.bak или node_modules"));
    QCOMPARE(error->currentColor(), QColor(0xFFFF453A));
    // Removing a mask sends the rest; the core answers [] here and the group shows the empty row.
    click(editor, "ignore-remove-*.BAK");
    WAIT_FOR(f.core.count("pair_ignore_set") == 4 && !editor->saving());
    QVERIFY(!error->isVisible());
    QVERIFY(find(editor, "ignore-empty")->isVisible());

    QList<QJsonArray> patterns;
    for (const QJsonObject& request : sent(f.core, "pair_ignore_set")) {
      QCOMPARE(request.value("id"), QJsonValue("p1"));
      patterns << request.value("patterns").toArray();
    }
    QCOMPARE(patterns, (QList<QJsonArray>{{"*.bak"},
                                          {"*.bak", "node_modules"},
                                          {"node_modules", "*.BAK", "a/b"},
                                          {"node_modules"}}));
    click(editor, "ignore-ok");
    WAIT_FOR(app::MacSheet::openSheets(p.page).isEmpty());
  }

  // Removing the only mask sends an empty list; while a save runs the buttons wait.
  void exclusionsRemoveTheOnlyMask() {
    StateFixture f;
    const QJsonObject pair = object(R"({"id":"p1","local_path":"/a","ignore":["~*"]})");
    f.core.script("status", {Answer::ok(status({pair}))});
    f.core.script("pair_ignore_set", {Answer::hold()});
    f.start();
    Page p(f);
    click(p.page, "pair-ignore-p1");
    auto* editor =
        qobject_cast<app::IgnoreEditor*>(app::MacSheet::openSheets(p.page).first()->content());
    click(editor, "ignore-remove-~*");
    WAIT_FOR(f.core.held() == 1);
    QVERIFY(!find(editor, "ignore-add")->isEnabled());
    QVERIFY(!find(editor, "ignore-remove-~*")->isEnabled());
    QCOMPARE(sent(f.core, "pair_ignore_set").first().value("patterns"), QJsonValue(QJsonArray()));
    f.core.script("status", {Answer::ok(status({object(R"({"id":"p1","ignore":[]})")}))});
    f.core.answerHeld(0, Answer::ok(object(R"({"ignore":[]})")));
    WAIT_FOR(!editor->saving());
    QVERIFY(find(editor, "ignore-empty")->isVisible());
    QVERIFY(find(editor, "ignore-add")->isEnabled());
    // The page's count followed the refresh.
    WAIT_FOR(find<MacButton>(p.page, "pair-ignore-p1")->text() == "Exclusions: 0");
  }

  // The page with pairs in several states, the empty page, the sheet at the storages and inside a
  // folder, the editor with masks and with an error; both languages and appearances.
  void screenshots() {
    StateFixture f;
    const QJsonArray pairs{
        object(R"({"id":"p1","local_path":"/home/anna/Documents/Work","remote_title":"Личное / )"
               R"(Работа","ignore":["*.bak","node_modules"],"status":{"cycles":12,)"
               R"("files_tracked":348,"last_cycle_at":"2026-11-13T09:05:00"}})"),
        object(R"({"id":"p2","local_path":"/home/anna/Photos","remote_title":"Команда / Фото",)"
               R"("direction":"upload_only","status":{"cycles":3,"work_total":40,"work_done":12,)"
               R"("files_tracked":1021}})"),
        object(R"({"id":"p3","local_path":"/home/anna/Archive","remote_title":"Архив",)"
               R"("direction":"download_only","status":{"cycles":5,"files_tracked":77,)"
               R"("paused_reason":"удалений за раз: 120, порог 50","last_error":"сеть",)"
               R"("last_cycle_at":"2026-11-13T08:40:00"}})"),
        object(R"({"id":"p4","local_path":"/home/anna/Reports","remote_title":"Отчёты",)"
               R"("status":{"cycles":4,"files_tracked":9,"last_error":"нет доступа к папке",)"
               R"("skipped":["Отчёт:2026.docx — недопустимое имя"]}})"),
        object(R"({"id":"p5","local_path":"/home/anna/Music","remote_title":"Музыка",)"
               R"("paused":true,"status":{"cycles":1}})")};
    // A long name without spaces in a skipped file: cut with an ellipsis.
    QJsonArray withLongName = pairs;
    QJsonObject reports = withLongName[3].toObject();
    QJsonObject reportsStatus = reports.value("status").toObject();
    reportsStatus["skipped"] =
        QJsonArray{"Отчёт:2026.docx — недопустимое имя",
                   "Годовой_отчёт_" + QString(286, QChar(0x0436)) + ".docx — недопустимое имя",
                   "Установщики/Программа_установки_" + QString(120, QChar(0x0436)) +
                       "_версия_2.exe: загрузка запрещена политикой"};
    reports["status"] = reportsStatus;
    withLongName[3] = reports;
    f.core.script("status", {Answer::ok(status(pairs))});
    f.core.script("list_remote", {Answer::ok(kStorages)});
    f.start();
    Page p(f);
    p.host.resize(900, 1500);
    p.page->resize(900, 1500);
    auto look = [&](const QJsonArray& shown, const std::function<void()>& open,
                    const QString& name) {
      app::test::forEachLook([&](const app::L& l) {
        f.core.script("status", {Answer::ok(status(shown, true, l.localeName()))});
        QVERIFY(f.refresh().ok());
        if (open) open();
        f.settle();
        QVERIFY(!app::test::saveScreenshot(&p.host, name).isEmpty());
        QCOMPARE(app::test::cutLabels(&p.host), QStringList());
        for (app::MacSheet* sheet : app::MacSheet::openSheets(p.page)) sheet->finish();
        WAIT_FOR(app::MacSheet::openSheets(p.page).isEmpty());
      });
    };
    Chooser chosen{"/home/anna/Documents/Work"};
    look(withLongName, {}, "pairs-page");
    p.host.resize(900, 700);
    p.page->resize(900, 700);
    look({}, {}, "pairs-empty");
    look(
        pairs,
        [&] {
          auto* sheet = new MacAddPairSheet(*f.state, chosen.fn());
          app::showMacSheet(p.page, sheet);
          WAIT_FOR(!sheet->loading());
          click(sheet, "add-pair-choose");
        },
        "add-pair-storages");
    look(
        pairs,
        [&] {
          f.core.script("list_remote", {Answer::ok(kStorages), Answer::ok(kFolders)});
          auto* sheet = new MacAddPairSheet(*f.state, {});
          app::showMacSheet(p.page, sheet);
          WAIT_FOR(!sheet->loading());
          QTest::mouseClick(find(sheet, "add-pair-item-r1"), Qt::LeftButton);
          WAIT_FOR(!sheet->loading());
          find<app::MacPopup>(sheet, "add-pair-direction")->choose(2);
        },
        "add-pair-folder");
    look(
        pairs, [&] { click(p.page, "pair-ignore-p1"); }, "ignore-editor");
    look(
        pairs,
        [&] {
          f.core.script("pair_ignore_set",
                        {Answer::error("маска «docs/*.bak» — для имени файла или "
                                       "папки, без пути: например *.bak или "
                                       "node_modules")});
          click(p.page, "pair-ignore-p1");
          auto* editor = qobject_cast<app::IgnoreEditor*>(
              app::MacSheet::openSheets(p.page).first()->content());
          find<app::MacTextField>(editor, "ignore-input")->setText("docs/*.bak");
          click(editor, "ignore-add");
          WAIT_FOR(editor->error().has_value());
        },
        "ignore-editor-error");
  }
};

QTEST_MAIN(PairsPageTest)
#include "pairs_page_test.moc"
