// The servers group over a real registry in a temporary home: each instance's core is scripted on
// its own socket, the stand-in core uninstalls a removed one's service.

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QtTest>

#include <map>

#include "l10n/app_localizations.h"
#include "servers.h"
#include "support/screenshot.h"
#include "support/standin.h"
#include "support/state_fixture.h"
#include "support/views.h"
#include "ui/macos/widgets.h"
#include "ui/servers_section.h"

using app::MacAlert;
using app::MacButton;
using app::MacGroup;
using app::MacRow;
using app::ServerEntry;
using app::test::Answer;
using app::test::click;
using app::test::FakeCore;
using app::test::object;

// Lets ServerEntry travel through the data columns of names_data() and come back in QFETCH. The
// macro specialises a Qt template, so it stays at global scope, outside the unnamed namespace
// below.
Q_DECLARE_METATYPE(app::ServerEntry)

namespace {

// English, whatever the system's languages.
const char* kStatus = R"({"version":"0.1.95","ui_language":"en"})";
// The storage here carries the same title, server and user as the entry in kOne, once the scheme
// and the trailing slash are off the address. A first status from the default core therefore
// leaves that entry's texts as they were.
const char* kNamed =
    R"({"version":"0.1.95","ui_language":"en","storages":[{"key":"k0",)"
    R"("server":"https://files.example.ru/","branding":{"title":"Орлента"},"user":"anna"}]})";

// Waits, as an alert may open some time after the click that asks for it, and takes the last one
// open over the place. A timeout gives nullptr, which alertButton() accepts.
MacAlert* alertOver(QWidget* place) {
  if (!app::test::waitFor("an alert", [&] { return !MacAlert::openAlerts(place).isEmpty(); }))
    return nullptr;
  return MacAlert::openAlerts(place).last();
}

// Looks a button up by its object name. A null alert gives a null button, so the result of
// alertOver() can be passed straight in without a check between.
QAbstractButton* alertButton(MacAlert* alert, const char* key) {
  return alert == nullptr ? nullptr : alert->findChild<QAbstractButton*>(QString::fromLatin1(key));
}

// A registry whose instances each get a scripted core; the group shows it.
struct Registry {
  // The folder and the file have to exist before load(), which reads them. An empty argument
  // writes no file at all. Both callbacks capture this, so a Registry must stay where it was
  // built.
  explicit Registry(const QByteArray& file) {
    QDir().mkpath(home.skerry());
    QFile out(home.skerry() + "/servers.json");
    if (!file.isEmpty() && out.open(QIODevice::WriteOnly)) out.write(file);
    out.close();
    servers = std::make_unique<app::Servers>(
        home.skerry() + "/servers.json", [this](const QString& id) { return open(id); },
        [this](const QString& line) { console << line; });
    servers->load();
  }
  // The window goes first because its group was given the registry's state. Left to the implicit
  // destruction of members, the registry would also follow the window, but nothing would then run
  // the posted deletions while the host, the clock and the cores are still there.
  ~Registry() {
    window.reset();
    servers.reset();
    // The states the registry closed go before the host and the clock they use.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Called by the registry whenever it needs the state of an instance. The scripted core is made
  // once per id and kept, so opening a server again meets the same core with its script and its
  // recorded commands. It listens before the state that will talk to it is created.
  app::AppState* open(const QString& id) {
    std::unique_ptr<FakeCore>& core = cores[id];
    if (!core) {
      core = std::make_unique<FakeCore>(app::Instance(id).socketPath());
      core->listen();
      core->script("ping", {Answer::ok(QJsonObject{{"pong", true}})});
      // The first server's storage names it; the registry takes its title from there.
      core->script("status", {Answer::ok(object(id == "default" ? kNamed : kStatus))});
    }
    app::AppState::Options options;
    options.clock = &clock;
    options.launcher.pollIntervalMs = 1;
    options.console = [this](const QString& line) { console << line; };
    return new app::AppState(app::Instance(id), host.bridge, options);
  }

  // The group at the foot of a page, as the storage page places it.
  void show() {
    // Builds the window from the outside in: accent, page, group. The group takes the state the
    // registry has open now, so the registry must be loaded first, and the failures it reports
    // collect in errors for the tests to compare.
    window = std::make_unique<QWidget>();
    window->resize(760, 520);
    auto* accent = new app::MacAccent(window.get());
    accent->setGeometry(window->rect());
    // Titled as the storage page; the screenshots set its language.
    page = new app::MacPage(QStringLiteral("Storage"));
    accent->setContent(page);
    group = new app::MacServersGroup(
        *servers->state(), [this](const app::Failure& failure) { errors << failure.text; });
    page->addContent(group);
    window->show();
    QVERIFY(started());
  }
  // The open server's state has its first status (and so its language).
  bool started() const {
    // Asks the registry for its state on every poll rather than once, because a switch, an
    // addition or a removal can put another state in its place while the wait runs.
    return app::test::waitFor("the first status", [&] {
      return servers->state() != nullptr && servers->state()->status();
    });
  }
  // Searches below the group by object name. A widget that is missing, or is not a T, gives
  // nullptr. The group is null until show() has run, so show() comes first.
  template <class T = QWidget>
  T* find(const QString& key) const {
    return group->findChild<T*>(key);
  }
  // A missing widget counts as not shown, so a negated check passes both for a hidden control and
  // for one that was never made. Qt calls a widget visible only when its window is shown too.
  bool shown(const QString& key) const {
    QWidget* widget = find(key);
    return widget != nullptr && widget->isVisible();
  }
  QStringList ids() const {
    QStringList out;
    for (const ServerEntry& entry : servers->entries()) out << entry.instance;
    return out;
  }
  // Confirms the removal alert of the server.
  void confirmRemove(const QString& id) {
    // Goes the way a user does: the row's button opens the alert, the alert's button confirms. The
    // removal may still be running on return, so callers wait for its effect.
    click(find("server-remove-" + id));
    click(alertButton(alertOver(group), "servers-remove-confirm"));
  }

  // Members are destroyed in reverse order, so the temporary home outlasts everything that keeps
  // files or sockets in it, and the cores, the host and the clock outlast the registry and the
  // window.
  app::test::TempHome home;
  app::test::StandIn standIn;
  app::test::FakeClock clock;
  app::test::RecordingHost host;
  std::map<QString, std::unique_ptr<FakeCore>> cores;
  QStringList console;
  QStringList errors;
  std::unique_ptr<app::Servers> servers;
  std::unique_ptr<QWidget> window;
  app::MacServersGroup* group = nullptr;
  app::MacPage* page = nullptr;
};

const QByteArray kOne = R"({"active":"default","servers":[{"instance":"default","title":"Орлента",)"
                        R"("server":"files.example.ru","user":"anna"}],"pending_delete":[]})";

}  // namespace

class ServersSectionTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void names_data() {
    QTest::addColumn<ServerEntry>("entry");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("subtitle");  // "-" for none
    QTest::newRow("fresh") << ServerEntry{"s2", "", "", ""} << "New server"
                           << "-";
    QTest::newRow("title, server and user")
        << ServerEntry{"s2", "Орлента", "files.example.ru", "anna"} << "Орлента"
        << "anna · files.example.ru";
    QTest::newRow("title equal to server")
        << ServerEntry{"s2", "files.example.ru", "files.example.ru", "anna"} << "files.example.ru"
        << "anna";
    // The server is left out of the subtitle only when it equals the stored title. Here the title
    // is empty, so the address serves as the name and still appears below it, unlike in the next
    // row.
    QTest::newRow("server only") << ServerEntry{"s2", "", "files.example.ru", ""}
                                 << "files.example.ru"
                                 << "files.example.ru";
    QTest::newRow("title equal to server, no user")
        << ServerEntry{"s2", "files.example.ru", "files.example.ru", ""} << "files.example.ru"
        << "-";
    QTest::newRow("user only") << ServerEntry{"s2", "", "", "anna"} << "New server"
                               << "anna";
  }
  void names() {
    QFETCH(ServerEntry, entry);
    QFETCH(QString, name);
    QFETCH(QString, subtitle);
    QCOMPARE(app::serverName(*app::makeLEn(), entry), name);
    // The subtitle is optional, and "-" stands in for none. An empty string returned in place of
    // none would differ from "-" and fail.
    QCOMPARE(app::serverSubtitle(entry).value_or("-"), subtitle);
    // Only the fallback name is translated; a title or an address is shown as stored. The check in
    // Russian thus applies to the rows "fresh" and "user only".
    if (name == QStringLiteral("New server"))
      QCOMPARE(app::serverName(*app::makeLRu(), entry), QStringLiteral("Новый сервер"));
  }

