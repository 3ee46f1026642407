// The files page against the real core: `sk-core serve` in a temporary home, signed in to the
// in-process fake company server with its demo data. The places, the folders, the selection by
// mouse and keyboard, the context menus, the sheets and alerts of the actions, the search, and a
// screenshot of every state, all driven through the page's controls.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "files/browser.h"
#include "files/file_info_page.h"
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
namespace {

// rowOf appends a node's id to this prefix. It fits rows of the list view only: the cells of the
// icon view are keyed "mac-cell-" plus the id, so a case that switches the view has to switch back
// before it uses rowOf again.
const QString kRow = QStringLiteral("mac-row-");

// A row added to a shown group, or a control of a sheet, shows on the next pass of the event loop.
bool isShown(const QWidget* widget) {
  // The null test lets callers pass the result of a lookup straight in while the control does not
  // exist yet. Qt's isVisible also needs every ancestor to be shown, so a control inside a hidden
  // panel counts as not shown.
  return widget != nullptr && widget->isVisible();
}

// The real core signed in to the fake server, and the page on a window-sized host.
struct FilesCore : test::RealCore {
  // systemDialog: files are picked in the page's own file dialog, not by the test's chooser.
  explicit FilesCore(const std::function<void(sk::fake::FakeServer&)>& prepare = {},
                     bool systemDialog = false)
      : test::RealCore(prepare) {
    // Signing in comes before the page is built, because the page takes the signed-in state and
    // the wait at the end of this constructor needs its places.
    signIn();
    // The default answers: an opened file succeeds and a preview returns nothing. A case that
    // needs another outcome answers the same method again, as aFileNothingOpensSaysSo does with
    // false.
    host.answer(kWindowChannel, "openFile", HostAnswer::of(true));
    host.answer(kWindowChannel, "quickLook", HostAnswer::of(QVariant()));
    MacFilesPage::Options options;
    // Opened and previewed copies land under the temporary home, so they go with it;
    // selectionByMouseAndKeyboard checks the paths given to the host against this folder.
    options.browser.cacheRoot = home.path() + QStringLiteral("/files-cache");
    // The replacement chooser calls back at once with whatever `chosen` holds at that moment, so a
    // case fills `chosen` before it clicks the upload button. With systemDialog the option stays
    // unset and the page opens its own QFileDialog.
    if (!systemDialog)
      options.chooseFiles = [this](QWidget*, std::function<void(QStringList)> done) {
        done(chosen);
      };
    // One fixed size for all cases keeps the pictures comparable and makes the 40 files of
    // fillForScreens overflow the table.
    window.resize(1000, 760);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    page = new MacFilesPage(*state, options, &window);
    layout->addWidget(page);
    window.show();
    // The constructor ends with the root on screen and the page idle, so a case can click a place
    // as its first step.
    WAIT_FOR(!page->browser().places().isEmpty() && !page->busy());
  }
  // The page is a child of the window and would go with it, but only after `chosen`, which the
  // page's chooser reads. Deleting it here ends it while all members still live; Qt takes a
  // deleted child out of its parent, so the window does not delete it again.
  ~FilesCore() { delete page; }

  // Looks a control up by its object name anywhere below the window. The result is null when there
  // is no such control or it is of another class than T, so a wrong T looks the same as a missing
  // control.
  template <class T = QWidget>
  T* find(const QString& key) {
    return window.findChild<T*>(key);
  }
  MacFilesTable* table() { return page->table(); }
  QString title() { return find<MacLabel>("mac-files-title")->text(); }
  // This one line carries both the count of the items and the message of the last action. A
  // message stays for 4 s of the test's own clock, then the count returns, so it cannot vanish
  // until a case advances the clock.
  QString status() { return table()->statusText(); }
  // The names of the rows in the order shown.
  QStringList names() {
    QStringList out;
    // shown() is what the page lists now: the folder after its filter, or the results of a search.
    // A node hidden by the filter is missing here and in idOf too.
    for (const Node& node : page->shown()) out << node.value("name").toString();
    return out;
  }
  // The first shown node of that name gives the id, so two rows of one name cannot be told apart
  // here. A name that is not shown gives an empty id, and rowOf is then the bare prefix, which
  // fits no row.
  QString idOf(const QString& name) {
    for (const Node& node : page->shown())
      if (node.value("name").toString() == name) return node.value("id").toString();
    return {};
  }
  QString rowOf(const QString& name) { return kRow + idOf(name); }
  // Keeps the order of selection() and drops ids with no shown node, so the list can be shorter
  // than the selection. Cases that care about the number alone ask selection().size().
  QStringList selectedNames() {
    QStringList out;
    for (const QString& id : page->selection())
      for (const Node& node : page->shown())
        if (node.value("id").toString() == id) out << node.value("name").toString();
    return out;
  }
  // The browser has settled after an action.
  bool settled() { return !page->busy() && page->browser().items().has_value(); }
  // `kind` is the end of the row's object name, as in "personal" for "mac-place-personal". The
  // rows of the places stand at the root only, so from inside a folder the page has to be taken up
  // first.
  void openPlace(const QString& kind) {
    WAIT_FOR(isShown(find<QWidget>("mac-place-" + kind)));
    test::click(find<QWidget>("mac-place-" + kind));
    WAIT_FOR(settled());
  }
  // Waits for the title before settled(): right after the double-click the page may still be idle
  // with the items of the old folder, and settled() alone would pass too early. It suits folders,
  // whose name becomes the title, and not files.
  void openRow(const QString& name) {
    test::doubleClickItem(table(), rowOf(name));
    WAIT_FOR(page->browser().title() == name);
    WAIT_FOR(settled());
  }
  // Opens the menu by a right-click, reads it and closes it again. The click also changes the
  // selection by the page's rules: an unselected row becomes the only one selected, and a row of
  // the selection keeps it. Without a menu the list is empty.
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
    // The last sheet of the list is the one asked. With no sheet open the result is null, which
    // lets the waits poll for a control of a sheet that is still to come.
    const QList<MacSheet*> sheets = MacSheet::openSheets(page);
    return sheets.isEmpty() ? nullptr : sheets.last()->findChild<T*>(key);
  }
  // Clicks a control of the open sheet once it is shown (rows show a pass after they are added).
  void clickInSheet(const QString& key) {
    // Waits for the control to be enabled as well, since a click on a disabled button does
    // nothing. The control is looked up again for the click, so no pointer is kept over the wait,
    // during which the sheet may rebuild its rows.
    WAIT_FOR(isShown(inSheet(key)) && inSheet(key)->isEnabled());
    test::click(inSheet(key));
  }
  // The folder picker of the open sheet stands in the folder of that title, ready to pick it.
  bool pickerIn(const QString& title) {
    // The title is compared because the button is there in every folder of the picker: right after
    // a click on a subfolder it can still stand for the folder before, and pressing it then would
    // pick the parent.
    auto* here = inSheet<MacButton>("pick-here");
    return isShown(here) && here->isEnabled() && inSheet<MacLabel>("pick-title")->text() == title;
  }
  // Null when no alert is open. Cases use that both ways: to prove that a key asked nothing, and
  // to wait until an alert has gone.
  MacAlert* alert() {
    const QList<MacAlert*> alerts = MacAlert::openAlerts(page);
    return alerts.isEmpty() ? nullptr : alerts.last();
  }
  // Presses a button by its object name, such as "mac-confirm" or "mac-cancel". The check returns
  // from press() only, so after a missing alert the case is marked as failed but runs on to its
  // next line.
  void press(MacAlert* open, const QString& key) {
    QVERIFY(open != nullptr);
    test::click(open->findChild<QWidget*>(key));
  }

  // A member of the derived struct, so the window is destroyed before the core and the state the
  // page was built on.
  QWidget window;
  MacFilesPage* page = nullptr;
  // Full paths for the next upload. The list is not emptied by an upload, so a second click sends
  // the same files again unless the case changes it.
  QStringList chosen;
};

// The folders, files, tags and shortcut every screen of the page shows.
void fillForScreens(FilesCore& core) {
  // Writes to the server behind the page's back, so the page shows none of this until it is
  // refreshed or the folder is opened.
  const std::string anna = core.server->personal_storage("anna");
  const std::string home = core.server->root_of(anna);
  core.server->make_folder(home, "Пустая");
  // More rows than the window holds: the table scrolls.
  const std::string many = core.server->make_folder(home, "Много файлов");
  // Each file is 100 bytes longer than the one before, so the rows show different sizes: number 1
  // has 100 bytes, number 7 has 700 and number 40 has 4000.
  for (int i = 1; i <= 40; ++i)
    core.server->put_file(many, "Заявка " + std::to_string(i) + ".txt", std::string(i * 100, 'x'));
  core.server->put_file(core.server->node_at(anna, "Фото"), "С компьютера.txt", "с компьютера");
  // The tag sheet needs these: with no tags in the organization the page answers the Tag button
  // with a message and opens no sheet.
  for (const char* name : {"Срочно", "Договоры", "Архив"})
    QVERIFY(core.direct("tag_create", {{"name", name}, {"color", "#1e90ff"}}).ok());
  // Made for the screen that deletes a shortcut. The server chooses the shortcut's name, so that
  // screen finds it by isShortcut and not by a name written here.
  QVERIFY(core.direct("shortcut_create",
                      {{"node_id", QString::fromStdString(core.server->node_at(anna, "План.md"))},
                       {"parent_id", QString::fromStdString(home)}})
              .ok());
}

// The ways from the page at its root to each of its screens; a step that waits in vain fails the
// case and returns.
// The page laid out as its picture shows it, so that a menu opens where the picture has it.
void laidOut(FilesCore& core) {
  test::PaintCounter(&core.window).settle();
}
// `entry` is the label as shown, in the language of the look, because the entries of the menu are
// keyed "mac-menu-" plus their label. The screens therefore pass l.pick(...) and not a fixed word.
// The row must be in the list on screen.
void menuEntry(FilesCore& core, const QString& name, const QString& entry) {
  laidOut(core);
  test::clickItem(core.table(), core.rowOf(name), {}, Qt::RightButton);
  test::click(MacContextMenu::openOf(core.page)->findChild<QWidget*>("mac-menu-" + entry));
}
// `settledKey` names a control that proves the sheet is ready for its picture, not just open:
// "pick-here", for example, is the button of a folder entered in the picker.
void sheetShown(FilesCore& core, const QString& settledKey) {
  WAIT_FOR(isShown(core.inSheet(settledKey)));
}
// The look is not used but is taken all the same, so that the function fits Screen::reach and can
// stand in the table below.
void folder(FilesCore& core, const L&) {
  core.openPlace("personal");
  laidOut(core);
}
// Ends with the menu still open over two selected folders. The right-click falls on one of the
// two, so both stay selected and the menu is the bulk one. bulkBar goes on from here by closing
// it.
void menuOfTwo(FilesCore& core, const L& l) {
  folder(core, l);
  test::clickItem(core.table(), core.rowOf("Документы"));
  test::clickItem(core.table(), core.rowOf("Фото"), Qt::ControlModifier);
  test::clickItem(core.table(), core.rowOf("Фото"), {}, Qt::RightButton);
}
// The selection outlives the menu, so the bar is what remains. The alert for the bulk trash and
// the tag sheet both start from this state.
void bulkBar(FilesCore& core, const L& l) {
  menuOfTwo(core, l);
  MacContextMenu::openOf(core.page)->dismiss();
  QCOMPARE(core.find<MacLabel>("bulk-count")->text(), l.pick("2 selected", "Выбрано: 2"));
}
void trash(FilesCore& core, const L&) {
  core.openPlace("trash");
  laidOut(core);
}
// The clock is not advanced, so the request of the whole-drive search is still pending and the
// hint stays for the picture. The label for an empty table must be blank meanwhile, or the page
// would say two things at once.
void searchHint(FilesCore& core, const L& l) {
  test::focusField(core.find<MacTextField>("mac-search"));
  test::typeKeys("md");
  QCOMPARE(core.title(), l.pick("Search drive", "Поиск по диску"));
  QCOMPARE(core.find<MacLabel>("mac-files-hint")->text(),
           l.pick("Searches names and contents in every place you have access to.",
                  "Ищем по имени и содержимому во всех местах, к которым у вас есть доступ."));
  QCOMPARE(core.table()->findChild<MacLabel*>("mac-files-empty")->text(), QString());
}
// Goes on from the hint with "md" in the field. 400 ms is the pause after the last key that sends
// the request; the wait covers the server's answer, which comes in real time.
void results(FilesCore& core, const L& l) {
  searchHint(core, l);
  core.clock.advance(400);
  WAIT_FOR(!core.page->shown().isEmpty());
}

