// The notifications bell of the files page, the notifications sheet and the request of access
// from an owner, against the real core signed in to the in-process fake company server; the
// sheet's case without a web address against a scripted core; the row texts on their own; and a
// screenshot of every state in both languages and appearances.

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QVBoxLayout>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "l10n/app_localizations.h"
#include "support/real_core.h"
#include "support/screenshot.h"
#include "support/state_fixture.h"
#include "support/table_views.h"
#include "support/views.h"
#include "support/wait.h"
#include "ui/macos/files/files_page.h"
#include "ui/macos/files/files_table.h"
#include "ui/macos/files/notifications_sheet.h"
#include "ui/macos/widgets.h"

using namespace app;
using app::test::waitFor;
using nlohmann::json;

namespace {

// The real core signed in to the fake server, and the files page in a window.
struct Session : test::RealCore {
  // Hands `prepare` to the base, then builds the page only after signIn(), so the page starts on a
  // signed-in state. The constructor returns once the places are listed, the page is idle and the
  // notifications have been fetched, so a test can click the bell straight away.
  explicit Session(const std::function<void(sk::fake::FakeServer&)>& prepare = {})
      : test::RealCore(prepare) {
    signIn();
    // Canned reply for the window channel: opening a file ends in a recorded call instead of
    // needing a real window host. Tests later read host.methods() and host.calls to see whether
    // and with which path a file was opened.
    host.answer(kWindowChannel, "openFile", HostAnswer::of(true));
    MacFilesPage::Options options;
    options.browser.cacheRoot = home.path() + QStringLiteral("/files-cache");
    window.resize(1000, 760);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    page = new MacFilesPage(*state, options, &window);
    layout->addWidget(page);
    window.show();
    // Without this wait a test could click while the first listing is still loading, and its later
    // `!busy()` checks could be met by the wrong operation.
    WAIT_FOR(!page->browser().places().isEmpty() && !page->busy());
    QVERIFY(refreshNotifications());
  }
  // The page holds a reference to the state, so it goes first, before the window member and the
  // base class. Deleting a child also takes it off its parent's list, so the window does not
  // delete it a second time.
  ~Session() { delete page; }

  // Turns the callback form into a blocking call: await() runs the lambda, and `deliver` is what
  // the state calls with its result. True only when the refresh succeeded.
  bool refreshNotifications() {
    return test::await<Result<Done>>([&](auto deliver) { state->refreshNotifications(deliver); })
        ->ok();
  }
  // Adds a notification for the demo user and gives its id once the state has it.
  QString notify(const json& notification) {
    server->add_notification(login, notification);
    if (!refreshNotifications()) return {};
    // Relies on the newest addition coming first in the list, whatever its "at" says: the tests
    // add records dated 2024 and still take the first one. A failed refresh gives an empty id
    // instead.
    return state->notifications()->first().value("id").toString();
  }
  // Goes to the core directly rather than through the page, so no sheet is needed. The core's own
  // call does not go through the state, hence the refresh after it; without it a sheet could still
  // draw the row as unread.
  void markRead(const QString& id) {
    QVERIFY(direct("notifications_read", {{"ids", QJsonArray{id}}, {"all", false}}).ok());
    QVERIFY(refreshNotifications());
  }
  // The path is taken within the personal storage of the signed-in user, so "План.md" means the
  // file at its top.
  QString nodeId(const std::string& path) {
    return QString::fromStdString(server->node_at(server->personal_storage(login), path));
  }

