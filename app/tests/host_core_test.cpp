// The desktop application against the real core signed in to the fake company server: the
// preview panel over the window as a user meets it in the Files page.

#include <QApplication>
#include <QSignalSpy>
#include <QtTest>

#include "files/browser.h"
#include "main_window.h"
#include "quick_look.h"
#include "servers.h"
#include "state.h"
#include "support/real_core.h"
#include "support/screenshot.h"
#include "support/table_views.h"
#include "support/views.h"
#include "support/wait.h"
#include "ui/app_root.h"
#include "ui/macos/files/files_page.h"
#include "ui/macos/files/files_table.h"
#include "ui/macos/widgets.h"

using namespace app;

// Drives the desktop application from sign-in to an open preview with simulated clicks and keys.
// Each step waits until the page or panel has reached the state the next one needs, since loading
// and focus changes finish later. The page's selection and the panel's file are then compared
// after every arrow key.
class HostCoreTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void init() { setMacAnimations(false); }
  // Runs even when a check fails and returns early from the test, so the animations setting is
  // restored either way.
  void cleanup() { setMacAnimations(true); }

  // Space in the Files page opens the panel over the window with the keyboard; the arrows on it
  // move the page's selection, and the panel shows each file selected; Escape closes it.
  void previewFollowsTheArrowsInTheFilesPage() {
    test::RealCore core(test::builtInPlaces);
    // Comes before the host starts, since the wait below expects the state to report a logged-in
    // user.
    core.signIn();
    auto started = runner::Host::start({});
    QVERIFY2(started.ok(), qPrintable(started.failure().text));
    runner::MainWindow& window = started.value()->window();
    window.show();
    WAIT_FOR(app::test::exposed(&window));
    WAIT_FOR(window.root().servers().state() && window.root().servers().state()->loggedIn());

    test::click(window.findChild<QWidget*>("sidebar-1"));
    MacFilesPage* page = nullptr;
    // The lambda sets the outer pointer on each try, so the page may be used only after this wait.
    WAIT_FOR([&] {
      page = window.findChild<MacFilesPage*>();
      return page != nullptr && page->isVisible() && !page->browser().places().isEmpty() &&
             !page->busy();
    }());
    // Gives an empty string for a name not listed, which lets the waits below tell that a folder's
    // contents have arrived.
    const auto idOf = [&](const QString& name) {
      for (const Node& node : page->shown())
        if (node.value("name").toString() == name) return node.value("id").toString();
      return QString();
    };
    const auto row = [&](const QString& name) { return QStringLiteral("mac-row-") + idOf(name); };
    WAIT_FOR([&] {
      QWidget* place = window.findChild<QWidget*>("mac-place-personal");
      return place != nullptr && place->isVisible();
    }());
    test::click(window.findChild<QWidget*>("mac-place-personal"));
    WAIT_FOR(!page->busy() && !idOf("Документы").isEmpty());
    test::doubleClickItem(page->table(), row("Документы"));
    WAIT_FOR(!page->busy() && !idOf("Заметки.txt").isEmpty());

    runner::QuickLookPanel* panel = runner::QuickLookPanel::shared();
    const auto showing = [&](const QString& name) {
      return panel->isVisible() && panel->preview() && panel->preview()->name == name;
    };
    test::clickItem(page->table(), row("Заметки.txt"));
    QCOMPARE(QApplication::focusWidget(), page->table());
    test::pressKey(Qt::Key_Space);
    WAIT_FOR(showing("Заметки.txt"));
    QCOMPARE(panel->parentWidget(), &window);
    // The arrows that follow must reach the panel, not the table, so focus has to move first.
    WAIT_FOR(QApplication::focusWidget() == panel);

    test::pressKey(Qt::Key_Down);
    WAIT_FOR(showing("Отчёт 2024.docx"));
    QCOMPARE(page->selection(), QStringList{idOf("Отчёт 2024.docx")});
    QVERIFY(!app::test::saveScreenshotOver(&window, panel, "host-preview-follows-files").isEmpty());
    test::pressKey(Qt::Key_Up);
    WAIT_FOR(showing("Заметки.txt"));
    QCOMPARE(page->selection(), QStringList{idOf("Заметки.txt")});

    test::pressKey(Qt::Key_Escape);
    // Checked without waiting: the key press itself must hide the panel.
    QVERIFY(!panel->isVisible());
    // Lets the page finish loading before the host, then the core, are destroyed in reverse order
    // of declaration.
    WAIT_FOR(!page->busy());
  }
};

QTEST_MAIN(HostCoreTest)
#include "host_core_test.moc"
