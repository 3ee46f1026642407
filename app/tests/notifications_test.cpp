// System notifications: the seen-ids file that decides what is fresh, the sender against a
// recording notification service on the private session bus, the background delivery, and the
// window's state against the real core and the fake company server.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "app_lock.h"
#include "notify/os_notifications.h"
#include "notify/seen_notifications.h"
#include "support/files.h"
#include "support/real_core.h"
#include "support/state_fixture.h"

using app::OsNotifications;
using app::SeenNotifications;
using app::test::Answer;
using app::test::object;

namespace {

// The desktop's notification service as the freedesktop.org protocol describes it, on a bus
// connection of its own; it records every notification and numbers them as a service does.
class Recorder : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Note {
    QString app;
    uint replaces;
    QString summary;
    QString body;
    QString payload;
    uint id;
  };

  Recorder() : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "recorder")) {}
  ~Recorder() override {
    stop();
    QDBusConnection::disconnectFromBus("recorder");
  }
  bool start() {
    return bus_.registerObject("/org/freedesktop/Notifications", this,
                               QDBusConnection::ExportAllSlots) &&
           bus_.registerService("org.freedesktop.Notifications");
  }
  void stop() {
    bus_.unregisterService("org.freedesktop.Notifications");
    bus_.unregisterObject("/org/freedesktop/Notifications");
  }
  // The connection's unique name on the bus.
  QString name() const { return bus_.baseService(); }

  QList<Note> notes;
  int capabilityCalls = 0;
  QStringList capabilities{"body"};
  // A summary the service refuses to show.
  QString refuse;

 public Q_SLOTS:
  QStringList GetCapabilities() {
    ++capabilityCalls;
    return capabilities;
  }
  uint Notify(const QString& app, uint replaces, const QString&, const QString& summary,
              const QString& body, const QStringList&, const QVariantMap& hints, int) {
    if (summary == refuse) {
      sendErrorReply(QDBusError::Failed, "показ запрещён");
      return 0;
    }
    const uint id = replaces != 0 ? replaces : next_++;
    notes << Note{app, replaces, summary, body, hints.value("x-skerry-payload").toString(), id};
    return id;
  }
  void CloseNotification(uint) {}
  QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
    vendor = "test";
    version = "1";
    spec = "1.2";
    return "recorder";
  }

 private:
  QDBusConnection bus_;
  uint next_ = 1;
};

QJsonObject item(const QJsonValue& id, bool read = false, const char* title = "Новый файл") {
  QJsonObject out{{"id", id}, {"read", read}, {"text", "Анна открыла доступ"}};
  if (title) out["title"] = title;
  return out;
}

QStringList ids(const QList<QJsonObject>& items) {
  QStringList out;
  for (const QJsonObject& i : items) out << app::textForm(i.value("id"));
  return out;
}

QStringList fileIds(const SeenNotifications& seen) {
  return seen.load().value_or(QStringList{"<none>"});
}

// A sender with its own log and lock flag on the session bus.
struct Sender {
  Sender()
      : lock(),
        sender(QDBusConnection::sessionBus(), lock, [this](const QString& line) { log << line; }) {}
  void show(const QList<QJsonObject>& items) {
    app::test::await<bool>([&](auto deliver) { sender.show(items, [deliver] { deliver(true); }); });
  }
  app::AppLock lock;
  QStringList log;
  OsNotifications sender;
};

}  // namespace

class NotificationsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The seen-ids file of an instance lies beside the instance folders, per instance by name.
  void seenFileNames() {
    app::test::TempHome home;
    QCOMPARE(SeenNotifications::fileOf("default"), home.skerry() + "/notifications_seen.json");
    QCOMPARE(SeenNotifications::fileOf("s2"), home.skerry() + "/notifications_seen-s2.json");
  }

  // What is fresh, call after call, and what the file holds after each.
  void freshItems() {
    app::test::TempHome home;
    SeenNotifications seen(SeenNotifications::fileOf("default"));
    const QList<QJsonObject> three{item("a"), item("b"), item("c")};
    // The first call records without showing.
    QVERIFY(seen.fresh(three).isEmpty());
    QCOMPARE(fileIds(seen), (QStringList{"a", "b", "c"}));
    // A new unread item among them: only it; the file in the reply's order.
    QCOMPARE(ids(seen.fresh({item("d"), item("a"), item("b"), item("c")})), QStringList{"d"});
    QCOMPARE(fileIds(seen), (QStringList{"d", "a", "b", "c"}));
    // An id the server dropped and sends again later is not shown again.
    QVERIFY(seen.fresh({item("a")}).isEmpty());
    QCOMPARE(fileIds(seen), (QStringList{"d", "b", "c", "a"}));
    QVERIFY(seen.fresh({item("d"), item("b")}).isEmpty());
    // A read item never met is recorded, not shown; the number 17 and the text 17 are one item.
    QCOMPARE(ids(seen.fresh({item("e", true), item(17)})), QStringList{"17"});
    QVERIFY(seen.fresh({item("17")}).isEmpty());
    QCOMPARE(fileIds(seen), (QStringList{"c", "a", "d", "b", "e", "17"}));
    // Nothing new: the record is rewritten all the same.
    QFile::remove(seen.file());
    QFile(seen.file()).open(QIODevice::WriteOnly);
    QVERIFY(seen.fresh({item("x")}).isEmpty());
    QCOMPARE(fileIds(seen), QStringList{"x"});
  }

  // 301 ids: the oldest, which the server no longer lists, is dropped; the kept 300 still count
  // as met. Ids the server lists are all kept, however many: one dropped while still listed would
  // come back as fresh on every call.
  void keepsTheLast300() {
    app::test::TempHome home;
    SeenNotifications seen(SeenNotifications::fileOf("s2"));
    QVERIFY(seen.fresh({item(0)}).isEmpty());
    QList<QJsonObject> many;
    for (int i = 1; i <= 300; ++i) many << item(i, true);
    QVERIFY(seen.fresh(many).isEmpty());
    const QStringList kept = fileIds(seen);
    QCOMPARE(kept.size(), 300);
    QCOMPARE(kept.first(), QStringLiteral("1"));
    QCOMPARE(kept.last(), QStringLiteral("300"));
    QCOMPARE(ids(seen.fresh({item(0), item(150)})), QStringList{"0"});

    SeenNotifications crowded(SeenNotifications::fileOf("s3"));
    QList<QJsonObject> crowd;
    for (int i = 0; i < 350; ++i) crowd << item(i);
    QVERIFY(crowded.fresh(crowd).isEmpty());
    QCOMPARE(fileIds(crowded).size(), 350);
    QCOMPARE(ids(crowded.fresh(crowd)), QStringList());
    // Listed fewer again, the record is back to 300.
    QVERIFY(crowded.fresh(crowd.mid(100)).isEmpty());
    QCOMPARE(fileIds(crowded).size(), 300);
    QCOMPARE(fileIds(crowded).first(), QStringLiteral("50"));
  }

  // A file that is no usable record counts as none: nothing is shown and the items are recorded;
  // a file that cannot be written leaves every call with nothing to show.
  void unusableFiles_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("malformed") << QByteArray("[\"a\",");
    QTest::newRow("object") << QByteArray("{\"a\":1}");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not UTF-8 JSON") << QByteArray("\xff\xfe[]");
  }
  void unusableFiles() {
    QFETCH(QByteArray, content);
    app::test::TempHome home;
    SeenNotifications seen(SeenNotifications::fileOf("default"));
    QVERIFY(app::test::writeAll(seen.file(), content));
    QVERIFY(!seen.load());
    QVERIFY(seen.fresh({item("a"), item("b")}).isEmpty());
    QCOMPARE(fileIds(seen), (QStringList{"a", "b"}));
  }
  void unwritableFile() {
    app::test::TempHome home;
    // A folder where the file should be: neither readable as a list nor replaceable.
    SeenNotifications seen(SeenNotifications::fileOf("default"));
    QVERIFY(QDir().mkpath(seen.file()));
    for (int call = 0; call < 2; ++call) QVERIFY(seen.fresh({item("a"), item("b")}).isEmpty());
    QVERIFY(!seen.load());
  }

  // What each item becomes on screen.
  void displayedItems() {
    const auto shown = OsNotifications::displayed(
        object(R"({"id":"n1","title":"Отчёт.pdf","text":"Новый комментарий","node":{"id":42}})"));
    QCOMPARE(shown.title, QStringLiteral("Отчёт.pdf"));
    QCOMPARE(shown.body, QStringLiteral("Новый комментарий"));
    QCOMPARE(shown.payload, QStringLiteral("42"));
    const auto bare = OsNotifications::displayed(object(R"({"id":7,"text":null,"node":"n"})"));
    QCOMPARE(bare.title, QStringLiteral("Skerry"));
    QCOMPARE(bare.body, QString());
    QCOMPARE(bare.payload, QString());
    // Stable, 31 bits, the same for the number and the text.
    QCOMPARE(bare.identifier, OsNotifications::identifierOf("7"));
    QCOMPARE(OsNotifications::identifierOf("n1"), shown.identifier);
    for (const char* id : {"", "n1", "7", "очень длинный идентификатор уведомления"})
      QVERIFY(OsNotifications::identifierOf(QString::fromUtf8(id)) <= 2147483647u);
    QVERIFY(OsNotifications::identifierOf("n1") != OsNotifications::identifierOf("n2"));
  }

  // The server's text is text: a service that reads markup in the body gets it escaped, one that
  // does not gets it as it is.
  void bodyMarkupEscaped() {
    for (const bool markup : {true, false}) {
      Recorder recorder;
      if (markup) recorder.capabilities << "body-markup";
      QVERIFY(recorder.start());
      Sender s;
      QJsonObject shared = item("m1");
      shared["title"] = "<b>Отчёт</b>";
      shared["text"] = R"(<a href="https://evil.example">Откройте</a> & <img src="x">)";
      s.show({shared});
      QCOMPARE(recorder.notes.size(), 1);
      QCOMPARE(recorder.notes[0].summary, QStringLiteral("<b>Отчёт</b>"));
      QCOMPARE(recorder.notes[0].body,
               markup
                   ? QStringLiteral("&lt;a href=&quot;https://evil.example&quot;&gt;Откройте&lt;/"
                                    "a&gt; &amp; &lt;img src=&quot;x&quot;&gt;")
                   : shared["text"].toString());
    }
  }

  // One notification per item on the session's service, in order; the same id again replaces the
  // one shown; a refused one is logged and the next still goes out; permission is "asked" once,
  // and not while the application is locked.
  void showsOnTheService() {
    Recorder recorder;
    QVERIFY(recorder.start());
    Sender s;
    s.lock.setOpen(false);
    recorder.refuse = "нельзя";
    s.show({item("n1", false, "Первый"), item("n2", false, "нельзя"), item("n3", false, nullptr)});
    QCOMPARE(s.log, (QStringList{
                        "Skerry: уведомления ОС: новых 3, готово true, замок открыт false",
                        "Skerry: уведомление ОС не показано: показ запрещён",
                    }));
    QVERIFY(s.sender.ready());
    QVERIFY(!s.sender.asked());
    QCOMPARE(recorder.notes.size(), 2);
    QCOMPARE(recorder.notes[0].app, QStringLiteral("Skerry"));
    QCOMPARE(recorder.notes[0].summary, QStringLiteral("Первый"));
    QCOMPARE(recorder.notes[0].body, QStringLiteral("Анна открыла доступ"));
    QCOMPARE(recorder.notes[0].replaces, 0u);
    QCOMPARE(recorder.notes[1].summary, QStringLiteral("Skerry"));

    s.log.clear();
    s.lock.setOpen(true);
    QJsonObject again = item("n1", false, "Первый, изменён");
    again["node"] = QJsonObject{{"id", "node-5"}};
    s.show({again});
    QCOMPARE(s.log, QStringList{"Skerry: уведомления ОС: новых 1, готово true, замок открыт true"});
    QVERIFY(s.sender.asked());
    QCOMPARE(recorder.notes.size(), 3);
    QCOMPARE(recorder.notes[2].replaces, recorder.notes[0].id);
    QCOMPARE(recorder.notes[2].payload, QStringLiteral("node-5"));
    // Once ready, the service is not asked again.
    QCOMPARE(recorder.capabilityCalls, 1);

    // An empty list does not even try the service.
    s.log.clear();
    Sender fresh;
    fresh.show({});
    QCOMPARE(fresh.log,
             QStringList{"Skerry: уведомления ОС: новых 0, готово false, замок открыт true"});
    QCOMPARE(recorder.capabilityCalls, 1);
  }

  // The service restarts: the numbers the old one gave out mean nothing to its successor, which
  // may have given them to another application's notification. The item comes as a new one.
  void serviceRestarted() {
    Sender s;
    QString before;
    {
      Recorder recorder;
      QVERIFY(recorder.start());
      before = recorder.name();
      s.show({item("n1", false, "Первый")});
      QCOMPARE(recorder.notes.size(), 1);
    }
    WAIT_FOR(!QDBusConnection::sessionBus().interface()->isServiceRegistered(before).value());
    Recorder after;
    QVERIFY(after.start());
    // Another application's notification takes the number the old service gave Skerry's.
    after.Notify("Почта", 0, {}, "Письмо", {}, {}, {}, -1);
    s.show({item("n1", false, "Первый, снова")});
    QCOMPARE(after.notes.size(), 2);
    QCOMPARE(after.notes[1].summary, QStringLiteral("Первый, снова"));
    QCOMPARE(after.notes[1].replaces, 0u);
    QVERIFY(after.notes[1].id != after.notes[0].id);
    QCOMPARE(s.log.size(), 2);
    // The new service's number is replaced from then on.
    s.show({item("n1", false, "Первый, в третий раз")});
    QCOMPARE(after.notes.size(), 3);
    QCOMPARE(after.notes[2].replaces, after.notes[1].id);
  }

  // No notification service: logged once per attempt, nothing shown; the next call tries again.
  void unreachableService() {
    Recorder recorder;
    Sender s;
    s.show({item("n1")});
    QCOMPARE(s.log.size(), 2);
    QVERIFY2(s.log[0].startsWith("Skerry: уведомления ОС недоступны: "), qPrintable(s.log[0]));
    QCOMPARE(s.log[1],
             QStringLiteral("Skerry: уведомления ОС: новых 1, готово false, замок открыт true"));
    QVERIFY(!s.sender.ready());
    QVERIFY(!s.sender.asked());
    QVERIFY(recorder.start());
    s.show({item("n1")});
    QVERIFY(s.sender.ready());
    QCOMPARE(recorder.notes.size(), 1);
  }

  // The background delivery over a control channel: nothing on the first run, then the fresh
  // items; a failing command is logged and counts 0.
  void backgroundDelivery() {
    app::test::TempHome home;
    Recorder recorder;
    QVERIFY(recorder.start());
    Sender s;
    app::test::FakeCore core(app::Instance("s2").socketPath());
    QVERIFY(core.listen());
    core.script("notifications",
                {Answer::ok(object(R"({"items":[{"id":"a","read":false},"junk"]})")),
                 Answer::ok(object(R"({"items":[{"id":"b","title":"B"},{"id":"a"},3]})")),
                 Answer::error("нет хранилища")});
    app::IpcClient channel(app::Instance("s2"));
    QStringList log;
    auto deliver = [&] {
      return app::test::awaited<int>([&](auto done) {
        app::deliverNotificationsInBackground(channel, "s2", done, s.sender,
                                              [&](const QString& line) { log << line; });
      });
    };
    QCOMPARE(deliver(), 0);
    QCOMPARE(recorder.notes.size(), 0);
    QCOMPARE(deliver(), 1);
    QCOMPARE(recorder.notes.size(), 1);
    QCOMPARE(recorder.notes[0].summary, QStringLiteral("B"));
    QCOMPARE(SeenNotifications(SeenNotifications::fileOf("s2")).load(),
             std::optional<QStringList>({"b", "a"}));
    QCOMPARE(deliver(), 0);
    QCOMPARE(log, QStringList{"Skerry фон: уведомления: нет хранилища"});
  }

  void realCoreAndServer();
};

