// The files table's selection without a window: plain, Shift and Ctrl clicks, the arrows (Left
// and Right only in the icon grid), Ctrl+A, Escape, the keys that ask the page to act on the
// selected item, and the selection following the listing.

#include <QtTest>

#include <algorithm>

#include "files/selection.h"

using namespace app;

namespace {

// Gives the first word of the expected "last" column; run() adds the item's index after it. The
// switch has no default, so a compiler that warns about unhandled enumerators points here when an
// intent is added.
QString intentName(FilesKeyIntent intent) {
  switch (intent) {
    case FilesKeyIntent::Ignored:
      return "ignored";
    case FilesKeyIntent::None:
      return "none";
    case FilesKeyIntent::Selected:
      return "selected";
    case FilesKeyIntent::Moved:
      return "moved";
    case FilesKeyIntent::QuickLook:
      return "quickLook";
    case FilesKeyIntent::Open:
      return "open";
    case FilesKeyIntent::Trash:
      return "trash";
    case FilesKeyIntent::DeleteForever:
      return "deleteForever";
    case FilesKeyIntent::TrashSelection:
      return "trashSelection";
  }
  return {};
}

// One token of the steps and the key press it stands for. Tokens are split at blanks and compared
// whole, so a name can't contain a blank.
struct Key {
  const char* name;
  int key;
  Qt::KeyboardModifiers modifiers;
};
// A "^" in front means Ctrl, "S-" means Shift. Return and Enter are separate because Qt has its
// own code for the keypad's key.
const Key kKeys[] = {
    {"Down", Qt::Key_Down, {}},
    {"Up", Qt::Key_Up, {}},
    {"Left", Qt::Key_Left, {}},
    {"Right", Qt::Key_Right, {}},
    {"^A", Qt::Key_A, Qt::ControlModifier},
    {"Space", Qt::Key_Space, {}},
    {"^Space", Qt::Key_Space, Qt::ControlModifier},
    {"Return", Qt::Key_Return, {}},
    {"Enter", Qt::Key_Enter, {}},
    {"^Return", Qt::Key_Return, Qt::ControlModifier},
    {"Del", Qt::Key_Delete, {}},
    {"S-Del", Qt::Key_Delete, Qt::ShiftModifier},
    {"^Del", Qt::Key_Delete, Qt::ControlModifier},
    {"^Bksp", Qt::Key_Backspace, Qt::ControlModifier},
    {"Bksp", Qt::Key_Backspace, {}},
    {"Esc", Qt::Key_Escape, {}},
};

// Runs the steps on a selection over the shown ids and gives what the last step answered:
//   c<i> / s<i> / t<i>   a plain, Shift or Ctrl click on the i-th item: "true" or "false"
//   shown:<a,b,…>        another listing
//   shrink               the bulk bar's Cancel: "true" or "false"
//   a key of kKeys       the intent, with the item it is for
QString run(FilesSelection& selection, const QString& steps, bool canSelect, bool icons) {
  // Each step overwrites this, so a row checks the answer of its last step only; earlier steps
  // show through the state they leave.
  QString last;
  for (const QString& step : steps.split(' ', Qt::SkipEmptyParts)) {
    if (step.startsWith("shown:")) {
      selection.setShown(step.mid(6).split(',', Qt::SkipEmptyParts));
      // A new listing gives no answer, so a row that ends with "shown:" expects an empty text
      // instead of the answer of the step before.
      last.clear();
      continue;
    }
    if (step == "shrink") {
      last = selection.shrink() ? "true" : "false";
      continue;
    }
    const QChar kind = step.at(0);
    bool number = false;
    // "c-1" parses to -1 and stays a click, so rows can aim before the first item. "^A" leaves
    // "A", which is no number, and falls through to the key names.
    const int index = step.mid(1).toInt(&number);
    if (number && (kind == 'c' || kind == 's' || kind == 't')) {
      const Qt::KeyboardModifiers modifiers = kind == 's'   ? Qt::ShiftModifier
                                              : kind == 't' ? Qt::ControlModifier
                                                            : Qt::NoModifier;
      last = selection.click(index, modifiers, canSelect) ? "true" : "false";
      continue;
    }
    const Key* key = std::find_if(std::begin(kKeys), std::end(kKeys),
                                  [&](const Key& k) { return step == QLatin1String(k.name); });
    // Stops the whole program, so a mistyped step can't pass as one that did nothing.
    if (key == std::end(kKeys)) qFatal("unknown step %s", qPrintable(step));
    const FilesKeyResult result = selection.key(key->key, key->modifiers, icons, canSelect);
    last = intentName(result.intent);
    // 0 is a real item, and a negative index means the intent names none: "moved 0" against plain
    // "ignored".
    if (result.index >= 0) last += ' ' + QString::number(result.index);
  }
  return last;
}

}  // namespace