  MacIconButton* bell() { return window.findChild<MacIconButton*>("notifications-bell"); }
  // With several sheets open this is the last one in the list, the same one inSheet() searches.
  MacSheet* sheet() {
    const QList<MacSheet*> sheets = MacSheet::openSheets(page);
    return sheets.isEmpty() ? nullptr : sheets.last();
  }
  // Null both when no sheet is open and when the open one has no such child, so wait with
  // shownInSheet() before using the result. The type defaults to QWidget, which is enough for
  // clicks and visibility.
  template <class T = QWidget>
  T* inSheet(const QString& key) {
    const QList<MacSheet*> sheets = MacSheet::openSheets(page);
    return sheets.isEmpty() ? nullptr : sheets.last()->findChild<T*>(key);
  }
  // Waits until a control of the open sheet is shown (rows show a pass after they are added).
  bool shownInSheet(const QString& key) {
    return waitFor("the control " + key, [&] {
      // Looked up again on each pass, so a sheet or a row created after the wait began is found
      // too, and no pointer to a replaced row is kept.
      QWidget* control = inSheet(key);
      return control != nullptr && control->isVisible();
    });
  }
  // Waits only until the sheet exists, not until its rows are visible; callers follow with
  // shownInSheet() for the control they need.
  void openSheet() {
    test::click(bell());
    WAIT_FOR(inSheet<MacNotificationsSheet>("notifications-sheet"));
  }
  // Searches the window for MacSheet objects instead of asking openSheets(), so it also waits
  // until a finished sheet has been deleted. The busy check covers the work that closing the sheet
  // may have started.
  bool sheetGone() {
    return waitFor("the sheets gone",
                   [&] { return window.findChildren<MacSheet*>().isEmpty() && !page->busy(); });
  }
  MacAlert* alert() {
    const QList<MacAlert*> alerts = MacAlert::openAlerts(page);
    return alerts.isEmpty() ? nullptr : alerts.last();
  }
  // Object names in the order of buttons(), so one comparison checks which buttons there are,
  // their order and that there are no others. Empty when no alert is open.
  QStringList alertButtons() {
    QStringList out;
    if (MacAlert* open = alert())
      for (QAbstractButton* button : open->buttons()) out << button->objectName();
    return out;
  }
  // Everything logged since the last clear_requests(). Tests clear the log just before a click, so
  // the count belongs to that click alone.
  std::vector<sk::fake::LoggedRequest> readRequests() {
    return server->requests("POST notifications/read");
  }
  // Needs the place's row to be visible, so the browser has to be showing the places. Returns when
  // the page is idle and the items have arrived, after which rowOf() can find them.
  void openPlace(const QString& kind) {
    WAIT_FOR([&] {
      QWidget* row = window.findChild<QWidget*>("mac-place-" + kind);
      return row != nullptr && row->isVisible();
    }());
    test::click(window.findChild<QWidget*>("mac-place-" + kind));
    WAIT_FOR(!page->busy() && page->browser().items().has_value());
  }
  // Gives the object name of the row, not the id: a node with id "x" gives "mac-row-x". The first
  // node with that name wins, and a name that is not shown gives an empty string.
  QString rowOf(const QString& name) {
    for (const Node& node : page->shown())
      if (node.value("name").toString() == name) return "mac-row-" + node.value("id").toString();
    return {};
  }
  // Reads the labels and dismisses the menu, so the next step does not start with it still open.
  // An empty list means that no menu appeared.
  QStringList menuOf(const QString& name) {
    test::clickItem(page->table(), rowOf(name), {}, Qt::RightButton);
    MacContextMenu* menu = MacContextMenu::openOf(page);
    if (menu == nullptr) return {};
    const QStringList labels = menu->labels();
    menu->dismiss();
    return labels;
  }
  // The entry is the visible label, because the menu's widgets are named after it. In a Russian
  // window the Russian label has to be passed, or findChild() finds nothing to click.
  void chooseEntry(const QString& name, const QString& entry) {
    test::clickItem(page->table(), rowOf(name), {}, Qt::RightButton);
    MacContextMenu* menu = MacContextMenu::openOf(page);
    QVERIFY(menu != nullptr);
    test::click(menu->findChild<QWidget*>("mac-menu-" + entry));
  }

  QWidget window;
  MacFilesPage* page = nullptr;
};

// Whether a row draws its notification as unread (its semibold title; the dot goes with it).
bool drawnUnread(MacRow* row) {
  return row->titleLabel()->textFont().weight() == QFont::DemiBold;
}

// Parsed, so a comparison ignores the order of keys and the spacing but still fails on an extra or
// missing key. A body that is not JSON throws.
json body(const sk::fake::LoggedRequest& request) {
  return json::parse(request.body);
}

}  // namespace