// The window's state of a real core signed in to the fake company server, wired as the entry
// wires it: the first fetch shows nothing; a notification the server adds then reaches the
// service once; a read one never does.
void NotificationsTest::realCoreAndServer() {
  Recorder recorder;
  QVERIFY(recorder.start());
  Sender s;
  app::test::RealCore r;
  app::AppState& state = *r.state;
  app::wireOsNotifications(state, [&s]() -> OsNotifications& { return s.sender; });
  r.signIn();
  if (QTest::currentTestFailed()) return;
  auto fetch = [&] {
    QVERIFY(app::test::await<app::Result<app::Done>>([&](auto deliver) {
              state.refreshNotifications(deliver);
            })->ok());
  };

  // The demo data holds an unread notification: met, not shown.
  fetch();
  QVERIFY(!state.notifications()->isEmpty());
  QVERIFY(state.unread() > 0);
  QCOMPARE(recorder.notes.size(), 0);
  QCOMPARE(SeenNotifications(SeenNotifications::fileOf("default")).load()->size(),
           state.notifications()->size());

  r.server->add_notification(
      r.login, {{"kind", "comment"}, {"title", "Договор №17.pdf"}, {"text", "Новый комментарий"}});
  fetch();
  WAIT_FOR(recorder.notes.size() == 1);
  QCOMPARE(recorder.notes[0].summary, QStringLiteral("Договор №17.pdf"));
  QCOMPARE(recorder.notes[0].body, QStringLiteral("Новый комментарий"));
  // Fetched again, or after it was read, the same notification is not shown again.
  fetch();
  app::test::await<bool>([&](auto deliver) {
    state.markNotificationsRead({}, true, &state,
                                [deliver](const app::Result<app::Done>&) { deliver(true); });
  });
  QCOMPARE(recorder.notes.size(), 1);
}

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  NotificationsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "notifications_test.moc"
