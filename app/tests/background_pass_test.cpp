// The background pass against a scripted core on a real Unix socket and a fake clock, with the
// photo uploader behind it; the network decisions as tables of connection types.

#include <dlfcn.h>

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

#include "background.h"
#include "clock.h"
#include "instance.h"
#include "ipc.h"
#include "support/background_doubles.h"
#include "support/wait.h"
#include "sync/background_pass.h"
#include "sync/network.h"
#include "sync/photo_upload.h"

using app::BackgroundReport;
using app::test::Answer;
using app::test::readAll;
using app::test::writeAll;

namespace {

constexpr qint64 kShot = 1714734429;  // 2024-05-03 11:07:09 UTC, before the fake clock's start

QJsonValue json(const QByteArray& text) {
  return QJsonDocument::fromJson("[" + text + "]").array().first();
}

// A stand-in for NetworkManager on the test's private session bus: the manager with its active
// connections, served from a thread of its own because the reader's calls block.
class FakeActive : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager.Connection.Active")
  Q_PROPERTY(QString Type READ type)
  Q_PROPERTY(uint State READ state)
 public:
  FakeActive(QString type, uint state) : type_(std::move(type)), state_(state) {}
  QString type() const { return type_; }
  uint state() const { return state_; }

 private:
  QString type_;
  uint state_;
};

class FakeManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager")
  Q_PROPERTY(QList<QDBusObjectPath> ActiveConnections READ active)
 public:
  QList<QDBusObjectPath> active() const { return paths; }
  QList<QDBusObjectPath> paths;
};

class FakeNetworkManager {
 public:
  // connections: (type, state); "missing" names a path with no object behind it.
  explicit FakeNetworkManager(const QList<std::pair<QString, uint>>& connections)
      : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-nm")) {
    thread_.start();
    manager_.moveToThread(&thread_);
    int n = 0;
    for (const auto& [type, state] : connections) {
      const QString path = QString("/org/freedesktop/NetworkManager/ActiveConnection/%1").arg(++n);
      manager_.paths << QDBusObjectPath(path);
      if (type == "missing") continue;
      auto* active = new FakeActive(type, state);
      active->moveToThread(&thread_);
      actives_.emplace_back(active);
      bus_.registerObject(path, active, QDBusConnection::ExportAllProperties);
    }
    bus_.registerObject("/org/freedesktop/NetworkManager", &manager_,
                        QDBusConnection::ExportAllProperties);
    registered = bus_.registerService("org.freedesktop.NetworkManager");
  }
  ~FakeNetworkManager() {
    bus_.unregisterService("org.freedesktop.NetworkManager");
    QDBusConnection::disconnectFromBus("fake-nm");
    thread_.quit();
    thread_.wait(app::test::hangLimitMs());
  }
  bool registered = false;

 private:
  QDBusConnection bus_;
  QThread thread_;
  FakeManager manager_;
  std::vector<std::unique_ptr<FakeActive>> actives_;
};

struct Fixture : app::test::BackgroundDoubles {
  QTemporaryDir temp;
  QStringList console;
  std::unique_ptr<app::BackgroundPass> pass;

  Fixture() { core.script(QStringLiteral("network_set"), {Answer::ok(QJsonObject{})}); }

  // A local folder of a pair under the home folder.
  QString local(const QString& name) {
    const QString path = home.path() + QStringLiteral("/") + name;
    QDir().mkpath(path);
    return path;
  }

  // A status signed in to one storage with these pairs.
  void status(const QByteArray& pairs) {
    core.script(QStringLiteral("status"),
                {Answer::ok(json(R"({"wiped":false,"storages":[{"logged_in":false},)"
                                 R"({"key":"k","logged_in":true}],"pairs":)" +
                                 pairs + "}"))});
  }

  // Photo upload on into folder F since 11:00 UTC, with one photo and one video waiting.
  void photosOn() {
    QVERIFY(writeAll(support.path() + "/photo_upload.json",
                     R"({"enabled":true,"folder_id":"F","since":"2024-05-03T11:00:00Z"})"));
    library.add(pictures.path(), "a.jpg", kShot, "a.jpg");
    library.add(pictures.path(), "b.jpg", kShot + 1, "b.jpg");
  }