  // One server, then add, switch and remove through the group's controls.
  void addSwitchAndRemove() {
    Registry r(kOne);
    r.show();
    // One server: the check mark, no "Open", no "Remove", no footer.
    QVERIFY(r.shown("server-default"));
    QCOMPARE(r.find<MacRow>("server-default")->title(), QStringLiteral("Орлента"));
    QCOMPARE(r.find<MacRow>("server-default")->subtitle(),
             QStringLiteral("anna · files.example.ru"));
    QVERIFY(!r.shown("server-open-default"));
    QVERIFY(!r.shown("server-remove-default"));
    QCOMPARE(r.find<MacGroup>("servers")->footer(), QString());

    // Adding also opens the new server: s2 becomes active at once and its state replaces the old
    // one, hence the second wait for a first status.
    click(r.find("servers-add"));
    QCOMPARE(r.ids(), (QStringList{"default", "s2"}));
    QCOMPARE(r.servers->active(), QStringLiteral("s2"));
    QVERIFY(r.started());
    QVERIFY(r.shown("server-s2"));
    // The scripted status of s2 has no storages, so nothing fills its entry: the name falls back
    // to "New server" and the subtitle stays empty.
    QCOMPARE(r.find<MacRow>("server-s2")->title(), QStringLiteral("New server"));
    QCOMPARE(r.find<MacRow>("server-s2")->subtitle(), QString());
    QVERIFY(r.shown("server-open-default"));
    QVERIFY(!r.shown("server-open-s2"));
    QVERIFY(r.shown("server-remove-default") && r.shown("server-remove-s2"));
    QVERIFY(r.find<MacGroup>("servers")->footer().startsWith("Each server has its own folders"));
    // Rows in registry order, "Add server" last.
    const QList<QWidget*> rows = r.find<MacGroup>("servers")->rows();
    // Two servers and the row that adds one.
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows[0]->objectName(), QStringLiteral("server-default"));
    QCOMPARE(rows[2]->objectName(), QStringLiteral("servers-add"));