// The slots share no data: each one that needs a core builds its own Session or StateFixture, so
// they can run alone or in any order. Only the time zone and the animation switch are set for the
// whole process.
class FilesNotificationsCoreTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Runs once, before the other slots. The POSIX form of TZ states what to add to local time to
  // get UTC, so the minus sign means east of it: 09:07Z is shown as 12:07.
  void initTestCase() {
    // Three hours ahead of UTC, so the local time differs from the written one.
    qputenv("TZ", "UTC-3");
  }
  // With animations off, sheets, menus and alerts need not be waited out between clicks. Qt Test
  // calls cleanup() after a failed slot as well, so the setting is restored either way.
  void init() { setMacAnimations(false); }
  void cleanup() { setMacAnimations(true); }

  void rowTexts() {
    const L& en = windowL(QStringLiteral("en"));
    const L& ru = windowL(QStringLiteral("ru"));
    QCOMPARE(notificationTime(QJsonValue("2024-03-05T09:07:00Z")), QStringLiteral("05.03 12:07"));
    // Adding three hours to 22:30 passes midnight and gives 01:30 on 1 January, so the date must
    // come from the local time and not from the written text. The fraction and the numeric offset
    // must parse as well as a plain Z.
    QCOMPARE(notificationTime(QJsonValue("2024-12-31T22:30:00.250+00:00")),
             QStringLiteral("01.01 01:30"));
    // A word, a missing value, a number and an empty text all give no time instead of an error or
    // a wrong date. QString compares null and empty as equal, so either passes.
    for (const QJsonValue& unreadable :
         {QJsonValue("вчера"), QJsonValue(), QJsonValue(1709629620), QJsonValue("")})
      QCOMPARE(notificationTime(unreadable), QString());

    // The record is JSON text as the server would send it; `en` and `ru` are the whole expected
    // subtitles, line break included.
    struct Case {
      const char* record;
      QString en, ru;
    };
    // The subtitle is the text, a line break, then the time and the decision note joined by " · ".
    // Without text there is no first line and no break, so the third case starts with the note
    // itself. The last case has "action_required" as the string "true", which does not count: only
    // a JSON boolean asks for a decision.
    const QList<Case> cases{
        {R"({"text":"Новый комментарий","at":"2024-03-05T09:07:00Z"})",
         "Новый комментарий\n05.03 12:07", "Новый комментарий\n05.03 12:07"},
        {R"({"text":"Опубликовать?","at":"2024-03-05T09:07:00Z","action_required":true})",
         "Опубликовать?\n05.03 12:07 · decision needed in the web version",
         "Опубликовать?\n05.03 12:07 · нужно решение в веб-версии"},
        {R"({"action_required":true})", "decision needed in the web version",
         "нужно решение в веб-версии"},
        // Text without a readable time or a decision: the second line is there, empty.
        {R"({"text":"Готово","at":"когда-то"})", "Готово\n", "Готово\n"},
        {R"({"text":"","at":"2024-03-05T09:07:00Z","action_required":"true"})", "05.03 12:07",
         "05.03 12:07"},
    };
    for (const Case& c : cases) {
      const QJsonObject record = test::object(c.record);
      QCOMPARE(notificationSubtitle(en, record), c.en);
      QCOMPARE(notificationSubtitle(ru, record), c.ru);
    }

    // The kind is matched as a whole: "share" gets the plain bell although "shared_with_me" gets
    // the people. A kind that is unknown, missing or not a string falls back to the bell too.
    const QList<QPair<QJsonValue, MacGlyph>> icons{
        {"comment", MacGlyph::SpeechBubble},      {"mention", MacGlyph::SpeechBubble},
        {"task_assigned", MacGlyph::CheckSquare}, {"task_done", MacGlyph::CheckSquare},
        {"task_reopened", MacGlyph::CheckSquare}, {"shared_with_me", MacGlyph::People},
        {"link_approval", MacGlyph::Link},        {"access_request", MacGlyph::PersonPlus},
        {"import_done", MacGlyph::TrayArrowDown}, {"share", MacGlyph::Bell},
        {QJsonValue(), MacGlyph::Bell},           {QJsonValue(3), MacGlyph::Bell}};
    for (const auto& [kind, glyph] : icons) QCOMPARE(notificationIcon(kind), glyph);
  }

  // The demo data's unread notifications, then 99 and 100; "Mark all read" for all of them.
  void bellCountsTheUnreadAndMarkAllReadClearsThem() {
    Session s;
    // The starting count comes from the demo data and is read, not assumed. It must lie between 1
    // and 98: the loop below tops it up to 99, and the first check needs a badge to look at.
    const qint64 demo = s.state->unread();
    QVERIFY(demo > 0 && demo < 99);
    QCOMPARE(s.bell()->badgeText(), QString::number(demo));
    QCOMPARE(s.bell()->glyph(), MacGlyph::Bell);
    QCOMPARE(s.bell()->accessibleName(), QStringLiteral("Unread: %1").arg(demo));
    // 99 still in numbers, 100 not.
    for (qint64 i = demo; i < 99; ++i)
      s.server->add_notification(s.login,
                                 {{"kind", "comment"}, {"title", "Отзыв " + std::to_string(i)}});
    // One refresh after the whole loop is enough, since the server already holds all the records
    // by then.
    QVERIFY(s.refreshNotifications());
    QCOMPARE(s.bell()->badgeText(), QStringLiteral("99"));
    s.server->add_notification(s.login, {{"kind", "comment"}, {"title", "Сотый отзыв"}});
    QVERIFY(s.refreshNotifications());
    QCOMPARE(s.bell()->badgeText(), QStringLiteral("99+"));
    // The accessible name keeps the exact number where the badge stops at "99+", so a screen
    // reader still gets 100.
    QCOMPARE(s.bell()->accessibleName(), QStringLiteral("Unread: 100"));

    s.openSheet();
    QVERIFY(s.shownInSheet("notifications-read-all"));
    // The list shows the read notifications along with the unread ones, so it is compared with the
    // size of the whole list and not with the unread count.
    QCOMPARE(s.inSheet<MacGroup>("notifications-list")->rowCount(),
             int(s.state->notifications()->size()));
    s.server->clear_requests();
    test::click(s.inSheet("notifications-read-all"));
    WAIT_FOR(s.state->unread() == 0);
    // One request with only "all" in it, not one request per notification and no list of ids.
    QCOMPARE(s.readRequests().size(), std::size_t(1));
    QCOMPARE(body(s.readRequests().front()), json({{"all", true}}));
    // The button hides once nothing is unread. The sheet stays open, so its rows can be checked
    // for the read look without reopening it.
    WAIT_FOR(!s.inSheet("notifications-read-all")->isVisible());
    for (QWidget* row : s.inSheet<MacGroup>("notifications-list")->rows())
      QVERIFY(!drawnUnread(static_cast<MacRow*>(row)));
    // With nothing unread the bell changes in three ways together: no badge, the outline glyph and
    // a name without a number.
    QCOMPARE(s.bell()->badgeCount(), 0);
    QCOMPARE(s.bell()->glyph(), MacGlyph::BellOutline);
    QCOMPARE(s.bell()->accessibleName(), QStringLiteral("Notifications"));

    test::click(s.inSheet("notifications-close"));
    QVERIFY(s.sheetGone());
  }

  void unreadWithoutANodeIsMarkedReadAndTheSheetStays() {
    Session s;
    const QString id = s.notify({{"kind", "mention"},
                                 {"title", "Вас упомянули"},
                                 {"text", "Борис: посмотри раздел 3"},
                                 {"at", "2024-03-05T09:07:00Z"}});
    s.openSheet();
    QVERIFY(s.shownInSheet("notification-" + id));
    auto* row = s.inSheet<MacRow>("notification-" + id);
    QCOMPARE(row->title(), QStringLiteral("Вас упомянули"));
    QCOMPARE(row->subtitle(), QStringLiteral("Борис: посмотри раздел 3\n05.03 12:07"));
    QVERIFY(drawnUnread(row));
    s.server->clear_requests();
    test::click(row);
    // The row is fetched anew by its id, because the list may be rebuilt when the state changes;
    // `row` from before the click is not used again.
    WAIT_FOR([&] {
      auto* now = s.inSheet<MacRow>("notification-" + id);
      return now != nullptr && now->isVisible() && !drawnUnread(now);
    }());
    QCOMPARE(s.readRequests().size(), std::size_t(1));
    // The inner braces around the single id make a one-element array, so the expected body is
    // {"ids":["<id>"]} with no "all" key.
    QCOMPARE(body(s.readRequests().front()), json({{"ids", {id.toStdString()}}}));
    QVERIFY(s.sheet() != nullptr);
    QVERIFY(s.inSheet("notifications-sheet")->isVisible());
    QVERIFY(s.alert() == nullptr);
  }

  // A read one closes the sheet at once and opens the file; an unread one is marked read first,
  // and a folder is browsed into. The record's stale name is replaced by what the server says.
  void aNodeNotificationOpensItsNode() {
    Session s;
    const QString file =
        s.notify({{"kind", "comment"},
                  {"title", "Комментарий к плану"},
                  {"node", {{"id", s.nodeId("План.md").toStdString()}, {"name", "старое имя"}}}});
    // Marked read before the sheet opens, so the click below takes the path that has nothing to
    // send first.
    s.markRead(file);
    s.openSheet();
    QVERIFY(s.shownInSheet("notification-" + file));
    s.server->clear_requests();
    // Attached before the click, because the signal is expected during the click itself and a
    // later spy would miss it.
    QSignalSpy closed(s.sheet(), &MacSheet::finished);
    test::click(s.inSheet("notification-" + file));
    // At once: nothing is marked read first.
    QCOMPARE(closed.size(), 1);
    // The sheet finishes with the node from the notification as its result, still under the old
    // name. The page then asks the server about it, which is why the path below ends in the
    // current name.
    QCOMPARE(closed.first().first().toJsonObject().value("name").toString(),
             QStringLiteral("старое имя"));
    WAIT_FOR(s.host.methods().contains("openFile"));
    QVERIFY(s.readRequests().empty());
    // The arguments are key and value pairs, taken from the last recorded host call. If that call
    // has no "path", the string stays empty and the check below fails and prints it.
    QString opened;
    for (const auto& [key, value] : s.host.calls.last().second)
      if (key == "path") opened = value.toString();
    QVERIFY2(opened.endsWith("/План.md"), qPrintable(opened));
    QVERIFY(s.sheetGone());

    const QString folder =
        s.notify({{"kind", "shared_with_me"},
                  {"title", "Документы"},
                  {"node", {{"id", s.nodeId("Документы").toStdString()}, {"name", "Документы"}}}});
    s.openSheet();
    QVERIFY(s.shownInSheet("notification-" + folder));
    s.server->clear_requests();
    test::click(s.inSheet("notification-" + folder));
    WAIT_FOR(s.page->browser().title() == QStringLiteral("Документы"));
    // This notification was left unread, so exactly one read request goes out before the folder
    // opens, against none for the file above.
    QCOMPARE(s.readRequests().size(), std::size_t(1));
    QVERIFY(s.sheetGone());

    // A node the server no longer has: its failure is said, nothing opens.
    const QString gone =
        s.notify({{"kind", "comment"}, {"title", "Удалённый файл"}, {"node", {{"id", "nd-gone"}}}});
    // The file opened above is already in the record, so the number of calls is compared before
    // and after instead of checking that there are none.
    const int opens = s.host.methods().count("openFile");
    s.openSheet();
    QVERIFY(s.shownInSheet("notification-" + gone));
    test::click(s.inSheet("notification-" + gone));
    WAIT_FOR(s.alert() != nullptr && !s.page->busy());
    QVERIFY(!s.alert()->title().isEmpty());
    QCOMPARE(s.host.methods().count("openFile"), opens);
    // The browser stays in the folder opened by the previous step; a failed lookup does not move
    // it.
    QCOMPARE(s.page->browser().title(), QStringLiteral("Документы"));
  }

  // The storage's server is an http address: the web button opens it; the sheet stays.
  void aDecisionOffersTheWebVersion() {
    Session s;
    // Collects the http and https addresses the application opens, for the comparison further
    // down. It has to exist before the alert's web button is clicked.
    test::Opened opened({QStringLiteral("http"), QStringLiteral("https")});
    // Has a node as well as the decision flag, to show that the decision goes first: the click
    // brings up the alert, and the check for "openFile" below proves that the file is not opened.
    const QString id = s.notify({{"kind", "link_approval"},
                                 {"title", "Публикация ссылки"},
                                 {"action_required", true},
                                 {"node", {{"id", s.nodeId("План.md").toStdString()}}}});
    s.openSheet();
    QVERIFY(s.shownInSheet("notification-" + id));
    test::click(s.inSheet("notification-" + id));
    WAIT_FOR(s.alert() != nullptr);
    QCOMPARE(s.alert()->title(), QStringLiteral("Публикация ссылки"));
    QCOMPARE(s.alert()->message(),
             QStringLiteral("Publication approvals and access requests are decided in the Skerry "
                            "web version."));
    QCOMPARE(s.alertButtons(), (QStringList{"notifications-web", "notifications-ok"}));
    QCOMPARE(s.alert()->buttons()[0]->text(), QStringLiteral("Open web version"));
    // Return belongs to the web button here and "OK" has no shortcut. When "OK" is the only
    // button, it takes Return instead, as the next test checks.
    QCOMPARE(s.alert()->buttons()[0]->shortcut(), QKeySequence(Qt::Key_Return));
    QCOMPARE(s.alert()->buttons()[1]->shortcut(), QKeySequence());
    test::click(s.alert()->findChild<QWidget*>("notifications-web"));
    WAIT_FOR(!opened.urls.isEmpty());
    QCOMPARE(opened.urls, QList<QUrl>{QUrl(QString::fromStdString(s.server->url()))});
    QVERIFY(s.inSheet("notifications-sheet")->isVisible());
    QVERIFY(!s.host.methods().contains("openFile"));

    // Once read it asks at once; "OK" opens nothing.
    WAIT_FOR([&] {
      auto* row = s.inSheet<MacRow>("notification-" + id);
      return row != nullptr && row->isVisible() && !drawnUnread(row) && s.alert() == nullptr;
    }());
    test::click(s.inSheet("notification-" + id));
    WAIT_FOR(s.alert() != nullptr);
    test::click(s.alert()->findChild<QWidget*>("notifications-ok"));
    WAIT_FOR(s.alert() == nullptr);
    // Still the one address from the first alert, so "OK" added nothing.
    QCOMPARE(opened.urls.size(), 1);
    QVERIFY(s.inSheet("notifications-sheet")->isVisible());
  }

  // A server address that is not an http or https one, or none: "OK" alone, the default.
  void aDecisionWithoutAWebAddressOffersOnlyOk() {
    for (const char* server : {"", "ftp://files.example.ru", "file:///etc"}) {
      // Declared before the window, so the window is destroyed first, while the state that the
      // sheet refers to still exists. A new fixture for each address keeps the scripts and the
      // call counts apart.
      test::StateFixture f;
      f.core.script(
          "status",
          {test::Answer::ok(QJsonObject{
              {"storages",
               QJsonArray{QJsonObject{{"key", "k1"}, {"server", server}, {"logged_in", true}}}}})});
      // Already read, so the click goes straight to the alert and the count of
      // "notifications_read" must stay at zero. Both answers are scripted before refresh(), which
      // is when the state starts asking.
      f.core.script("notifications",
                    {test::Answer::ok(test::object(
                        R"({"items":[{"id":"n1","kind":"access_request","title":"Просьба о доступе",
                             "action_required":true,"read":true}],"unread":0})"))});
      QVERIFY(f.refresh().ok());
      QWidget window;
      window.resize(700, 600);
      window.show();
      auto* sheet = new MacNotificationsSheet(*f.state);
      showMacSheet(&window, sheet, MacNotificationsSheet::kWidth);
      WAIT_FOR([&] {
        auto* row = sheet->findChild<QWidget*>("notification-n1");
        return row != nullptr && row->isVisible();
      }());
      // The sheet gives no address for any of the three values; the missing web button in the
      // alert follows from that.
      QCOMPARE(sheet->webAddress(), QString());
      test::click(sheet->findChild<QWidget*>("notification-n1"));
      WAIT_FOR(!MacAlert::openAlerts(&window).isEmpty());
      MacAlert* alert = MacAlert::openAlerts(&window).last();
      QCOMPARE(alert->buttons().size(), 1);
      QCOMPARE(alert->buttons()[0]->objectName(), QStringLiteral("notifications-ok"));
      QCOMPARE(alert->buttons()[0]->text(), QStringLiteral("OK"));
      QCOMPARE(alert->buttons()[0]->shortcut(), QKeySequence(Qt::Key_Return));
      test::click(alert->buttons()[0]);
      // A read notification sends nothing.
      QCOMPARE(f.core.count("notifications_read"), 0);
    }
  }
  // Entry 7 in the top level of the shared-with-me place, the sheet's rules and both messages.
  void requestAccessFromTheOwner() {
    Session s;
    s.openPlace("shared");
    // Cuts "mac-row-" off the row's object name to leave the node's id for the request bodies. If
    // the file is not shown, rowOf() is empty, the id is empty too, and the next line stops the
    // test.
    const QString draft = s.rowOf("Черновик.txt").mid(QStringLiteral("mac-row-").size());
    QVERIFY(!draft.isEmpty());
    const QStringList menu = s.menuOf("Черновик.txt");
    // The entry must stand directly above "Remove my access". The first condition is needed
    // because a missing entry has index -1, and -1 + 1 = 0 would match if "Remove my access" came
    // first in the menu.
    QVERIFY2(menu.indexOf("Request access from owner") >= 0 &&
                 menu.indexOf("Request access from owner") + 1 == menu.indexOf("Remove my access"),
             qPrintable(menu.join(", ")));

    // Opens the sheet through the context menu and waits until the e-mail field, or a widget
    // inside it, has the focus. typeKeys() takes no target, so typing any earlier would lose the
    // keys or send them elsewhere.
    auto request = [&] {
      s.chooseEntry("Черновик.txt", "Request access from owner");
      QVERIFY(s.shownInSheet("reshare-email"));
      WAIT_FOR(s.inSheet("reshare-email")->isAncestorOf(QApplication::focusWidget()) ||
               QApplication::focusWidget() == s.inSheet("reshare-email"));
    };
    // The log is not cleared in this test, so the counts add up: 1 after the first request, 2
    // after the second and still 2 after the cancelled one.
    auto sent = [&] { return s.server->requests("POST reshare-requests"); };
    request();
    // Valid only while this sheet is open; each call of request() brings up a new one with its own
    // button.
    auto* send = s.inSheet<MacButton>("reshare-send");
    QVERIFY(!send->isEnabled());
    // Blanks only: still disabled, and Return sends nothing.
    test::typeKeys("   ");
    QVERIFY(!send->isEnabled());
    test::pressKey(Qt::Key_Return);
    QVERIFY(s.inSheet("reshare-sheet")->isVisible());
    // The three blanks typed before are still in the field, so it now holds blanks on both sides
    // of the address. The body below has the bare address, and the message is trimmed in the same
    // way.
    test::typeKeys("colleague@example.ru  ");
    QVERIFY(send->isEnabled());
    test::focusField(s.inSheet<MacTextField>("reshare-message"));
    test::typeKeys("  For the report ");
    test::click(send);
    WAIT_FOR(sent().size() == 1 && !s.page->busy());
    // The role was not touched, so "viewer" is the sheet's default.
    QCOMPARE(body(sent().back()), json({{"node_id", draft.toStdString()},
                                        {"recipient_email", "colleague@example.ru"},
                                        {"role", "viewer"},
                                        {"message", "For the report"}}));
    QCOMPARE(s.page->table()->statusText(), QStringLiteral("Request sent to the owner"));
    QVERIFY(s.sheetGone());

    // Kept, but the owner's e-mail did not go; a blank comment is left out.
    s.server->set_reshare_owner_notified(false);
    request();
    test::typeKeys("boris@example.ru");
    test::click(s.inSheet<MacSegmented>("reshare-role")->segmentWidget("editor"));
    test::focusField(s.inSheet<MacTextField>("reshare-message"));
    test::typeKeys("   ");
    test::pressKey(Qt::Key_Tab);
    test::focusField(s.inSheet<MacTextField>("reshare-email"));
    // Return in the e-mail field sends the request just as the button does, now that the address
    // is filled in.
    test::pressKey(Qt::Key_Return);
    WAIT_FOR(sent().size() == 2 && !s.page->busy());
    // No "message" key at all: the comparison would also fail on an empty one, so a comment of
    // blanks has to be dropped and not sent as "".
    QCOMPARE(body(sent().back()), json({{"node_id", draft.toStdString()},
                                        {"recipient_email", "boris@example.ru"},
                                        {"role", "editor"}}));
    QCOMPARE(s.page->table()->statusText(),
             QStringLiteral("Request saved, but the owner email was not sent"));
    QVERIFY(s.sheetGone());

    // Cancel sends nothing.
    request();
    test::typeKeys("anna@example.ru");
    test::click(s.inSheet("reshare-cancel"));
    QVERIFY(s.sheetGone());
    QCOMPARE(sent().size(), std::size_t(2));
  }

  // Every state of the sheet, its alert in both forms, the reshare sheet and the bell with its
  // badge, in both languages and appearances; the texts compared with the literals.
  void screenshots() {
    // One session serves every look, so each pass must close its alert and sheets and return to
    // the places before the next one starts.
    Session s;
    s.notify({{"kind", "comment"},
              {"title", "Отчёт 2024.docx"},
              {"text", "Борис Петров: проверь цифры в разделе 3"},
              {"at", "2024-03-05T09:07:00Z"}});
    const QString decision = s.notify({{"kind", "link_approval"},
                                       {"title", "Публикация «План.md»"},
                                       {"text", "Елена просит открыть ссылку"},
                                       {"at", "2024-03-04T16:40:00Z"},
                                       {"action_required", true}});
    // Gives the picture a read row beside the unread ones.
    s.markRead(s.notify(
        {{"kind", "task_done"}, {"title", "Задача выполнена"}, {"at", "2024-03-01T08:00:00Z"}}));
    auto shot = [&](QWidget* widget, const QString& name) {
      QVERIFY(!test::saveScreenshot(widget, name).isEmpty());
    };
    test::forEachLook([&](const L& l) {
      // The language is set in the core and reaches the page through the refresh; without the
      // second line the texts would stay in the language of the previous pass.
      QVERIFY(s.direct("set_ui_language", {{"language", l.localeName()}}).ok());
      QVERIFY(s.refresh());
      // Read anew in each pass, because clicking the decision below marks it as read and lowers
      // the count for the following ones. The comment added above is not clicked, so the count
      // stays above zero.
      const qint64 unread = s.state->unread();
      QVERIFY(unread > 0);
      QCOMPARE(s.bell()->accessibleName(),
               (l.isRu() ? QStringLiteral("Непрочитанных: %1") : QStringLiteral("Unread: %1"))
                   .arg(unread));
      shot(&s.window, "notifications-bell");

      s.openSheet();
      QVERIFY(s.shownInSheet("notification-" + decision));
      QCOMPARE(s.inSheet<MacLabel>("notifications-title")->text(),
               l.pick("Notifications", "Уведомления"));
      QCOMPARE(s.inSheet<MacButton>("notifications-read-all")->text(),
               l.pick("Mark all read", "Прочитать все"));
      QCOMPARE(s.inSheet<MacButton>("notifications-close")->text(), l.pick("Done", "Готово"));
      QCOMPARE(s.inSheet<MacGroup>("notifications-list")->footer(),
               l.pick("The same notifications as the bell in the web version.",
                      "Те же уведомления, что в колокольчике веб-версии."));
      QVERIFY(s.inSheet<MacRow>("notification-" + decision)
                  ->subtitle()
                  .endsWith(l.pick(" · decision needed in the web version",
                                   " · нужно решение в веб-версии")));
      shot(&s.window, "notifications-sheet");
      test::click(s.inSheet("notification-" + decision));
      WAIT_FOR(s.alert() != nullptr);
      QCOMPARE(s.alert()->message(),
               l.pick("Publication approvals and access requests are decided in the Skerry web "
                      "version.",
                      "Согласование публикации и просьбы о доступе решаются в веб-версии Skerry."));
      QCOMPARE(s.alert()->buttons()[0]->text(), l.pick("Open web version", "Открыть веб-версию"));
      shot(&s.window, "notifications-decision");
      // Ends the alert without pressing a button. Nothing collects opened addresses in this test,
      // so the web button is left alone.
      s.alert()->finish(false);
      test::click(s.inSheet("notifications-close"));
      QVERIFY(s.sheetGone());

      s.openPlace("shared");
      QVERIFY(s.menuOf("Черновик.txt")
                  .contains(l.pick("Request access from owner", "Запросить доступ у владельца")));
      s.chooseEntry("Черновик.txt",
                    l.pick("Request access from owner", "Запросить доступ у владельца"));
      QVERIFY(s.shownInSheet("reshare-email"));
      QCOMPARE(s.inSheet<MacLabel>("reshare-title")->text(),
               l.pick("Request access from owner", "Запросить доступ у владельца"));
      QCOMPARE(s.inSheet<MacLabel>("reshare-caption")->text(),
               l.pick("The owner gets the request and, if approved, shares the original.",
                      "Владелец получит запрос и, если одобрит, откроет доступ к оригиналу."));
      QCOMPARE(s.inSheet<MacTextField>("reshare-email")->placeholder(),
               l.pick("Recipient email", "Почта получателя доступа"));
      QCOMPARE(s.inSheet<MacTextField>("reshare-message")->placeholder(),
               l.pick("Comment to the owner (optional)", "Комментарий владельцу (необязательно)"));
      // A reference into the live control, so it is good only until the sheet closes.
      const QList<MacSegment>& roles = s.inSheet<MacSegmented>("reshare-role")->segments();
      QCOMPARE(roles.size(), 2);
      QCOMPARE(roles[0].label, l.pick("Viewer", "Просмотр"));
      QCOMPARE(roles[1].label, l.pick("Editor", "Редактирование"));
      QCOMPARE(s.inSheet<MacButton>("reshare-cancel")->text(), l.pick("Cancel", "Отмена"));
      QCOMPARE(s.inSheet<MacButton>("reshare-send")->text(),
               l.pick("Send request", "Отправить запрос"));
      shot(&s.window, "reshare-sheet");
      // Set outright and not assumed, because the second half of each pass leaves it at false.
      s.server->set_reshare_owner_notified(true);
      test::typeKeys("colleague@example.ru");
      test::click(s.inSheet("reshare-send"));
      WAIT_FOR(!s.page->busy() && MacSheet::openSheets(s.page).isEmpty());
      QCOMPARE(s.page->table()->statusText(),
               l.pick("Request sent to the owner", "Запрос отправлен владельцу"));
      s.server->set_reshare_owner_notified(false);
      s.chooseEntry("Черновик.txt",
                    l.pick("Request access from owner", "Запросить доступ у владельца"));
      QVERIFY(s.shownInSheet("reshare-email"));
      test::typeKeys("colleague@example.ru");
      test::click(s.inSheet("reshare-send"));
      WAIT_FOR(!s.page->busy() && MacSheet::openSheets(s.page).isEmpty());
      QCOMPARE(s.page->table()->statusText(),
               l.pick("Request saved, but the owner email was not sent",
                      "Запрос сохранён, но письмо владельцу не ушло"));
      // Back to the root, so that openPlace() in the next pass finds a visible row for the place
      // again.
      test::click(s.window.findChild<QWidget*>("mac-files-up"));
      WAIT_FOR(!s.page->busy() && s.page->browser().atRoot());
    });
  }

  // The states without a list (loading, empty) and the alert without a web address, over a
  // scripted core.
  void screenshotsOfTheListStates() {
    test::forEachLook([&](const L& l) {
      test::StateFixture f;
      // The language goes into the status answer here, since there is no real core to set it in.
      // It is a lambda because the answer depends on the look of the current pass.
      auto status = [&](const char* server) {
        return test::Answer::ok(QJsonObject{
            {"ui_language", l.localeName()},
            {"storages",
             QJsonArray{QJsonObject{{"key", "k1"}, {"server", server}, {"logged_in", true}}}}});
      };
      f.core.script("status", {status("")});
      // The answer is held back, which keeps the sheet in its loading state for as long as the
      // checks and the screenshot need. The refresh below must therefore succeed without it.
      f.core.script("notifications", {test::Answer::hold()});
      QVERIFY(f.refresh().ok());
      test::Backdrop window(new QWidget, QSize(700, 600));
      window.show();
      auto* sheet = new MacNotificationsSheet(*f.state);
      showMacSheet(&window, sheet, MacNotificationsSheet::kWidth);
      // Makes sure that the request is really out and waiting, so the loading label is not checked
      // before anything was asked.
      WAIT_FOR(f.core.held() > 0);
      QVERIFY(sheet->findChild<QWidget*>("notifications-loading")->isVisible());
      QVERIFY(!sheet->findChild<QWidget*>("notifications-read-all")->isVisible());
      QVERIFY(!test::saveScreenshot(&window, "notifications-loading").isEmpty());

      // More than one request may be waiting. Each turn answers the first of them, so the loop
      // ends when none is left; a request left unanswered could keep the state loading.
      while (f.core.held() > 0)
        f.core.answerHeld(0, test::Answer::ok(test::object(R"({"items":[]})")));
      // An empty list still counts as a value: having none means "not loaded yet", and that
      // difference separates the loading label from the empty one.
      WAIT_FOR(f.state->notifications().has_value());
      auto* empty = sheet->findChild<MacLabel*>("notifications-empty");
      WAIT_FOR(empty->isVisible());
      QCOMPARE(
          empty->text(),
          l.pick("Nothing yet. Comments on your files, mentions, tasks and folders shared "
                 "with you will appear here.",
                 "Событий нет. Здесь появятся комментарии к вашим файлам, упоминания, задачи и "
                 "папки, которые вам открыли."));
      QVERIFY(!test::saveScreenshot(&window, "notifications-empty").isEmpty());

      // A new script for the next request while the same sheet stays open, so the list goes from
      // empty to one row without being reopened.
      f.core.script("notifications",
                    {test::Answer::ok(test::object(
                        R"({"items":[{"id":"n1","kind":"access_request","title":"Просьба о доступе",
                             "text":"Борис просит доступ к «Отчёт 2024.docx»",
                             "action_required":true,"read":true}],"unread":0})"))});
      // Called without a callback, so there is no result to wait for; the row appearing in the
      // sheet is the sign that the answer has arrived.
      f.state->refreshNotifications();
      WAIT_FOR([&] {
        auto* row = sheet->findChild<QWidget*>("notification-n1");
        return row != nullptr && row->isVisible();
      }());
      test::click(sheet->findChild<QWidget*>("notification-n1"));
      WAIT_FOR(!MacAlert::openAlerts(&window).isEmpty());
      QVERIFY(!test::saveScreenshot(&window, "notifications-decision-ok").isEmpty());
      MacAlert::openAlerts(&window).last()->finish(false);
    });
  }
};

// Supplies main() with a QApplication, which the widgets need. The class with Q_OBJECT is defined
// in this .cpp, so the moc output is included below it, where the class is already complete.
QTEST_MAIN(FilesNotificationsCoreTest)
#include "files_notifications_core_test.moc"