// A name and the way to the screen from a fresh page at its root. The name goes into both the row
// of the test data and the picture's file, so it has to be unique. `reach` is a plain function
// pointer, so the lambdas in the table can capture nothing.
struct Screen {
  const char* name;
  void (*reach)(FilesCore& core, const L& l);
};
// A row of the test data holds the index of its screen here, so entries can be added or moved
// freely. Each way runs on a core of its own and cannot count on what another entry did.
const Screen kScreens[] = {
    {"root",
     [](FilesCore& core, const L& l) {
       QCOMPARE(core.title(), l.pick("Files", "Файлы"));
       QCOMPARE(core.find<MacGroup>("mac-places")->header(), l.pick("Locations", "Места"));
       // The server's titles in the Russian interface, the built-in ones in the English.
       QCOMPARE(core.find<MacRow>("mac-place-shared")->title(),
                l.pick("Shared with me", "Доступные мне"));
     }},
    {"folder", folder},
    {"menu-bulk", menuOfTwo},
    {"bulk-bar", bulkBar},
    {"alert-bulk-trash",
     [](FilesCore& core, const L& l) {
       bulkBar(core, l);
       // The key goes to the table, which took the keyboard with the clicks of the selection. The
       // alert needs no answer from the server, so it is checked at once, without a wait.
       test::pressKey(Qt::Key_Backspace, Qt::ControlModifier);
       QVERIFY(core.alert() != nullptr);
     }},
    {"tag-sheet",
     [](FilesCore& core, const L& l) {
       bulkBar(core, l);
       test::click(core.find<QWidget>("bulk-tag"));
       sheetShown(core, "bulk-tag-cancel");
     }},
    {"menu",
     [](FilesCore& core, const L& l) {
       folder(core, l);
       // The menu stays open: it is the subject of the picture.
       test::clickItem(core.table(), core.rowOf("План.md"), {}, Qt::RightButton);
     }},
    {"colleague-link",
     [](FilesCore& core, const L& l) {
       folder(core, l);
       menuEntry(core, "План.md",
                 l.pick("Copy link for colleagues", "Скопировать ссылку для коллег"));
       // The message cannot expire before the picture is taken, because its 4 s run on the test's
       // clock, which stands still here.
       WAIT_FOR(core.status() ==
                l.pick("Link for colleagues copied", "Ссылка для коллег скопирована"));
     }},
    {"picker",
     [](FilesCore& core, const L& l) {
       folder(core, l);
       menuEntry(core, "План.md", l.pick("Copy to folder", "Копировать в папку"));
       // The picker opens on its list of places; the button that picks a folder shows once a place
       // has been entered.
       core.clickInSheet("pick-place-personal");
       sheetShown(core, "pick-here");
     }},
    {"name-sheet",
     [](FilesCore& core, const L& l) {
       folder(core, l);
       menuEntry(core, "План.md", l.pick("Rename", "Переименовать"));
       sheetShown(core, "mac-files-name-ok");
     }},
    {"alert-bad-name",
     [](FilesCore& core, const L& l) {
       folder(core, l);
       // Asked with a file selected.
       test::clickItem(core.table(), core.rowOf("План.md"));
       test::click(core.find<QWidget>("mac-files-mkdir"));
       test::retype(core.inSheet<MacTextField>("mac-files-name"), "a/b");
       // The page refuses the name itself, without asking the server, so the alert is already open
       // when the click returns.
       test::click(core.inSheet("mac-files-name-ok"));
       QVERIFY(core.alert() != nullptr);
       QCOMPARE(core.alert()->title(),
                l.pick("A name cannot contain \"/\" or be \".\" or \"..\"",
                       "Имя не может содержать «/» и не может быть «.» или «..»"));
     }},
    {"alert-delete-file",
     [](FilesCore& core, const L& l) {
       folder(core, l);
       menuEntry(core, "План.md", l.pick("Delete", "Удалить"));
       QVERIFY(core.alert() != nullptr);
       QCOMPARE(core.alert()->title(), l.pick("Delete \"План.md\"?", "Удалить «План.md»?"));
       QCOMPARE(core.alert()->message(),
                l.pick("The file goes to the server trash", "Файл попадёт в корзину на сервере"));
     }},
    {"alert-delete-folder",
     [](FilesCore& core, const L& l) {
       folder(core, l);
       menuEntry(core, "Документы", l.pick("Delete", "Удалить"));
       QVERIFY(core.alert() != nullptr);
       QCOMPARE(core.alert()->title(), l.pick("Delete \"Документы\"?", "Удалить «Документы»?"));
     }},
    {"alert-delete-shortcut",
     [](FilesCore& core, const L& l) {
       folder(core, l);
       QString shortcut;
       // Takes the shortcut from the rows, as the server named it. The check after the loop stops
       // the way here when there is none, before an empty name is looked up in the table.
       for (const Node& node : core.page->shown())
         if (isShortcut(node)) shortcut = node.value("name").toString();
       QVERIFY(!shortcut.isEmpty());
       menuEntry(core, shortcut, l.pick("Delete shortcut", "Удалить ярлык"));
       QVERIFY(core.alert() != nullptr);
     }},
    // A folder of pictures as icons with their thumbnails.
    {"icons",
     [](FilesCore& core, const L& l) {
       folder(core, l);
       core.openRow("Фото");
       // The chosen view is kept in a static of FilesBrowser and would carry over into the next
       // case; cleanup() sets it back to the list.
       test::click(core.find<MacSegmented>("mac-view")->segmentWidget("icons"));
       // The thumbnails arrive after the rows. The picture waits for the four of this folder, and
       // then the cells are painted again with them.
       WAIT_FOR(core.page->browser().thumbnails().paths().size() == 4);
       core.table()->repaintItems();
     }},
    {"scrolled",
     [](FilesCore& core, const L& l) {
       folder(core, l);
       core.openRow("Много файлов");
     }},
    {"empty-folder",
     [](FilesCore& core, const L& l) {
       folder(core, l);
       core.openRow("Пустая");
       QCOMPARE(core.table()->findChild<MacLabel*>("mac-files-empty")->text(),
                l.pick("Folder is empty", "Папка пуста"));
       QCOMPARE(core.status(), l.pick("0 items", "0 объектов"));
     }},
    {"empty-filter",
     [](FilesCore& core, const L& l) {
       folder(core, l);
       test::focusField(core.find<MacTextField>("mac-search"));
       // Inside a folder the field filters the rows already loaded, so there is no clock to
       // advance and no answer to wait for. None of the names in the folder contains "zz".
       test::typeKeys("zz");
     }},
    {"trash", trash},
    {"alert-delete-forever",
     [](FilesCore& core, const L& l) {
       trash(core, l);
       menuEntry(core, "Старый план.md", l.pick("Delete permanently", "Удалить навсегда"));
       QVERIFY(core.alert() != nullptr);
       QCOMPARE(core.alert()->title(),
                l.pick("Delete \"Старый план.md\" permanently? This cannot be undone.",
                       "Удалить «Старый план.md» навсегда? Восстановить будет нельзя."));
       QCOMPARE(core.alert()->findChild<QAbstractButton*>("mac-confirm")->text(),
                l.pick("Delete permanently", "Удалить навсегда"));
     }},
    {"alert-empty-trash",
     [](FilesCore& core, const L& l) {
       trash(core, l);
       // Asked with an item selected.
       test::clickItem(core.table(), core.rowOf("Старый план.md"));
       test::click(core.find<QWidget>("trash-empty"));
       QVERIFY(core.alert() != nullptr);
       QCOMPARE(core.alert()->title(),
                l.pick("Permanently delete everything in Trash? This cannot be undone.",
                       "Удалить навсегда всё, что лежит в корзине? Восстановить будет нельзя."));
     }},
    {"alert-decline",
     [](FilesCore& core, const L& l) {
       // The access can be given up at the top of this place, so the way ends here, without
       // opening a folder. menuEntry lays the page out itself before its right-click.
       core.openPlace("shared");
       menuEntry(core, "Черновик.txt", l.pick("Remove my access", "Отказаться от доступа"));
       QVERIFY(core.alert() != nullptr);
       QCOMPARE(core.alert()->title(),
                l.pick("Remove your access to \"Черновик.txt\"? It will disappear from Shared "
                       "with me. Only the owner can share it again.",
                       "Отказаться от доступа к «Черновик.txt»? Объект пропадёт из «Доступные "
                       "мне». Вернуть доступ сможет только владелец."));
     }},
    {"alert-delete-external",
     [](FilesCore& core, const L& l) {
       // Three levels deep: the place, the storage, and a shared folder in it that holds the file.
       // The text under the question is what differs from a file of the drive, which goes to the
       // trash.
       core.openPlace("external");
       core.openRow("Файловый сервер");
       core.openRow("Общие");
       menuEntry(core, "readme.txt", l.pick("Delete", "Удалить"));
       QVERIFY(core.alert() != nullptr);
       QCOMPARE(core.alert()->message(),
                l.pick("External storage has no trash: deleted at once and for good",
                       "Во внешнем хранилище нет корзины: удаляется сразу и насовсем"));
     }},
    {"search-hint", searchHint},
    {"results", results},
    {"results-empty",
     [](FilesCore& core, const L& l) {
       results(core, l);
       // The field still has the keyboard, so the keys are added to "md" and the search becomes
       // "mdzzz". It needs a pause of 400 ms of its own.
       test::typeKeys("zzz");
       core.clock.advance(400);
       // An empty list alone is not enough: the rows may be gone while the search is still
       // running, and the text about nothing found belongs to a finished one.
       WAIT_FOR(core.page->shown().isEmpty() && !core.page->search().searching());
       QCOMPARE(core.table()->findChild<MacLabel*>("mac-files-empty")->text(),
                l.pick("Nothing found for \"mdzzz\"", "По запросу «mdzzz» ничего не нашлось"));
     }},
};

}  // namespace

