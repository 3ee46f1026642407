// The folder picker and the bulk operations against the real core and the fake company server:
// what the picker offers and refuses, and each operation through its dialogs as a user answers
// them, with the counted messages of both languages.

#include <QJsonArray>
#include <QtTest>

#include <memory>

#include "files/bulk.h"
#include "files/folder_picker.h"
#include "files/node_extras.h"
#include "support/real_core.h"
#include "support/screenshot.h"
#include "support/views.h"
#include "support/wait.h"
#include "ui/macos/widgets.h"

using app::BulkOp;
using app::Crumb;
using app::FilesBrowser;
using app::FolderPickerSheet;
using app::MacAlert;
using app::MacButton;
using app::MacSheet;
using app::Node;
using app::PickPurpose;
using app::Place;
using app::PlaceKind;
using app::Result;
using app::test::awaited;
using app::test::click;
using app::test::RealCore;
using app::test::waitFor;

namespace {

using Message = std::optional<QString>;

// Spares callers the Result wrapper: ran<app::Done> waits for a Result<app::Done>. As in any
// template with an undeducible result type, T is named and F is deduced.
template <class T, class F>
Result<T> ran(F&& start) {
  return awaited<Result<T>>([&](auto deliver) { start(deliver); });
}

// The shown widget of the key; null when none is shown within the wait.
QWidget* keyed(QWidget* window, const QString& key) {
  // The search is repeated on every poll, because dialogs and their rows appear only after data
  // has arrived. A widget that exists but is hidden does not count, so this cannot be used to
  // check that something is hidden.
  QWidget* found = nullptr;
  const bool shown = waitFor("the widget " + key, [&] {
    found = window->findChild<QWidget*>(key);
    return found && found->isVisible();
  });
  return shown ? found : nullptr;
}

// A signed-in core, a shown page and its browser open at My drive, with files of the test's own.
struct Session {
  // The order matters: the browser works on the state of a signed-in core, the root must be loaded
  // before its places can be listed, and the page must be shown because a bulk operation on a
  // hidden page asks nothing.
  Session() {
    core.signIn();
    page.resize(900, 700);
    page.show();
    browser = std::make_unique<FilesBrowser>(*core.state,
                                             FilesBrowser::Options{core.home.path() + "/.cache"});
    // The id of My drive's root folder on the server, where the tests put their files.
    home = core.server->root_of(core.server->personal_storage(core.login));
    QVERIFY(ran<app::Done>([&](auto d) { browser->loadRoot(d); }).ok());
    for (const Place& place : browser->places())
      if (place.kind == PlaceKind::Personal)
        QVERIFY(ran<app::Done>([&](auto d) { browser->openPlace(place, "My drive", d); }).ok());
    // One crumb means the browser stands at the top of My drive, not in a subfolder.
    QCOMPARE(browser->crumbs().size(), 1);
  }
  // The files are put straight on the server, so an open browser does not list them until it
  // refreshes. Names start again at f0.txt on every call, and ids follow the same order: ids[1] is
  // f1.txt.
  QStringList files(int count) {
    QStringList ids;
    for (int i = 0; i < count; ++i)
      ids << QString::fromStdString(
          core.server->put_file(home, "f" + std::to_string(i) + ".txt", "x"));
    return ids;
  }
  // Counts what reached the server, so a test can show that a cancelled operation sent nothing.
  std::size_t bulks() const { return core.server->requests("POST nodes/bulk").size(); }
  // Returns while the operation is still waiting for its dialogs, so the test can click through
  // them and then read the outcome. The callback shares ownership of the holder, which therefore
  // stays valid even if the test ends before the answer comes.
  std::shared_ptr<std::optional<Result<Message>>> run(BulkOp op, const QStringList& ids,
                                                      const app::BulkUi& ui = {}) {
    auto got = std::make_shared<std::optional<Result<Message>>>();
    app::runBulk(&page, *core.state, *browser, op, ids, true, ui,
                 [got](Result<Message> r) { got->emplace(std::move(r)); });
    return got;
  }
  // Opens the layers in order: no answer yet, then a failure, then the message, which may itself
  // be empty after a cancel. A timeout and a failure become texts, so the comparison in the test
  // prints them instead of reading a missing value.
  static Message outcome(const std::shared_ptr<std::optional<Result<Message>>>& got) {
    if (!waitFor("an outcome", [&] { return got->has_value(); }))
      return QStringLiteral("(no outcome)");
    if (!**got) return QStringLiteral("failed: ") + (*got)->failure().text;
    return ***got;
  }

