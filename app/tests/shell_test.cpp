// The main window against the scripted core: the start and "not responding" screens, the sidebar
// and its server header, the account chip, the shell commands, the language switch, and a status
// refresh that changed nothing.

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QtTest>

#include "servers.h"
#include "support/screenshot.h"
#include "support/standin.h"
#include "support/state_fixture.h"
#include "support/views.h"
#include "support/wait.h"
#include "ui/macos/add_pair_sheet.h"
#include "ui/macos/network.h"
#include "ui/macos/overview.h"
#include "ui/macos/shell.h"
#include "ui/macos/storage_page.h"
#include "ui/macos/widgets.h"

using app::AccountChip;
using app::MacosShell;
using app::MacWindow;
using app::ShellCommand;
using app::ShellCommandRunner;
using app::ShellCommands;
using app::test::Answer;
using app::test::object;
using app::test::StateFixture;

namespace {

// Looks through all descendants, not just direct children, for an object that has both the name
// and the type T. The result is null when there is none, so a test that expects absence can
// compare it with nullptr. With the default QWidget any kind of widget matches the name alone.
template <class T = QWidget>
T* find(const QWidget* root, const QString& name) {
  return root->findChild<T*>(name);
}

// The status of one storage with the given fields, signed in or not.
QJsonObject statusWith(const QJsonObject& storage, const QString& language = "en") {
  // The storage becomes the only entry of the list, and so the first one, which the account chip
  // and the window's accent read. An empty language leaves ui_language out of the status
  // altogether instead of sending an empty string.
  QJsonObject status{{"version", "0.1.95"}, {"storages", QJsonArray{storage}}};
  if (!language.isEmpty()) status["ui_language"] = language;
  return status;
}

// Only the user varies. The other fields are fixed so that expected texts can be written out in
// the tests, which copy this object and then remove or overwrite single keys to get their
// variants.
QJsonObject signedIn(const QString& user = "anna") {
  return QJsonObject{{"key", "k1"},           {"server", "https://files.example.org"},
                     {"title", "Example"},    {"user", user},
                     {"logged_in", true},     {"user_name", "Anna Petrova"},
                     {"user_login", "anna.p"}};
}

// A runner that records the commands it is given and ends each only when the test says so.
class HeldRunner : public ShellCommandRunner {
 public:
  // Returns with the command still open: done is stored, not called, so the window goes on
  // counting the command as running until the test calls finish().
  void run(QWidget*, app::AppState&, const app::L&, const ShellCommand& command, bool macStyle,
           Actions actions, std::function<void()> done) override {
    paths << command.path;
    this->macStyle = macStyle;
    // Kept after run() returns, so a test can call an action such as message itself, even once the
    // command has ended.
    this->actions = std::move(actions);
    finish = std::move(done);
  }
  QStringList paths;
  bool macStyle = false;
  Actions actions;
  std::function<void()> finish;
};

// Every text a user can see in the window now.
QStringList visibleTexts(const QWidget* root) {
  // isVisible() is true only when the widget and its ancestors up to the window are shown, so
  // texts on a page that is not the current one are left out even though the page still exists.
  QStringList out;
  for (const auto* label : root->findChildren<app::MacLabel*>())
    if (label->isVisible() && !label->text().isEmpty()) out << label->text();
  for (const auto* button : root->findChildren<QAbstractButton*>())
    if (button->isVisible() && !button->text().isEmpty()) out << button->text();
  // Pills are collected separately and without the check for empty text, so a visible pill with no
  // text adds an empty string to the list.
  for (const auto* pill : root->findChildren<app::MacStatusPill*>())
    if (pill->isVisible()) out << pill->text();
  return out;
}

// One Cyrillic letter anywhere is enough, so a text mixing both alphabets counts as Cyrillic. Ё
// and ё lie outside the ranges А-Я and а-я in Unicode and have to be listed on their own.
bool cyrillic(const QString& text) {
  static const QRegularExpression letters(QStringLiteral("[А-Яа-яЁё]"));
  return text.contains(letters);
}

// Counts the widgets created inside a window and the rows painted.
class Counter : public QObject {
 public:
  // The filter sits on the application, so it sees the events of every object in the GUI thread,
  // including widgets that do not exist yet when counting starts. A filter on the window alone
  // would miss what happens to its descendants.
  explicit Counter(QWidget* window) : window_(window) { qApp->installEventFilter(this); }
  ~Counter() override { qApp->removeEventFilter(this); }
  int created = 0;
  int rowPaints = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // ChildAdded is sent to the parent whenever a child is attached, so moving an existing widget
    // to a new parent counts as well. The event can arrive while the child is still being
    // constructed, which is why only isWidgetType() is asked and no cast to a concrete class is
    // tried. The parent is not checked against window_, so a widget added anywhere in the
    // application counts.
    if (event->type() == QEvent::ChildAdded &&
        static_cast<QChildEvent*>(event)->child()->isWidgetType())
      ++created;
    // Unlike the creations, paints are limited to MacRow objects below window_. A repaint of any
    // other widget, even one inside the window, leaves the count alone.
    if (event->type() == QEvent::Paint && qobject_cast<app::MacRow*>(watched) != nullptr &&
        window_->isAncestorOf(static_cast<QWidget*>(watched)))
      ++rowPaints;
    // False passes the event on, so counting does not change what the window does.
    return false;
  }

 private:
  // Not owned. The window must outlive the counter, which holds when the counter is declared after
  // the window in the same test.
  QWidget* window_;
};

}  // namespace