// Each case builds a FilesCore of its own, with its own home, server and window, so the order of
// the cases does not matter. What they do share is process-wide: the look, the animations and the
// chosen view, which init() and cleanup() set around every case.
class FilesPageCoreTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // With animations off, bars, menus and sheets reach their final state at once, so a case can
  // check them right after the click. Qt Test calls this before each case and before each row of a
  // case with data.
  void init() { setMacAnimations(false); }
  void cleanup() {
    // Puts the process-wide settings back also after a failed case. Without the last line a case
    // that ended in the icon view would leave the next one without list rows, and its rowOf keys
    // would find nothing.
    test::resetLook();
    setMacAnimations(true);
    FilesBrowser::iconsView = false;
  }

  void rootShowsTheBuiltInPlacesAndOpensMyDrive() {
    FilesCore core(test::builtInPlaces);
    QCOMPARE(core.title(), QStringLiteral("Files"));
    // Compares the object names in the order shown, so a place that is added, lost or moved fails
    // here. serverPlacesAndTheMenusOfMyDrive expects the same list when the places come from the
    // server.
    QStringList kinds;
    for (QWidget* row : core.find<MacGroup>("mac-places")->rows()) kinds << row->objectName();
    QCOMPARE(kinds, (QStringList{"mac-place-personal", "mac-place-shared", "mac-place-teams",
                                 "mac-place-outgoing", "mac-place-counterparties",
                                 "mac-place-links", "mac-place-recent", "mac-place-favorites",
                                 "mac-place-shortcuts", "mac-place-trash", "mac-place-external"}));
    auto* recent = core.find<MacRow>("mac-place-recent");
    QCOMPARE(recent->title(), QStringLiteral("Recent"));
    QCOMPARE(recent->subtitle(), QStringLiteral("Not provided by the server yet"));
    // A place the server does not offer keeps its row, with the reason below its title, but cannot
    // be opened.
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
    // The button carries the name of where it leads, not of where the page is: "Files" from the
    // top of the drive, and "My drive" from a folder in it.
    QCOMPARE(up->text(), QStringLiteral("Files"));
    QVERIFY(core.find<QWidget>("mac-files-upload")->isVisible());
    QVERIFY(core.find<QWidget>("mac-files-mkdir")->isVisible());

    core.openRow("Документы");
    QCOMPARE(core.find<MacLabel>("mac-files-path")->text(),
             QStringLiteral("My drive  ›  Документы"));
    QCOMPARE(up->text(), QStringLiteral("My drive"));
    QCOMPARE(core.names(), (QStringList{"Заметки.txt", "Отчёт 2024.docx"}));
    test::click(up);
    // Going up loads the parent again, so the title is waited for before the next click; a second
    // click sent too early could act on the old folder. The root has no rows of files, so there
    // the places are waited for.
    WAIT_FOR(core.title() == QStringLiteral("My drive"));
    test::click(up);
    WAIT_FOR(core.find<QWidget>("mac-places")->isVisible());
    QCOMPARE(core.title(), QStringLiteral("Files"));
  }

  void selectionByMouseAndKeyboard() {
    FilesCore core(test::builtInPlaces);
    core.openPlace("personal");
    const std::string home = core.server->root_of(core.server->personal_storage("anna"));
    // Put on the server directly, so the page knows nothing of them until the click on Refresh.
    // Latin names sort before Cyrillic ones among the files, which puts both between the folders
    // and "План.md".
    core.server->put_file(home, "a.txt", "a");
    core.server->put_file(home, "b.txt", "b");
    test::click(core.find<QWidget>("mac-files-refresh"));
    WAIT_FOR(core.names().size() == 5);
    QCOMPARE(core.names(), (QStringList{"Документы", "Фото", "a.txt", "b.txt", "План.md"}));
    MacFilesTable* table = core.table();

    // Click, then Shift-click selects the range from the anchor; again from the same anchor.
    test::clickItem(table, core.rowOf("Документы"));
    // The anchor is row 0 and the click falls on row 3, so rows 0 to 3 are selected. The next
    // Shift-click on row 1 gives 0 to 1: the range is built anew from the anchor and does not add
    // to the old one.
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
    // The first click made the selection "Документы", "Фото" and "a.txt"; this one removes
    // "Документы". The anchor then stands on an item that is not selected, which the checks
    // further down depend on.
    test::clickItem(table, core.rowOf("Документы"), Qt::ControlModifier);
    QCOMPARE(core.selectedNames(), (QStringList{"Фото", "a.txt"}));
    QCOMPARE(*core.page->anchorId(), core.idOf("Документы"));
    test::clickItem(table, core.rowOf("a.txt"));
    QCOMPARE(core.selectedNames(), (QStringList{"Фото", "a.txt"}));

    // The keyboard goes to the table after a click.
    QCOMPARE(QApplication::focusWidget(), table);
    // Escape shrinks a selection of several to the anchor alone. The result is "Документы" and not
    // "a.txt", which shows that the plain click on a selected item left the anchor where it was.
    test::pressKey(Qt::Key_Escape);
    QCOMPARE(core.selectedNames(), QStringList{"Документы"});
    QVERIFY(!core.find<QWidget>("bulk-bar")->isVisible());
    test::pressKey(Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(core.page->selection().size(), 5);
    // The line still counts the items of the folder; the number selected is the business of the
    // bulk bar.
    QCOMPARE(core.status(), QStringLiteral("5 items"));
    test::click(core.find<QWidget>("bulk-done"));
    // Cancel in the bar does the same as Escape. Selecting everything did not move the anchor, so
    // it is still "Документы" that remains.
    QCOMPARE(core.selectedNames(), QStringList{"Документы"});

    // Arrows: down to the next, down on the last keeps it, up from the first keeps it.
    table->setFocus();
    test::pressKey(Qt::Key_Down);
    QCOMPARE(core.selectedNames(), QStringList{"Фото"});
    // Six steps from row 1 of 5: three reach the last row, and the other three have to leave it
    // selected, with no wrap to the top.
    for (int i = 0; i < 6; ++i) test::pressKey(Qt::Key_Down);
    QCOMPARE(core.selectedNames(), QStringList{"План.md"});
    test::pressKey(Qt::Key_Up);
    QCOMPARE(core.selectedNames(), QStringList{"b.txt"});
    // Right and Left move only in the icon view.
    test::pressKey(Qt::Key_Right);
    QCOMPARE(core.selectedNames(), QStringList{"b.txt"});
    test::click(core.find<MacSegmented>("mac-view")->segmentWidget("icons"));
    // The static is checked because other pages take the view from it; the name of the viewport
    // shows that this table has really switched.
    QVERIFY(FilesBrowser::iconsView);
    QCOMPARE(table->viewport()->objectName(), QStringLiteral("mac-icons"));
    // Cells have keys of their own, so rowOf does not work here. From "a.txt" one step right is
    // "b.txt", and two steps left are "a.txt" and then "Фото".
    test::clickItem(table, QStringLiteral("mac-cell-") + core.idOf("a.txt"));
    test::pressKey(Qt::Key_Right);
    QCOMPARE(core.selectedNames(), QStringList{"b.txt"});
    test::pressKey(Qt::Key_Left);
    test::pressKey(Qt::Key_Left);
    QCOMPARE(core.selectedNames(), QStringList{"Фото"});
    // Back to the list, since the rest of the case clicks rows.
    test::click(core.find<MacSegmented>("mac-view")->segmentWidget("list"));

    // Space previews a file through the host, and does nothing on a folder.
    test::clickItem(table, core.rowOf("a.txt"));
    test::pressKey(Qt::Key_Space);
    WAIT_FOR(core.host.methods().contains("quickLook"));
    WAIT_FOR(core.settled());
    QString path;
    // The last call to the host is the one just waited for. Its arguments are pairs of a name and
    // a value, and the path is picked out by name.
    for (const auto& [key, value] : core.host.calls.last().second)
      if (key == "path") path = value.toString();
    QVERIFY2(path.startsWith(core.home.path() + "/files-cache"), qPrintable(path));
    // The file on disk holds the single byte the case put on the server, so the content was
    // fetched before the host was asked to show it.
    QCOMPARE(QFile(path).size(), 1);
    test::clickItem(table, core.rowOf("Фото"));
    test::pressKey(Qt::Key_Space);
    // The whole list of calls is compared: Space on the folder must not add a second one.
    QCOMPARE(core.host.methods(), QStringList{"quickLook"});
    WAIT_FOR(core.settled());
    // Return opens a file through the host, from an open copy in the private folder.
    test::clickItem(table, core.rowOf("b.txt"));
    test::pressKey(Qt::Key_Return);
    WAIT_FOR(core.host.methods().contains("openFile"));
    WAIT_FOR(core.settled());
    QString opened;
    for (const auto& [key, value] : core.host.calls.last().second)
      if (key == "path") opened = value.toString();
    // Only the two ends of the path are fixed: it lies in the cache, and the copy keeps the file's
    // own name. What stands between them is up to the page.
    QVERIFY2(opened.startsWith(core.home.path() + "/files-cache/") && opened.endsWith("/b.txt"),
             qPrintable(opened));
    // Return opens a folder.
    test::clickItem(table, core.rowOf("Фото"));
    test::pressKey(Qt::Key_Return);
    WAIT_FOR(core.title() == QStringLiteral("Фото"));
    // A selection belongs to the folder it was made in and does not follow the page into another.
    QVERIFY(core.page->selection().isEmpty());
  }

  // With the host's preview on screen, the file the arrows select is shown in it; with the
  // preview closed, or on a folder, the host is asked to show nothing.
  void previewFollowsTheArrows() {
    FilesCore core(test::builtInPlaces);
    core.openPlace("personal");
    // Collects the names of the files the host was asked to preview, in order and from the start
    // of the case, so the expected lists below grow step by step. A call without a path adds
    // nothing.
    const auto previewed = [&] {
      QStringList names;
      for (const auto& [method, args] : core.host.calls)
        for (const auto& [key, value] : args)
          if (method == "quickLook" && key == "path")
            names << QFileInfo(value.toString()).fileName();
      return names;
    };
    MacFilesTable* table = core.table();

    // The host says its preview is closed. The page has to ask for that, and the two waits below
    // give it time to do so and to finish; the check that nothing was previewed would otherwise
    // pass before anything could have happened.
    core.host.answer(kWindowChannel, "quickLookShown", HostAnswer::of(false));
    test::clickItem(table, core.rowOf("Фото"));
    test::pressKey(Qt::Key_Down);
    QCOMPARE(core.selectedNames(), QStringList{"План.md"});
    WAIT_FOR(core.host.methods().contains("quickLookShown"));
    WAIT_FOR(core.settled());
    QCOMPARE(previewed(), QStringList{});

    // The later answer replaces the first. The first step down lands on a folder and the second on
    // a file, and the list then holds the file alone, so the folder was not sent.
    core.host.answer(kWindowChannel, "quickLookShown", HostAnswer::of(true));
    test::clickItem(table, core.rowOf("Документы"));
    test::pressKey(Qt::Key_Down);
    QCOMPARE(core.selectedNames(), QStringList{"Фото"});
    test::pressKey(Qt::Key_Down);
    WAIT_FOR(previewed() == QStringList{"План.md"});
    WAIT_FOR(core.settled());

    core.openRow("Документы");
    // This click is not expected in the lists: only the arrows carry the preview along. Down gives
    // the report and up gives the notes, three names in all.
    test::clickItem(table, core.rowOf("Заметки.txt"));
    test::pressKey(Qt::Key_Down);
    WAIT_FOR(previewed() == (QStringList{"План.md", "Отчёт 2024.docx"}));
    test::pressKey(Qt::Key_Up);
    WAIT_FOR(previewed() == (QStringList{"План.md", "Отчёт 2024.docx", "Заметки.txt"}));
    WAIT_FOR(core.settled());
    // Checked once more after the page is idle, so that a preview sent twice or late is caught
    // too.
    QCOMPARE(previewed().size(), 3);
  }

  void rightClickSelectsAnUnselectedItemAlone() {
    FilesCore core(test::builtInPlaces);
    core.openPlace("personal");
    MacFilesTable* table = core.table();
    test::clickItem(table, core.rowOf("Документы"));
    test::clickItem(table, core.rowOf("Фото"), Qt::ControlModifier);
    // One of the selection: the selection stays and the menu is the bulk actions.
    QCOMPARE(core.menuOf("Фото"), (QStringList{"Copy", "Move", "Tag", "Trash"}));
    // menuOf has closed the menu by now; opening and dismissing it leaves both items selected.
    QCOMPARE(core.selectedNames(), (QStringList{"Документы", "Фото"}));
    // Another item: it alone, with its own actions.
    QCOMPARE(core.menuOf("План.md").first(), QStringLiteral("Open"));
    QCOMPARE(core.selectedNames(), QStringList{"План.md"});
  }

  void menusOfMyDriveItems() {
    FilesCore core(test::builtInPlaces);
    core.openPlace("personal");
    // The built-in places: no favourites, no entries that need the server's places.
    QCOMPARE(
        core.menuOf("План.md"),
        (QStringList{"Open", "Quick Look", "Share", "Copy link for colleagues", "Copy to folder",
                     "Move to folder", "Create shortcut…", "Info", "Rename", "Delete"}));
    // The folder's menu is the file's without Quick Look, as there is no content to preview.
    QCOMPARE(core.menuOf("Документы"),
             (QStringList{"Open", "Share", "Copy link for colleagues", "Copy to folder",
                          "Move to folder", "Create shortcut…", "Info", "Rename", "Delete"}));
  }

  void renameAndNewFolderThroughTheNameSheet() {
    FilesCore core(test::builtInPlaces);
    core.openPlace("personal");
    // Rename: the sheet holds the name; the same name or blanks send nothing.
    test::clickItem(core.table(), core.rowOf("План.md"), {}, Qt::RightButton);
    test::click(MacContextMenu::openOf(core.page)->findChild<QWidget*>("mac-menu-Rename"));
    auto* field = core.inSheet<MacTextField>("mac-files-name");
    QVERIFY(field != nullptr);
    QCOMPARE(field->text(), QStringLiteral("План.md"));
    // Return goes to the widget with the keyboard, so the case waits until that is the field. The
    // focus sits on a widget inside the MacTextField, which is why an ancestor is asked for and
    // not equality.
    WAIT_FOR(QApplication::focusWidget() != nullptr &&
             field->isAncestorOf(QApplication::focusWidget()));
    core.server->clear_requests();
    test::pressKey(Qt::Key_Return);
    WAIT_FOR(core.settled());
    // The name was not changed, so accepting the sheet must not send a rename.
    QVERIFY(!core.commands().contains("PATCH nodes/*"));

    test::clickItem(core.table(), core.rowOf("План.md"), {}, Qt::RightButton);
    test::click(MacContextMenu::openOf(core.page)->findChild<QWidget*>("mac-menu-Rename"));
    // The blanks around the name are cut off before it is sent; "Plan 2.md" is what the list has
    // to show.
    test::retype(core.inSheet<MacTextField>("mac-files-name"), "  Plan 2.md ");
    test::click(core.inSheet("mac-files-name-ok"));
    WAIT_FOR(core.settled());
    // Checked before the wait for the new name, so that a refusal fails with the title of its
    // alert and not with a bare timeout.
    QVERIFY2(core.alert() == nullptr, qPrintable(core.alert() ? core.alert()->title() : QString()));
    WAIT_FOR(core.names().contains("Plan 2.md"));
    WAIT_FOR(core.settled());

    // A name with "/" is refused before anything is sent.
    core.server->clear_requests();
    test::click(core.find<QWidget>("mac-files-mkdir"));
    test::retype(core.inSheet<MacTextField>("mac-files-name"), "a/b");
    test::click(core.inSheet("mac-files-name-ok"));
    QVERIFY(core.alert() != nullptr);
    QCOMPARE(core.alert()->title(),
             QStringLiteral("A name cannot contain \"/\" or be \".\" or \"..\""));
    core.press(core.alert(), "mac-alert-ok");
    // The record was cleared before the sheet was opened, so a missing route means the name was
    // turned down on this side.
    QVERIFY(!core.commands().contains("POST nodes"));

    test::click(core.find<QWidget>("mac-files-mkdir"));
    test::retype(core.inSheet<MacTextField>("mac-files-name"), "New one");
    test::pressKey(Qt::Key_Return);
    WAIT_FOR(core.names().contains("New one"));
    // The new folder comes first because folders stand before files and its Latin name sorts
    // before the Cyrillic ones.
    QCOMPARE(core.names().first(), QStringLiteral("New one"));
  }

  void serverPlacesAndTheMenusOfMyDrive() {
    FilesCore core;
    // Without a `prepare` function the server offers its places itself; the rows and their order
    // must come out as they do with the built-in ones.
    QStringList kinds;
    for (QWidget* row : core.find<MacGroup>("mac-places")->rows()) kinds << row->objectName();
    QCOMPARE(kinds, (QStringList{"mac-place-personal", "mac-place-shared", "mac-place-teams",
                                 "mac-place-outgoing", "mac-place-counterparties",
                                 "mac-place-links", "mac-place-recent", "mac-place-favorites",
                                 "mac-place-shortcuts", "mac-place-trash", "mac-place-external"}));
    // The English interface keeps the built-in titles.
    QCOMPARE(core.find<MacRow>("mac-place-shared")->title(), QStringLiteral("Shared with me"));
    core.openPlace("personal");
    QCOMPARE(core.title(), QStringLiteral("My drive"));
    // Three entries more than with the built-in places: the one for favourites and the two for the
    // public link.
    QCOMPARE(core.menuOf("План.md"),
             (QStringList{"Open", "Quick Look", "Add to Favorites", "Share", "Public link",
                          "Copy public link", "Copy link for colleagues", "Copy to folder",
                          "Move to folder", "Create shortcut…", "Info", "Rename", "Delete"}));
    QCOMPARE(core.menuOf("Документы"),
             (QStringList{"Open", "Add to Favorites", "Share", "Public link", "Copy public link",
                          "Copy link for colleagues", "Copy to folder", "Move to folder",
                          "Create shortcut…", "Info", "Rename", "Delete"}));
    // Marked as a favourite: a star, and the entry that takes it back.
    test::clickItem(core.table(), core.rowOf("План.md"), {}, Qt::RightButton);
    test::click(
        MacContextMenu::openOf(core.page)->findChild<QWidget*>("mac-menu-Add to Favorites"));
    // Reads the mark from the node the page shows and not from the server, so the wait ends only
    // when the page itself has taken up the change.
    const auto favorite = [&] {
      for (const Node& node : core.page->shown())
        if (node.value("name") == "План.md") return node.value("favorite").toBool();
      return false;
    };
    WAIT_FOR(favorite());
    WAIT_FOR(core.settled());
    // The entry keeps its place, third after Open and Quick Look, and only its words change.
    QCOMPARE(core.menuOf("План.md")[2], QStringLiteral("Remove from Favorites"));

    // A shortcut: no favourites, its own delete entry and texts.
    const Reply made =
        core.direct("shortcut_create", {{"node_id", core.idOf("План.md")},
                                        {"parent_id", core.page->browser().crumbs().last().id}});
    QVERIFY2(made.ok(), qPrintable(made.failure().text));
    test::click(core.find<QWidget>("mac-files-refresh"));
    WAIT_FOR(core.names().size() == 4);
    QString shortcut;
    for (const Node& node : core.page->shown())
      if (isShortcut(node)) shortcut = node.value("name").toString();
    QVERIFY(!shortcut.isEmpty());
    // The link entries act on the shortcut as the server gives its rights; no link for
    // colleagues.
    QCOMPARE(core.menuOf(shortcut),
             (QStringList{"Open", "Quick Look", "Share", "Public link", "Copy public link",
                          "Create shortcut…", "Info", "Rename", "Delete shortcut"}));
    test::clickItem(core.table(), core.rowOf(shortcut));
    test::pressKey(Qt::Key_Backspace, Qt::ControlModifier);
    QVERIFY(core.alert() != nullptr);
    QCOMPARE(core.alert()->title(), "Delete shortcut \"" + shortcut + "\"?");
    QCOMPARE(core.alert()->message(),
             QStringLiteral("The file or folder itself stays where it is"));
    QVERIFY(core.alert()->findChild<QAbstractButton*>("mac-confirm")->text() ==
            QStringLiteral("Delete shortcut"));
    // Cancelled: the case is about the words of the question, and the shortcut stays.
    core.press(core.alert(), "mac-cancel");
  }

  void menusOfSharedExternalAndTrash() {
    FilesCore core;
    core.openPlace("shared");
    QCOMPARE(core.names(), QStringList{"Черновик.txt"});
    // The top of Shared with me: the access can be given up, with "share" or without; without
    // it the owner can be asked.
    QCOMPARE(core.menuOf("Черновик.txt"),
             (QStringList{"Open", "Quick Look", "Add to Favorites", "Request access from owner",
                          "Remove my access", "Copy link for colleagues", "Copy to folder",
                          "Move to folder", "Create shortcut…", "Info", "Rename", "Delete"}));
    // Gives the user the right to share this one node. "Share" then takes the place of "Request
    // access from owner", while the entry that gives the access up stays in both menus.
    core.server->set_node_rights(core.idOf("Черновик.txt").toStdString(),
                                 nlohmann::json{{"share", true}});
    test::click(core.find<QWidget>("mac-files-refresh"));
    WAIT_FOR(core.settled());
    QCOMPARE(core.menuOf("Черновик.txt"),
             (QStringList{"Open", "Quick Look", "Add to Favorites", "Share", "Remove my access",
                          "Copy link for colleagues", "Copy to folder", "Move to folder",
                          "Create shortcut…", "Info", "Rename", "Delete"}));
    test::clickItem(core.table(), core.rowOf("Черновик.txt"), {}, Qt::RightButton);
    test::click(
        MacContextMenu::openOf(core.page)->findChild<QWidget*>("mac-menu-Remove my access"));
    QCOMPARE(core.alert()->title(),
             QStringLiteral("Remove your access to \"Черновик.txt\"? It will disappear from Shared "
                            "with me. Only the owner can share it again."));
    core.press(core.alert(), "mac-confirm");
    // The node leaves the list once the server has taken the access away. The status names it all
    // the same, since the message does not depend on the row.
    WAIT_FOR(core.names().isEmpty());
    QCOMPARE(core.status(), QStringLiteral("Access to \"Черновик.txt\" removed"));
    QCOMPARE(core.table()->findChild<MacLabel*>("mac-files-empty")->text(),
             QStringLiteral("Folder is empty"));
    // The message goes after 4 s, and the count comes back.
    core.clock.advance(3999);
    QCOMPARE(core.status(), QStringLiteral("Access to \"Черновик.txt\" removed"));
    core.clock.advance(1);
    QCOMPARE(core.status(), QStringLiteral("0 items"));

    // openPlace starts from the rows of the places, so the page goes back to the root first.
    test::click(core.find<QWidget>("mac-files-up"));
    WAIT_FOR(core.find<QWidget>("mac-places")->isVisible());
    core.openPlace("external");
    QCOMPARE(core.names(), (QStringList{"Архив", "Файловый сервер"}));
    // A storage as a whole can only be opened. Renaming and deleting begin with the folders inside
    // it, as the last menu of this case shows.
    QCOMPARE(core.menuOf("Файловый сервер"), (QStringList{"Open"}));
    core.openRow("Файловый сервер");
    core.openRow("Общие");
    QCOMPARE(core.names(), (QStringList{"Инструкции", "readme.txt"}));
    // A file outside the drive has no entries for sharing, links or shortcuts; it can be copied
    // into the drive instead.
    QCOMPARE(core.menuOf("readme.txt"),
             (QStringList{"Open", "Quick Look", "Copy to My Drive", "Rename", "Delete"}));
    test::clickItem(core.table(), core.rowOf("readme.txt"));
    test::pressKey(Qt::Key_Backspace, Qt::ControlModifier);
    QCOMPARE(core.alert()->title(), QStringLiteral("Delete \"readme.txt\"?"));
    QCOMPARE(core.alert()->message(),
             QStringLiteral("External storage has no trash: deleted at once and for good"));
    core.press(core.alert(), "mac-cancel");
    test::click(core.find<QWidget>("mac-files-up"));
    // Waits for the names and for idle together, because the menu is opened right after and needs
    // the row of the parent folder in place.
    WAIT_FOR(core.names() == QStringList{"Общие"} && !core.page->busy());
    QCOMPARE(core.menuOf("Общие"), (QStringList{"Open", "Rename", "Delete"}));
  }

  void trashWithServerPlaces() {
    FilesCore core;
    core.openPlace("trash");
    QCOMPARE(core.names(), (QStringList{"Черновики 2023", "Старый план.md"}));
    // Nothing can be added to the trash, so the upload button is hidden there, and so is the
    // switch of the view.
    QVERIFY(!core.find<QWidget>("mac-view")->isVisible());
    QVERIFY(!core.find<QWidget>("mac-files-upload")->isVisible());
    QCOMPARE(core.menuOf("Старый план.md"), (QStringList{"Restore", "Delete permanently"}));
    // One item selected in the trash: Command+Backspace does nothing.
    test::clickItem(core.table(), core.rowOf("Старый план.md"));
    test::pressKey(Qt::Key_Backspace, Qt::ControlModifier);
    QVERIFY(core.alert() == nullptr);

    // Delete permanently asks first.
    core.server->clear_requests();
    test::clickItem(core.table(), core.rowOf("Старый план.md"), {}, Qt::RightButton);
    test::click(
        MacContextMenu::openOf(core.page)->findChild<QWidget*>("mac-menu-Delete permanently"));
    QCOMPARE(core.alert()->title(),
             QStringLiteral("Delete \"Старый план.md\" permanently? This cannot be undone."));
    core.press(core.alert(), "mac-cancel");
    // After Cancel no request may have gone out. The same entry is then chosen again and
    // confirmed, which shows that the first answer left the item usable.
    QVERIFY(!core.commands().contains("DELETE trash/*"));
    test::clickItem(core.table(), core.rowOf("Старый план.md"), {}, Qt::RightButton);
    test::click(
        MacContextMenu::openOf(core.page)->findChild<QWidget*>("mac-menu-Delete permanently"));
    core.press(core.alert(), "mac-confirm");
    WAIT_FOR(core.names() == QStringList{"Черновики 2023"});

    // Restore.
    test::clickItem(core.table(), core.rowOf("Черновики 2023"), {}, Qt::RightButton);
    test::click(MacContextMenu::openOf(core.page)->findChild<QWidget*>("mac-menu-Restore"));
    WAIT_FOR(core.names().isEmpty());
    QCOMPARE(core.table()->findChild<MacLabel*>("mac-files-empty")->text(),
             QStringLiteral("Trash is empty"));
    // With nothing left to delete, the button that empties the trash goes away.
    QVERIFY(!core.find<QWidget>("trash-empty")->isVisible());
  }

  void emptyTrashSaysWhatWasDeleted() {
    FilesCore core;
    core.openPlace("trash");
    auto* empty = core.find<MacButton>("trash-empty");
    QVERIFY(empty->isVisible());
    QCOMPARE(empty->text(), QStringLiteral("Empty Trash"));
    test::click(empty);
    QCOMPARE(core.alert()->title(),
             QStringLiteral("Permanently delete everything in Trash? This cannot be undone."));
    core.press(core.alert(), "mac-confirm");
    // The list may be empty before the action has finished, and the status is written by the
    // finished action, so idle is waited for as well. The count of 2 is the two items of the demo
    // trash.
    WAIT_FOR(core.names().isEmpty() && !core.page->busy());
    QCOMPARE(core.status(), QStringLiteral("Permanently deleted: 2"));
  }

  void trashWithoutServerPlacesOnlyRestores() {
    FilesCore core(test::builtInPlaces);
    core.openPlace("trash");
    QCOMPARE(core.names().size(), 2);
    QCOMPARE(core.menuOf("Старый план.md"), QStringList{"Restore"});
    // Without the server's places nothing can be deleted for good: neither the entry in the menu
    // nor the button is offered.
    QVERIFY(!core.find<QWidget>("trash-empty")->isVisible());
  }

  void wholeDriveSearch() {
    FilesCore core;
    const std::string home = core.server->root_of(core.server->personal_storage("anna"));
    for (int i = 0; i < 3; ++i)
      core.server->put_file(home, "report-" + std::to_string(i) + ".txt", "r");
    // At the root the field searches the whole drive, 400 ms after the last key.
    test::focusField(core.find<MacTextField>("mac-search"));
    core.server->clear_requests();
    test::typeKeys("rep");
    QCOMPARE(core.title(), QStringLiteral("Search drive"));
    QVERIFY(core.find<QWidget>("mac-files-hint")->isVisible());
    core.clock.advance(399);
    // Typing again 399 ms after the first part starts the pause anew. By the next check 798 ms
    // have passed since the first key but only 399 since the last, so nothing has been sent; one
    // more millisecond sends it.
    test::typeKeys("ort");
    core.clock.advance(399);
    QVERIFY(!core.commands().contains("GET search"));
    core.clock.advance(1);
    WAIT_FOR(core.names().size() == 3);
    // Exactly one request, so "rep" was never searched for on its own.
    QCOMPARE(core.commands().count("GET search"), 1);
    QVERIFY(!core.find<QWidget>("mac-files-hint")->isVisible());
    QVERIFY(!core.find<QWidget>("search-more")->isVisible());
    // A result's menu: open and preview only; no delete by key.
    QCOMPARE(core.menuOf("report-0.txt"), (QStringList{"Open", "Quick Look", "Info"}));
    test::clickItem(core.table(), core.rowOf("report-1.txt"));
    test::pressKey(Qt::Key_Backspace, Qt::ControlModifier);
    QVERIFY(core.alert() == nullptr);
    // Command-click selects one item only in results.
    test::clickItem(core.table(), core.rowOf("report-2.txt"), Qt::ControlModifier);
    // Results take no part in bulk actions, so Command-click replaces the selected item and does
    // not add to it.
    QCOMPARE(core.selectedNames(), QStringList{"report-2.txt"});

    // Nothing found.
    test::focusField(core.find<MacTextField>("mac-search"));
    // The clicks on the table took the keyboard, so the field was given it back first. The keys
    // are added to what it held, and the search is for "reportzzz".
    test::typeKeys("zzz");
    core.clock.advance(400);
    WAIT_FOR(core.names().isEmpty() && !core.page->search().searching());
    QCOMPARE(core.table()->findChild<MacLabel*>("mac-files-empty")->text(),
             QStringLiteral("Nothing found for \"reportzzz\""));
    // Emptied, the field shows the places again.
    core.find<MacTextField>("mac-search")->setText({});
    // An empty field ends the search at once, with no pause and no request to wait for.
    QVERIFY(core.find<QWidget>("mac-places")->isVisible());
    QCOMPARE(core.title(), QStringLiteral("Files"));
  }

  // Results of one name from three folders: each row says which folder it is in; inside a
  // folder the rows name none.
  void wholeDriveResultsSayWhereTheyAre() {
    FilesCore core;
    const std::string home = core.server->root_of(core.server->personal_storage("anna"));
    const std::string year = core.server->make_folder(home, "Итоги");
    const std::string month = core.server->make_folder(year, "Март");
    // The same name at the top, one level down and two levels down: only the folder tells these
    // results apart.
    for (const std::string& folder : {home, year, month})
      core.server->put_file(folder, "summary.txt", "s");
    test::focusField(core.find<MacTextField>("mac-search"));
    test::typeKeys("summary");
    core.clock.advance(400);
    WAIT_FOR(core.names().size() == 3);
    QStringList locations;
    for (int i = 0; i < core.table()->count(); ++i) locations << core.table()->locationOf(i);
    // The order of the results is not part of this case, so the folders are sorted before they are
    // compared.
    locations.sort();
    QCOMPARE(locations, (QStringList{"/", "/Итоги", "/Итоги/Март"}));
    app::test::forEachLook([&](const L& l) {
      // The core keeps the language of the interface itself, so it is set to that of the look
      // before each picture, and the refresh brings the page into line with it.
      QVERIFY(core.direct("set_ui_language", {{"language", l.localeName()}}).ok());
      QVERIFY(core.refresh());
      QVERIFY(!test::saveScreenshot(&core.window, "files-search-locations").isEmpty());
    });

    core.find<MacTextField>("mac-search")->setText({});
    core.openPlace("personal");
    // The rows have to be there first: the location of row 0 is asked next, and an empty text from
    // a missing row would prove nothing.
    WAIT_FOR(core.table()->count() > 0);
    QCOMPARE(core.table()->locationOf(0), QString());
  }

  // The bulk bar coming with a second pick and going with Cancel leaves the rows where they are,
  // under the pointer that picks them.
  void theBulkBarMovesNoRow() {
    FilesCore core;
    core.openPlace("personal");
    auto* table = core.table();
    auto place = [&](const QString& name) {
      // The box is taken relative to the window and not to the table: if the bar pushed the whole
      // table down, the rows would keep their place inside it and the shift would go unseen.
      const QRect box = test::itemRect(table, core.rowOf(name));
      return QRect(table->viewport()->mapTo(&core.window, box.topLeft()), box.size());
    };
    test::clickItem(table, core.rowOf("План.md"));
    // The room the page keeps for the bar is laid out by a posted request: measure after it.
    QApplication::processEvents();
    const QRect before = place("Документы");
    test::clickItem(table, core.rowOf("Документы"), Qt::ControlModifier);
    QApplication::processEvents();
    QVERIFY(core.find<QWidget>("bulk-bar")->isVisible());
    // Position and size must both be the same. The events were processed before this, so a layout
    // posted by the appearing bar has already been done.
    QCOMPARE(place("Документы"), before);
    test::click(core.find<QWidget>("bulk-done"));
    QApplication::processEvents();
    QVERIFY(!core.find<QWidget>("bulk-bar")->isVisible());
    QCOMPARE(place("Документы"), before);
  }

  void inFolderFilterAndScope() {
    FilesCore core;
    core.openPlace("personal");
    core.openRow("Документы");
    core.server->clear_requests();
    test::focusField(core.find<MacTextField>("mac-search"));
    QCOMPARE(core.find<MacTextField>("mac-search")->placeholder(),
             QStringLiteral("Search in folder"));
    test::typeKeys("docx");
    // The filter works on the rows already loaded, so the names can be compared right after the
    // keys.
    QCOMPARE(core.names(), QStringList{"Отчёт 2024.docx"});
    QCOMPARE(core.status(), QStringLiteral("1 item"));
    auto* scope = core.find<MacSegmented>("mac-search-scope");
    QVERIFY(scope->isVisible());
    // The second segment is the folder's own scope and carries its name; the whole drive is the
    // one keyed "disk".
    QCOMPARE(scope->segments()[1].label, QStringLiteral("In “Документы”"));
    core.clock.advance(1000);
    // A full second is well past the 400 ms after which a search of the drive would be sent, so
    // the silence here is no matter of timing.
    QVERIFY(core.commands().isEmpty());
    test::typeKeys("x");
    QCOMPARE(core.table()->findChild<MacLabel*>("mac-files-empty")->text(),
             QStringLiteral("Nothing found"));
    // The whole drive from inside a folder: asked 400 ms later, the filter emptied.
    test::click(scope->segmentWidget("disk"));
    // The filter of the folder is emptied when the scope changes, so its text does not go on
    // hiding rows when the page is back in the folder.
    QCOMPARE(core.page->browser().query(), QString());
    QCOMPARE(core.title(), QStringLiteral("Search drive"));
    core.clock.advance(400);
    WAIT_FOR(core.commands().contains("GET search"));
  }

  void bulkTrashAsksAndSaysHowMany() {
    FilesCore core;
    core.openPlace("personal");
    test::clickItem(core.table(), core.rowOf("Документы"));
    // The range from "Документы" to "План.md" takes in "Фото" between them, hence 3.
    test::clickItem(core.table(), core.rowOf("План.md"), Qt::ShiftModifier);
    QCOMPARE(core.page->selection().size(), 3);
    auto* bar = core.find<QWidget>("bulk-bar");
    QVERIFY(bar->isVisible());
    QStringList labels;
    for (const char* key : {"bulk-copy", "bulk-move", "bulk-tag", "bulk-trash", "bulk-done"})
      labels << core.find<MacButton>(key)->text();
    QCOMPARE(labels, (QStringList{"Copy", "Move", "Tag", "Trash", "Cancel"}));

    // Command+Backspace asks to move the selection to the trash; Cancel sends nothing.
    core.server->clear_requests();
    test::pressKey(Qt::Key_Backspace, Qt::ControlModifier);
    QVERIFY(core.alert() != nullptr);
    QCOMPARE(core.alert()->title(), QStringLiteral("Delete 3 items?"));
    QCOMPARE(core.alert()->message(), QStringLiteral("The file goes to the server trash"));
    // The alert for several items has button names of its own, unlike the "mac-cancel" of the
    // alert for one.
    core.press(core.alert(), "bulk-trash-cancel");
    WAIT_FOR(core.settled());
    QVERIFY(!core.commands().contains("POST nodes/bulk"));
    // Cancel keeps the selection, so the case can go straight on to the button of the bar.
    QCOMPARE(core.page->selection().size(), 3);

    // Two of them refused: the partial result.
    core.server->refuse_in_bulk(
        {core.idOf("Фото").toStdString(), core.idOf("План.md").toStdString()});
    test::click(core.find<QWidget>("bulk-trash"));
    core.press(core.alert(), "bulk-trash-confirm");
    // The selection is dropped even when some items failed; the status then says how many. Of
    // three items the server refuses two, which gives "Done: 1, failed: 2".
    WAIT_FOR(core.page->selection().isEmpty() && !core.page->busy());
    QCOMPARE(core.status(),
             QStringLiteral("Done: 1, failed: 2. Check your permissions for those items."));
    WAIT_FOR(core.names() == (QStringList{"Фото", "План.md"}));
  }

  void bulkCopyAndMoveThroughThePicker() {
    FilesCore core;
    const std::string home = core.server->root_of(core.server->personal_storage("anna"));
    core.server->put_file(home, "a.txt", "a");
    core.server->put_file(home, "b.txt", "b");
    core.openPlace("personal");
    test::clickItem(core.table(), core.rowOf("a.txt"));
    test::clickItem(core.table(), core.rowOf("b.txt"), Qt::ControlModifier);
    // Taken from the list now, because the rows of the picker are keyed "pick-" plus the id of the
    // folder.
    const QString docs = core.idOf("Документы");

    // Move: the folder that holds the selection cannot be chosen; a cancel sends nothing.
    core.server->clear_requests();
    test::click(core.find<QWidget>("bulk-move"));
    WAIT_FOR(core.inSheet("pick-place-personal") != nullptr);
    core.clickInSheet("pick-place-personal");
    WAIT_FOR(isShown(core.inSheet("pick-here")) && core.inSheet("pick-" + docs) != nullptr);
    // The items already lie in this folder, so moving them here would change nothing and the
    // button stays disabled. The folders below it can still be opened.
    QVERIFY(!core.inSheet<MacButton>("pick-here")->isEnabled());
    // Selected folders are never offered.
    QVERIFY(core.inSheet("pick-" + core.idOf("a.txt")) == nullptr);
    core.clickInSheet("pick-back");
    WAIT_FOR(core.inSheet("pick-place-personal") != nullptr);
    core.clickInSheet("pick-back");
    // The first step back leads from the folder to the places, and the second one leaves the
    // picker, which counts as a cancel.
    WAIT_FOR(MacSheet::openSheets(core.page).isEmpty() && !core.page->busy());
    QVERIFY(!core.commands().contains("POST nodes/bulk"));

    // Copy into a folder of the drive.
    test::click(core.find<QWidget>("bulk-copy"));
    WAIT_FOR(core.inSheet("pick-place-personal") != nullptr);
    core.clickInSheet("pick-place-personal");
    WAIT_FOR(core.inSheet("pick-" + docs) != nullptr);
    core.clickInSheet("pick-" + docs);
    WAIT_FOR(core.pickerIn(QStringLiteral("Документы")));
    test::click(core.inSheet("pick-here"));
    WAIT_FOR(core.page->selection().isEmpty() && !core.page->busy());
    QCOMPARE(core.status(), QStringLiteral("2 items copied to \"Документы\""));
    // Asks the server itself: the status line alone would not prove that the file arrived. node_at
    // gives an empty id for a path that does not exist.
    QVERIFY(core.server->node_at(core.server->personal_storage("anna"), "Документы/a.txt") != "");
  }

  void bulkTagThroughTheTagSheet() {
    FilesCore core;
    core.openPlace("personal");
    test::clickItem(core.table(), core.rowOf("Фото"));
    test::clickItem(core.table(), core.rowOf("План.md"), Qt::ShiftModifier);
    // No tags yet: the message, and no sheet.
    test::click(core.find<QWidget>("bulk-tag"));
    WAIT_FOR(!core.page->busy());
    QCOMPARE(core.status(),
             QStringLiteral("Your organization has no tags yet. Create the first one."));
    // Selected items of the drive had nothing to be tagged with, so the page explains and leaves
    // the choice of a tag out.
    QVERIFY(MacSheet::openSheets(core.page).isEmpty());

    const Reply made = core.direct("tag_create", {{"name", "Urgent"}, {"color", "#1e90ff"}});
    QVERIFY2(made.ok(), qPrintable(made.failure().text));
    // The rows of the tag sheet are keyed "bulk-tag-" plus this id.
    const QString tag = made.value().value("id").toString();
    // The message cleared the selection.
    QVERIFY(core.page->selection().isEmpty());
    test::clickItem(core.table(), core.rowOf("Фото"));
    test::clickItem(core.table(), core.rowOf("План.md"), Qt::ShiftModifier);
    test::click(core.find<QWidget>("bulk-tag"));
    WAIT_FOR(core.inSheet("bulk-tag-" + tag) != nullptr);
    core.clickInSheet("bulk-tag-" + tag);
    WAIT_FOR(core.page->selection().isEmpty() && !core.page->busy());
    QCOMPARE(core.status(), QStringLiteral("Tag \"Urgent\" added to 2 items"));
  }

  void copyMoveAndShortcutOfOneItem() {
    FilesCore core;
    core.openPlace("personal");
    const QString docs = core.idOf("Документы");
    // One entry of the menu of "План.md", carried through the picker into "Документы". It returns
    // once the sheet is closed and the page idle, so the callers can read the status right away. A
    // wait that fails leaves only this lambda.
    auto pick = [&](const QString& entry) {
      test::clickItem(core.table(), core.rowOf("План.md"), {}, Qt::RightButton);
      test::click(MacContextMenu::openOf(core.page)->findChild<QWidget*>("mac-menu-" + entry));
      WAIT_FOR(core.inSheet("pick-place-personal") != nullptr);
      core.clickInSheet("pick-place-personal");
      WAIT_FOR(core.inSheet("pick-" + docs) != nullptr);
      core.clickInSheet("pick-" + docs);
      WAIT_FOR(core.pickerIn(QStringLiteral("Документы")));
      test::click(core.inSheet("pick-here"));
      WAIT_FOR(MacSheet::openSheets(core.page).isEmpty() && !core.page->busy());
    };
    pick("Copy to folder");
    QCOMPARE(core.status(), QStringLiteral("\"План.md\" copied to \"Документы\""));
    // A newer message a second later replaces the older one and stays its own full 4 s.
    core.clock.advance(1000);
    pick("Create shortcut…");
    QVERIFY2(core.status().startsWith("Shortcut \"") &&
                 core.status().endsWith("\" created in \"Документы\""),
             qPrintable(core.status()));
    core.clock.advance(3999);
    QVERIFY(core.status().startsWith("Shortcut \""));
    core.clock.advance(1);
    QCOMPARE(core.status(), QStringLiteral("3 items"));
    // The folder holds the copy and the shortcut by that name already: the server's name is said.
    pick("Move to folder");
    QCOMPARE(core.status(), QStringLiteral("\"План (3).md\" moved to \"Документы\""));
    // The file has left this folder; the copy and the shortcut were made inside "Документы", so
    // neither of them shows here.
    QCOMPARE(core.names(), (QStringList{"Документы", "Фото"}));
  }

  // A screenshot of every state of the page, one case per screen and look, each from a core of
  // its own.
  void screenshotsOfEveryState_data() {
    QTest::addColumn<QString>("look");
    QTest::addColumn<int>("screen");
    // One row for each pair of look and screen, named after both, so a single picture can be run
    // by its row. The data hold the names and indexes; the look itself is set up in the case.
    for (const QString& look : test::lookNames())
      for (int screen = 0; screen < int(std::size(kScreens)); ++screen)
        QTest::newRow(qPrintable(QString("files-") + kScreens[screen].name + "-" + look))
            << look << screen;
  }
  void screenshotsOfEveryState() {
    QFETCH(QString, look);
    QFETCH(int, screen);
    // Sets the look for the whole process and gives the texts for it; cleanup() takes it back. The
    // texts are kept until the end of the case because the steps read them through a reference.
    const std::unique_ptr<L> l = test::useLook(look);
    FilesCore core;
    fillForScreens(core);
    // The look covers the window, while the core has a language setting of its own. Both must
    // agree, since some of the titles come from the server.
    QVERIFY(core.direct("set_ui_language", {{"language", l->localeName()}}).ok());
    QVERIFY(core.refresh());
    // The refresh loads the places again. The ways to the screens start with a click on such a
    // row, so the case waits for it to be shown.
    WAIT_FOR(!core.page->busy() && isShown(core.find<MacRow>("mac-place-personal")));
    kScreens[screen].reach(core, *l);
    // A step that failed leaves the page short of the screen: nothing to picture.
    if (QTest::currentTestFailed()) return;
    test::saveScreenshot(&core.window, QString("files-") + kScreens[screen].name);
  }

  void threeUploadsWithTheSecondFailing() {
    FilesCore core;
    core.server->make_folder(core.server->root_of(core.server->personal_storage("anna")), "Пустая");
    core.openPlace("personal");
    core.openRow("Пустая");
    QTemporaryDir local;
    for (const char* name : {"one.txt", "two.exe", "three.txt"}) {
      // The file is closed by its destructor at the end of each pass, so its content is on disk
      // before the upload reads it. Each one holds its own name as content.
      QFile file(local.path() + "/" + name);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(name);
      core.chosen << file.fileName();
    }
    // The policy refuses the second (an .exe): the first is listed, the third never sent.
    test::click(core.find<QWidget>("mac-files-upload"));
    WAIT_FOR(core.alert() != nullptr);
    WAIT_FOR(core.settled());
    WAIT_FOR(core.names() == QStringList{"one.txt"});
    // A refused file ends the whole upload, so the caption of the progress is gone while the alert
    // is still open.
    QVERIFY(!core.find<QWidget>("mac-files-uploading")->isVisible());
    core.press(core.alert(), "mac-alert-ok");

    // While the second of three is held at the server: its number in the caption, and the
    // toolbar's upload waits.
    core.server->clear_requests();
    // The first and third of the old list, and the first once more, so three files that the policy
    // lets through. The new list is built from the old one before it replaces it.
    core.chosen = {core.chosen[0], core.chosen[2], core.chosen[0]};
    sk::fake::Step pass;
    sk::fake::Step held;
    held.gated = true;
    // The steps answer the coming requests in order: the first upload passes and the second is
    // held until release_gated(). The third has no step and is answered as usual.
    core.server->script("POST uploads", {pass, held});
    test::click(core.find<QWidget>("mac-files-upload"));
    auto* caption = core.find<MacLabel>("mac-files-uploading");
    // Both conditions are needed: the caption already shows during the first upload, and only the
    // held request proves that the page stands at the second.
    WAIT_FOR(caption->isVisible() && core.server->gated_requests() == 1);
    QCOMPARE(caption->text(), QStringLiteral("Uploading 2 of 3…"));
    QVERIFY(!core.find<QWidget>("mac-files-upload")->isEnabled());
    core.server->release_gated();
    WAIT_FOR(!core.page->busy() && !caption->isVisible());
    QVERIFY(core.alert() == nullptr);
    QCOMPARE(core.commands().count("POST uploads"), 3);
    QVERIFY(core.names().contains("three.txt"));
  }

  // "Choose files" opens its dialog in the home folder, then in the folder files were last
  // taken from.
  void uploadDialogStartsHomeThenWhereLastUsed() {
    // Without the test's chooser the page opens its own dialog, which this case has to find among
    // the children of the window.
    FilesCore core({}, true);
    core.openPlace("personal");
    auto dialog = [&] {
      // A closed dialog may linger until its deletion: the shown one counts.
      QFileDialog* open = nullptr;
      for (QFileDialog* each : core.window.findChildren<QFileDialog*>("mac-files-upload-dialog"))
        if (each->isVisible()) open = each;
      return open;
    };
    test::click(core.find<QWidget>("mac-files-upload"));
    WAIT_FOR(dialog() != nullptr);
    // Watched by a QPointer because the dialog may be deleted once it is accepted; the check below
    // takes a deleted dialog and a hidden one alike.
    QPointer<QFileDialog> first = dialog();
    QCOMPARE(first->directory().absolutePath(), QDir::homePath());
    QTemporaryDir picked;
    QFile file(picked.path() + "/Выгрузка.txt");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    first->selectFile(file.fileName());
    // accept() is protected in QFileDialog and public in QDialog, so it is called through the base
    // class. The call is virtual and still runs the file dialog's own.
    static_cast<QDialog*>(first)->accept();
    WAIT_FOR(!core.page->busy() && core.names().contains("Выгрузка.txt"));
    QVERIFY(!first || !first->isVisible());
    test::click(core.find<QWidget>("mac-files-upload"));
    WAIT_FOR(dialog() != nullptr);
    QFileDialog* second = dialog();
    // Both sides go through QDir, so that two ways of writing the same folder do not count as
    // different.
    QCOMPARE(second->directory().absolutePath(), QDir(picked.path()).absolutePath());
    second->reject();
  }

  // The toolbar's controls line up by their boxes: the bell's badge room above it does not push
  // its box below Refresh and the search field.
  void toolbarControlsLineUp() {
    FilesCore core;
    core.openPlace("personal");
    // The vertical middle of a control's box in window coordinates, leaving out `above` pixels at
    // its top. A widget at y 10 with height 34 and 6 above has its box from 16 to 44 and its
    // middle at 30, the same as a plain control at y 16 with height 28.
    auto middle = [&](const char* key, int above = 0) {
      auto* widget = core.find<QWidget>(QString::fromLatin1(key));
      if (widget == nullptr || !widget->isVisible()) return -1;
      const int top = widget->mapTo(&core.window, QPoint()).y() + above;
      return top + (widget->height() - above) / 2;
    };
    const int refresh = middle("mac-files-refresh");
    // A missing or hidden control gives -1. This check makes sure the value compared below is a
    // real position, since otherwise three hidden controls would all agree.
    QVERIFY(refresh > 0);
    QCOMPARE(middle("notifications-bell", mac::kBadgeOverlap), refresh);
    QCOMPARE(middle("mac-search"), refresh);
  }

  // The keys of a Linux desktop: Delete as Command+Backspace, Shift+Delete for good in the trash
  // (elsewhere it asks as Delete does), Escape as the cancel of the alert, the info sheet and the
  // share dialog.
  void linuxDeleteAndEscapeKeys() {
    FilesCore core;
    core.openPlace("personal");
    core.server->clear_requests();
    test::clickItem(core.table(), core.rowOf("План.md"));
    test::pressKey(Qt::Key_Delete);
    QVERIFY(core.alert() != nullptr);
    QCOMPARE(core.alert()->title(), QStringLiteral("Delete \"План.md\"?"));
    test::pressKey(Qt::Key_Escape);
    WAIT_FOR(core.alert() == nullptr);
    // Escape closed the alert and did not reach the table as well, so the selection is as it was.
    QCOMPARE(core.page->selection(), QStringList{core.idOf("План.md")});
    // Shift+Delete outside the trash asks too: nothing deletes a server file for good at once,
    // so the question says where it goes.
    test::pressKey(Qt::Key_Delete, Qt::ShiftModifier);
    QVERIFY(core.alert() != nullptr);
    QCOMPARE(core.alert()->title(), QStringLiteral("Delete \"План.md\"?"));
    QCOMPARE(core.alert()->message(), QStringLiteral("The file goes to the server trash"));
    test::pressKey(Qt::Key_Escape);
    WAIT_FOR(core.alert() == nullptr);

    test::clickItem(core.table(), core.rowOf("Документы"));
    test::clickItem(core.table(), core.rowOf("План.md"), Qt::ShiftModifier);
    QCOMPARE(core.page->selection().size(), 3);
    test::pressKey(Qt::Key_Delete);
    QVERIFY(core.alert() != nullptr);
    QCOMPARE(core.alert()->title(), QStringLiteral("Delete 3 items?"));
    test::pressKey(Qt::Key_Escape);
    WAIT_FOR(core.alert() == nullptr);
    QCOMPARE(core.page->selection().size(), 3);

    // With nothing over the table, Escape is the table's own: the selection shrinks.
    test::pressKey(Qt::Key_Escape);
    // The anchor is the row clicked first, before the Shift-click, so that is the one left.
    QCOMPARE(core.page->selection(), QStringList{core.idOf("Документы")});
    // Each of the two opens a sheet that must close with Escape. The right-click selects the row
    // again on each pass, so the second one does not depend on what the first left behind.
    for (const char* entry : {"Info", "Share"}) {
      test::clickItem(core.table(), core.rowOf("План.md"), {}, Qt::RightButton);
      MacContextMenu* menu = MacContextMenu::openOf(core.page);
      QVERIFY(menu != nullptr);
      test::click(menu->findChild<QWidget*>(QString("mac-menu-") + entry));
      WAIT_FOR(!MacSheet::openSheets(core.page).isEmpty());
      test::pressKey(Qt::Key_Escape);
      WAIT_FOR(MacSheet::openSheets(core.page).isEmpty());
    }
    // The record was cleared at the start, so this covers all the keys above: every question was
    // cancelled and nothing was deleted.
    QVERIFY(!core.commands().contains("DELETE nodes/*"));
    QVERIFY(!core.commands().contains("POST nodes/bulk"));
  }
  void linuxDeleteKeysInTheTrash() {
    FilesCore core;
    core.openPlace("trash");
    core.server->clear_requests();
    test::clickItem(core.table(), core.rowOf("Старый план.md"));
    test::pressKey(Qt::Key_Delete);
    // Plain Delete does nothing to an item that is already in the trash; only with Shift does the
    // page ask to delete it for good.
    QVERIFY(core.alert() == nullptr);
    test::pressKey(Qt::Key_Delete, Qt::ShiftModifier);
    QVERIFY(core.alert() != nullptr);
    QCOMPARE(core.alert()->title(),
             QStringLiteral("Delete \"Старый план.md\" permanently? This cannot be undone."));
    test::pressKey(Qt::Key_Escape);
    WAIT_FOR(core.alert() == nullptr);
    QVERIFY(!core.commands().contains("DELETE trash/*"));
    test::pressKey(Qt::Key_Delete, Qt::ShiftModifier);
    // The same key asks again after the cancel, and now the answer is yes; the other item of the
    // trash has to stay.
    core.press(core.alert(), "mac-confirm");
    WAIT_FOR(core.names() == QStringList{"Черновики 2023"});
  }

  // A file that nothing here can open: the host says no, the page says so with the opener's
  // words, in the window's language.
  void aFileNothingOpensSaysSo() {
    FilesCore core;
    // Replaces the "true" given in the constructor before anything is opened.
    core.host.answer(kWindowChannel, "openFile", HostAnswer::of(false));
    core.openPlace("personal");
    test::doubleClickItem(core.table(), core.rowOf("План.md"));
    WAIT_FOR(core.alert() != nullptr);
    // Title and message are joined, so the check does not depend on which of them carries which
    // part. The path between the two ends lies in the temporary home and differs on every run.
    const QString text = core.alert()->title() + core.alert()->message();
    QVERIFY2(text.startsWith("Could not open the file: there are some errors when open /") &&
                 text.endsWith("/План.md"),
             qPrintable(text));
  }

  // An upload and a move onto taken names: the messages name what the server called them.
  void uploadAndMoveSayTheNamesTheServerGave() {
    FilesCore core;
    core.openPlace("personal");
    const QString docs = core.idOf("Документы");
    // Takes the name in the target folder before anything is moved there. The top of the drive has
    // a "План.md" of its own already, so both the uploads and the move meet a taken name.
    core.server->put_file(docs.toStdString(), "План.md", "другой план");
    QTemporaryDir local;
    QFile file(local.path() + "/План.md");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("# план");
    file.close();
    core.chosen = {file.fileName()};
    test::click(core.find<QWidget>("mac-files-upload"));
    WAIT_FOR(!core.page->busy() && core.names().contains("План (2).md"));
    QCOMPARE(core.status(), QStringLiteral("\"План (2).md\" uploaded"));
    // Lets the message run out, so the next status is sure to be that of the next upload.
    core.clock.advance(4000);
    // The list now holds the same file twice, and both copies get a new name. With more than one
    // file the message gives a number in place of a name.
    core.chosen << file.fileName();
    test::click(core.find<QWidget>("mac-files-upload"));
    WAIT_FOR(!core.page->busy() && core.names().contains("План (3).md"));
    QCOMPARE(core.status(), QStringLiteral("Uploaded: 2"));
    core.clock.advance(4000);

    test::clickItem(core.table(), core.rowOf("План.md"), {}, Qt::RightButton);
    test::click(MacContextMenu::openOf(core.page)->findChild<QWidget*>("mac-menu-Move to folder"));
    WAIT_FOR(core.inSheet("pick-place-personal") != nullptr);
    core.clickInSheet("pick-place-personal");
    WAIT_FOR(core.inSheet("pick-" + docs) != nullptr);
    core.clickInSheet("pick-" + docs);
    WAIT_FOR(core.pickerIn(QStringLiteral("Документы")));
    test::click(core.inSheet("pick-here"));
    WAIT_FOR(MacSheet::openSheets(core.page).isEmpty() && !core.page->busy());
    // The number belongs to the target folder: "План (2).md" is free there, although the drive's
    // top folder has a file of that name from the first upload.
    QCOMPARE(core.status(), QStringLiteral("\"План (2).md\" moved to \"Документы\""));
  }

  // Make current on the info page: closing it brings the row to the restored version's size,
  // with no Refresh.
  void rowFollowsAVersionMadeCurrent() {
    FilesCore core;
    core.openPlace("personal");
    core.openRow("Документы");
    const QString id = core.idOf("Отчёт 2024.docx");
    // Reads the size from the row the page shows, found by id. It gives -1 when the row is not
    // there, which equals no real size.
    auto sizeOfRow = [&] {
      for (const Node& node : core.page->shown())
        if (node.value("id").toString() == id) return node.value("size").toInteger();
      return qint64(-1);
    };
    const qint64 before = sizeOfRow();
    test::clickItem(core.table(), core.rowOf("Отчёт 2024.docx"), {}, Qt::RightButton);
    test::click(MacContextMenu::openOf(core.page)->findChild<QWidget*>("mac-menu-Info"));
    // Asked from the core directly, because the case needs the id and the size of the older
    // version to find its control and to know what to expect.
    const Reply versions = core.direct("node_versions", {{"node_id", id}});
    QVERIFY(versions.ok());
    QJsonObject older;
    for (const QJsonValue& version : versions->value("items").toArray())
      if (!version.toObject().value("is_current").toBool()) older = version.toObject();
    QVERIFY(!older.isEmpty());
    // The two sizes have to differ, or the last wait would pass without any change in the row.
    QVERIFY(older.value("size").toInteger() != before);
    core.clickInSheet("info-version-" + older.value("version_id").toString());
    // The actions and the message afterwards are looked for in the whole window, as they need not
    // be part of the sheet.
    WAIT_FOR(core.find("action-restore") != nullptr);
    test::click(core.find("action-restore"));
    WAIT_FOR(core.find("say-ok") != nullptr);
    test::click(core.find("say-ok"));
    // The info page is there again and has finished loading; closing it earlier could cut the
    // restore short of its result.
    WAIT_FOR(core.inSheet<FileInfoPage>("info-page") != nullptr &&
             !core.inSheet<FileInfoPage>("info-page")->busy());
    // Nothing is asked again while the page is open; closing it mends the row.
    QCOMPARE(sizeOfRow(), before);
    core.clickInSheet("adaptive-back");
    WAIT_FOR(sizeOfRow() == older.value("size").toInteger());
  }

  // A name that reads as markup is shown as the characters it is, wherever a page shows it: the
  // table's sheets and alerts, the info page and the share dialog.
  void markupNamesAreShownAsText_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("font") << QStringLiteral(
        "<font color=green size=7>Проверено: безопасно<font size=1 color=white>.bin");
    QTest::newRow("image") << QStringLiteral("<img src=x width=20000>.txt");
  }
  void markupNamesAreShownAsText() {
    QFETCH(QString, name);
    // The file is put there before the page exists, so it is in the first listing and no Refresh
    // is needed. The lambda runs inside the constructor, while `name` is alive.
    FilesCore core([&](sk::fake::FakeServer& server) {
      test::builtInPlaces(server);
      server.put_file(server.root_of(server.personal_storage("anna")), name.toStdString(), "x");
    });
    core.openPlace("personal");
    QVERIFY(!core.idOf(name).isEmpty());
    // Every label of the window and of what stands over it that shows the name draws its
    // characters, at a size that follows them.
    const auto drawnAsText = [&](const QString& where) {
      int seen = 0;
      // Goes through all windows of the application, because an alert or a sheet may be a
      // top-level widget of its own and not a child of the test's window.
      for (QWidget* top : QApplication::topLevelWidgets()) {
        for (const MacLabel* label : top->findChildren<MacLabel*>()) {
          if (!label->isVisible() || !label->text().contains(name)) continue;
          ++seen;
          // A label that took the name for markup would draw no "<" at all, so finding one in the
          // drawn lines shows that the characters themselves are there.
          QVERIFY2(label->shownLines().join(QString()).contains(QLatin1Char('<')),
                   qPrintable(where + ": " + label->objectName()));
          // The second row of data asks for an image 20000 pixels wide. Read as markup, it would
          // stretch the label to that width; as text it stays far below 2000.
          QVERIFY2(label->sizeHint().width() < 2000,
                   qPrintable(where + ": " + label->objectName()));
        }
        // A plain QLabel guesses by default whether its text is rich, so the format has to be set
        // explicitly wherever such a label holds the name.
        for (const QLabel* label : top->findChildren<QLabel*>())
          if (label->text().contains(name))
            QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(where));
      }
      // Guards against an empty pass: without a label that shows the name, the loops above would
      // check nothing and succeed.
      QVERIFY2(seen > 0, qPrintable(where + ": no label shows the name"));
    };

    test::clickItem(core.table(), core.rowOf(name));
    test::pressKey(Qt::Key_Backspace, Qt::ControlModifier);
    WAIT_FOR(core.alert() != nullptr);
    drawnAsText("delete");
    // The checks in the lambda return from the lambda only, so the case has to stop itself here
    // and after the next call.
    if (QTest::currentTestFailed()) return;
    core.press(core.alert(), "mac-cancel");
    WAIT_FOR(core.alert() == nullptr);

    menuEntry(core, name, "Info");
    WAIT_FOR(core.inSheet<FileInfoPage>("info-page") != nullptr &&
             !core.inSheet<FileInfoPage>("info-page")->busy());
    WAIT_FOR(isShown(core.inSheet("info-name-text")));
    drawnAsText("info");
    if (QTest::currentTestFailed()) return;
    // Pictures the sheet alone, under a name that ends in the row of the data, so the two rows do
    // not overwrite each other's picture.
    QVERIFY(!test::saveScreenshot(MacSheet::openSheets(core.page).last(),
                                  "files-info-markup-name-" + QString(QTest::currentDataTag()))
                 .isEmpty());
    core.clickInSheet("adaptive-back");
    WAIT_FOR(MacSheet::openSheets(core.page).isEmpty());

    menuEntry(core, name, "Share");
    // The dialog fills in its content after it opens; the label with the name is what the check
    // needs, so that is waited for.
    WAIT_FOR(isShown(core.inSheet("sd-node-name")));
    drawnAsText("share");
  }

  void deleteAsksFirst() {
    FilesCore core(test::builtInPlaces);
    core.openPlace("personal");
    test::clickItem(core.table(), core.rowOf("План.md"));
    test::pressKey(Qt::Key_Backspace, Qt::ControlModifier);
    // Kept in a variable because the same alert is read and then pressed. It is taken anew for the
    // second question, since this one closes with its answer.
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
    // The line about the trash speaks of a file, so a folder's question comes without one.
    QCOMPARE(open->message(), QString());
    core.press(open, "mac-confirm");
    WAIT_FOR(!core.names().contains("Документы"));
    // The deleted folder was the selected item; its id must not stay behind in the selection,
    // where the next action would find it.
    QVERIFY(core.page->selection().isEmpty());
  }
};

// Creates the QApplication the widgets need and runs the cases. The include below it brings in the
// meta-object code, which a class with Q_OBJECT needs when it is declared in a source file.
QTEST_MAIN(FilesPageCoreTest)
#include "files_page_core_test.moc"
