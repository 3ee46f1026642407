// The measured side of the files benchmark: the interface's files page over the state of the
// instance "default" (whose core runs), on a window of the baseline's size.
//   bench_files_page FOLDER_ID ROWS
// It opens My drive from the places, where FOLDER_ID is listed, then takes the commands of
// files_side.h; "open" waits for ROWS rows.

#include <QApplication>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>

#include "files_side.h"
#include "page_state.h"
#include "ui/macos/files/files_page.h"
#include "ui/macos/files/files_table.h"

namespace {

namespace side = sk::bench::files;

using app::MacFilesPage;

// The page settled: nothing runs and a listing (or the places) is loaded.
bool settled(MacFilesPage& page) {
  return !page.busy() && page.browser().items().has_value();
}

}  // namespace

int main(int argc, char** argv) {
  // Built before the arguments are counted, because QApplication takes Qt's own options out of
  // argc and argv; the check then sees only the two of this program.
  QApplication application(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER_ID ROWS\n", argv[0]);
    return 2;
  }
  const QString folderKey = QStringLiteral("mac-row-") + QString::fromUtf8(argv[1]);
  const int rows = std::atoi(argv[2]);
  using side::say;

  // Declared before the window, so it is destroyed after it: the page inside the window is built
  // over this state.
  side::PageState page_state;
  if (!page_state.signedIn()) return 1;
  app::AppState& state = page_state.state;

  QWidget window;
  window.resize(1100, 800);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* page = new MacFilesPage(state, &window);
  layout->addWidget(page);
  window.show();
  app::MacFilesTable* table = page->table();
  QWidget* personal = nullptr;
  // The button is looked up anew on each turn of the wait, since the places may not have been made
  // yet when the window is first shown.
  if (!side::until([&] {
        personal = window.findChild<QWidget*>(QStringLiteral("mac-place-personal"));
        return personal != nullptr && personal->isVisible() && !page->busy();
      })) {
    say(QStringLiteral("error no My drive among the places"));
    return 1;
  }
  QTest::mouseClick(personal, Qt::LeftButton, {}, personal->rect().center());
  // settled() is also true for the places themselves, so on its own it could pass before the click
  // took effect. Leaving the root and finding the folder's row prove that My drive is what the
  // table shows.
  if (!side::until([&] {
        return settled(*page) && !page->browser().atRoot() && table->indexOfKey(folderKey) >= 0;
      }) ||
      !side::painted(table->viewport())) {
    say(QStringLiteral("error the folder is not listed in My drive"));
    return 1;
  }

  // The handlers capture main's locals by reference, which holds because they run only inside
  // exec() below. They also build on one another: "open" leaves the page in the folder, and the
  // later commands work on that listing.
  side::Commands commands({
      {"open",
       [&] {
         const QRect box = table->keyRect(folderKey);
         if (box.isEmpty()) return QStringLiteral("error the folder is not listed");
         side::doubleClick(table->viewport(), box.center());
         // Both the page's list and the table must reach the expected count, so with 10000 rows
         // the answer "drawn 10000" comes only after the table has caught up and painted.
         if (!side::until([&] {
               return settled(*page) && page->shown().size() == rows && table->count() == rows;
             }) ||
             !side::painted(table->viewport()))
           return QStringLiteral("error the folder was not shown (%1 rows)").arg(table->count());
         return QStringLiteral("drawn %1").arg(table->count());
       }},
      {"scroll", [&] { return side::scrolled(&window); }},
      {"all",
       [&] {
         if (auto error = side::selectAll(table->viewport())) return *error;
         return QStringLiteral("selected %1").arg(page->selection().size());
       }},
      {"field",
       [&] {
         auto* field = window.findChild<QWidget*>(QStringLiteral("mac-search"));
         if (!field) return QStringLiteral("error no search field");
         QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
         // The focus may land on a child of the search widget, which counts as well.
         QWidget* focus = QApplication::focusWidget();
         return focus && (focus == field || field->isAncestorOf(focus))
                    ? QStringLiteral("focused")
                    : QStringLiteral("error the field took no focus");
       }},
      {"key",
       [&] {
         QWidget* focus = QApplication::focusWidget();
         if (!focus) return QStringLiteral("error nothing has the focus");
         QTest::keyClick(focus, Qt::Key_7);
         // The counts already agree before the key is pressed, so the query has to be compared
         // too. It must equal "7" exactly, which needs a field that was empty before.
         if (!side::until([&] {
               return page->browser().query() == QLatin1String("7") &&
                      table->count() == page->shown().size();
             }) ||
             !side::painted(table->viewport()))
           return QStringLiteral("error the filter did not narrow the table");
         return QStringLiteral("filtered %1").arg(table->count());
       }},
      {"widgets", [&] { return QStringLiteral("widgets %1").arg(side::widgetCount(&window)); }},
  });
  say(QStringLiteral("ready"));
  // Runs until standard input ends, when Commands quits the loop.
  return application.exec();
}