  // Members are destroyed in reverse order, so the browser and the page go before the core whose
  // state they use.
  RealCore core;
  QWidget page;
  std::unique_ptr<FilesBrowser> browser;
  std::string home;
};

// Looks once without waiting, so the caller must first wait for a row with keyed(). Sorting makes
// the comparison independent of the order in which the widgets were created.
QStringList rowKeys(QWidget* window) {
  QStringList keys;
  for (QWidget* w : window->findChildren<QWidget*>())
    if (w->objectName().startsWith("pick-place-") && w->isVisible()) keys << w->objectName();
  keys.sort();
  return keys;
}

}  // namespace

// Every test that needs a server builds its own Session, so files, tags and refusals do not carry
// over from one test to the next.
class BulkCoreTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // A closed sheet goes at once instead of sliding out, so only the open one has keyed controls.
  void initTestCase() { app::setMacAnimations(false); }

  // The texts of the picker and the bulk messages in both languages.
  void texts() {
    // Both language tables are built directly, so these checks need no core and no window.
    const auto en = app::makeLEn();
    const auto ru = app::makeLRu();
    QCOMPARE(app::pickPageTitle(*en, PickPurpose::Move, "3 items"), QString("Move \"3 items\" to"));
    QCOMPARE(app::pickPageTitle(*ru, PickPurpose::Copy, "Отчёт"),
             QString("Куда скопировать «Отчёт»"));
    QCOMPARE(app::pickPageTitle(*en, PickPurpose::Shortcut, "a"),
             QString("Where to create a shortcut to \"a\""));
    QCOMPARE(app::pickRootTitle(*ru, PickPurpose::Upload), QString("Загрузить в Skerry"));
    QCOMPARE(app::pickConfirmLabel(*en, PickPurpose::Copy), QString("Copy here"));

    // With failures the last argument, the success text, is ignored in favour of the counts; with
    // none, as in the third check, it is returned as it is.
    QCOMPARE(app::bulkResultText(*en, 3, 2, "x"),
             QString("Done: 3, failed: 2. Check your permissions for those items."));
    QCOMPARE(app::bulkResultText(*ru, 3, 2, "x"),
             QString("Готово: 3, не получилось: 2. Проверьте права на эти объекты."));
    QCOMPARE(app::bulkResultText(*en, 3, 0, "x"), QString("x"));
    struct Case {
      qint64 n;
      const char* moved;
      const char* tagged;
    };
    // Russian picks the form by the number's ending. The move message has three forms: 1 and 21
    // share one, 2 and 5 each take another. The tag message has only two: 1 and 21 give "объекта",
    // 2 and 5 give "объектов".
    const Case russian[] = {
        {1, "Перемещён 1 объект в «Архив»", "Тег «Срочно» у 1 объекта"},
        {2, "Перемещено 2 объекта в «Архив»", "Тег «Срочно» у 2 объектов"},
        {5, "Перемещено 5 объектов в «Архив»", "Тег «Срочно» у 5 объектов"},
        {21, "Перемещён 21 объект в «Архив»", "Тег «Срочно» у 21 объекта"},
    };
    for (const Case& c : russian) {
      QCOMPARE(ru->bulkMoved(c.n, "Архив"), QString(c.moved));
      QCOMPARE(ru->bulkTagged("Срочно", c.n), QString(c.tagged));
    }
    QCOMPARE(en->bulkTagged("Urgent", 1), QString("Tag \"Urgent\" added to 1 item"));
    // English uses the singular for 1 alone, so 21 is plural here although Russian treats it like
    // 1.
    QCOMPARE(en->bulkTagged("Urgent", 21), QString("Tag \"Urgent\" added to 21 items"));
    QCOMPARE(ru->bulkTrashConfirm(22), QString("Удалить 22 объекта?"));

    // Six hex digits are read with or without the # and in either case: 1e is 30, 90 is 144, ff is
    // 255.
    QCOMPARE(app::tagColor("#1e90ff"), QColor(30, 144, 255));
    QCOMPARE(app::tagColor("1E90FF"), QColor(30, 144, 255));
    // Anything else gives grey: a colour name, empty text, null, five digits, a number. "#+1e90f"
    // has the right length, but its sign would slip through a plain text-to-number conversion, so
    // the digits themselves must be checked.
    for (const QJsonValue& grey : {QJsonValue("blue"), QJsonValue(""), QJsonValue(),
                                   QJsonValue("#1e90f"), QJsonValue("#+1e90f"), QJsonValue(7)})
      QCOMPARE(app::tagColor(grey), QColor(0x9B, 0x9B, 0x9B));
  }

  // At the root only My drive, Shared with me and My teams; a list of teams chooses nothing, a
  // folder without the right to add is refused, the selection's own folder is refused for a move.
  void pickerOffersAndRefuses() {
    Session s;
    const std::string docs =
        s.core.server->node_at(s.core.server->personal_storage(s.core.login), "Документы");
    // A selection of several items has no single id, so it is left empty. The name carries the
    // counted text for the title, and parent_id is what makes My drive refused as the selection's
    // own folder.
    const Node start{
        {"id", ""}, {"name", "3 items"}, {"parent_id", QString::fromStdString(s.home)}};
    // The outer optional tells whether the callback came at all, the inner one whether a folder
    // was chosen or the picker was cancelled.
    auto chosen = std::make_shared<std::optional<std::optional<Crumb>>>();
    app::pickFolder(
        &s.page, *s.core.state, start, PickPurpose::Move, true, {},
        [chosen](std::optional<Crumb> c) { chosen->emplace(std::move(c)); },
        FilesBrowser::Options{s.core.home.path() + "/.cache"});
    // Waits for the rows to appear, since rowKeys below does not wait.
    QVERIFY(keyed(&s.page, "pick-place-personal"));
    QCOMPARE(rowKeys(&s.page),
             QStringList({"pick-place-personal", "pick-place-shared", "pick-place-teams"}));
    auto* sheet = s.page.findChild<FolderPickerSheet*>();
    QCOMPARE(sheet->findChild<app::MacGroup*>("pick-group")->header(),
             QString("Move \"3 items\" to"));
    QCOMPARE(static_cast<MacButton*>(keyed(&s.page, "pick-back"))->text(), QString("Cancel"));
    // Found without keyed(), which would wait for the button to become visible and then return
    // null.
    QVERIFY(!sheet->findChild<QWidget*>("pick-here")->isVisible());

    // My teams is a list: nothing there can be chosen until a team's folder is open.
    click(keyed(&s.page, "pick-place-teams"));
    // The crumb and the items are both awaited, so the check below looks at the loaded list and
    // not at a page still loading.
    WAIT_FOR(sheet->picker().browser().crumbs().size() == 1 &&
             sheet->picker().browser().items().has_value());
    QVERIFY(!sheet->findChild<QWidget*>("pick-here")->isVisible());
    sheet->back();
    QVERIFY(keyed(&s.page, "pick-place-shared"));
    click(keyed(&s.page, "pick-place-shared"));
    WAIT_FOR(sheet->picker().folderOpen());
    WAIT_FOR(sheet->picker().browser().items().has_value());
    // The folder is open but gives no right to add, so the button stays visible and disabled with
    // the reason beside it, unlike in the list of teams, where it is hidden.
    QCOMPARE(sheet->findChild<app::MacLabel*>("pick-blocked")->text(),
             QString("You cannot add to this folder: set by the owner or administrator"));
    QVERIFY(!keyed(&s.page, "pick-here")->isEnabled());
    // Escape goes up a crumb first.
    WAIT_FOR(sheet->isAncestorOf(QApplication::focusWidget()));
    app::test::pressKey(Qt::Key_Escape);
    QVERIFY(keyed(&s.page, "pick-place-personal"));
    // My drive is the start node's parent_id, so a move there would change nothing and is refused.
    click(keyed(&s.page, "pick-place-personal"));
    QVERIFY(keyed(&s.page, "pick-" + QString::fromStdString(docs)));
    QCOMPARE(sheet->findChild<app::MacLabel*>("pick-blocked")->text(),
             QString("The item is already in this folder"));
    QVERIFY(!keyed(&s.page, "pick-here")->isEnabled());
    QCOMPARE(sheet->findChild<app::MacLabel*>("pick-title")->text(), QString("My drive"));
    // Only folders are rows.
    QStringList names;
    for (const Node& folder : sheet->picker().folders()) names << folder.value("name").toString();
    QCOMPARE(names, QStringList({"Документы", "Фото"}));

    click(keyed(&s.page, "pick-" + QString::fromStdString(docs)));
    WAIT_FOR(sheet->picker().browser().crumbs().size() == 2);
    // The back button names where it leads: the parent's title inside a folder, Cancel at the
    // root.
    QCOMPARE(static_cast<MacButton*>(keyed(&s.page, "pick-back"))->text(), QString("My drive"));
    // This folder is neither the selection's own nor closed to adding, so the button becomes
    // enabled, possibly only after the folder has loaded.
    WAIT_FOR(keyed(&s.page, "pick-here")->isEnabled());
    QVERIFY(keyed(&s.page, "pick-empty"));
    QCOMPARE(sheet->findChild<app::MacLabel*>("pick-empty")->text(), QString("No subfolders"));
    click(keyed(&s.page, "pick-here"));
    WAIT_FOR(chosen->has_value());
    // The callback has come; this checks the inner optional, which must hold a crumb before the
    // lines below read it.
    QVERIFY(chosen->value());
    QCOMPARE(chosen->value()->id, QString::fromStdString(docs));
    QCOMPARE(chosen->value()->title, QString("Документы"));
  }

  // The start node and the excluded ids are never offered; Escape at the root closes with none.
  void pickerLeavesOutTheNodeAndTheExcluded() {
    Session s;
    const std::string storage = s.core.server->personal_storage(s.core.login);
    const QString docs = QString::fromStdString(s.core.server->node_at(storage, "Документы"));
    const QString photos = QString::fromStdString(s.core.server->node_at(storage, "Фото"));
    // The one folder that is neither the start node nor excluded, so exactly one row should
    // remain.
    const std::string archive = s.core.server->make_folder(s.home, "Архив");
    // A shortcut to a folder is no place to put things.
    QVERIFY(s.core
                .direct("shortcut_create", {{"node_id", QString::fromStdString(archive)},
                                            {"parent_id", QString::fromStdString(s.home)}})
                .ok());
    // The picker is driven here without its sheet. Its browser needs the same order as in Session:
    // load the root first, then open one of the places that loading made available.
    app::FolderPicker picker(*s.core.state, Node{{"id", docs}, {"name", "Документы"}},
                             PickPurpose::Copy, {photos},
                             FilesBrowser::Options{s.core.home.path() + "/.cache"});
    QVERIFY(ran<app::Done>([&](auto d) { picker.browser().loadRoot(d); }).ok());
    QVERIFY(ran<app::Done>([&](auto d) {
              picker.browser().openPlace(picker.places().first(), "My drive", d);
            }).ok());
    // My drive holds Документы, Фото, Архив and the shortcut. The first is the node being copied,
    // the second is excluded and the shortcut does not count as a folder, which leaves Архив.
    QCOMPARE(picker.folders().size(), 1);
    QCOMPARE(picker.folders().first().value("name").toString(), QString("Архив"));
    // For a copy the node's own folder may be chosen.
    QVERIFY(picker.choice());

    // The plain rendering: the page's title over the trail's, Browse at the root.
    FolderPickerSheet plain(*s.core.state, Node{{"name", "x"}}, PickPurpose::Upload, false, {},
                            FilesBrowser::Options{s.core.home.path() + "/.cache"});
    plain.show();
    WAIT_FOR(plain.picker().browser().items().has_value());
    // With the flag before the excluded ids set to false, the page's title stands in pick-title
    // and the group header stays empty; the sheet in the previous test had it in the header.
    QCOMPARE(plain.findChild<app::MacLabel*>("pick-title")->text(),
             QString("Where to upload \"x\""));
    QCOMPARE(plain.findChild<app::MacLabel*>("pick-subtitle")->text(), QString("Browse"));
    QVERIFY(plain.findChild<app::MacGroup*>("pick-group")->header().isEmpty());
    plain.hide();
    // The plain sheet was a window of its own and may have taken activation. The page must be
    // active again, or the next sheet would not get the keyboard focus that Escape needs.
    s.page.window()->activateWindow();
    WAIT_FOR(app::test::active(s.page.window()));

    auto chosen = std::make_shared<std::optional<std::optional<Crumb>>>();
    app::pickFolder(
        &s.page, *s.core.state, Node{{"name", "x"}}, PickPurpose::Copy, true, {},
        [chosen](std::optional<Crumb> c) { chosen->emplace(std::move(c)); },
        FilesBrowser::Options{s.core.home.path() + "/.cache"});
    QVERIFY(keyed(&s.page, "pick-place-personal"));
    // The sheet is looked up again on each evaluation, because it may not exist yet or may not
    // have the focus yet.
    WAIT_FOR([&] {
      auto* opened = s.page.findChild<FolderPickerSheet*>();
      return opened != nullptr && opened->isAncestorOf(QApplication::focusWidget());
    }());
    app::test::pressKey(Qt::Key_Escape);
    WAIT_FOR(chosen->has_value());
    // The callback did come, but with no crumb: closing at the root is reported as a cancel and
    // not left unanswered.
    QVERIFY(!chosen->value());
  }

  // Move through the picker with two of five refused by the server; copy into the selection's
  // own folder.
  void moveAndCopyThroughThePicker() {
    Session s;
    const QStringList ids = s.files(5);
    const std::string target = s.core.server->make_folder(s.home, "Архив");
    // The files and the target folder were made behind the browser's back, so it has to read its
    // folder again before the operation starts.
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->refresh(d); }).ok());
    // Two of the five ids will be refused, which gives the "Done: 3, failed: 2" expected below.
    s.core.server->refuse_in_bulk({ids[1].toStdString(), ids[3].toStdString()});

    auto moved = s.run(BulkOp::Move, ids);
    click(keyed(&s.page, "pick-place-personal"));
    QVERIFY(keyed(&s.page, "pick-" + QString::fromStdString(target)));
    QVERIFY(!keyed(&s.page, "pick-here")->isEnabled());  // the selection's own folder
    click(keyed(&s.page, "pick-" + QString::fromStdString(target)));
    WAIT_FOR(keyed(&s.page, "pick-here")->isEnabled());
    click(keyed(&s.page, "pick-here"));
    QCOMPARE(Session::outcome(moved),
             Message("Done: 3, failed: 2. Check your permissions for those items."));
    // back() is the latest bulk request. It carries all five ids in one call; the refusals are
    // decided on the server and not filtered out beforehand.
    const QJsonObject sent =
        QJsonDocument::fromJson(
            QByteArray::fromStdString(s.core.server->requests("POST nodes/bulk").back().body))
            .object();
    QCOMPARE(sent.value("op").toString(), QString("move"));
    QCOMPARE(sent.value("parent_id").toString(), QString::fromStdString(target));
    QCOMPARE(sent.value("ids").toArray().size(), 5);
    // The browser read its folder again: the three moved files are gone from it.
    QStringList left;
    // My drive also lists folders, so only the test's own files are kept for the comparison.
    for (const Node& n : *s.browser->items())
      if (ids.contains(n.value("id").toString())) left << n.value("id").toString();
    QCOMPARE(left, QStringList({ids[1], ids[3]}));

    s.core.server->refuse_in_bulk({});
    // The closed picker must be gone before the next one opens, as both use the same keys and
    // keyed() could find the old controls.
    WAIT_FOR(s.page.findChildren<FolderPickerSheet*>().isEmpty());
    // These two files are still in My drive because their move was refused. The same folder that
    // was blocked for the move is allowed for a copy.
    auto copied = s.run(BulkOp::Copy, {ids[1], ids[3]});
    click(keyed(&s.page, "pick-place-personal"));
    WAIT_FOR(keyed(&s.page, "pick-here")->isEnabled());
    click(keyed(&s.page, "pick-here"));
    QCOMPARE(Session::outcome(copied), Message("2 items copied to \"My drive\""));
  }

  // Nothing is sent after a cancelled picker, a cancelled confirmation, a confirmation that
  // comes after the page has gone, or a closed tag sheet.
  void nothingSentAfterACancel() {
    Session s;
    const QStringList ids = s.files(2);
    auto picked = s.run(BulkOp::Copy, ids);
    // At the root this button is Cancel, so the click closes the picker.
    click(keyed(&s.page, "pick-back"));
    // An empty message inside a successful result is how a cancel is reported: no failure, and
    // nothing to show the user.
    QCOMPARE(Session::outcome(picked), Message());

    auto cancelled = s.run(BulkOp::Trash, ids);
    click(keyed(&s.page, "bulk-trash-cancel"));
    QCOMPARE(Session::outcome(cancelled), Message());

    auto late = s.run(BulkOp::Trash, ids);
    QWidget* confirm = keyed(&s.page, "bulk-trash-confirm");
    QVERIFY(confirm);
    // The alert is fetched while the page is visible, because it has to be answered after the page
    // is hidden, when its buttons can no longer be clicked.
    MacAlert* alert = MacAlert::openAlerts(&s.page).last();
    s.page.hide();
    // The user's answer is yes, but the page is hidden by now, so the operation must end like a
    // cancel and send nothing.
    alert->finish(true);
    QCOMPARE(Session::outcome(late), Message());
    QCOMPARE(s.bulks(), std::size_t(0));

    // A page already gone asks nothing.
    QCOMPARE(Session::outcome(s.run(BulkOp::Trash, ids)), Message());

    // The page was still hidden for the run above. It must be visible again, or the tag operation
    // would end before opening its sheet.
    s.page.show();
    // Without at least one tag the operation ends with a message and opens no sheet that could be
    // cancelled.
    QVERIFY(s.core.direct("tag_create", {{"name", "Срочно"}}).ok());
    auto closed = s.run(BulkOp::Tag, ids);
    click(keyed(&s.page, "bulk-tag-cancel"));
    QCOMPARE(Session::outcome(closed), Message());
    QCOMPARE(s.bulks(), std::size_t(0));
  }

  // Trash through its confirmation, and the page's own confirmation when it gives one.
  void trashThroughTheConfirmation() {
    Session s;
    const QStringList ids = s.files(2);
    auto trashed = s.run(BulkOp::Trash, ids);
    QVERIFY(keyed(&s.page, "bulk-trash-confirm"));
    QCOMPARE(MacAlert::openAlerts(&s.page).last()->title(), QString("Delete 2 items?"));
    QCOMPARE(MacAlert::openAlerts(&s.page).last()->message(),
             QString("The file goes to the server trash"));
    click(keyed(&s.page, "bulk-trash-confirm"));
    QCOMPARE(Session::outcome(trashed), Message("2 items moved to trash"));
    // The trash is read through the core and not from the browser, so this checks what the server
    // did and not only the message.
    const Result<QJsonObject> listed = s.core.direct("trash_list");
    QVERIFY(listed.ok());
    QStringList inTrash;
    for (const QJsonValue& n : listed->value("items").toArray())
      inTrash << n.toObject().value("id").toString();
    // Tests for presence only, so other items in the trash would not matter; a failure prints the
    // missing id.
    for (const QString& id : ids) QVERIFY2(inTrash.contains(id), qPrintable(id));

    QStringList asked;
    app::BulkUi ui;
    // A page that sets this replaces the built-in alert. It receives the title and the text and
    // must answer through yes; here it agrees at once, so no click is needed.
    ui.confirmTrash = [&asked](const QString& title, const QString& message,
                               std::function<void(bool)> yes) {
      asked << title << message;
      yes(true);
    };
    const QStringList one = s.files(1);
    QCOMPARE(Session::outcome(s.run(BulkOp::Trash, one, ui)), Message("1 item moved to trash"));
    // Exactly two strings means the confirmation was asked once, with the singular form for one
    // item.
    QCOMPARE(asked, QStringList({"Delete 1 item?", "The file goes to the server trash"}));
  }

  // Tag through the tag sheet; an organisation without tags is told so and shown no sheet.
  void tagThroughTheSheet() {
    Session s;
    const QStringList ids = s.files(2);
    // Having no tags is not a failure: the operation succeeds with a text that tells the user what
    // to do, and nothing is sent.
    QCOMPARE(Session::outcome(s.run(BulkOp::Tag, ids)),
             Message("Your organization has no tags yet. Create the first one."));
    QVERIFY(MacSheet::openSheets(&s.page).isEmpty());

    const Result<QJsonObject> made =
        s.core.direct("tag_create", {{"name", "Срочно"}, {"color", "#1e90ff"}});
    QVERIFY(made.ok());
    // The sheet names each row by the tag's id, so the id is needed to find the row to click.
    const QString tag = made->value("id").toString();
    auto tagged = s.run(BulkOp::Tag, ids);
    QVERIFY(keyed(&s.page, "bulk-tag-" + tag));
    QCOMPARE(s.page.findChild<app::MacLabel*>("bulk-tag-title")->text(),
             QString("Which tag to add"));
    click(keyed(&s.page, "bulk-tag-" + tag));
    QCOMPARE(Session::outcome(tagged), Message("Tag \"Срочно\" added to 2 items"));
    // The message alone does not prove the change, so the tags of each file are read back. Looking
    // at the first is enough, since only one tag was created.
    for (const QString& id : ids) {
      const Result<QJsonObject> tags = s.core.direct("node_tags", {{"node_id", id}});
      QVERIFY(tags.ok());
      QCOMPARE(tags->value("items").toArray().first().toObject().value("id").toString(), tag);
    }
  }

  // The picker at the root and in a folder, the trash confirmation and the tag sheet, in both
  // languages and appearances.
  void screenshots() {
    Session s;
    QVERIFY(s.core.direct("tag_create", {{"name", "Срочно"}, {"color", "#e8744c"}}).ok());
    QVERIFY(s.core.direct("tag_create", {{"name", "Договоры"}, {"color", "#4c9be8"}}).ok());
    const QStringList ids = s.files(3);
    // The body runs once for each look on the same session, so it must leave nothing open or
    // changed for the next run.
    app::test::forEachLook([&](const app::L& l) {
      // The language is set through the core and then refreshed, so the dialogs opened below are
      // built with the new texts.
      QVERIFY(s.core.direct("set_ui_language", {{"language", l.localeName()}}).ok());
      QVERIFY(s.core.refresh());
      // Saves the picture and then fails, naming the labels, if any text on the page is cut off.
      const auto shot = [&](const QString& name) {
        QVERIFY(!app::test::saveScreenshot(&s.page, name).isEmpty());
        QVERIFY2(app::test::cutLabels(&s.page).isEmpty(),
                 qPrintable(app::test::cutLabels(&s.page).join(", ")));
      };
      auto moved = s.run(BulkOp::Move, ids);
      QVERIFY(keyed(&s.page, "pick-place-personal"));
      shot("pick-root");
      click(keyed(&s.page, "pick-place-personal"));
      // The three files lie in My drive itself, so opening it for a move shows the reason for the
      // refusal, which is what this picture needs.
      QVERIFY(keyed(&s.page, "pick-blocked"));
      shot("pick-folder-blocked");
      click(keyed(&s.page, "pick-back"));
      // The first click leads up to the root. Only after the root's rows are back does the same
      // button mean Cancel, so the second click has to wait for them.
      QVERIFY(keyed(&s.page, "pick-place-personal"));
      click(keyed(&s.page, "pick-back"));
      QCOMPARE(Session::outcome(moved), Message());
      // The closed sheet has to be gone before the next dialog is photographed.
      WAIT_FOR(s.page.findChildren<FolderPickerSheet*>().isEmpty());

      auto trashed = s.run(BulkOp::Trash, ids);
      QVERIFY(keyed(&s.page, "bulk-trash-cancel"));
      shot("bulk-trash-confirm");
      click(keyed(&s.page, "bulk-trash-cancel"));
      QCOMPARE(Session::outcome(trashed), Message());

      auto tagged = s.run(BulkOp::Tag, ids);
      QVERIFY(keyed(&s.page, "bulk-tag-cancel"));
      shot("bulk-tag-sheet");
      click(keyed(&s.page, "bulk-tag-cancel"));
      QCOMPARE(Session::outcome(tagged), Message());
      WAIT_FOR(MacSheet::openSheets(&s.page).isEmpty());
    });
    // Every dialog was cancelled in every look, so no bulk request may have been sent.
    QCOMPARE(s.bulks(), std::size_t(0));
  }
};

// The sheets and key presses need a full widget application, which this main provides.
QTEST_MAIN(BulkCoreTest)
#include "bulk_core_test.moc"