// Qt Test finds the private slots through the meta-object and runs them one by one. Each test
// builds its own StateFixture, so scripted answers do not pass from one test to the next.
class ShellTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // Qt Test calls init() before each test function and before each data row. With animations off,
  // the tests can check a page or screen right after the click or call that changes it.
  void init() { app::setMacAnimations(false); }

  // The start screen while the core comes up; "not responding" when it does not; Retry starts
  // again and the pages appear.
  void startScreenNotRespondingAndRetry() {
    StateFixture f;
    // The core is stopped before the shell exists, so the shell is built with no status and has to
    // show the start screen by itself.
    f.core.stop();
    app::test::StandIn standIn;  // the service install exits 0 and nothing comes up
    // The answer is scripted while nothing listens yet. It is first used after Retry, once the
    // core listens again.
    f.core.script("status", {Answer::ok(statusWith(signedIn()))});
    MacosShell shell(*f.state);
    shell.resize(980, 640);
    shell.show();
    MacWindow* window = shell.macWindow();
    auto* content = find<QStackedWidget>(window, "shell-content");
    QCOMPARE(content->currentWidget(), find(window, "shell-starting"));
    QCOMPARE(find<app::MacLabel>(window, "shell-starting-text")->text(),
             QStringLiteral("Starting the Skerry service..."));
    QVERIFY(find(window, "shell-starting-text")->isVisible());
    // No page exists before the first status, not even the one that will be selected.
    QVERIFY(window->page(0) == nullptr);

    // The start has already failed when this call returns, so the next checks need no wait.
    f.start();
    QCOMPARE(content->currentWidget(), find(window, "shell-not-responding"));
    QCOMPARE(find<app::MacLabel>(window, "shell-not-responding-title")->text(),
             QStringLiteral("The Skerry service is not responding"));
    // The title follows the window's language, while the reason below it is the failure's own
    // text, shown untranslated even in an English window.
    QCOMPARE(find<app::MacLabel>(window, "shell-error")->text(),
             QStringLiteral("служба Skerry не запущена"));
    auto* retry = find<app::MacButton>(window, "shell-retry");
    QCOMPARE(retry->text(), QStringLiteral("Retry"));
    QVERIFY(retry->isVisible());

    // The core has to listen and answer ping before the click, otherwise the new start would end
    // on the same screen again.
    QVERIFY(f.core.listen());
    f.core.script("ping", {Answer::ok(QJsonObject{{"pong", true}})});
    QTest::mouseClick(retry, Qt::LeftButton);
    // Retry only sets the start going; the pages appear later from the event loop, so this has to
    // be a wait.
    WAIT_FOR(content->currentWidget() == find(window, "shell-pages"));
    QVERIFY(!f.state->starting());
    QVERIFY(window->page(0)->isVisible());
    QCOMPARE(window->page(0)->objectName(), QStringLiteral("overview"));
  }

  // A service that stops answering after it once did: the window shows "not responding" instead
  // of the last status, and goes back to the same pages when a status comes again.
  void serviceGoneAfterAStatus() {
    StateFixture f;
    f.core.script("status", {Answer::ok(statusWith(signedIn()))});
    f.start();
    MacosShell shell(*f.state);
    shell.resize(980, 640);
    shell.show();
    MacWindow* window = shell.macWindow();
    auto* content = find<QStackedWidget>(window, "shell-content");
    // A page other than the default 0, so that the end of the test can tell a kept selection from
    // a window that was simply built anew.
    window->select(3);
    // QPointer turns null if the page is deleted, which lets the later comparison show that this
    // very object survived the failure.
    QPointer<QWidget> pairs = window->page(3);
    QCOMPARE(content->currentWidget(), find(window, "shell-pages"));
    QVERIFY(visibleTexts(window).contains("anna"));

    f.core.stop();
    // The refresh itself ends well although nobody answers. The failure is found in the state's
    // error(), not in the result of the refresh.
    QVERIFY(f.refresh().ok());
    QVERIFY(f.state->error().has_value());
    QCOMPARE(content->currentWidget(), find(window, "shell-not-responding"));
    QVERIFY(find(window, "shell-retry")->isVisible());
    QCOMPARE(find<app::MacLabel>(window, "shell-error")->text(), *f.state->error());
    // Nothing of the last status is shown: neither the pages nor the account's name.
    QVERIFY(!pairs->isVisible());
    QVERIFY(!visibleTexts(window).contains("anna"));
    // The chip falls back to an empty name, as with no status at all, and not to \"Not signed
    // in\", which would be a claim about the account.
    QCOMPARE(find<app::AccountChip>(window, "account-chip")->nameLine()->text(), QString());

    // The core's own error reply is a failure of the service as well.
    QVERIFY(f.core.listen());
    // Here the connection works and the reply is an error. The text of the reply becomes the
    // state's error word for word, and the window shows the same screen as for a core that is
    // gone.
    f.core.script("status", {Answer::error("сбой службы")});
    QVERIFY(f.refresh().ok());
    QCOMPARE(f.state->error(), std::optional<QString>("сбой службы"));
    QCOMPARE(content->currentWidget(), find(window, "shell-not-responding"));

    f.core.script("status", {Answer::ok(statusWith(signedIn()))});
    QVERIFY(f.refresh().ok());
    QCOMPARE(content->currentWidget(), find(window, "shell-pages"));
    // The same page object as before the failure: losing the service only hid the pages and did
    // not rebuild them.
    QCOMPARE(window->page(3), pairs.data());
    QVERIFY(pairs->isVisible());
    QVERIFY(visibleTexts(window).contains("anna"));
  }

  // Page selection, the server header (chevron only with more than one server) and a newly added
  // server opening on the storage page.
  void sidebarAndServerHeader() {
    StateFixture f;
    QJsonObject storage = signedIn();
    storage["branding"] = QJsonObject{{"title", "Орлента"}, {"color", "#C0392B"}};
    f.core.script("status", {Answer::ok(statusWith(storage))});
    const QString registry = f.home.skerry() + "/servers.json";
    QDir().mkpath(f.home.skerry());
    // Writes a registry of count servers. The first has the instance \"default\" and the following
    // ones are numbered from 2, so a count of 2 gives \"default\" and \"s2\".
    auto writeRegistry = [&](int count) {
      QJsonArray list;
      for (int i = 0; i < count; ++i)
        list.append(QJsonObject{{"instance", i == 0 ? "default" : QString("s%1").arg(i + 1)},
                                {"title", "T"},
                                {"server", "s"},
                                {"user", ""}});
      QFile file(registry);
      // A failed check in this lambda marks the test as failed but returns only from the lambda,
      // so the test function itself goes on.
      QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      // The data reaches the disk when file is destroyed at the end of the lambda, which is before
      // the caller's servers.load() reads it.
      file.write(QJsonDocument(QJsonObject{{"active", "default"}, {"servers", list}}).toJson());
    };
    writeRegistry(1);
    app::Servers servers(registry, [](const QString&) { return nullptr; });
    servers.load();
    // The servers are attached before the start, so the window finds them already there when it is
    // built.
    f.state->setServers(&servers, &servers.entries());
    f.start();

    MacosShell shell(*f.state);
    shell.resize(980, 640);
    shell.show();
    MacWindow* window = shell.macWindow();
    QCOMPARE(window->selected(), 0);
    auto* item0 = find<app::SidebarItem>(window, "sidebar-0");
    QVERIFY(item0->selected());
    QCOMPARE(item0->label()->text(), QStringLiteral("Overview"));
    QStringList labels;
    for (int i = 0; i < MacWindow::kPages; ++i)
      labels << find<app::SidebarItem>(window, QString("sidebar-%1").arg(i))->label()->text();
    // Comparing whole lists checks the texts, their order and their number at once; a page added
    // to kPages fails here until its label is listed.
    QCOMPARE(labels, (QStringList{"Overview", "Files", "Storage", "Folders", "Check", "Settings"}));
    QCOMPARE(find<app::MacLabel>(window, "sidebar-server-title")->text(),
             QStringLiteral("Орлента"));
    // With a single server there is nothing to choose between, so the chevron exists as a widget
    // but stays hidden.
    QVERIFY(!find(window, "sidebar-server-chevron")->isVisible());
    // The first storage's branding colour is the window's accent.
    QCOMPARE(shell.findChild<app::MacAccent*>()->color(),
             std::optional<QColor>(QColor(0xFFC0392B)));

    QTest::mouseClick(find(window, "sidebar-3"), Qt::LeftButton);
    QCOMPARE(window->selected(), 3);
    QVERIFY(window->page(3)->isVisible());
    QVERIFY(!window->page(0)->isVisible());
    QVERIFY(find<app::SidebarItem>(window, "sidebar-3")->selected());
    QVERIFY(!item0->selected());
    // The page's title is longer than its sidebar label: \"Sync folders\" on the page, \"Folders\"
    // in the sidebar.
    QCOMPARE(find<app::MacPage>(window, "pairs-page")->title(), QStringLiteral("Sync folders"));

    // The header acts as a shortcut to page 2, the storage page, and moves the selection there
    // like a click on the sidebar item.
    QTest::mouseClick(find(window, "sidebar-server"), Qt::LeftButton);
    QCOMPARE(window->selected(), 2);
    QVERIFY(window->page(2)->isVisible());

    // A second server shows the chevron.
    writeRegistry(2);
    servers.load();
    // Loading the registry changes only the list of servers. The window is checked after a
    // refresh, whose notification makes it draw the header again.
    QVERIFY(f.refresh().ok());
    QVERIFY(find(window, "sidebar-server-chevron")->isVisible());

    // Signing out gives a fresh Files page; the selection stays.
    QPointer<QWidget> files = window->page(1);
    QJsonObject out = storage;
    out["logged_in"] = false;
    f.core.script("status", {Answer::ok(statusWith(out))});
    QVERIFY(f.refresh().ok());
    WAIT_FOR(files.isNull());
    // The page carries the sign-in state in its key property. A change of the key from signed in
    // to \"files-false\" is what tells the new page from the old one.
    QCOMPARE(window->page(1)->property("key").toString(), QStringLiteral("files-false"));
    QCOMPARE(window->selected(), 2);

    // A server the registry has just added opens on the storage page.
    const QString added = servers.add();
    QCOMPARE(servers.justAdded(), added);
    app::AppState addedState(app::Instance(added), f.host.bridge);
    addedState.setServers(&servers, &servers.entries());
    // Building the window is enough to use up the mark: it selects page 2 and clears justAdded(),
    // so a window made later does not jump to the storage page again. Neither show() nor a status
    // is needed.
    MacWindow fresh(addedState);
    QCOMPARE(fresh.selected(), 2);
    QVERIFY(servers.justAdded().isEmpty());
  }

  // The account chip's two lines from the first storage.
  void accountChip_data() {
    // Each row gives a whole status and the two lines expected from it. The variants below are
    // made from one signed-in storage by taking keys away, so each row shows which field the chip
    // turns to next.
    QTest::addColumn<QJsonObject>("status");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");  // empty: the line is hidden
    const QJsonObject in = signedIn();
    QJsonObject noUser = in;
    noUser.remove("user");
    // Built on noUser, so user, user_name and user_login are all missing and only the server is
    // left to show.
    QJsonObject bare = noUser;
    bare.remove("user_name");
    bare.remove("user_login");
    QJsonObject lastUser = noUser;
    lastUser["last_login_user"] = "boris";
    QJsonObject noName = in;
    noName.remove("user_name");
    QJsonObject out = in;
    out["logged_in"] = false;
    // An empty object stands for a state that never got a status: accountChip() skips the refresh
    // for it, and the chip stays blank.
    QTest::newRow("no status") << QJsonObject() << ""
                               << "";
    QTest::newRow("no storage") << QJsonObject{{"storages", QJsonArray()}} << "Not signed in"
                                << "";
    QTest::newRow("signed in") << statusWith(in) << "anna"
                               << "anna.p";
    // Without user the first line is the general \"Signed in\". The full name in user_name is not
    // used as a replacement.
    QTest::newRow("signed in without user") << statusWith(noUser) << "Signed in"
                                            << "anna.p";
    QTest::newRow("signed in, nothing about the user") << statusWith(bare) << "Signed in"
                                                       << "files.example.org";
    // last_login_user takes the place of a missing user in the first line; the second line is not
    // affected.
    QTest::newRow("last user") << statusWith(lastUser) << "boris"
                               << "anna.p";
    // user_login is still present here, yet the second line is the host. The login is shown only
    // when user_name is there as well.
    QTest::newRow("without user_name") << statusWith(noName) << "anna"
                                       << "files.example.org";
    // Signed out, the names still in the storage are ignored: the first line says so and the
    // second shows the host.
    QTest::newRow("signed out") << statusWith(out) << "Not signed in"
                                << "files.example.org";
  }
  void accountChip() {
    QFETCH(QJsonObject, status);
    QFETCH(QString, first);
    QFETCH(QString, second);
    StateFixture f;
    if (!status.isEmpty()) {
      f.core.script("status", {Answer::ok(status)});
      QVERIFY(f.refresh().ok());
    }
    AccountChip chip(*f.state);
    chip.resize(232, 60);
    chip.show();
    // The chip stands alone here, with no window to draw it, so the test calls render() itself
    // with the language the window would use.
    chip.render(app::windowL(*f.state));
    QCOMPARE(chip.nameLine()->text(), first);
    // Visibility is checked apart from the text, as an empty second line must be hidden and not
    // merely blank. The chip has to be shown first, since a child of a hidden parent is never
    // visible.
    QCOMPARE(chip.detailLine()->isVisible(), !second.isEmpty());
    if (!second.isEmpty()) QCOMPARE(chip.detailLine()->text(), second);
  }

  // A shell command waits for the start and a signed-in storage; one runs at a time, and one that
  // came meanwhile runs once the first has ended.
  void shellCommandsOneAtATime() {
    StateFixture f;
    QJsonObject out = signedIn();
    out["logged_in"] = false;
    f.core.script("status", {Answer::ok(statusWith(out))});
    // The shell takes the commands and the runner by reference, so both are declared before it and
    // outlive it.
    ShellCommands commands;
    HeldRunner runner;
    MacosShell shell(*f.state, commands, runner);
    shell.resize(980, 640);
    shell.show();
    // Commands do not run before the window has been shown. Waiting for it here leaves the start
    // and the sign-in as the only things that hold the command back.
    WAIT_FOR(app::test::exposed(&shell));
    commands.setPending(ShellCommand{ShellCommand::Verb::Share, "/home/a/Skerry/doc.txt"});
    f.start();  // starting, then not signed in: the command waits
    QVERIFY(runner.paths.isEmpty());
    QVERIFY(commands.pending().has_value());

    f.core.script("status", {Answer::ok(statusWith(signedIn()))});
    // This notification is the first one with a signed-in storage, and the command starts within
    // it, so the checks below need no wait.
    QVERIFY(f.refresh().ok());
    QCOMPARE(runner.paths, QStringList{"/home/a/Skerry/doc.txt"});
    QVERIFY(runner.macStyle);
    // The command leaves the pending place when it is handed to the runner, which frees the place
    // for the next one while the first still runs.
    QVERIFY(!commands.pending());
    QVERIFY(shell.macWindow()->running());

    commands.setPending(ShellCommand{ShellCommand::Verb::Link, "/home/a/Skerry/b.txt"});
    // A refresh would normally start a pending command. This one must not, because the first has
    // not called done yet.
    QVERIFY(f.refresh().ok());
    QCOMPARE(runner.paths.size(), 1);  // busy
    runner.finish();
    // The window is idle right after done: the waiting command is not started from inside finish()
    // but later from the event loop, so its arrival is waited for below.
    QVERIFY(!shell.macWindow()->running());
    WAIT_FOR(runner.paths.size() == 2);
    QCOMPARE(runner.paths, (QStringList{"/home/a/Skerry/doc.txt", "/home/a/Skerry/b.txt"}));
    QVERIFY(shell.macWindow()->running());
    runner.finish();

    // The message action is an alert with the text and one OK.
    runner.actions.message("Ошибка: нет файла");
    const auto alerts = app::MacAlert::openAlerts(&shell);
    QCOMPARE(alerts.size(), 1);
    QCOMPARE(alerts.first()->title(), QStringLiteral("Ошибка: нет файла"));
    QCOMPARE(alerts.first()->buttons().size(), 1);
    QTest::mouseClick(alerts.first()->buttons().first(), Qt::LeftButton);
    WAIT_FOR(app::MacAlert::openAlerts(&shell).isEmpty());
  }

  // A command given at launch: nothing while the window is not shown, then it runs once after
  // the first frame without waiting for a notification.
  void commandAtLaunchRunsAfterTheFirstFrame() {
    StateFixture f;
    f.core.script("status", {Answer::ok(statusWith(signedIn()))});
    // The start is complete and the storage signed in before the shell exists, so the hidden
    // window is the only reason left for the command to wait.
    f.start();
    ShellCommands commands;
    commands.setPending(ShellCommand{ShellCommand::Verb::Info, "/home/a/Skerry/c.txt"});
    HeldRunner runner;
    MacosShell shell(*f.state, commands, runner);
    // Sends a notification to the window while it is hidden, which must not start the command.
    QVERIFY(f.refresh().ok());
    QVERIFY(runner.paths.isEmpty());
    shell.show();
    // No refresh follows show(), so what starts the command here is the window's own first frame.
    WAIT_FOR(!runner.paths.isEmpty());
    QCOMPARE(runner.paths, QStringList{"/home/a/Skerry/c.txt"});
  }

  // The standard runner resolves the path with the core; a path it cannot resolve is reported.
  void unresolvedPathIsReported() {
    StateFixture f;
    f.core.script("status", {Answer::ok(statusWith(signedIn()))});
    // The core answers the lookup with an error, so the command ends before its Info window could
    // have a file to show.
    f.core.script("node_by_path", {Answer::error("файл вне хранилища")});
    ShellCommands commands;
    MacosShell shell(*f.state, commands, ShellCommandRunner::standard());
    shell.resize(980, 640);
    shell.show();
    WAIT_FOR(app::test::exposed(&shell));
    f.start();
    // Set after the start and with no refresh behind it, so the shell has to pick up the new
    // command without a status change.
    commands.setPending(ShellCommand{ShellCommand::Verb::Info, "/tmp/x.txt"});
    WAIT_FOR(!app::MacAlert::openAlerts(&shell).isEmpty());
    // The window's language gives the \"Error: \" part, and the core's message follows it
    // unchanged.
    QCOMPARE(app::MacAlert::openAlerts(&shell).first()->title(),
             QStringLiteral("Error: файл вне хранилища"));
    QVERIFY(f.core.requests().last().contains(R"({"cmd":"node_by_path","path":"/tmp/x.txt"})"));
    // A command that failed also has to report its end. Otherwise the window would stay busy and
    // later commands would never run.
    WAIT_FOR(!shell.macWindow()->running());
  }

  // A start builds only the page it shows; another page is made when first shown, then kept.
  void pagesAreMadeOnFirstShow() {
    StateFixture f;
    f.core.script("status", {Answer::ok(statusWith(signedIn(), "ru"))});
    f.start();
    MacosShell shell(*f.state);
    shell.show();
    QWidget* window = shell.macWindow();
    QVERIFY(shell.findChild<app::MacOverviewPage*>() != nullptr);
    // findChild() also finds hidden widgets, so null means that the page has not been made, not
    // just that it is out of sight.
    QVERIFY(shell.findChild<app::MacStoragePage*>() == nullptr);
    QTest::mouseClick(find(window, "sidebar-2"), Qt::LeftButton);
    // Taken on the first visit and checked after leaving and coming back. Still being set,
    // together with a count of one, proves that the second visit showed the same object.
    QPointer<app::MacStoragePage> storage = shell.findChild<app::MacStoragePage*>();
    QVERIFY(storage && storage->isVisible());
    QTest::mouseClick(find(window, "sidebar-0"), Qt::LeftButton);
    QTest::mouseClick(find(window, "sidebar-2"), Qt::LeftButton);
    QCOMPARE(shell.findChildren<app::MacStoragePage*>().size(), 1);
    QVERIFY(storage && storage->isVisible());
  }

  // macError: an alert with "Error" and the failure's text while the place is shown; nothing when
  // it is not.
  void macErrorAlert() {
    StateFixture f;
    f.core.script("status", {Answer::ok(statusWith(signedIn(), "ru"))});
    f.start();
    MacosShell shell(*f.state);
    shell.resize(980, 640);
    shell.show();
    // Page 3 is not the selected one, so the error is raised for a place the user is not looking
    // at.
    QWidget* hidden = shell.macWindow()->page(3);
    app::macError(hidden, app::Failure::ipc("не видно"));
    QVERIFY(app::MacAlert::openAlerts(&shell).isEmpty());
    bool closed = false;
    // The callback is called when the alert is closed, not when it opens; closed is therefore
    // waited for after the click.
    app::macError(shell.macWindow()->page(0), app::Failure::ipc("диск запрещён"),
                  [&] { closed = true; });
    const auto alerts = app::MacAlert::openAlerts(&shell);
    QCOMPARE(alerts.size(), 1);
    QCOMPARE(alerts.first()->title(), QStringLiteral("Ошибка"));
    QCOMPARE(alerts.first()->message(), QStringLiteral("диск запрещён"));
    QTest::mouseClick(alerts.first()->buttons().first(), Qt::LeftButton);
    WAIT_FOR(closed);
  }

  // The platform's own dialogs (the add-pair sheet's folder chooser, the certificate file picker)
  // open in the home folder and speak the window's language, switching with it.
  void platformDialogsSpeakTheWindowsLanguage() {
    StateFixture f;
    f.core.script("status", {Answer::ok(statusWith(signedIn(), "ru"))});
    f.start();
    MacosShell shell(*f.state);
    shell.resize(980, 640);
    shell.show();
    QVERIFY(QDir(f.home.path()).mkdir("Work"));
    const QString work = QDir(f.home.path()).filePath("Work");

    // Two levels tell three cases apart: the outer optional is empty until the chooser calls back,
    // the inner one is empty after a cancel, and a path means a folder was chosen.
    std::optional<std::optional<QString>> chosen;
    // The dialog the chooser opened: the one that was not there before.
    const auto openChooser = [&] {
      chosen.reset();
      // Closed dialogs may still be children of the window under the same name, so the ones
      // already present are remembered and skipped below.
      const auto before = shell.findChildren<QFileDialog*>("add-pair-folder-dialog");
      app::systemFolderChooser(shell.macWindow(),
                               [&](std::optional<QString> path) { chosen = path; });
      for (QFileDialog* dialog : shell.findChildren<QFileDialog*>("add-pair-folder-dialog"))
        if (!before.contains(dialog)) return dialog;
      // The cast gives both return statements the same type, which the deduced return type of the
      // lambda requires.
      return static_cast<QFileDialog*>(nullptr);
    };
    // Reads the button from the widgets of Qt's own file dialog. If the dialog has no button box
    // the result is an empty string, and the comparison fails instead of the test crashing.
    const auto cancelText = [](QFileDialog* dialog) {
      auto* box = dialog->findChild<QDialogButtonBox*>();
      return box ? box->button(QDialogButtonBox::Cancel)->text() : QString();
    };

    QFileDialog* dialog = openChooser();
    QVERIFY(dialog != nullptr);
    // Canonical paths are compared because the temporary home may be reached through a symbolic
    // link, in which case the plain strings would differ for the same folder.
    QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(f.home.path()).canonicalPath());
    QCOMPARE(cancelText(dialog), QStringLiteral("Отмена"));
    dialog->selectFile(work);
    auto* choose = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open);
    QVERIFY(choose != nullptr);
    QTest::mouseClick(choose, Qt::LeftButton);
    WAIT_FOR(chosen.has_value());
    QCOMPARE(QDir(chosen->value_or(QString())).canonicalPath(), QDir(work).canonicalPath());
    QVERIFY(!dialog->isVisible());

    // The certificate picker of the network settings.
    app::NetworkSettings model(*f.state);
    // The question callback answers false at once and the result callback does nothing, since only
    // the opening of the picker matters here.
    model.addCertificate(
        shell.macWindow(), [](const QString&, std::function<void(bool)> no) { no(false); }, "",
        [](bool) {});
    auto* picker = shell.findChild<QFileDialog*>("net-ca-file-dialog");
    QVERIFY(picker != nullptr);
    QCOMPARE(QDir(picker->directory()).canonicalPath(), QDir(f.home.path()).canonicalPath());
    QCOMPARE(cancelText(picker), QStringLiteral("Отмена"));
    // The screenshot language is a global setting, so it is put back to \"en\" right after the
    // picture; later tests would otherwise save theirs under the wrong language.
    app::test::setScreenshotLanguage("ru");
    QVERIFY(!app::test::saveScreenshot(picker, "platform-file-dialog").isEmpty());
    app::test::setScreenshotLanguage("en");
    picker->reject();

    f.core.script("status", {Answer::ok(statusWith(signedIn(), "en"))});
    // The window stays open while its language changes. The next chooser must follow the new
    // language although the earlier ones were opened in Russian.
    QVERIFY(f.refresh().ok());
    dialog = openChooser();
    QVERIFY(dialog != nullptr);
    QCOMPARE(cancelText(dialog), QStringLiteral("Cancel"));
    dialog->reject();
    // openChooser() has reset chosen, so the value waited for comes from this dialog and not from
    // the folder picked earlier. A cancel calls back too, with the inner optional empty.
    WAIT_FOR(chosen.has_value());
    QVERIFY(!chosen->has_value());
  }

  // Switching the state's language redraws every visible text at once.
  void languageSwitch() {
    StateFixture f;
    QJsonObject status = statusWith(signedIn(), "ru");
    // A paused pair, an unmounted drive and a notice with an action bring more of the window's
    // translated texts onto the overview, so the scan below covers more than the bare page.
    status["pairs"] = QJsonArray{QJsonObject{{"id", "p1"},
                                             {"local_path", "/home/a/Docs"},
                                             {"remote_title", "Docs"},
                                             {"paused", true},
                                             {"status", QJsonObject{{"files_tracked", 3}}}}};
    status["disk"] = QJsonObject{{"mode", "webdav"}, {"mounted", false}};
    status["policy_notices"] = QJsonArray{QJsonObject{
        {"kind", "update"}, {"level", "warn"}, {"text", "Обновите"}, {"action", "update_app"}}};
    f.core.script("status", {Answer::ok(status)});
    f.core.script("activity",
                  {Answer::ok(QJsonArray{QJsonObject{
                      {"at", "2026-11-13T09:05:00"}, {"kind", "sync"}, {"text", "sync"}}})});
    f.start();
    MacosShell shell(*f.state);
    shell.resize(980, 720);
    shell.show();
    // The activity comes in a reply of its own after the status, and its rows must be there before
    // the texts are collected.
    WAIT_FOR(shell.findChild<QWidget*>("overview-activity-0") != nullptr);
    // The core's own texts and the data are the same in both languages.
    const QStringList neutral{"Example",  "files.example.org  ·  anna",
                              "anna",     "anna.p",
                              "Docs",     "Skerry",
                              "Обновите", "sync",
                              "Орлента"};
    // Each visible text that is not listed as neutral must contain a Cyrillic letter. Texts that
    // begin like a date, such as \"13.11 09:05\", are skipped because they have no letters to
    // check.
    for (const QString& text : visibleTexts(&shell))
      if (!neutral.contains(text) && !text.contains(QRegularExpression("^\\d\\d\\.\\d\\d ")))
        QVERIFY2(cyrillic(text), qPrintable(text));

    status["ui_language"] = "en";
    f.core.script("status", {Answer::ok(status)});
    QVERIFY(f.refresh().ok());  // one notification, everything redrawn
    // In English the check is turned round: no Cyrillic at all except the notice, whose text comes
    // from the core and stays as sent.
    for (const QString& text : visibleTexts(&shell))
      if (text != "Обновите") QVERIFY2(!cyrillic(text), qPrintable(text));
    // Finding no Cyrillic would also be true of an empty window, so two English texts are looked
    // for by name.
    QVERIFY(visibleTexts(&shell).contains("Sync folders"));
    QVERIFY(visibleTexts(&shell).contains("Drive not mounted"));
  }

  // The screens before any status, in the system's language (a second run of this program has
  // Russian as the system's language): starting, then "not responding".
  void screensWithoutStatus() {
    StateFixture f;
    f.core.stop();
    app::test::StandIn standIn;
    MacosShell shell(*f.state);
    shell.resize(980, 640);
    shell.show();
    // There is no status that could set a language, so this is the window's own choice, and the
    // expected texts below depend on it.
    const QString language = app::windowL(*f.state).localeName();
    const bool ru = language == "ru";
    app::test::setScreenshotLanguage(language);
    // Saves the same screen in the light and the dark appearance. The appearance is global as
    // well, so nullopt at the end removes the override before the test goes on.
    auto both = [&](const char* name) {
      for (auto look : {app::MacAppearance::Light, app::MacAppearance::Dark}) {
        app::setMacAppearance(look);
        QVERIFY(!app::test::saveScreenshot(&shell, name).isEmpty());
      }
      app::setMacAppearance(std::nullopt);
    };
    QCOMPARE(find<app::MacLabel>(&shell, "shell-starting-text")->text(),
             ru ? QStringLiteral("Запускаем службу Skerry...")
                : QStringLiteral("Starting the Skerry service..."));
    both("shell-starting");
    f.start();
    QCOMPARE(find<app::MacLabel>(&shell, "shell-not-responding-title")->text(),
             ru ? QStringLiteral("Служба Skerry не отвечает")
                : QStringLiteral("The Skerry service is not responding"));
    QCOMPARE(find<app::MacButton>(&shell, "shell-retry")->text(),
             ru ? QStringLiteral("Повторить") : QStringLiteral("Retry"));
    both("shell-not-responding");
    app::test::setScreenshotLanguage("en");
  }

  // Every state of the window with a status, in both languages and appearances.
  void screenshots() {
    StateFixture f;
    QJsonObject storage = signedIn();
    QJsonObject status = statusWith(storage);
    // One notice for each of the levels block, warn and info. The first two bring an action, the
    // last has none, so notices with and without a button are both in the picture.
    status["policy_notices"] = QJsonArray{
        QJsonObject{{"kind", "device_blocked"},
                    {"level", "block"},
                    {"text", "Синхронизация на этом устройстве запрещена политикой организации"},
                    {"action", "open_url"},
                    {"url", "https://help.example.org/policy"}},
        QJsonObject{{"kind", "old_app"},
                    {"level", "warn"},
                    {"text", "Версия приложения устарела"},
                    {"action", "update_app"}},
        QJsonObject{
            {"kind", "expiry"}, {"level", "info"}, {"text", "Пароль истекает через 5 дней"}}};
    status["disk"] =
        QJsonObject{{"mode", "webdav"}, {"mounted", true}, {"mount_point", "/home/anna/Skerry"}};
    // Three states of a pair: working with a time of the last cycle, paused by its flag, and
    // stopped with a reason from the core together with two skipped files.
    status["pairs"] =
        QJsonArray{QJsonObject{{"id", "p1"},
                               {"local_path", "/home/anna/Documents"},
                               {"remote_title", "Documents"},
                               {"status", QJsonObject{{"files_tracked", 1284},
                                                      {"last_cycle_at", "2026-11-13T09:05:00"}}}},
                   QJsonObject{{"id", "p2"},
                               {"local_path", "/home/anna/Photos"},
                               {"remote_title", "Photos"},
                               {"paused", true},
                               {"status", QJsonObject{{"files_tracked", 31}}}},
                   QJsonObject{{"id", "p3"},
                               {"local_path", "/home/anna/Reports"},
                               {"remote_title", "Reports"},
                               {"status", QJsonObject{{"files_tracked", 7},
                                                      {"paused_reason", "массовое удаление"},
                                                      {"skipped", QJsonArray{"a", "b"}}}}}};
    f.core.script("status", {Answer::ok(status)});
    f.core.script(
        "activity",
        {Answer::ok(QJsonArray{
            QJsonObject{{"at", "2026-11-13T09:05:00"}, {"kind", "login"}, {"text", "Вход: anna"}},
            QJsonObject{
                {"at", "2026-11-13T09:04:00"}, {"kind", "sync"}, {"text", "Documents: 3 файла"}},
            QJsonObject{{"at", "2026-11-13T09:03:00"},
                        {"kind", "skip"},
                        {"text", "Пропущен файл ~$a.docx"}},
            QJsonObject{{"at", "2026-11-13T09:02:00"}, {"kind", "error"}, {"text", "Нет сети"}},
            QJsonObject{
                {"at", "2026-11-13T09:01:00"}, {"kind", "disk"}, {"text", "Диск подключён"}}})});
    f.start();
    MacosShell shell(*f.state);
    shell.resize(1000, 900);
    shell.show();
    MacWindow* window = shell.macWindow();
    app::test::forEachLook([&](const app::L& l) {
      // The look sets the language of the pictures, and the status has to carry the same one,
      // because the window follows the status.
      status["ui_language"] = l.localeName();
      f.core.script("status", {Answer::ok(status)});
      QVERIFY(f.refresh().ok());
      // Lets the replies that follow the refresh arrive, so that the picture does not catch the
      // page half updated.
      f.settle();
      window->select(0);
      QVERIFY(!app::test::saveScreenshot(&shell, "shell-overview").isEmpty());
      window->select(2);
      QVERIFY(!app::test::saveScreenshot(&shell, "shell-storage-selected").isEmpty());
      window->select(0);
      app::macError(window->page(0), app::Failure::ipc("Диск запрещён на этом устройстве"));
      QVERIFY(!app::test::saveScreenshot(&shell, "shell-error-alert").isEmpty());
      // Closes the alert before going on; it would otherwise cover the window in the pictures that
      // follow.
      app::MacAlert::openAlerts(&shell).first()->finish(true);

      // Starting again with the last status kept: the start screen in the state's language.
      QPointer<QWidget> overview = window->page(0);
      // A held ping stops the start halfway, which keeps the start screen up for as long as the
      // picture needs. It has to be scripted before start() sends the ping.
      f.core.script("ping", {Answer::hold()});
      f.state->start();
      WAIT_FOR(f.core.held() == 1);
      // The pages end while the core is started again.
      QVERIFY(window->page(0) == nullptr);
      // The page is out of the window at once, but the object itself is deleted a little later
      // from the event loop, hence the wait.
      WAIT_FOR(overview.isNull());
      QVERIFY(!app::test::saveScreenshot(&shell, "shell-starting-again").isEmpty());
      // The script is changed before the held ping is released, so that any later ping is answered
      // directly and the start can finish.
      f.core.script("ping", {Answer::ok(QJsonObject{{"pong", true}})});
      f.core.answerHeld(0, Answer::ok(QJsonObject{{"pong", true}}));
      WAIT_FOR(!f.state->starting());
      f.settle();
      // The pages must be back before the next look begins, since it selects page 0 and raises an
      // error on it.
      QVERIFY(window->page(0) != nullptr && window->page(0)->isVisible());
    });
  }

  // A status refresh with 10 storages and 50 pairs that changed nothing creates no widget and
  // repaints no row; a change of one pair repaints rows but still creates none.
  void unchangedRefreshCreatesAndRepaintsNothing() {
    StateFixture f;
    QJsonArray storages;
    // Only k0 is signed in; the other nine storages add to the size of the status.
    for (int i = 0; i < 10; ++i)
      storages.append(QJsonObject{{"key", QString("k%1").arg(i)},
                                  {"server", QString("https://s%1.example.org").arg(i)},
                                  {"user", "anna"},
                                  {"logged_in", i == 0}});
    QJsonArray pairs;
    for (int i = 0; i < 50; ++i)
      pairs.append(QJsonObject{{"id", QString("p%1").arg(i)},
                               {"local_path", QString("/home/a/P%1").arg(i)},
                               {"remote_title", QString("Folder %1").arg(i)},
                               {"paused", false},
                               {"status", QJsonObject{{"files_tracked", i}}}});
    QJsonObject status{
        {"version", "0.1.95"},
        {"storages", storages},
        {"pairs", pairs},
        {"disk",
         QJsonObject{{"mode", "webdav"}, {"mounted", true}, {"mount_point", "/mnt/skerry"}}}};
    f.core.script("status", {Answer::ok(status)});
    QJsonArray activity;
    // Minutes run down from 59 to 40 for i from 0 to 19, so the newest event comes first and the
    // minute has two digits without padding.
    for (int i = 0; i < 20; ++i)
      activity.append(QJsonObject{{"at", QString("2026-11-13T09:%1:00").arg(59 - i)},
                                  {"kind", "sync"},
                                  {"text", QString("event %1").arg(i)}});
    f.core.script("activity", {Answer::ok(activity)});
    f.start();
    MacosShell shell(*f.state);
    shell.resize(980, 720);
    shell.show();
    WAIT_FOR(app::test::exposed(&shell));
    // Waits for the activity row with index 11, counting from 0, so the reply with the 20 events
    // has been turned into rows before counting starts.
    WAIT_FOR(shell.findChild<QWidget*>("overview-activity-11") != nullptr);
    QVERIFY(shell.findChild<QWidget*>("overview-pair-p49") != nullptr);
    // Delivers the paints still queued from building the window. Left in the queue, they would be
    // counted as repaints caused by the refresh.
    QCoreApplication::processEvents();

    Counter counter(&shell);
    const int fetches = f.core.count("activity");
    QVERIFY(f.refresh().ok());
    // The refresh also asks for the activity again. The request is waited for first and its reply
    // after it, so the zeros below cover the unchanged activity as well as the unchanged status.
    WAIT_FOR(f.core.count("activity") > fetches);
    f.settle();  // the activity reply has been applied
    QCoreApplication::processEvents();
    QCOMPARE(counter.created, 0);
    QCOMPARE(counter.rowPaints, 0);

    // One pair paused: its row is repainted, no widget is made.
    QJsonObject changed = pairs[0].toObject();
    changed["paused"] = true;
    pairs[0] = changed;
    status["pairs"] = pairs;
    f.core.script("status", {Answer::ok(status)});
    QVERIFY(f.refresh().ok());
    f.settle();
    // Updating a row only schedules its paint, which comes later from the event loop. The count
    // was 0 until now, so any paint seen here belongs to this change.
    WAIT_FOR(counter.rowPaints > 0);
    QCOMPARE(counter.created, 0);

    // A new pair is the one change that makes widgets.
    pairs.append(
        QJsonObject{{"id", "p50"}, {"local_path", "/home/a/New"}, {"remote_title", "New"}});
    status["pairs"] = pairs;
    f.core.script("status", {Answer::ok(status)});
    QVERIFY(f.refresh().ok());
    // The counter has not been reset since it was made and was still 0 a moment ago, so what it
    // shows now was created for the new pair, within the refresh itself.
    QVERIFY(counter.created > 0);
    QVERIFY(shell.findChild<QWidget*>("overview-pair-p50") != nullptr);
  }
};

// Supplies main() with a QApplication and runs the slots. The class with Q_OBJECT is defined in a
// .cpp file, so its moc output has to be included below, after the class.
QTEST_MAIN(ShellTest)
#include "shell_test.moc"
