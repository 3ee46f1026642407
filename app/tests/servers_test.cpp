// The registry of servers: servers.json byte for byte, new ids, removal and the folders it may
// delete.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <atomic>
#include <thread>

#include "file_io.h"
#include "servers.h"
#include "state.h"
#include "support/fake_core.h"
#include "support/standin.h"
#include "support/temp_home.h"
#include "support/wait.h"

using app::Servers;

namespace {

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

// Creates the missing parent folders too, so a test can lay out a whole tree by naming its files.
// The file is flushed and closed when it goes out of scope, before the caller reads it back.
void writeAll(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

// Spells an entry exactly as the registry writes it, with the members in this fixed order and no
// spaces, since files are compared byte for byte. Nothing is escaped, so the arguments must hold
// no quotes or backslashes. For example, entry("s2") gives
// {"instance":"s2","title":"","server":"","user":""}.
QByteArray entry(const char* id, const char* title = "", const char* server = "",
                 const char* user = "") {
  return QByteArray("{\"instance\":\"") + id + "\",\"title\":\"" + title + "\",\"server\":\"" +
         server + "\",\"user\":\"" + user + "\"}";
}

// A registry without states, its console lines kept.
struct Registry {
  // With an empty function in place of the one that opens states, the registry works on the file
  // and the folders alone, and a removal has no core to sign out from.
  explicit Registry(const QString& file)
      : servers(file, {}, [this](const QString& line) { console << line; }) {}
  // Declared before the registry, whose callback appends to it: it is built earlier and destroyed
  // later.
  QStringList console;
  Servers servers;
};

}  // namespace

class ServersTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // The interface's files are replaced whole: two writers of one file (the window and a background
  // pass) never mix their contents, a link at a part name is never written through, and a failed
  // write leaves the old file and nothing beside it.
  void wholeFileWrites() {
    QTemporaryDir dir;
    const QString path = dir.filePath("record.json");
    const QString outside = dir.filePath("outside");
    // The link points to a file that does not exist. Writing through it would create that file,
    // which is what the later check on the outside path looks for.
    QVERIFY(QFile::link(outside, path + ".part"));
    // A mebibyte of one letter each: any blend of the two, and any file cut short, differs from
    // both and is noticed by the reader.
    const QByteArray a(1 << 20, 'a'), b(1 << 20, 'b');
    std::atomic<bool> mixed = false;
    std::atomic<int> failed = 0;
    const auto writer = [&](const QByteArray& bytes) {
      for (int i = 0; i < 40; ++i)
        if (!app::writeFileAtomically(path, bytes)) ++failed;
    };
    std::thread first(writer, a), second(writer, b);
    std::thread reader([&] {
      for (int i = 0; i < 200; ++i) {
        QFile file(path);
        // The reader may start before the first write has put the file in place, so a failed open
        // is skipped and not counted.
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray seen = file.readAll();
        if (seen != a && seen != b) mixed = true;
      }
    });
    first.join();
    second.join();
    reader.join();
    QCOMPARE(failed.load(), 0);
    QVERIFY(!mixed);
    QVERIFY(!QFileInfo::exists(outside));
    // The link counts as an entry of its own: QDir::System is what lists a link whose target is
    // missing. The list therefore says that the planted link is still there and that the eighty
    // writes left no other part behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden),
             (QStringList{"record.json", "record.json.part"}));

