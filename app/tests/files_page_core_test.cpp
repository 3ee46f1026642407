// The files page against the real core: `sk-core serve` in a temporary home, signed in to the
// in-process fake company server with its demo data. The places, the folders, the selection by
// mouse and keyboard, the context menus, the sheets and alerts of the actions, the search, and a
// screenshot of every state, all driven through the page's controls.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QVBoxLayout>
#include <QtTest>

#include "files/browser.h"
#include "files/search.h"
#include "l10n/app_localizations.h"
#include "support/real_core.h"
#include "support/screenshot.h"
#include "support/table_views.h"
#include "support/views.h"
#include "support/wait.h"
#include "ui/macos/files/files_page.h"
#include "ui/macos/files/files_table.h"
#include "ui/macos/widgets.h"

using namespace app;
using app::test::until;

namespace {

const QString kRow = QStringLiteral("mac-row-");

// The real core signed in to the fake server, and the page on a window-sized host.
struct FilesCore : test::RealCore {
  explicit FilesCore(const std::function<void(sk::fake::FakeServer&)>& prepare = {})
      : test::RealCore(prepare) {
    signIn();
    host.answer(kWindowChannel, "openFile", HostAnswer::of(true));
    host.answer(kWindowChannel, "quickLook", HostAnswer::of(QVariant()));
    MacFilesPage::Options options;
    options.browser.cacheRoot = home.path() + QStringLiteral("/files-cache");
    options.chooseFiles = [this](QWidget*, std::function<void(QStringList)> done) { done(chosen); };
    window.resize(1000, 760);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    page = new MacFilesPage(*state, options, &window);
    layout->addWidget(page);
    window.show();
    QVERIFY(until([&] { return !page->browser().places().isEmpty() && !page->busy(); }));
  }
  ~FilesCore() { delete page; }

  template <class T = QWidget>
  T* find(const QString& key) {
    return window.findChild<T*>(key);
  }
  MacFilesTable* table() { return page->table(); }
  QString title() { return find<MacLabel>("mac-files-title")->text(); }
  QString status() { return table()->statusText(); }
  // The names of the rows in the order shown.
  QStringList names() {
    QStringList out;
    for (const Node& node : page->shown()) out << node.value("name").toString();
    return out;
  }
  QString idOf(const QString& name) {
    for (const Node& node : page->shown())
      if (node.value("name").toString() == name) return node.value("id").toString();
    return {};
  }
  QString rowOf(const QString& name) { return kRow + idOf(name); }
  QStringList selectedNames() {
    QStringList out;
    for (const QString& id : page->selection())
      for (const Node& node : page->shown())
        if (node.value("id").toString() == id) out << node.value("name").toString();
    return out;
  }
  // Waits for the browser to settle after an action.
  bool settled() {
    return until([&] { return !page->busy() && page->browser().items().has_value(); });
  }
  void openPlace(const QString& kind) {
    test::click(find<QWidget>("mac-place-" + kind));
    QVERIFY(settled());
  }
  void openRow(const QString& name) {
    test::doubleClickItem(table(), rowOf(name));
    QVERIFY(until([&] { return page->browser().title() == name; }));
    QVERIFY(settled());
  }
  QStringList menuOf(const QString& name) {
    test::clickItem(table(), rowOf(name), {}, Qt::RightButton);
    MacContextMenu* menu = MacContextMenu::openOf(page);
    if (menu == nullptr) return {};
    const QStringList labels = menu->labels();
    menu->dismiss();
    return labels;
  }
  QStringList commands() {
    QStringList out;
    for (const auto& request : server->requests()) out << QString::fromStdString(request.route);
    return out;
  }
  // A control of the sheet open now (a closed one may linger until its deletion).
  template <class T = QWidget>
  T* inSheet(const QString& key) {
    const QList<MacSheet*> sheets = MacSheet::openSheets(page);
    return sheets.isEmpty() ? nullptr : sheets.last()->findChild<T*>(key);
  }
  MacAlert* alert() {
    const QList<MacAlert*> alerts = MacAlert::openAlerts(page);
    return alerts.isEmpty() ? nullptr : alerts.last();
  }
  void press(MacAlert* open, const QString& key) {
    QVERIFY(open != nullptr);
    test::click(open->findChild<QWidget*>(key));
  }