  app::Result<BackgroundReport> run(const QString& kind = QStringLiteral("refresh"),
                                    const QString& name = QStringLiteral("default")) {
    pass = app::makeBackgroundPass(name, client, kind,
                                   {clock, links, library, support.path(), temp.path(),
                                    [this](const QString& line) { console << line; }});
    return app::test::awaited<app::Result<BackgroundReport>>([&](auto deliver) {
      pass->run([deliver](app::Result<BackgroundReport> r) { deliver(std::move(r)); });
    });
  }

  QStringList commands() const { return core.commands(); }
};

}  // namespace

class BackgroundPassTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // The background entry with these passes over the in-process channel of a library that
  // exports the core's entry points: one pass per instance, notifications and favourites only
  // after a pass that was not skipped, each pass dropped once it has answered.
  void theEntryRunsAPassPerInstance() {
    void* lib = ::dlopen(SK_FAKE_CORE_LIB, RTLD_NOW);
    QVERIFY(lib);
    const auto script =
        reinterpret_cast<void (*)(const char*, const char*)>(::dlsym(lib, "fake_script"));
    const auto calls = reinterpret_cast<const char* (*)()>(::dlsym(lib, "fake_calls"));
    script(R"({"ok":true})", R"({"ok":true,"result":{"storages":[{"logged_in":true}],"pairs":[]}})"
                             "\n"
                             R"({"ok":true,"result":{}})"
                             "\n"
                             R"({"ok":true,"result":null})"
                             "\n"
                             R"({"ok":true,"result":{"wiped":true}})");
    app::test::TempHome home;
    QVERIFY(writeAll(home.skerry() + "/servers.json",
                     R"({"servers":[{"instance":"default"},{"instance":"s2"}]})"));
    app::HostBridge host;
    host.setHandler(app::kCoreChannel, "dataRoot", [](const app::HostArgs&, auto reply) {
      reply(app::HostAnswer::of(QString("/data")));
    });
    host.setHandler(app::kCoreChannel, "masterKey", [](const app::HostArgs&, auto reply) {
      reply(app::HostAnswer::of(QString("ключ")));
    });
    QList<bool> reported;
    host.setHandler(app::kBackgroundChannel, "done", [&](const app::HostArgs& args, auto reply) {
      reported << args.first().second.toBool();
      reply(app::HostAnswer::of(QVariant()));
    });
    app::test::FakeClock clock;
    app::test::Links links;
    app::test::Library library;
    QTemporaryDir support;
    QStringList console, notified;
    app::BackgroundParts parts;
    parts.library = SK_FAKE_CORE_LIB;
    parts.console = [&](const QString& line) { console << line; };
    parts.makePass = [&](const QString& name, app::CommandChannel& channel, const QString& kind) {
      return app::makeBackgroundPass(
          name, channel, kind,
          {clock, links, library, support.path(), support.path(), parts.console});
    };
    parts.deliverNotifications = [&](app::CommandChannel&, const QString& name, auto done) {
      notified << name;
      done();
    };
    const auto finished = app::test::awaited<app::Result<app::Done>>([&](auto deliver) {
      app::backgroundMain({}, host, home.skerry() + "/servers.json", parts, deliver);
    });
    QVERIFY(finished.ok());
    QCOMPARE(reported, QList<bool>{true});
    QCOMPARE(notified, QStringList{"default"});
    QCOMPARE(console,
             (QStringList{"Skerry фон (refresh): папок 0, фото 0, ошибок 0",
                          "Skerry фон (refresh): папок 0, фото 0, ошибок 0, пропуск: wiped"}));
    QVERIFY(QFile::exists(support.path() + "/background_last.json"));
    QVERIFY(readAll(support.path() + "/background_last-s2.json").contains(R"("skipped":"wiped")"));
    const QStringList sent = QString::fromUtf8(calls()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(sent.size(), 6);
    QCOMPARE(sent.at(2),
             QString(R"(call {"cmd":"network_set","metered":false,"instance":"default"})"));
    QCOMPARE(sent.at(5), QString(R"(call {"cmd":"status","instance":"s2"})"));
  }

  // The entry as a native host starts it: the core's entry points in this process, the registry
  // and the report under the home folder, the system's notifications (none on this bus).
  void theHostsEntryUsesTheRunningSystem() {
    void* lib = ::dlopen(SK_FAKE_CORE_LIB, RTLD_NOW | RTLD_GLOBAL);
    QVERIFY(lib);
    const auto script =
        reinterpret_cast<void (*)(const char*, const char*)>(::dlsym(lib, "fake_script"));
    script(R"({"ok":true})", R"({"ok":true,"result":{"wiped":true}})");
    app::test::TempHome home;
    app::HostBridge host;
    host.setHandler(app::kCoreChannel, "dataRoot", [](const app::HostArgs&, auto reply) {
      reply(app::HostAnswer::of(QString("/data")));
    });
    host.setHandler(app::kCoreChannel, "masterKey", [](const app::HostArgs&, auto reply) {
      reply(app::HostAnswer::of(QString("ключ")));
    });
    host.setHandler(app::kBackgroundChannel, "done", [](const app::HostArgs&, auto reply) {
      reply(app::HostAnswer::of(QVariant()));
    });
    const auto finished = app::test::awaited<app::Result<app::Done>>(
        [&](auto deliver) { app::backgroundMain({"processing"}, host, deliver); });
    QVERIFY(finished.ok());
    const QByteArray report = readAll(home.skerry() + "/background_last.json");
    QVERIFY(report.contains(R"("kind":"processing")"));
    QVERIFY(report.contains(R"("skipped":"wiped")"));
  }

  // Wiped or not signed in: nothing is touched, not even the network setting.
  void skipped_data() {
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QString>("skipped");
    const QByteArray pair = R"("pairs":[{"id":"p1","local_path":"/x","remote_title":"Docs"}])";
    QTest::newRow("wiped, signed in")
        << R"({"wiped":true,"storages":[{"logged_in":true}],)" + pair + "}"
        << "wiped";
    QTest::newRow("no storages") << "{" + pair + "}"
                                 << "not_logged_in";
    QTest::newRow("signed out") << R"({"storages":[{"logged_in":false}],)" + pair + "}"
                                << "not_logged_in";
    QTest::newRow("logged_in not exactly true")
        << R"({"storages":[{"logged_in":"true"},{"logged_in":1},true],)" + pair + "}"
        << "not_logged_in";
  }
  void skipped() {
    QFETCH(QByteArray, status);
    QFETCH(QString, skipped);
    Fixture f;
    f.photosOn();
    f.core.script("status", {Answer::ok(json(status))});
    const auto report = f.run();
    QVERIFY(report.ok());
    QCOMPARE(f.commands(), QStringList{"status"});
    QCOMPARE(*report->skipped, skipped);
    QCOMPARE(readAll(f.support.path() + "/background_last.json"),
             R"({"at":"2024-05-03T12:00:00.000Z","kind":"refresh","pairs":0,"photos":0,)"
             R"("errors":[],"skipped":")" +
                 skipped.toUtf8() + R"(","stopped":false})");
    QCOMPARE(f.console,
             QStringList{"Skerry фон (refresh): папок 0, фото 0, ошибок 0, пропуск: " + skipped});
  }

  // A status that fails fails the pass, with no report written.
  void statusFails() {
    Fixture f;
    f.core.script("status", {Answer::error("ядро не запущено")});
    const auto report = f.run();
    QVERIFY(!report.ok());
    QCOMPARE(report.failure().text, QString("ядро не запущено"));
    QVERIFY(!QFile::exists(f.support.path() + "/background_last.json"));
    QVERIFY(f.console.isEmpty());
  }

  // Each pair's cycle in status order: errors and stop texts under the pair's label, a pair
  // waiting for Wi-Fi neither counted nor reported, a failed command reported and not counted; a
  // pair whose folder is gone reported and never moved; a folder at its place in the current
  // documents folder is named in the report.
  void pairsAndTheirErrors() {
    Fixture f;
    const QString docs = f.local("Docs"), wait = f.local("Wait"), plain = f.local("p3"),
                  failing = f.local("Fail");
    f.local("Documents/Work");
    const QString gone = f.home.path() + "/old/Documents/Work";
    f.status(R"([{"id":"p1","local_path":")" + docs.toUtf8() +
             R"(","remote_title":"Docs"},)"
             R"({"id":"p5","local_path":")" +
             gone.toUtf8() +
             R"(","remote_title":"Work"},)"
             R"({"id":"p2","local_path":")" +
             wait.toUtf8() +
             R"(","remote_title":"Wait"},)"
             R"({"id":"p3","local_path":")" +
             plain.toUtf8() +
             R"(","remote_title":""},)"
             R"({"id":"p4","local_path":")" +
             failing.toUtf8() + R"(","remote_title":"Fail"}])");
    f.core.script("pair_sync",
                  {Answer::ok(json(R"({"errors":["x"],"stopped":"y","waiting_wifi":false})")),
                   Answer::ok(json(R"({"waiting_wifi":true,"errors":["не считается"]})")),
                   Answer::ok(json(R"({"stopped":null})")), Answer::error("нет связи")});
    f.links.types = QStringList{"gsm"};
    const auto report = f.run("processing", "s2");
    QVERIFY(report.ok());
    QCOMPARE(f.commands(), (QStringList{"status", "network_set", "pair_sync", "pair_sync",
                                        "pair_sync", "pair_sync"}));
    QCOMPARE(f.core.requests().at(1), QByteArray("{\"cmd\":\"network_set\",\"metered\":true}\n"));
    QCOMPARE(f.core.requests().at(2),
             QByteArray("{\"cmd\":\"pair_sync\",\"id\":\"p1\",\"wait\":true,\"respect_network\":"
                        "true}\n"));
    QCOMPARE(report->pairs, 2);
    // The folder of the same name in the current documents folder is named, not taken.
    const QString found = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QCOMPARE(app::offlineRoot(), found);
    QCOMPARE(found, f.home.path() + "/Documents");
    const QStringList errors{"Work: локальная папка не найдена: " + gone +
                                 "; такая же папка есть в документах: " + found + "/Work",
                             "Docs: x", "Docs: y", "Fail: нет связи"};
    QCOMPARE(report->errors, errors);
    QVERIFY(!report->skipped);
    QVERIFY(!report->stopped);
    const QByteArray written = readAll(f.support.path() + "/background_last-s2.json");
    QCOMPARE(QJsonDocument::fromJson(written).object().value("errors").toArray(),
             QJsonArray::fromStringList(errors));
    QVERIFY(written.startsWith(R"({"at":"2024-05-03T12:00:00.000Z","kind":"processing","pairs":2,)"
                               R"("photos":0,"errors":[)"));
    QVERIFY(written.endsWith(R"(],"skipped":null,"stopped":false})"));
    QVERIFY(!QFile::exists(f.support.path() + "/background_last.json"));
    QCOMPARE(f.console, QStringList{"Skerry фон (processing): папок 2, фото 0, ошибок 4"});
  }

  // The deadline only prevents new steps: a cycle that ran past it ends the pass's pairs and its
  // photos; 25 s for "refresh", 480 s for any other kind.
  void deadlines_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("firstCycleS");  // how long the first pair's cycle takes
    QTest::addColumn<int>("synced");
    QTest::addColumn<int>("photos");
    QTest::newRow("refresh, 25 s") << "refresh" << 25 << 3 << 2;
    QTest::newRow("refresh, 26 s") << "refresh" << 26 << 1 << 0;
    QTest::newRow("processing, 26 s") << "processing" << 26 << 3 << 2;
    QTest::newRow("processing, 481 s") << "processing" << 481 << 1 << 0;
    QTest::newRow("other kind, 479 s") << "nightly" << 479 << 3 << 2;
  }
  void deadlines() {
    QFETCH(QString, kind);
    QFETCH(int, firstCycleS);
    QFETCH(int, synced);
    QFETCH(int, photos);
    Fixture f;
    f.photosOn();
    f.status(R"([{"id":"p1","local_path":")" + f.local("a").toUtf8() +
             R"("},)"
             R"({"id":"p2","local_path":")" +
             f.local("b").toUtf8() + R"("},{"id":"p3","local_path":")" + f.local("c").toUtf8() +
             R"("}])");
    f.core.script("pair_sync", {Answer::ok(json(R"({"errors":[],"stopped":null})"))});
    bool first = true;
    QObject::connect(&f.core, &app::test::FakeCore::requestArrived, [&](const QString& command) {
      if (command != "pair_sync" || !std::exchange(first, false)) return;
      f.clock.advance(qint64(firstCycleS) * 1000);
    });
    const auto report = f.run(kind);
    QVERIFY(report.ok());
    QCOMPARE(f.core.count("pair_sync"), synced);
    QCOMPARE(report->pairs, synced);
    QCOMPARE(report->photos, photos);
    QCOMPARE(f.core.count("upload_file"), photos);
    QVERIFY(report->errors.isEmpty());
  }

  // "stop" while a pair syncs: the cycle under way finishes, the other pairs and the photos are
  // skipped.
  void stopDuringThePairs() {
    Fixture f;
    f.photosOn();
    f.status(R"([{"id":"p1","local_path":")" + f.local("a").toUtf8() +
             R"("},)"
             R"({"id":"p2","local_path":")" +
             f.local("b").toUtf8() + R"("}])");
    f.core.script("pair_sync", {Answer::ok(json(R"({"errors":[],"stopped":null})"))});
    QObject::connect(&f.core, &app::test::FakeCore::requestArrived, [&](const QString& command) {
      if (command == "pair_sync") f.pass->stop();
    });
    const auto report = f.run();
    QVERIFY(report.ok());
    QCOMPARE(f.commands(), (QStringList{"status", "network_set", "pair_sync"}));
    QCOMPARE(report->pairs, 1);
    QCOMPARE(report->photos, 0);
    QVERIFY(report->stopped);
    QVERIFY(readAll(f.support.path() + "/background_last.json").endsWith(R"("stopped":true})"));
    QCOMPARE(f.console,
             QStringList{"Skerry фон (refresh): папок 1, фото 0, ошибок 0, остановлен системой"});
  }

  // The photos of a pass: counted, and the uploader's error added without a pair label.
  void photosOfThePass_data() {
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QByteArray>("second");  // the second upload's answer: empty for success
    QTest::addColumn<int>("photos");
    QTest::addColumn<QStringList>("errors");
    QTest::newRow("both sent") << true << QByteArray() << 2 << QStringList{};
    QTest::newRow("second fails") << true << QByteArray("квота исчерпана") << 1
                                  << QStringList{"квота исчерпана"};
    QTest::newRow("upload off") << false << QByteArray() << 0 << QStringList{};
  }
  void photosOfThePass() {
    QFETCH(bool, enabled);
    QFETCH(QByteArray, second);
    QFETCH(int, photos);
    QFETCH(QStringList, errors);
    Fixture f;
    if (enabled) f.photosOn();
    f.status("[]");
    if (!second.isEmpty())
      f.core.script("upload_file",
                    {Answer::ok(QJsonObject{}), Answer::error(QString::fromUtf8(second))});
    f.links.types = QStringList{"gsm", "802-11-wireless"};
    const auto report = f.run();
    QVERIFY(report.ok());
    QCOMPARE(f.core.requests().at(1), QByteArray("{\"cmd\":\"network_set\",\"metered\":false}\n"));
    QCOMPARE(report->photos, photos);
    QCOMPARE(report->errors, errors);
    QCOMPARE(f.core.count("upload_file"), enabled ? 2 : 0);
    QVERIFY(!QFile::exists(f.support.path() + "/photo_upload.lock"));
  }

  // The running system's pass takes the pictures folder of the home it runs in, and an uploaded
  // picture stays there even when that folder lies inside the temporary folder.
  void productionPassKeepsThePictures() {
    Fixture f;
    f.status("[]");
    QVERIFY(writeAll(f.home.skerry() + "/photo_upload.json",
                     R"({"enabled":true,"wifi_only":false,"folder_id":"F",)"
                     R"("since":"2000-01-01T00:00:00Z"})"));
    const QString picture = f.home.path() + "/Pictures/a.jpg";
    QVERIFY(writeAll(picture, "image bytes"));
    const QByteArray tmpdir = qgetenv("TMPDIR");
    const bool hadTmpdir = qEnvironmentVariableIsSet("TMPDIR");
    qputenv("TMPDIR", f.home.path().toUtf8());
    f.pass = app::backgroundPassFactory([](const QString&) {})("default", f.client, "refresh");
    const auto report = app::test::awaited<app::Result<BackgroundReport>>([&](auto deliver) {
      f.pass->run([deliver](app::Result<BackgroundReport> r) { deliver(std::move(r)); });
    });
    if (hadTmpdir)
      qputenv("TMPDIR", tmpdir);
    else
      qunsetenv("TMPDIR");
    QVERIFY(report.ok());
    QCOMPARE(report->photos, 1);
    QCOMPARE(f.core.count("upload_file"), 1);
    QVERIFY(QFile::exists(picture));
  }

  // Without a home folder there is no folder for the instance's files: the pass fails.
  void productionPassNeedsAHome() {
    const QByteArray home = qgetenv("HOME");
    qunsetenv("HOME");
    app::IpcClient client(app::Instance("default"));
    auto pass = app::backgroundPassFactory([](const QString&) {})("default", client, "refresh");
    qputenv("HOME", home);
    const auto report = app::test::awaited<app::Result<BackgroundReport>>([&](auto deliver) {
      pass->run([deliver](app::Result<BackgroundReport> r) { deliver(std::move(r)); });
    });
    QVERIFY(!report.ok());
  }

  void networkDecisions_data() {
    QTest::addColumn<QStringList>("types");
    QTest::addColumn<bool>("metered");
    QTest::addColumn<bool>("wifi");
    QTest::newRow("Wi-Fi and mobile") << QStringList{"gsm", "802-11-wireless"} << false << true;
    QTest::newRow("Ethernet") << QStringList{"802-3-ethernet"} << false << true;
    QTest::newRow("mobile alone") << QStringList{"gsm"} << true << false;
    QTest::newRow("CDMA and a VPN") << QStringList{"cdma", "vpn"} << true << false;
    QTest::newRow("no connection") << QStringList{} << false << false;
    QTest::newRow("loopback alone") << QStringList{"loopback"} << false << false;
    QTest::newRow("VPN alone") << QStringList{"vpn"} << false << true;
    QTest::newRow("bridge") << QStringList{"bridge", "loopback"} << false << true;
  }
  void networkDecisions() {
    QFETCH(QStringList, types);
    QFETCH(bool, metered);
    QFETCH(bool, wifi);
    QCOMPARE(app::meteredOf(types), metered);
    QCOMPARE(app::onWifiOf(types), wifi);
    app::test::Links links;
    links.types = types;
    QCOMPARE(app::currentMetered(links), metered);
    QCOMPARE(app::onWifi(links), wifi);
  }

  // The types come from NetworkManager's activated connections over D-Bus.
  void networkManagerOverDBus() {
    const auto reader = app::networkManagerOn(QDBusConnection::sessionBus());
    QVERIFY(!reader->activeTypes());  // no NetworkManager on the bus
    {
      FakeNetworkManager nm({{"gsm", 2}, {"802-11-wireless", 1}, {"vpn", 2}, {"missing", 2}});
      QVERIFY(nm.registered);
      QCOMPARE(reader->activeTypes(), std::optional<QStringList>({"gsm", "vpn"}));
      QVERIFY(app::currentMetered(*reader));  // the Wi-Fi link is still coming up
    }
    FakeNetworkManager nm({{"gsm", 2}, {"802-11-wireless", 2}});
    QVERIFY(!app::currentMetered(*reader));
    QVERIFY(app::onWifi(*reader));
  }

  // A connectivity state that cannot be read: not metered, and no Wi-Fi for the uploader.
  void unreadableNetwork() {
    app::test::Links links;
    links.types.reset();
    QVERIFY(!app::currentMetered(links));
    QVERIFY(!app::onWifi(links));
  }
};

QTEST_GUILESS_MAIN(BackgroundPassTest)
#include "background_pass_test.moc"
