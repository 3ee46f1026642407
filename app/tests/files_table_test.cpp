// The files table and the context menu of the component set on their own: an item found by its
// key and clicked, the same few widgets for a hundred and ten thousand items, the Size column's
// texts in both languages, and the menu's keys, order, keyboard and closing.

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

#include "l10n/app_localizations.h"
#include "support/screenshot.h"
#include "support/table_views.h"
#include "support/views.h"
#include "ui/macos/files/files_table.h"
#include "ui/macos/files/files_text.h"
#include "ui/macos/widgets.h"

using namespace app;

namespace {

// Items differ in id and name only unless a size is given, which keeps the table's other columns
// the same for all of them.
QJsonObject file(const QString& id, const QString& name, double size = 2048) {
  return {{"id", id},
          {"name", name},
          {"type", "file"},
          {"size", size},
          {"modified_at", "2026-03-04T09:05:00Z"}};
}

// An item's id is its index as text, so "mac-row-7321" and index 7321 mean the same item. Names
// are padded to five digits, 7 giving "file 00007.txt", which keeps their alphabetical order equal
// to the index order.
QList<QJsonObject> files(int count) {
  QList<QJsonObject> out;
  for (int i = 0; i < count; ++i)
    out << file(QString::number(i), QStringLiteral("file %1.txt").arg(i, 5, 10, QLatin1Char('0')));
  return out;
}

// A shown window with the table in it and a list for each callback, so a test can act on the table
// and then compare what was reported. The callbacks hold this object's address, so it has to stay
// where it was made.
struct Table {
  QWidget window;
  // Made as a child of the window, which deletes it.
  MacFilesTable* table;
  std::unique_ptr<L> l = makeLEn();
  QList<QPair<int, Qt::KeyboardModifiers>> clicks;
  QList<int> opened;
  QList<int> menus;
  Table() {
    // The menu test's points, such as (700, 500) and (600, 400), count on this size.
    window.resize(720, 520);
    auto* layout = new QVBoxLayout(&window);
    table = new MacFilesTable(&window);
    layout->addWidget(table);
    table->setL(l.get());
    table->onClick = [this](int index, Qt::KeyboardModifiers modifiers) {
      clicks << qMakePair(index, modifiers);
    };
    table->onOpen = [this](int index) { opened << index; };
    table->onMenu = [this](int index, QPoint) { menus << index; };
    window.show();
    // Lets the layout and the first show take effect before a test asks for rectangles or clicks.
    QApplication::processEvents();
  }
  // Counts the descendants at every depth, so a widget made per item would show up at once.
  int widgets() const { return int(window.findChildren<QWidget*>().size()); }
};

}  // namespace

class FilesTableTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The switch is global: it is off during each test, so checks made straight after an action
  // don't meet a half-run animation, and cleanup() turns it on again.
  void init() { setMacAnimations(false); }
  void cleanup() { setMacAnimations(true); }

  void itemsAreFoundByKeyAndClickedWhereDrawn() {
    Table t;
    t.table->setItems(files(10000));
    // The baseline with 10000 items in rows; the icon grid and the shorter listing below must
    // match it exactly.
    const int widgets = t.widgets();
    test::clickItem(t.table, QStringLiteral("mac-row-7321"), Qt::ControlModifier);
    test::clickItem(t.table, QStringLiteral("mac-row-3"), Qt::ShiftModifier);
    test::doubleClickItem(t.table, QStringLiteral("mac-row-9999"));
    test::clickItem(t.table, QStringLiteral("mac-row-40"), {}, Qt::RightButton);
    // Exactly two entries: neither the double click nor the right click may appear among the plain
    // clicks.
    QCOMPARE(t.clicks, (QList<QPair<int, Qt::KeyboardModifiers>>{{7321, Qt::ControlModifier},
                                                                 {3, Qt::ShiftModifier}}));
    QCOMPARE(t.opened, QList<int>{9999});
    QCOMPARE(t.menus, QList<int>{40});
    // A press gives the table the keyboard.
    QCOMPARE(QApplication::focusWidget(), t.table);

    t.table->setIconsMode(true);
    // Keys belong to the mode: the grid knows "mac-cell-" keys only, so a row's key is no longer
    // found.
    QCOMPARE(t.table->indexOfKey(QStringLiteral("mac-row-5")), -1);
    test::clickItem(t.table, QStringLiteral("mac-cell-5000"));
    QCOMPARE(t.clicks.last().first, 5000);
    QCOMPARE(t.table->viewport()->objectName(), QStringLiteral("mac-icons"));
    QCOMPARE(t.widgets(), widgets);

    // Fewer items, the same widgets.
    t.table->setItems(files(100));
    QCOMPARE(t.widgets(), widgets);
    // A hundred items end at id 99, so 100 is the first key that must have no rectangle.
    QVERIFY(t.table->keyRect(QStringLiteral("mac-cell-100")).isEmpty());
  }

  void shownRangeFollowsTheScroll() {
    Table t;
    t.table->setItems(files(1000));
    QList<QPair<int, int>> ranges;
    // Set after the items, so the list holds only the changes that come later.
    t.table->onShownChanged = [&] { ranges << t.table->shownRange(); };
    const QPair<int, int> first = t.table->shownRange();
    QCOMPARE(first.first, 0);
    // Loose bounds around a screenful, so a small change of the row height doesn't break the test.
    QVERIFY(first.second > 5 && first.second < 40);
    // Called for its effect, the result being dropped: asking for the rectangle of a row out of
    // view scrolls to it, and that reports a new range.
    t.table->keyRect(QStringLiteral("mac-row-500"));
    QVERIFY(!ranges.isEmpty());
    QVERIFY(ranges.last().first <= 500 && ranges.last().second >= 500);
    QVERIFY(ranges.last().second - ranges.last().first < 40);
  }

  void headSortsOnlyWhenSortable() {
    Table t;
    t.table->setItems(files(3));
    QList<MacFilesTable::Sort> sorts;
    t.table->onSort = [&](MacFilesTable::Sort sort) { sorts << sort; };
    test::click(t.window.findChild<QWidget*>(QStringLiteral("mac-col-date")));
    test::click(t.window.findChild<QWidget*>(QStringLiteral("mac-col-size")));
    // The false makes the head unsortable, so the click on the name column must add nothing. The
    // call itself doesn't report through onSort either, or Name would be in the list.
    t.table->setSort(MacFilesTable::Sort::Name, false);
    test::click(t.window.findChild<QWidget*>(QStringLiteral("mac-col-name")));
    QCOMPARE(sorts,
             (QList<MacFilesTable::Sort>{MacFilesTable::Sort::Date, MacFilesTable::Sort::Size}));
  }

  void sizeColumnTexts() {
    const auto en = makeLEn();
    const auto ru = makeLRu();
    const QJsonArray three{"a", "b", "c"};
    // 21 tells the languages apart: English takes the plural, Russian the singular form, as for 1.
    const QJsonObject folder{{"type", "folder"}, {"children_count", 21}};
    struct Case {
      QJsonObject node;
      const char* en;
      const char* ru;
    };
    // 5 * 1024 * 1024 giving "5.0" shows units of 1024. A file without a size and a folder without
    // a count both give a dash, not a zero.
    const QList<Case> cases{
        {{{"type", "file"}, {"recipients", QJsonArray{"a"}}},
         "shared with 1 person",
         "открыт 1 получателю"},
        {{{"type", "file"}, {"recipients", three}}, "shared with 3 people", "открыт 3 получателям"},
        {{{"type", "file"}, {"public_links", QJsonArray{"x"}}}, "1 link", "1 ссылка"},
        {{{"type", "file"}, {"public_links", three}}, "3 links", "3 ссылки"},
        {{{"type", "file"}, {"public_links", QJsonArray{1, 2, 3, 4, 5}}}, "5 links", "5 ссылок"},
        {{{"type", "file"}, {"size", 512}}, "512 B", "512 Б"},
        {{{"type", "file"}, {"size", 5 * 1024 * 1024}}, "5.0 MB", "5.0 МБ"},
        {{{"type", "file"}}, "—", "—"},
        {folder, "21 items", "21 объект"},
        {{{"type", "folder"}, {"children_count", 1}}, "1 item", "1 объект"},
        {{{"type", "folder"}, {"children_count", 5}}, "5 items", "5 объектов"},
        // A storage root has no count.
        {{{"type", "folder"}, {"name", "Team"}}, "—", "—"},
    };
    for (const Case& c : cases) {
      QCOMPARE(nodeSizeText(*en, c.node), QString::fromUtf8(c.en));
      QCOMPARE(nodeSizeText(*ru, c.node), QString::fromUtf8(c.ru));
    }
    // The people take only two forms in Russian here: 21 goes with 1, 22 with the plural.
    QCOMPARE(ru->sharedWithN(21), QStringLiteral("открыт 21 получателю"));
    QCOMPARE(ru->sharedWithN(22), QStringLiteral("открыт 22 получателям"));
  }

  // The scroll bar runs beside the rows: the head's columns and the status line stay clear of it,
  // and the head's Size stands over the rows' sizes.
  void scrollBarBesideTheRowsOnly() {
    Table t;
    t.table->setItems(files(200));
    // The bar appears and the rows make room for it only once pending events have run; the boxes
    // are read after that.
    QApplication::processEvents();
    QScrollBar* bar = t.table->verticalScrollBar();
    QVERIFY(bar->isVisible());
    // The widgets may have different parents, so each box is mapped to the table before they are
    // compared.
    const QRect barBox(bar->mapTo(t.table, QPoint()), bar->size());
    auto boxOf = [&](const char* key) {
      auto* widget = t.table->findChild<QWidget*>(QString::fromLatin1(key));
      // A missing widget gives an empty box, which the check below reports as a failure instead of
      // a crash.
      return widget ? QRect(widget->mapTo(t.table, QPoint()), widget->size()) : QRect();
    };
    const QRect size = boxOf("mac-col-size");
    const QRect status = boxOf("mac-status");
    QVERIFY(!size.isEmpty() && !status.isEmpty());
    QVERIFY2(barBox.top() >= size.bottom(), "the bar starts below the head");
    // QRect::bottom() is top + height - 1, the last row of pixels inside the box, so a strict
    // comparison means that the two share no row. The same holds for right() in the next check.
    QVERIFY2(barBox.bottom() < status.top(), "the bar ends above the status line");
    QVERIFY2(size.right() < barBox.left(), "the head's Size is not under the bar");
  }

  // An icon's name breaks between words, but never leaves one short word alone on the first line.
  void iconNamesInTwoLines() {
    const QFont font = MacText::font(12);
    const qreal room = 96;
    const QStringList lines = iconNameLines("С компьютера.txt", font, room);
    QCOMPARE(lines.size(), 2);
    // "С" with its blank is two characters, so more than two means that part of the next word came
    // up to the first line.
    QVERIFY2(lines.first().size() > 2, qPrintable(lines.join(" / ")));
    // Broken inside a word, the lines join to the exact name, blank included. The next name breaks
    // at its blank, which is then dropped.
    QCOMPARE(lines.join(""), QString("С компьютера.txt"));
    QCOMPARE(iconNameLines("Квартальный отчёт.docx", font, room),
             (QStringList{"Квартальный", "отчёт.docx"}));
    QCOMPARE(iconNameLines("План.md", font, room), QStringList{"План.md"});
    // Sixty wide letters without a blank don't fit in two lines of 96 pixels, so the second ends
    // in an ellipsis, U+2026.
    const QStringList cut = iconNameLines(QString(60, QChar(0x0436)), font, room);
    QCOMPARE(cut.size(), 2);
    QVERIFY(cut.last().endsWith(QChar(0x2026)));
  }

  // The status line shows the count of the items shown.
  void statusLineCounts() {
    const auto en = makeLEn();
    const auto ru = makeLRu();
    // The counts reach the three Russian forms: 1 and 21, 2 and 22, 0 and 5. In English only 1 is
    // singular.
    const QList<std::tuple<int, const char*, const char*>> cases{
        {0, "0 items", "0 объектов"},  {1, "1 item", "1 объект"},
        {2, "2 items", "2 объекта"},   {5, "5 items", "5 объектов"},
        {21, "21 items", "21 объект"}, {22, "22 items", "22 объекта"}};
    for (const auto& [count, english, russian] : cases) {
      QCOMPARE(en->filesItemsCount(count), QString::fromUtf8(english));
      QCOMPARE(ru->filesItemsCount(count), QString::fromUtf8(russian));
    }
  }

  void contextMenuEntriesKeysAndKeyboard() {
    Table t;
    QStringList ran;
    auto entry = [&](MacGlyph glyph, const QString& label, bool destructive = false) {
      // The label is captured by value because the parameter is gone by the time the entry runs;
      // the list outlives the menus.
      return MacMenuEntry{glyph, label, destructive, [&ran, label] { ran << label; }};
    };
    // The point is near the lower right corner, where a box at least 200 wide doesn't fit, so the
    // menu has to move it back.
    MacContextMenu* menu =
        MacContextMenu::open(t.table, QPoint(700, 500),
                             {entry(MacGlyph::Folder, "Open"), entry(MacGlyph::Eye, "Quick Look"),
                              entry(MacGlyph::Trash, "Delete", true)});
    QCOMPARE(MacContextMenu::openOf(t.table), menu);
    QCOMPARE(menu->labels(), (QStringList{"Open", "Quick Look", "Delete"}));
    // Kept inside the window, at least 200 × 24 an entry.
    QVERIFY(t.window.rect().contains(menu->box()));
    for (QWidget* row : menu->entryWidgets()) QVERIFY(row->width() >= 200 && row->height() >= 24);
    QVERIFY(menu->findChild<QWidget*>(QStringLiteral("mac-menu-Quick Look")) != nullptr);

    // The keyboard stays in the menu: Down twice and Return runs the second entry; then the
    // focus is back where it was.
    t.table->setFocus();
    // Nothing was chosen in the first menu, so the list of entries run is still empty when the
    // second one opens.
    menu->dismiss();
    menu =
        MacContextMenu::open(t.table, QPoint(700, 500),
                             {entry(MacGlyph::Folder, "Open"), entry(MacGlyph::Eye, "Quick Look"),
                              entry(MacGlyph::Trash, "Delete", true)});
    QCOMPARE(QApplication::focusWidget(), menu);
    // A fresh menu has no current entry: the first Down reaches "Open", the second "Quick Look".
    test::pressKey(Qt::Key_Down);
    test::pressKey(Qt::Key_Down);
    test::pressKey(Qt::Key_Return);
    QCOMPARE(ran, QStringList{"Quick Look"});
    QCOMPARE(MacContextMenu::openOf(t.table), nullptr);
    QCOMPARE(QApplication::focusWidget(), t.table);

    // A click on an entry runs it; Escape and a click beside the box run nothing.
    menu = MacContextMenu::open(t.table, QPoint(10, 10), {entry(MacGlyph::Folder, "Open")});
    test::click(menu->findChild<QWidget*>(QStringLiteral("mac-menu-Open")));
    QCOMPARE(ran, (QStringList{"Quick Look", "Open"}));
    menu = MacContextMenu::open(t.table, QPoint(10, 10), {entry(MacGlyph::Folder, "Open")});
    test::pressKey(Qt::Key_Escape);
    QCOMPARE(MacContextMenu::openOf(t.table), nullptr);
    menu = MacContextMenu::open(t.table, QPoint(10, 10), {entry(MacGlyph::Folder, "Open")});
    // Sent to the menu widget itself, which is larger than the box it draws: (600, 400) is far
    // from a box opened at (10, 10).
    QTest::mouseClick(menu, Qt::LeftButton, {}, QPoint(600, 400));
    QCOMPARE(MacContextMenu::openOf(t.table), nullptr);
    // Still the two entries from before, so neither way of closing ran one.
    QCOMPARE(ran.size(), 2);
  }
};

// Widgets need a QApplication, which this main makes.
QTEST_MAIN(FilesTableTest)
#include "files_table_test.moc"