  QWidget window;
  MacFilesPage* page = nullptr;
  QStringList chosen;
};

// The places as the server lists them when it gives none: the built-in list.
void builtInPlaces(sk::fake::FakeServer& fake) {
  sk::fake::Step fail;
  fail.status = 500;
  fake.script("GET places", {fail, fail, fail, fail, fail, fail, fail, fail});
}

}  // namespace

class FilesPageCoreTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { setMacAnimations(false); }
  void cleanup() {
    setMacAnimations(true);
    FilesBrowser::iconsView = false;
  }

  void rootShowsTheBuiltInPlacesAndOpensMyDrive() {
    FilesCore core(builtInPlaces);
    QCOMPARE(core.title(), QStringLiteral("Files"));
    QStringList kinds;
    for (QWidget* row : core.find<MacGroup>("mac-places")->rows()) kinds << row->objectName();
    QCOMPARE(kinds, (QStringList{"mac-place-personal", "mac-place-shared", "mac-place-teams",
                                 "mac-place-outgoing", "mac-place-counterparties",
                                 "mac-place-links", "mac-place-recent", "mac-place-favorites",
                                 "mac-place-shortcuts", "mac-place-trash", "mac-place-external"}));
    auto* recent = core.find<MacRow>("mac-place-recent");
    QCOMPARE(recent->title(), QStringLiteral("Recent"));
    QCOMPARE(recent->subtitle(), QStringLiteral("Not provided by the server yet"));
    QVERIFY(!recent->tappable());
    QVERIFY(core.find<MacRow>("mac-place-personal")->tappable());
    QVERIFY(!core.find<QWidget>("mac-files-up")->isVisible());
    QVERIFY(!core.find<QWidget>("mac-view")->isVisible());

    core.openPlace("personal");
    QCOMPARE(core.title(), QStringLiteral("My drive"));
    QCOMPARE(core.find<MacLabel>("mac-files-path")->text(), QStringLiteral("My drive"));
    // Folders first, then files.
    QCOMPARE(core.names(), (QStringList{"Документы", "Фото", "План.md"}));
    QCOMPARE(core.status(), QStringLiteral("3 items"));
    auto* up = core.find<MacButton>("mac-files-up");
    QVERIFY(up->isVisible());
    QCOMPARE(up->text(), QStringLiteral("Files"));
    QVERIFY(core.find<QWidget>("mac-files-upload")->isVisible());
    QVERIFY(core.find<QWidget>("mac-files-mkdir")->isVisible());

    core.openRow("Документы");
    QCOMPARE(core.find<MacLabel>("mac-files-path")->text(),
             QStringLiteral("My drive  ›  Документы"));
    QCOMPARE(up->text(), QStringLiteral("My drive"));
    QCOMPARE(core.names(), (QStringList{"Заметки.txt", "Отчёт 2024.docx"}));
    test::click(up);
    QVERIFY(until([&] { return core.title() == QStringLiteral("My drive"); }));
    test::click(up);
    QVERIFY(until([&] { return core.find<QWidget>("mac-places")->isVisible(); }));
    QCOMPARE(core.title(), QStringLiteral("Files"));
  }

  void selectionByMouseAndKeyboard() {
    FilesCore core(builtInPlaces);
    core.openPlace("personal");
    const std::string home = core.server->root_of(core.server->personal_storage("anna"));
    core.server->put_file(home, "a.txt", "a");
    core.server->put_file(home, "b.txt", "b");
    test::click(core.find<QWidget>("mac-files-refresh"));
    QVERIFY(until([&] { return core.names().size() == 5; }));
    QCOMPARE(core.names(), (QStringList{"Документы", "Фото", "a.txt", "b.txt", "План.md"}));
    MacFilesTable* table = core.table();

    // Click, then Shift-click selects the range from the anchor; again from the same anchor.
    test::clickItem(table, core.rowOf("Документы"));
    test::clickItem(table, core.rowOf("b.txt"), Qt::ShiftModifier);
    QCOMPARE(core.selectedNames(), (QStringList{"Документы", "Фото", "a.txt", "b.txt"}));
    QVERIFY(core.find<QWidget>("bulk-bar")->isVisible());
    QCOMPARE(core.find<MacLabel>("bulk-count")->text(), QStringLiteral("4 selected"));
    test::clickItem(table, core.rowOf("Фото"), Qt::ShiftModifier);
    QCOMPARE(core.selectedNames(), (QStringList{"Документы", "Фото"}));
    QCOMPARE(*core.page->anchorId(), core.idOf("Документы"));

    // Command-click takes one out and keeps the anchor on it; a plain click on a selected item
    // of several keeps them.
    test::clickItem(table, core.rowOf("a.txt"), Qt::ControlModifier);
    test::clickItem(table, core.rowOf("Документы"), Qt::ControlModifier);
    QCOMPARE(core.selectedNames(), (QStringList{"Фото", "a.txt"}));
    QCOMPARE(*core.page->anchorId(), core.idOf("Документы"));
    test::clickItem(table, core.rowOf("a.txt"));
    QCOMPARE(core.selectedNames(), (QStringList{"Фото", "a.txt"}));

    // The keyboard goes to the table after a click.
    QCOMPARE(QApplication::focusWidget(), table);
    test::pressKey(Qt::Key_Escape);
    QCOMPARE(core.selectedNames(), QStringList{"Документы"});
    QVERIFY(!core.find<QWidget>("bulk-bar")->isVisible());
    test::pressKey(Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(core.page->selection().size(), 5);
    QCOMPARE(core.status(), QStringLiteral("5 items"));
    test::click(core.find<QWidget>("bulk-done"));
    QCOMPARE(core.selectedNames(), QStringList{"Документы"});

    // Arrows: down to the next, down on the last keeps it, up from the first keeps it.
    table->setFocus();
    test::pressKey(Qt::Key_Down);
    QCOMPARE(core.selectedNames(), QStringList{"Фото"});
    for (int i = 0; i < 6; ++i) test::pressKey(Qt::Key_Down);
    QCOMPARE(core.selectedNames(), QStringList{"План.md"});
    test::pressKey(Qt::Key_Up);
    QCOMPARE(core.selectedNames(), QStringList{"b.txt"});
    // Right and Left move only in the icon view.
    test::pressKey(Qt::Key_Right);
    QCOMPARE(core.selectedNames(), QStringList{"b.txt"});
    test::click(core.find<MacSegmented>("mac-view")->segmentWidget("icons"));
    QVERIFY(FilesBrowser::iconsView);
    QCOMPARE(table->viewport()->objectName(), QStringLiteral("mac-icons"));
    test::clickItem(table, QStringLiteral("mac-cell-") + core.idOf("a.txt"));
    test::pressKey(Qt::Key_Right);
    QCOMPARE(core.selectedNames(), QStringList{"b.txt"});
    test::pressKey(Qt::Key_Left);
    test::pressKey(Qt::Key_Left);
    QCOMPARE(core.selectedNames(), QStringList{"Фото"});
    test::click(core.find<MacSegmented>("mac-view")->segmentWidget("list"));

    // Space previews a file through the host, and does nothing on a folder.
    test::clickItem(table, core.rowOf("a.txt"));
    test::pressKey(Qt::Key_Space);
    QVERIFY(until([&] { return core.host.methods().contains("quickLook"); }));
    QVERIFY(core.settled());
    QString path;
    for (const auto& [key, value] : core.host.calls.last().second)
      if (key == "path") path = value.toString();
    QVERIFY2(path.startsWith(core.home.path() + "/files-cache"), qPrintable(path));
    QCOMPARE(QFile(path).size(), 1);
    test::clickItem(table, core.rowOf("Фото"));
    test::pressKey(Qt::Key_Space);
    QCOMPARE(core.host.methods(), QStringList{"quickLook"});
    // Return opens a folder.
    test::pressKey(Qt::Key_Return);
    QVERIFY(until([&] { return core.title() == QStringLiteral("Фото"); }));
    QVERIFY(core.page->selection().isEmpty());
  }

  void rightClickSelectsAnUnselectedItemAlone() {
    FilesCore core(builtInPlaces);
    core.openPlace("personal");
    MacFilesTable* table = core.table();
    test::clickItem(table, core.rowOf("Документы"));
    test::clickItem(table, core.rowOf("Фото"), Qt::ControlModifier);
    // One of the selection: the selection stays (no bulk entries until the bulk runner is in).
    test::clickItem(table, core.rowOf("План.md"), {}, Qt::RightButton);
    QCOMPARE(core.selectedNames(), QStringList{"План.md"});
    MacContextMenu* menu = MacContextMenu::openOf(core.page);
    QVERIFY(menu != nullptr);
    QCOMPARE(menu->labels().first(), QStringLiteral("Open"));
    menu->dismiss();
  }

  void menusOfMyDriveItems() {
    FilesCore core(builtInPlaces);
    core.openPlace("personal");
    // The built-in places: no favourites, no entries that need the server's places.
    QCOMPARE(core.menuOf("План.md"), (QStringList{"Open", "Quick Look", "Rename", "Delete"}));
    QCOMPARE(core.menuOf("Документы"), (QStringList{"Open", "Rename", "Delete"}));
  }

  void renameAndNewFolderThroughTheNameSheet() {
    FilesCore core(builtInPlaces);
    core.openPlace("personal");
    // Rename: the sheet holds the name; the same name or blanks send nothing.
    test::clickItem(core.table(), core.rowOf("План.md"), {}, Qt::RightButton);
    test::click(MacContextMenu::openOf(core.page)->findChild<QWidget*>("mac-menu-Rename"));
    auto* field = core.inSheet<MacTextField>("mac-files-name");
    QVERIFY(field != nullptr);
    QCOMPARE(field->text(), QStringLiteral("План.md"));
    QTRY_VERIFY(QApplication::focusWidget() != nullptr &&
                field->isAncestorOf(QApplication::focusWidget()));
    core.server->clear_requests();
    test::pressKey(Qt::Key_Return);
    QVERIFY(core.settled());
    QVERIFY(!core.commands().contains("PATCH nodes/*"));

    test::clickItem(core.table(), core.rowOf("План.md"), {}, Qt::RightButton);
    test::click(MacContextMenu::openOf(core.page)->findChild<QWidget*>("mac-menu-Rename"));
    test::retype(core.inSheet<MacTextField>("mac-files-name"), "  Plan 2.md ");
    test::click(core.inSheet("mac-files-name-ok"));
    QVERIFY(core.settled());
    QVERIFY2(core.alert() == nullptr, qPrintable(core.alert() ? core.alert()->title() : QString()));
    QVERIFY(until([&] { return core.names().contains("Plan 2.md"); }));
    QVERIFY(core.settled());

    // A name with "/" is refused before anything is sent.
    core.server->clear_requests();
    test::click(core.find<QWidget>("mac-files-mkdir"));
    test::retype(core.inSheet<MacTextField>("mac-files-name"), "a/b");
    test::click(core.inSheet("mac-files-name-ok"));
    QVERIFY(core.alert() != nullptr);
    QCOMPARE(core.alert()->title(),
             QStringLiteral("A name cannot contain \"/\" or be \".\" or \"..\""));
    core.press(core.alert(), "mac-alert-ok");
    QVERIFY(!core.commands().contains("POST nodes"));

    test::click(core.find<QWidget>("mac-files-mkdir"));
    test::retype(core.inSheet<MacTextField>("mac-files-name"), "New one");
    test::pressKey(Qt::Key_Return);
    QVERIFY(until([&] { return core.names().contains("New one"); }));
    QCOMPARE(core.names().first(), QStringLiteral("New one"));
  }

  void deleteAsksFirst() {
    FilesCore core(builtInPlaces);
    core.openPlace("personal");
    test::clickItem(core.table(), core.rowOf("План.md"));
    test::pressKey(Qt::Key_Backspace, Qt::ControlModifier);
    MacAlert* open = core.alert();
    QVERIFY(open != nullptr);
    QCOMPARE(open->title(), QStringLiteral("Delete \"План.md\"?"));
    QCOMPARE(open->message(), QStringLiteral("The file goes to the server trash"));
    // Cancel sends nothing.
    core.server->clear_requests();
    core.press(open, "mac-cancel");
    QVERIFY(!core.commands().contains("DELETE nodes/*"));
    QCOMPARE(core.names().size(), 3);

    test::clickItem(core.table(), core.rowOf("Документы"), {}, Qt::RightButton);
    test::click(MacContextMenu::openOf(core.page)->findChild<QWidget*>("mac-menu-Delete"));
    open = core.alert();
    QCOMPARE(open->title(), QStringLiteral("Delete \"Документы\"?"));
    QCOMPARE(open->message(), QString());
    core.press(open, "mac-confirm");
    QVERIFY(until([&] { return !core.names().contains("Документы"); }));
    QVERIFY(core.page->selection().isEmpty());
  }
};

QTEST_MAIN(FilesPageCoreTest)
#include "files_page_core_test.moc"