    // A folder in the file's place: refused, and no part is left.
    const QString folder = dir.filePath("folder.json");
    // The folder has something inside, so it cannot simply be replaced by a file. The listing
    // below leaves folders out, which is why the same two names are expected again.
    QVERIFY(QDir().mkpath(folder + "/inside"));
    QVERIFY(!app::writeFileAtomically(folder, "{}"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden),
             (QStringList{"record.json", "record.json.part"}));
  }

  void registryFileFollowsHome() {
    app::test::TempHome home;
    QCOMPARE(*Servers::defaultRegistry(), home.skerry() + "/servers.json");
    // An empty HOME and an unset one are separate cases for the environment, and both must give a
    // failure and not a path built on nothing.
    qputenv("HOME", "");
    QVERIFY(!Servers::defaultRegistry().ok());
    qunsetenv("HOME");
    QVERIFY(!Servers::defaultRegistry().ok());
  }

  void noFileGivesDefaultAndWritesNothing() {
    app::test::TempHome home;
    Registry registry(home.skerry() + "/servers.json");
    registry.servers.load();
    const QList<app::ServerEntry> single{{"default", "", "", ""}};
    QCOMPARE(registry.servers.entries(), single);
    QCOMPARE(registry.servers.active(), QStringLiteral("default"));
    // Loading falls back to a single default entry in memory only; the file appears with the first
    // change.
    QVERIFY(!QFile::exists(registry.servers.file()));
  }

  // add, switch and remove, each followed by the file as written.
  void fileAfterAddSwitchAndRemove() {
    app::test::TempHome home;
    app::test::StandIn core;
    const QString file = home.skerry() + "/servers.json";
    // Starts from a file with its members in another order and no pending_delete. The first write
    // puts "active" first and adds the empty list, as the next comparison shows.
    writeAll(file, "{\"servers\":[" + entry("default", "Орлента", "files.example.ru", "anna") +
                       "],\"active\":\"default\"}");
    QDir().mkpath(home.skerry() + "/s3");  // a leftover folder
    Registry registry(file);
    registry.servers.load();

    // New ids count up from s2 and skip any that is taken. Here s2 is free; the next call passes
    // over s3, whose folder is still on the disk though no entry names it, and gives s4. A new
    // server thus never starts with an old one's files.
    QCOMPARE(registry.servers.add(), QStringLiteral("s2"));
    QCOMPARE(readAll(file), "{\"active\":\"s2\",\"servers\":[" +
                                entry("default", "Орлента", "files.example.ru", "anna") + "," +
                                entry("s2") + "],\"pending_delete\":[]}");
    QCOMPARE(registry.servers.justAdded(), QStringLiteral("s2"));

    QCOMPARE(registry.servers.add(), QStringLiteral("s4"));
    // The last addition made s4 active, so this switch is what puts "default" back in the file.
    // The order of the entries does not change with it.
    registry.servers.switchTo("default");
    QCOMPARE(readAll(file), "{\"active\":\"default\",\"servers\":[" +
                                entry("default", "Орлента", "files.example.ru", "anna") + "," +
                                entry("s2") + "," + entry("s4") + "],\"pending_delete\":[]}");

    QDir().mkpath(home.skerry() + "/s2/cache");
    // The interface's copies of the server's files go too; a link among them is not followed.
    const QByteArray oldCache = qgetenv("XDG_CACHE_HOME");
    // qgetenv gives an empty value both for an unset variable and for an empty one, so whether it
    // was set is kept apart.
    const bool hadCache = qEnvironmentVariableIsSet("XDG_CACHE_HOME");
    // Without the variable the cache is looked for in .cache under HOME, which is the temporary
    // home where the copies are laid out below.
    qunsetenv("XDG_CACHE_HOME");
    const QString copies = home.path() + "/.cache/Skerry";
    writeAll(copies + "/s2/open/7/отчёт.docx", "копия");
    writeAll(copies + "/s3/open/8/план.md", "копия");
    writeAll(home.path() + "/мой.txt", "мой");
    // The link leads back to the home itself. A deletion that followed it would take the user's
    // own file and the registry with it.
    QVERIFY(QFile::link(home.path(), copies + "/s2/open/дом"));
    const auto removed = app::test::await<app::Result<app::Done>>(
        [&](auto deliver) { registry.servers.remove("s2", &registry.servers, deliver); });
    // Put back before the checks, because a failed QVERIFY leaves the method at once and the later
    // tests would run without the variable.
    if (hadCache) qputenv("XDG_CACHE_HOME", oldCache);
    // The result is empty if the callback never came in time, so it is tested before it is read.
    QVERIFY(removed && removed->ok());
    QVERIFY(!QFileInfo::exists(copies + "/s2"));
    QVERIFY(QFileInfo::exists(copies + "/s3/open/8/план.md"));
    QCOMPARE(readAll(home.path() + "/мой.txt"), QByteArray("мой"));
    QCOMPARE(readAll(file), "{\"active\":\"default\",\"servers\":[" +
                                entry("default", "Орлента", "files.example.ru", "anna") + "," +
                                entry("s4") + "],\"pending_delete\":[]}");
    QVERIFY(!QFileInfo::exists(home.skerry() + "/s2"));
    QVERIFY(QFileInfo::exists(home.skerry() + "/s3"));
    // The removal asked only for the service of s2 to be uninstalled; additions and switches had
    // issued no commands.
    QCOMPARE(core.commands(), QStringList{"--instance\ts2\tservice\tuninstall"});

    // Removing the active one makes the first remaining entry active.
    registry.servers.switchTo("s4");
    const auto active = app::test::await<app::Result<app::Done>>(
        [&](auto deliver) { registry.servers.remove("s4", &registry.servers, deliver); });
    QVERIFY(active && active->ok());
    QCOMPARE(registry.servers.active(), QStringLiteral("default"));
    // The last one stays.
    const auto last = app::test::await<app::Result<app::Done>>(
        [&](auto deliver) { registry.servers.remove("default", &registry.servers, deliver); });
    // Removing the only server left reports success but does nothing: the file is unchanged and
    // the commands stay at two, one for s2 and one for s4.
    QVERIFY(last && last->ok());
    QCOMPARE(readAll(file), "{\"active\":\"default\",\"servers\":[" +
                                entry("default", "Орлента", "files.example.ru", "anna") +
                                "],\"pending_delete\":[]}");
    QCOMPARE(core.commands().size(), 2);
  }

  void pendingDeletesTouchOnlyTheirOwnFolders() {
    app::test::TempHome home;
    const QString root = home.skerry();
    const QString outside = home.path() + "/outside";
    // Stands for data that is not the registry's. The links s5 and s6/link both lead here, so the
    // file survives only if links are removed and not followed.
    writeAll(outside + "/keep.txt", "keep");
    writeAll(root + "/s3/sync/a.txt", "a");
    writeAll(root + "/s2/settings.json", "{}");
    // A real folder at a/b shows that the id is refused for its form, and not because there was
    // nothing to delete.
    writeAll(root + "/a/b/keep.txt", "keep");
    writeAll(home.path() + "/Library/Application Support/x/keep.txt", "keep");
    // A folder holding a link out, and an id that is itself a link out.
    QDir().mkpath(root + "/s6");
    QVERIFY(QFile::link(outside, root + "/s6/link"));
    QVERIFY(QFile::link(outside, root + "/s5"));
    // Each pending id takes its own path. s3 is deleted; s2 is kept, being listed as a server; the
    // four ids that are not plain names are refused; s5 loses only the link; s6 goes with the link
    // inside it; s7 has no folder and passes silently. All nine then leave the list.
    writeAll(root + "/servers.json",
             "{\"active\":\"s2\",\"servers\":[" + entry("default") + "," + entry("s2") +
                 "],\"pending_delete\":[\"s3\",\"s2\",\"..\",\"\",\"../x\",\"a/b\",\"s5\",\"s6\","
                 "\"s7\"]}");
    Registry registry(root + "/servers.json");
    registry.servers.load();

    QVERIFY(!QFileInfo::exists(root + "/s3"));
    // exists() follows a link to its target, while isSymLink() looks at the link itself; together
    // they show that nothing is left under that name.
    QVERIFY(!QFileInfo::exists(root + "/s5") && !QFileInfo(root + "/s5").isSymLink());
    QVERIFY(!QFileInfo::exists(root + "/s6"));
    QCOMPARE(readAll(outside + "/keep.txt"), QByteArray("keep"));
    QCOMPARE(readAll(root + "/s2/settings.json"), QByteArray("{}"));  // still listed
    QCOMPARE(readAll(root + "/a/b/keep.txt"), QByteArray("keep"));
    QCOMPARE(readAll(home.path() + "/Library/Application Support/x/keep.txt"), QByteArray("keep"));
    QCOMPARE(readAll(root + "/servers.json"), "{\"active\":\"s2\",\"servers\":[" +
                                                  entry("default") + "," + entry("s2") +
                                                  "],\"pending_delete\":[]}");
    // One line for each of the four refused ids. The skipped s2 and the absent s7 are not
    // reported.
    QCOMPARE(registry.console.size(), 4);
    for (const char* id : {"..", "", "../x", "a/b"})
      QVERIFY(
          registry.console.filter(QStringLiteral("Skerry: каталог сервера %1 не удалён: ").arg(id))
              .size() == 1);
  }

  void removeRefusesIdsThatNameOtherFolders() {
    app::test::TempHome home;
    app::test::StandIn core;
    const QString root = home.skerry();
    // Two of the odd ids are listed as servers here, so for them the refusal cannot come from the
    // id being unknown.
    writeAll(root + "/servers.json", "{\"active\":\"default\",\"servers\":[" + entry("default") +
                                         "," + entry("..") + "," + entry("a/b") + "]}");
    writeAll(root + "/a/b/keep.txt", "keep");
    Registry registry(root + "/servers.json");
    registry.servers.load();
    // Taken after loading, so the comparison covers what the removals did and not how the file was
    // read.
    const QByteArray before = registry.servers.toJson();
    for (const char* id : {"..", "", "../x", "a/b"}) {
      const auto removed = app::test::await<app::Result<app::Done>>(
          [&](auto deliver) { registry.servers.remove(id, &registry.servers, deliver); });
      QVERIFY(removed && !removed->ok());
    }
    QCOMPARE(registry.servers.toJson(), before);
    QVERIFY(core.commands().isEmpty());
    QCOMPARE(readAll(root + "/a/b/keep.txt"), QByteArray("keep"));
    QVERIFY(QFileInfo::exists(root + "/servers.json"));
  }

  void lenientReading_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("json");  // the registry as it then writes itself
    QTest::addColumn<int>("logged");
    // An active id that no entry has gives way to the first entry in file order, here s2, even
    // though "default" is also present.
    QTest::newRow("unknown active") << QByteArray("{\"active\":\"s9\",\"servers\":[" + entry("s2") +
                                                  "," + entry("default") + "]}")
                                    << "{\"active\":\"s2\",\"servers\":[" + entry("s2") + "," +
                                           entry("default") + "],\"pending_delete\":[]}"
                                    << 0;
    // Entries that are not objects, or have an empty id, are dropped one by one. A number as title
    // becomes the text "7" and a null user becomes empty. With no "active" given, the first entry
    // left is used, and none of this is logged.
    QTest::newRow("odd members")
        << QByteArray(
               "{\"servers\":[5,{\"instance\":\"\"},{\"instance\":\"s2\",\"title\":7,"
               "\"user\":null},\"x\"],\"pending_delete\":[]}")
        << "{\"active\":\"s2\",\"servers\":[" + entry("s2", "7") + "],\"pending_delete\":[]}" << 0;
    // A file that does not parse as a whole gives the single default server and one console line,
    // unlike the row above, where only some members are odd.
    QTest::newRow("not JSON") << QByteArray("{\"active\":")
                              << "{\"active\":\"default\",\"servers\":[" + entry("default") +
                                     "],\"pending_delete\":[]}"
                              << 1;
    QTest::newRow("not an object")
        << QByteArray("[]")
        << "{\"active\":\"default\",\"servers\":[" + entry("default") + "],\"pending_delete\":[]}"
        << 1;
    QTest::newRow("not UTF-8") << QByteArray("{\"active\":\"\xff\"}")
                               << "{\"active\":\"default\",\"servers\":[" + entry("default") +
                                      "],\"pending_delete\":[]}"
                               << 1;
  }
  void lenientReading() {
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, json);
    QFETCH(int, logged);
    app::test::TempHome home;
    writeAll(home.skerry() + "/servers.json", file);
    Registry registry(home.skerry() + "/servers.json");
    registry.servers.load();
    QCOMPARE(registry.servers.toJson(), json);
    QCOMPARE(registry.console.size(), logged);
    if (logged)
      QVERIFY(registry.console.first().startsWith("Skerry: servers.json не разобрался: "));
  }

  // The background reads the ids from the file by itself, without a Servers object. It keeps the
  // order of the file and falls back to "default" whenever no usable id is found.
  void instancesOfTheBackground() {
    app::test::TempHome home;
    const QString file = home.skerry() + "/servers.json";
    QStringList console;
    auto instances = [&] {
      return app::backgroundInstances(file, [&](const QString& line) { console << line; });
    };
    QCOMPARE(instances(), QStringList{"default"});
    // The number and the entry with an empty id are passed over, and s3 stays first as in the
    // file.
    writeAll(file,
             "{\"servers\":[" + entry("s3") + ",5,{\"instance\":\"\"}," + entry("default") + "]}");
    QCOMPARE(instances(), (QStringList{"s3", "default"}));
    writeAll(file, "{\"servers\":[{\"title\":\"x\"}]}");
    // An entry without an id leaves the list empty, so "default" is used. That is not an error:
    // only text that does not parse adds a console line, as the last step shows.
    QCOMPARE(instances(), QStringList{"default"});
    QVERIFY(console.isEmpty());
    writeAll(file, "{\"servers\":");
    QCOMPARE(instances(), QStringList{"default"});
    QCOMPARE(console.size(), 1);
    QVERIFY(console.first().startsWith("Skerry фон: servers.json: "));
  }

  // Removing an instance signs its storages out through its own core first; a refusal leaves
  // everything as it was.
  void removeSignsOutFirst() {
    app::test::TempHome home;
    app::test::StandIn core;
    const QString file = home.skerry() + "/servers.json";
    writeAll(file, "{\"active\":\"default\",\"servers\":[" + entry("default") + "," +
                       entry("s2", "Второй") + "]}");
    writeAll(home.skerry() + "/s2/settings.json", "{}");
    app::test::FakeCore second(app::Instance("s2").socketPath());
    QVERIFY(second.listen());
    second.script("ping", {app::test::Answer::ok(QJsonObject{{"pong", true}})});
    second.script(
        "status",
        {app::test::Answer::ok(
            QJsonDocument::fromJson(R"({"storages":[{"key":"k1"},{"key":"k2"}]})").object())});
    // The answers are used up in order over both removals. The first removal gets a success for k1
    // and a refusal for k2, the second a success for k1; the last answer then serves k2 as well.
    // That is why three answers cover four requests.
    second.script("remove_storage",
                  {app::test::Answer::ok(QJsonObject{}),
                   app::test::Answer::error("К этому серверу привязаны папки синхронизации."),
                   app::test::Answer::ok(QJsonObject{})});
    app::HostBridge host;
    int made = 0;
    Servers servers(
        file,
        [&](const QString& id) -> app::AppState* {
          ++made;
          // Only the inactive instance's state is made here; the active one is not needed.
          return id == "s2" ? new app::AppState(app::Instance(id), host) : nullptr;
        },
        [](const QString&) {});
    servers.load();
    auto remove = [&] {
      return app::test::awaited<app::Result<app::Done>>(
          [&](auto deliver) { servers.remove("s2", &servers, deliver); });
    };
    const auto refused = remove();
    QVERIFY(!refused.ok());
    QCOMPARE(refused.failure().text,
             QStringLiteral("К этому серверу привязаны папки синхронизации."));
    // The refusal comes before anything is touched: both entries, the folder and the service are
    // still there, although k1 had already been signed out.
    QCOMPARE(servers.entries().size(), 2);
    QVERIFY(QFileInfo::exists(home.skerry() + "/s2/settings.json"));
    QVERIFY(core.commands().isEmpty());

    QVERIFY(remove().ok());
    QCOMPARE(servers.entries().size(), 1);
    QVERIFY(!QFileInfo::exists(home.skerry() + "/s2"));
    QCOMPARE(core.commands(), QStringList{"--instance\ts2\tservice\tuninstall"});
    QStringList removed;
    for (const QByteArray& line : second.requests())
      if (line.contains("remove_storage")) removed << QString::fromUtf8(line).trimmed();
    // The second removal starts again with k1 and does not resume at k2, since it goes by the
    // storages in the core's status, which still lists both.
    QCOMPARE(removed, (QStringList{R"({"cmd":"remove_storage","storage_key":"k1"})",
                                   R"({"cmd":"remove_storage","storage_key":"k2"})",
                                   R"({"cmd":"remove_storage","storage_key":"k1"})",
                                   R"({"cmd":"remove_storage","storage_key":"k2"})"}));
    QCOMPARE(made, 3);  // the active state at load, one temporary state per removal
  }

  // The active entry follows the first storage of its status; an empty user keeps the stored one.
  void entryFollowsTheStatus() {
    app::test::TempHome home;
    const QString file = home.skerry() + "/servers.json";
    app::test::FakeCore core(app::Instance("default").socketPath());
    QVERIFY(core.listen());
    core.script("ping", {app::test::Answer::ok(QJsonObject{{"pong", true}})});
    // Shows what is taken from where: the user comes from "login" before the storage's own "a.s",
    // the title loses its outer spaces, and the address loses its scheme and trailing slash.
    const QJsonObject signedIn{
        {"version", "0.1.95"},
        {"login", QJsonObject{{"user", "anna"}}},
        {"storages", QJsonArray{QJsonObject{{"server", "https://files.example.ru/"},
                                            {"branding", QJsonObject{{"title", " Орлента "}}},
                                            {"user", "a.s"}}}}};
    // A title that is not a string counts as none here, so the server's address takes its place.
    // No user is named at all, and the stored "anna" stays.
    const QJsonObject noUser{
        {"version", "0.1.95"},
        {"storages", QJsonArray{QJsonObject{{"server", "http://files.example.ru"},
                                            {"branding", QJsonObject{{"title", 5}}}}}}};
    // The first two answers are used up while the state starts, so the explicit refresh below is
    // the one that meets the status without a user.
    core.script("status", {app::test::Answer::ok(signedIn), app::test::Answer::ok(signedIn),
                           app::test::Answer::ok(noUser)});
    app::HostBridge host;
    Servers servers(
        file, [&](const QString& id) { return new app::AppState(app::Instance(id), host); },
        [](const QString&) {});
    int changes = 0;
    connect(&servers, &Servers::changed, [&] { ++changes; });
    servers.load();
    WAIT_FOR(!servers.entries().first().title.isEmpty());
    QCOMPARE(servers.entries().first(),
             (app::ServerEntry{"default", "Орлента", "files.example.ru", "anna"}));
    QCOMPARE(readAll(file), "{\"active\":\"default\",\"servers\":[" +
                                entry("default", "Орлента", "files.example.ru", "anna") +
                                "],\"pending_delete\":[]}");
    app::test::await<bool>([&](auto deliver) {
      servers.state()->refresh([deliver](const app::Result<app::Done>&) { deliver(true); });
    });
    QCOMPARE(servers.entries().first(),
             (app::ServerEntry{"default", "files.example.ru", "files.example.ru", "anna"}));
    // One signal for each real change of the entry, the names arriving and then the title falling
    // back. The repeated status in between changed nothing and stays silent.
    QCOMPARE(changes, 2);
  }

  // Other instances whose core answers are brought to the expected version, one after the other;
  // one that does not answer is left alone.
  void otherServicesAreUpdated() {
    app::test::TempHome home;
    app::test::StandIn core;
    qputenv("SK_STANDIN_INSTALL_EXIT", "1");
    const QString file = home.skerry() + "/servers.json";
    writeAll(file, "{\"active\":\"default\",\"servers\":[" + entry("default") + "," + entry("s2") +
                       "," + entry("s3") + "," + entry("s4") + "]}");
    app::test::FakeCore s2(app::Instance("s2").socketPath());
    app::test::FakeCore s4(app::Instance("s4").socketPath());
    // No core listens for s3, so it gets no command at all. "default" is the active server and is
    // not among the others either.
    QVERIFY(s2.listen() && s4.listen());
    s2.script("ping", {app::test::Answer::ok(QJsonObject{{"pong", true}})});
    s2.script("status", {app::test::Answer::ok(QJsonObject{{"version", "0.1.94"}})});
    // Answers the first two pings (the pass, the launcher), then no more after the reinstall.
    s4.script("ping",
              {app::test::Answer::ok(QJsonObject{{"pong", true}}),
               app::test::Answer::ok(QJsonObject{{"pong", true}}), app::test::Answer::close()});
    s4.script("status", {app::test::Answer::ok(QJsonObject{{"version", "0.1.90"}})});
    Registry registry(file);
    registry.servers.load();
    app::ServiceLauncher::Options fast;
    fast.pollIntervalMs = 1;
    registry.servers.setLauncherOptions(fast);
    app::test::await<bool>(
        [&](auto deliver) { registry.servers.updateOtherServices([deliver] { deliver(true); }); });
    // The commands of s2 all come before those of s4, which shows that the services are updated in
    // turn and not at the same time.
    QCOMPARE(core.commands(),
             (QStringList{"--instance\ts2\tservice\tinstall", "--instance\ts2\tservice\tinstall",
                          "--instance\ts4\tservice\tinstall", "--instance\ts4\tservice\tinstall"}));
    // Only s4 is reported. The core of s2 goes on answering pings after the install, which counts
    // as running, while that of s4 closes the connection.
    QCOMPARE(registry.console,
             QStringList{"Skerry: служба сервера s4 не обновлена: служба не запустилась после "
                         "обновления"});
    // The variable belongs to the whole process, so it would reach the installs of later tests.
    qunsetenv("SK_STANDIN_INSTALL_EXIT");
  }

  void pairLinks() {
    app::test::TempHome home;
    app::HostBridge host;
    app::AppState state(app::Instance("default"), host);
    // Both parts of the link must match: the first has another host, the second another scheme.
    // Either is turned down, and no pending link is left behind.
    QVERIFY(!app::handlePairLink(state, QUrl("skerry://login?server=x")));
    QVERIFY(!app::handlePairLink(state, QUrl("https://pair/?server=x")));
    QVERIFY(!state.pendingPairLink());
    QVERIFY(app::handlePairLink(state, QUrl("skerry://pair?server=http://a.example&login=b")));
    QCOMPARE(state.pendingPairServer(), QStringLiteral("a.example"));
  }

  // The default instance keeps the plain name. Any other id goes in before the last dot, so
  // "a.b.c" for s4 becomes "a.b-s4.c", and at the end when there is no dot, as in "marker-s3".
  void perInstanceFileNames() {
    const char* rows[][3] = {
        {"notifications_seen.json", "default", "notifications_seen.json"},
        {"notifications_seen.json", "s2", "notifications_seen-s2.json"},
        {"photo_upload.json", "s2", "photo_upload-s2.json"},
        {"marker", "s3", "marker-s3"},
        {"a.b.c", "s4", "a.b-s4.c"},
    };
    for (const auto& row : rows) QCOMPARE(app::instanceFileName(row[0], row[1]), QString(row[2]));
  }
};

// Runs with a core application only, so these tests need no display.
QTEST_GUILESS_MAIN(ServersTest)
#include "servers_test.moc"