    // Remembered to show that a switch updates the existing row: the pointer found afterwards must
    // be the same one.
    MacRow* kept = r.find<MacRow>("server-default");
    click(r.find("server-open-default"));
    QCOMPARE(r.servers->active(), QStringLiteral("default"));
    QVERIFY(r.started());
    QCOMPARE(r.find<MacRow>("server-default"), kept);
    QVERIFY(r.shown("server-open-s2"));
    QVERIFY(!r.shown("server-open-default"));

    // Cancel removes nothing.
    click(r.find("server-remove-s2"));
    MacAlert* alert = alertOver(r.group);
    QVERIFY(alert != nullptr);
    QCOMPARE(alert->title(), QStringLiteral("Remove a server from this device"));
    QCOMPARE(alert->message(),
             QStringLiteral("Remove New server from this device? The app signs out, and copies of "
                            "this server's files on the device are deleted. Nothing changes on the "
                            "server."));
    click(alertButton(alert, "servers-remove-cancel"));
    WAIT_FOR(MacAlert::openAlerts(r.group).isEmpty());
    QCOMPARE(r.ids(), (QStringList{"default", "s2"}));

    // Checked before the removal, as the wait for the folder to vanish would otherwise pass at
    // once had it never existed.
    QVERIFY(QFileInfo::exists(r.home.skerry() + "/s2"));
    r.confirmRemove("s2");
    WAIT_FOR(!QFileInfo::exists(r.home.skerry() + "/s2"));
    QCOMPARE(r.ids(), QStringList{"default"});
    // The row is waited for separately: the folder being gone does not mean that the widget has
    // been deleted.
    WAIT_FOR(r.find("server-s2") == nullptr);
    QVERIFY(!r.shown("server-remove-default"));
    QCOMPARE(r.find<MacGroup>("servers")->footer(), QString());
    QVERIFY(r.standIn.commands().contains("--instance\ts2\tservice\tuninstall"));
    QVERIFY(r.errors.isEmpty());
  }

  // A server added from a window in Russian starts in Russian: its core is told the language
  // before its first status. A window that follows the system tells the new one nothing.
  void aNewServerSpeaksTheWindowsLanguage_data() {
    QTest::addColumn<QString>("language");
    QTest::newRow("chosen") << "ru";
    QTest::newRow("the system's") << "";
  }
  void aNewServerSpeaksTheWindowsLanguage() {
    QFETCH(QString, language);
    Registry r(kOne);
    QJsonObject status = object(kNamed);
    if (language.isEmpty())
      status.remove("ui_language");
    else
      status["ui_language"] = language;
    // The default core already exists, as load() in the constructor opened it. Its script is
    // replaced before show() lets the window wait for a status.
    r.cores.at("default")->script("status", {Answer::ok(status)});
    r.show();
    QCOMPARE(r.servers->state()->locale(),
             language.isEmpty() ? std::nullopt : std::optional<QString>(language));
    click(r.find("servers-add"));
    // What the new core had been told when the window first saw its status.
    std::optional<QStringList> before;
    app::AppState* added = r.servers->state();
    // Connected right after the click, before started() runs the event loop, so the first change
    // that carries a status is not missed. Only that first moment is kept: a language sent later
    // would not be in the list.
    QObject::connect(added, &app::AppState::changed, added, [&] {
      if (added->status() && !before) before = r.cores.at("s2")->commands();
    });
    QVERIFY(r.started());
    QVERIFY(before.has_value());
    QCOMPARE(before->contains("set_ui_language"), !language.isEmpty());
    if (language.isEmpty()) return;
    const QList<QByteArray>& requests = r.cores.at("s2")->requests();
    // The recorded commands and requests run in parallel, so the position of the command's name in
    // one finds its full JSON in the other.
    const QJsonObject request =
        QJsonDocument::fromJson(requests.at(before->indexOf("set_ui_language"))).object();
    QCOMPARE(request.value("language").toString(), language);
  }

  // A refresh that changed nothing makes no widget; the language switch redraws every text in
  // place. Then the pictures of the group and of the removal alert in every look.
  void languageAndScreenshots() {
    Registry r(kOne);
    r.show();
    click(r.find("servers-add"));
    QVERIFY(r.started());
    click(r.find("server-open-default"));
    QVERIFY(r.started());
    const auto widgets = [&] {
      // Sorted by address, since the order of children may differ between two calls. Equal lists
      // then mean the same set of widgets, with none made and none deleted.
      QList<QWidget*> all = r.window->findChildren<QWidget*>();
      std::sort(all.begin(), all.end());
      return all;
    };
    const QList<QWidget*> made = widgets();
    FakeCore& core = *r.cores.at("default");
    // Scripts the next status in the given language and waits until the state has taken it in. It
    // speaks to the default core, which is why the test switches back to that server first.
    const auto refresh = [&](const QString& language) {
      QJsonObject status = object(kNamed);
      status["ui_language"] = language;
      core.script("status", {Answer::ok(status)});
      return app::test::await<app::Result<app::Done>>(
                 [&](auto deliver) { r.servers->state()->refresh(deliver); })
          ->ok();
    };
    QVERIFY(refresh("en"));
    QCOMPARE(widgets(), made);
    QVERIFY(refresh("ru"));
    QCOMPARE(widgets(), made);
    QCOMPARE(r.find<MacGroup>("servers")->header(), QStringLiteral("Серверы"));
    QVERIFY(r.find<MacGroup>("servers")->footer().startsWith("У каждого сервера"));
    QCOMPARE(r.find<MacRow>("server-s2")->title(), QStringLiteral("Новый сервер"));
    QCOMPARE(r.find<MacButton>("server-open-s2")->text(), QStringLiteral("Открыть"));
    QCOMPARE(r.find<MacButton>("server-remove-s2")->text(), QStringLiteral("Убрать"));
    QCOMPARE(r.find<MacRow>("servers-add")->title(), QStringLiteral("Добавить сервер"));

    app::test::forEachLook([&](const app::L& l) {
      QVERIFY(refresh(l.localeName()));
      r.page->setTitle(l.pick("Storage", "Хранилище"));
      app::test::saveScreenshot(r.window.get(), "servers-group");
      click(r.find("server-remove-s2"));
      MacAlert* alert = alertOver(r.group);
      QVERIFY(alert != nullptr);
      app::test::saveScreenshot(r.window.get(), "servers-remove-alert");
      // The alert is closed in each look before the next begins, so every picture of the group is
      // taken without one and alertOver() finds the alert just opened.
      click(alertButton(alert, "servers-remove-cancel"));
      WAIT_FOR(MacAlert::openAlerts(r.group).isEmpty());
    });
    QCOMPARE(r.ids(), (QStringList{"default", "s2"}));
  }

  // Removing the active one of two leaves the other active and open; a storage that cannot be
  // signed out keeps the server and reports the core's text.
  void removeActiveAndRefusal() {
    Registry r(kOne);
    r.show();
    click(r.find("servers-add"));
    QCOMPARE(r.servers->active(), QStringLiteral("s2"));
    FakeCore& s2 = *r.cores.at("s2");
    // Gives s2 a storage, so that its removal has something to sign out; the refusal scripted next
    // is the core's answer to that request.
    s2.script("status",
              {Answer::ok(
                  object(R"({"version":"0.1.95","ui_language":"en","storages":[{"key":"k1"}]})"))});
    s2.script("remove_storage", {Answer::error("хранилище используется парами папок")});
    r.confirmRemove("s2");
    WAIT_FOR(!r.errors.isEmpty());
    QCOMPARE(r.errors, QStringList{"хранилище используется парами папок"});
    QCOMPARE(r.ids(), (QStringList{"default", "s2"}));
    QCOMPARE(r.servers->active(), QStringLiteral("s2"));

    // The same removal is tried again with a core that now agrees, which shows that the refusal
    // left the server in a state that can still be removed.
    s2.script("remove_storage", {Answer::ok(QJsonObject{})});
    r.confirmRemove("s2");
    WAIT_FOR(r.ids() == QStringList{"default"});
    QCOMPARE(r.servers->active(), QStringLiteral("default"));
    QVERIFY(r.servers->state() != nullptr);
    QCOMPARE(r.servers->state()->instance().id(), QStringLiteral("default"));
    const QByteArray signOut = R"({"cmd":"remove_storage","storage_key":"k1"})";
    // Requests are recorded as they came over the socket, one JSON object to a line, so the line
    // break belongs to the expected bytes.
    QVERIFY(s2.requests().contains(signOut + "\n"));
    WAIT_FOR(!QFileInfo::exists(r.home.skerry() + "/s2"));
    QVERIFY(r.shown("server-default"));
    QVERIFY(!r.shown("server-open-default"));
  }
};

// Widgets need a full application object, which this macro creates before it runs the test class.
QTEST_MAIN(ServersSectionTest)
#include "servers_section_test.moc"