// Qt Test pairs steps_data() with steps() by name: it fills the table once, then calls steps() for
// each row with a selection of its own, so rows don't depend on each other.
class FilesSelectionTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void steps_data() {
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<bool>("canSelect");
    QTest::addColumn<bool>("icons");
    // The ids are joined in the order the selection keeps them, which need not be the listing's.
    QTest::addColumn<QString>("ids");
    QTest::addColumn<QString>("anchor");
    QTest::addColumn<QString>("last");

    const QString abcde = "a,b,c,d,e";
    // The values must be streamed in the order of the columns above and with their types, hence
    // the QString conversions. Of the two flags, canSelect comes before icons.
    auto row = [&](const char* name, const QString& shown, const char* steps, bool canSelect,
                   bool icons, const char* ids, const char* anchor, const char* last) {
      QTest::newRow(name) << shown << QString(steps) << canSelect << icons << QString(ids)
                          << QString(anchor) << QString(last);
    };
    // Clicks.
    row("plain click selects one", abcde, "c2", true, false, "c", "c", "true");
    row("plain click replaces", abcde, "c0 t2 c4", true, false, "e", "e", "true");
    // Item c is already one of two selected, so the click changes nothing and answers false.
    row("plain click on a selected item of several keeps them", abcde, "c0 t2 c2", true, false,
        "a,c", "c", "false");
    // The answer is true though the ids stay the same, so true doesn't mean that the selection
    // changed.
    row("plain click on the only selected item", abcde, "c2 c2", true, false, "c", "c", "true");
    // Five items have the indexes 0 to 4; 9 and, in the next row, -1 are refused and leave what c2
    // selected.
    row("click beyond the items", abcde, "c2 c9", true, false, "c", "c", "false");
    row("click before the items", abcde, "c2 c-1", true, false, "c", "c", "false");
    row("ctrl adds in click order", abcde, "c3 t0 t4", true, false, "d,a,e", "e", "true");
    // The anchor may be an item that isn't selected: a is taken away and becomes the anchor all
    // the same.
    row("ctrl takes away and anchors there", abcde, "c0 t2 t0", true, false, "c", "a", "true");
    // Without canSelect a Ctrl click, like a Shift click further down, acts as a plain one: c
    // replaces a.
    row("ctrl where nothing can be selected", abcde, "c0 t2", false, false, "c", "c", "true");
    row("shift range down", abcde, "c1 s3", true, false, "b,c,d", "b", "true");
    row("shift range up", abcde, "c3 s1", true, false, "b,c,d", "d", "true");
    // A second range replaces the first: s4 selects c to e, then s0 selects a to c, both from
    // anchor c.
    row("shift ranges from the same anchor", abcde, "c2 s4 s0", true, false, "a,b,c", "c", "true");
    row("shift without an anchor", abcde, "s2", true, false, "c", "c", "true");
    row("shift from an anchor no longer shown", abcde, "c2 shown:a,b,d,e s3", true, false, "e", "e",
        "true");
    row("shift where nothing can be selected", abcde, "c1 s3", false, false, "d", "d", "true");
    // The listing.
    row("items that left the listing leave the selection", abcde, "c0 t1 t2 shown:a,c,e", true,
        false, "a,c", "c", "");
    // A new listing filters the ids but doesn't touch the anchor, so later steps can meet an
    // anchor that isn't shown.
    row("the anchor stays when its item leaves", abcde, "c1 shown:a,c", true, false, "", "b", "");
    // Cancel of the bulk bar.
    row("shrink to the anchor", abcde, "c0 t2 t4 shrink", true, false, "e", "e", "true");
    // The second t2 takes c away and leaves the anchor on it, so shrink falls back to a, the first
    // selected id, without moving the anchor.
    row("shrink to the first when the anchor is not selected", abcde, "c0 t2 t2 shrink", true,
        false, "a", "c", "true");
    row("shrink of nothing", abcde, "shrink", true, false, "", "", "false");
    // Arrows.
    row("down from nothing", abcde, "Down", true, false, "a", "a", "moved 0");
    row("down", abcde, "c1 Down", true, false, "c", "c", "moved 2");
    // At either end the arrow still answers "moved" with the same index; it isn't passed on as
    // ignored.
    row("down at the end", abcde, "c4 Down", true, false, "e", "e", "moved 4");
    // The step starts at the anchor, d at index 3, and the other selected items are dropped.
    row("down from several", abcde, "c0 t3 Down", true, false, "e", "e", "moved 4");
    row("up from nothing", abcde, "Up", true, false, "a", "a", "moved 0");
    row("up", abcde, "c2 Up", true, false, "b", "b", "moved 1");
    row("up at the start", abcde, "c0 Up", true, false, "a", "a", "moved 0");
    row("down from an anchor no longer shown", abcde, "c2 shown:a,b,d Down", true, false, "a", "a",
        "moved 0");
    // An empty listing answers "none", not "ignored" as for a key the selection has no use for.
    row("arrows of an empty listing", "", "Down", true, false, "", "", "none");
    row("right in the list", abcde, "c1 Right", true, false, "b", "b", "ignored");
    row("left in the list", abcde, "c1 Left", true, false, "b", "b", "ignored");
    row("right in the grid", abcde, "c1 Right", true, true, "c", "c", "moved 2");
    row("left in the grid", abcde, "c1 Left", true, true, "a", "a", "moved 0");
    row("arrows where nothing can be selected", abcde, "c1 Down", false, false, "c", "c",
        "moved 2");
    // Ctrl+A and Escape.
    row("select all after what is selected", abcde, "c3 ^A", true, false, "d,a,b,c,e", "d",
        "selected");
    // Ctrl+A sets no anchor, so it stays empty here and stays on d in the row before.
    row("select all from nothing", abcde, "^A", true, false, "a,b,c,d,e", "", "selected");
    row("select all where nothing can be selected", abcde, "c3 ^A", false, false, "d", "d",
        "ignored");
    row("escape of several keeps the anchor", abcde, "c0 t2 t4 Esc", true, false, "e", "e",
        "selected");
    // Unlike shrink, Escape goes to the anchor even when it isn't selected: e was taken away by
    // the second t4, yet it alone remains.
    row("escape of several selects the anchor even when taken away", abcde, "c0 t2 t4 t4 Esc", true,
        false, "e", "e", "selected");
    row("escape of one", abcde, "c1 Esc", true, false, "b", "b", "ignored");
    // Keys for the page.
    row("space looks", abcde, "c2 Space", true, false, "c", "c", "quickLook 2");
    row("ctrl space", abcde, "c2 ^Space", true, false, "c", "c", "ignored");
    row("return opens", abcde, "c2 Return", true, false, "c", "c", "open 2");
    row("enter opens", abcde, "c2 Enter", true, false, "c", "c", "open 2");
    row("ctrl return", abcde, "c2 ^Return", true, false, "c", "c", "ignored");
    row("delete trashes", abcde, "c2 Del", true, false, "c", "c", "trash 2");
    row("ctrl backspace trashes", abcde, "c2 ^Bksp", true, false, "c", "c", "trash 2");
    row("backspace alone", abcde, "c2 Bksp", true, false, "c", "c", "ignored");
    row("shift delete deletes for good", abcde, "c2 S-Del", true, false, "c", "c",
        "deleteForever 2");
    row("ctrl delete", abcde, "c2 ^Del", true, false, "c", "c", "ignored");
    row("space with nothing selected", abcde, "Space", true, false, "", "", "ignored");
    row("space when the anchor left the listing", abcde, "c2 shown:a,b Space", true, false, "", "c",
        "ignored");
    row("space with several", abcde, "c0 t2 Space", true, false, "a,c", "c", "ignored");
    row("return with several", abcde, "c0 t2 Return", true, false, "a,c", "c", "ignored");
    // With several selected the intent carries no index, as it is for the whole selection.
    row("delete with several trashes them", abcde, "c0 t2 Del", true, false, "a,c", "c",
        "trashSelection");
    row("ctrl backspace with several", abcde, "c0 t2 ^Bksp", true, false, "a,c", "c",
        "trashSelection");
    row("shift delete with several", abcde, "c0 t2 S-Del", true, false, "a,c", "c", "ignored");
  }

  void steps() {
    QFETCH(QString, shown);
    QFETCH(QString, steps);
    QFETCH(bool, canSelect);
    QFETCH(bool, icons);
    QFETCH(QString, ids);
    QFETCH(QString, anchor);
    QFETCH(QString, last);
    FilesSelection selection;
    selection.setShown(shown.split(',', Qt::SkipEmptyParts));
    QCOMPARE(run(selection, steps, canSelect, icons), last);
    QCOMPARE(selection.ids().join(','), ids);
    // No anchor and an anchor with an empty id look the same here; the rows write both as an empty
    // text.
    QCOMPARE(selection.anchor().value_or(QString()), anchor);
    // Kept in a variable so that begin() and end() below belong to the same list.
    const QStringList picked = selection.ids();
    QCOMPARE(selection.selected(), QSet<QString>(picked.begin(), picked.end()));
    QCOMPARE(selection.multi(), picked.size() > 1);
  }
};

// No QApplication is made, so the test runs without a display.
QTEST_GUILESS_MAIN(FilesSelectionTest)
#include "files_selection_test.moc"
