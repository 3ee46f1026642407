// Photo upload against a scripted core on a real Unix socket, a fake clock and an in-test photo
// library; the pictures-folder library on real files.

#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include "clock.h"
#include "instance.h"
#include "ipc.h"
#include "support/background_doubles.h"
#include "support/wait.h"
#include "sync/photo_upload.h"

using app::PassLock;
using app::PhotoItem;
using app::PhotoUploader;
using app::PhotoUploadPhase;
using app::test::Answer;
using app::test::readAll;
using app::test::writeAll;

namespace {

// 2024-05-03 11:07:09 UTC; the tests run with TZ=MSK-3, where it is 14:07:09.
constexpr qint64 kShot = 1714734429;

QJsonValue json(const char* text) {
  return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().first();
}

quint64 inodeOf(const QString& path) {
  struct stat info {};
  return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

struct Fixture : app::test::BackgroundDoubles {
  QTemporaryDir scratch;
  std::unique_ptr<PhotoUploader> uploader;

  Fixture() {
    QDir(scratch.path()).mkpath(QStringLiteral("tmp"));
    QDir(scratch.path()).mkpath(QStringLiteral("tmp2"));
    remake();
  }

  // A new uploader, as the next background pass makes one.
  PhotoUploader& remake() {
    uploader = std::make_unique<PhotoUploader>(
        client, QStringLiteral("default"),
        PhotoUploader::Parts{library, links, clock, support.path(), tempFolder()});
    return *uploader;
  }
  QString tempFolder() const { return scratch.path() + QStringLiteral("/tmp"); }
  QString settings() const { return support.path() + QStringLiteral("/photo_upload.json"); }
  QString lock() const { return support.path() + QStringLiteral("/photo_upload.lock"); }

  // Settings with upload on into folder F, since 11:00 UTC, and the given keys in place of those.
  void enable(const QByteArray& extra = {}) {
    QByteArray text = R"({"enabled":true,"folder_id":"F","folder_title":"Фото",)"
                      R"("since":"2024-05-03T11:00:00.000Z")";
    if (!extra.isEmpty()) text += "," + extra;
    QVERIFY(writeAll(settings(), text + "}"));
  }

  app::Result<app::Done> run() {
    return app::test::awaited<app::Result<app::Done>>([&](auto deliver) {
      uploader->run([deliver](const app::Result<app::Done>& r) { deliver(r); });
    });
  }

  // The upload_file requests: (path, parent_id, name).
  QList<QStringList> uploads() const {
    QList<QStringList> out;
    for (const QByteArray& line : core.requests()) {
      const QJsonObject request = QJsonDocument::fromJson(line).object();
      if (request.value("cmd").toString() != "upload_file") continue;
      out.append({request.value("path").toString(), request.value("parent_id").toString(),
                  request.value("name").toString()});
    }
    return out;
  }
};

}  // namespace

class PhotoUploadTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // What the settings file and the network decide before anything is uploaded.
  void settingsAndNetworkDecide_data() {
    QTest::addColumn<QByteArray>("settings");  // empty: no file
    QTest::addColumn<QStringList>("types");
    QTest::addColumn<bool>("access");
    QTest::addColumn<int>("phase");
    QTest::addColumn<int>("uploads");
    const QStringList wifi{"802-11-wireless"}, mobile{"gsm"};
    const QByteArray on = R"({"enabled":true,"folder_id":"F","since":"2024-05-03T11:00:00Z")";
    QTest::newRow("no file") << QByteArray() << wifi << true << int(PhotoUploadPhase::Off) << 0;
    QTest::newRow("enabled not true") << QByteArray(R"({"enabled":"true","folder_id":"F"})") << wifi
                                      << true << int(PhotoUploadPhase::Off) << 0;
    QTest::newRow("bad JSON") << QByteArray(R"({"enabled":true)") << wifi << true
                              << int(PhotoUploadPhase::Off) << 0;
    QTest::newRow("wifi_only absent on mobile")
        << on + "}" << mobile << true << int(PhotoUploadPhase::WaitingWifi) << 0;
    QTest::newRow("wifi_only absent, no connection")
        << on + "}" << QStringList{} << true << int(PhotoUploadPhase::WaitingWifi) << 0;
    QTest::newRow("wifi_only null on mobile") << on + R"(,"wifi_only":null})" << mobile << true
                                              << int(PhotoUploadPhase::WaitingWifi) << 0;
    QTest::newRow("wifi_only false on mobile")
        << on + R"(,"wifi_only":false})" << mobile << true << int(PhotoUploadPhase::Idle) << 2;
    QTest::newRow("wifi_only absent on ethernet and mobile")
        << on + "}" << QStringList{"gsm", "802-3-ethernet"} << true << int(PhotoUploadPhase::Idle)
        << 2;
    QTest::newRow("wifi_only absent, VPN alone")
        << on + "}" << QStringList{"vpn", "loopback"} << true << int(PhotoUploadPhase::Idle) << 2;
    QTest::newRow("no library access")
        << on + "}" << wifi << false << int(PhotoUploadPhase::NoAccess) << 0;
  }
  void settingsAndNetworkDecide() {
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, types);
    QFETCH(bool, access);
    QFETCH(int, phase);
    QFETCH(int, uploads);
    Fixture f;
    if (!settings.isEmpty()) QVERIFY(writeAll(f.settings(), settings));
    f.links.types = types;
    f.library.access = access;
    f.library.add(f.pictures.path(), "a.jpg", kShot, "a.jpg");
    f.library.add(f.pictures.path(), "b.jpg", kShot + 1, "b.jpg");
    QVERIFY(f.run().ok());
    QCOMPARE(int(f.uploader->phase()), phase);
    QCOMPARE(f.uploads().size(), uploads);
    QCOMPARE(f.uploader->uploadedThisRun(), uploads);
    QVERIFY(!QFile::exists(f.lock()));
    if (phase == int(PhotoUploadPhase::Off)) {
      // Off: nothing asked, nothing written.
      QVERIFY(f.core.requests().isEmpty());
      QVERIFY(f.library.queries.isEmpty());
      QCOMPARE(readAll(f.settings()), settings);
    }
  }

  // Items oldest first, two with the same time both sent, an empty-titled video named by its
  // kind; the settings rewritten whole in their key order; temporary copies removed and nothing
  // else.
  void uploadsAndRecordsProgress() {
    Fixture f;
    f.enable(R"("videos":true,"sent":["D.HEIC"],"uploaded_total":4,"last_run":null,"extra":1)");
    const QString tmp = f.tempFolder(), tmp2 = f.scratch.path() + "/tmp2";
    f.library.add(f.pictures.path(), "A.HEIC", kShot, "IMG_0042.HEIC");
    f.library.add(tmp, "B.HEIC", kShot, "IMG_0043.HEIC");  // the library's temporary copy
    f.library.add(f.pictures.path(), "D.HEIC", kShot + 30, "IMG_0001.HEIC");  // sent before
    f.library.add(tmp2, "C.MOV", kShot + 61, "", true);
    // Held open so that its inode is not handed to a new file.
    QFile original(f.settings());
    QVERIFY(original.open(QIODevice::ReadOnly));
    const quint64 before = inodeOf(f.settings());
    QVERIFY(f.run().ok());

    QCOMPARE(f.uploads(),
             (QList<QStringList>{
                 {f.pictures.path() + "/A.HEIC", "F", "2024-05-03 14.07.09 IMG_0042.HEIC"},
                 {tmp + "/B.HEIC", "F", "2024-05-03 14.07.09 IMG_0043.HEIC"},
                 {tmp2 + "/C.MOV", "F", "2024-05-03 14.08.10 video.mov"}}));
    QCOMPARE(f.library.queries, (QList<std::pair<qint64, bool>>{{1714734000000, true}}));
    QCOMPARE(int(f.uploader->phase()), int(PhotoUploadPhase::Idle));
    QCOMPARE(f.uploader->uploadedThisRun(), 3);
    QCOMPARE(f.uploader->pending(), 0);
    QVERIFY(!f.uploader->current());
    QCOMPARE(readAll(f.settings()),
             QByteArray(R"({"enabled":true,"wifi_only":true,"videos":true,"folder_id":"F",)"
                        R"("folder_title":"Фото","since":"2024-05-03T11:08:10.000Z",)"
                        R"("started_at":"2024-05-03T11:00:00.000Z","sent":["D.HEIC","A.HEIC",)"
                        R"("B.HEIC","C.MOV"],"uploaded_total":7,)"
                        R"("last_run":"2024-05-03T12:00:00.000Z"})"));
    // Replaced through a new file, never rewritten in place; no part file left behind.
    QVERIFY(inodeOf(f.settings()) != before);
    QCOMPARE(QDir(f.support.path()).entryList(QDir::Files), QStringList{"photo_upload.json"});
    QVERIFY(!QFile::exists(tmp + "/B.HEIC"));
    QVERIFY(QFile::exists(tmp2 + "/C.MOV"));
    QVERIFY(QFile::exists(f.pictures.path() + "/A.HEIC"));

    // The next pass starts after the last item and finds nothing new.
    f.core.script("upload_file", {Answer::error("не ожидалось")});
    f.remake();
    QVERIFY(f.run().ok());
    QCOMPARE(f.uploads().size(), 3);
    QCOMPARE(f.library.queries.last().first, (kShot + 61) * 1000);
  }

  // Values of the wrong type or beyond a whole number read leniently, and the file written back
  // after an upload holds sound values.
  void damagedValuesReadLeniently_data() {
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<qint64>("total");  // uploaded_total written after the one upload
    QTest::newRow("total as text") << QByteArray(R"("uploaded_total":"4")") << qint64(1);
    QTest::newRow("total beyond whole numbers")
        << QByteArray(R"("uploaded_total":1e300)") << qint64(1);
    QTest::newRow("total below whole numbers")
        << QByteArray(R"("uploaded_total":-1e300)") << qint64(1);
    QTest::newRow("sent not a list")
        << QByteArray(R"("sent":"a.jpg","uploaded_total":2.9)") << qint64(3);
  }
  void damagedValuesReadLeniently() {
    QFETCH(QByteArray, extra);
    QFETCH(qint64, total);
    Fixture f;
    f.enable(extra);
    f.library.add(f.pictures.path(), "a.jpg", kShot, "a.jpg");
    QVERIFY(f.run().ok());
    QCOMPARE(f.uploads().size(), 1);
    const QJsonObject written = QJsonDocument::fromJson(readAll(f.settings())).object();
    QCOMPARE(written.value("uploaded_total").toInteger(-1), total);
    QCOMPARE(written.value("sent").toArray(), QJsonArray{"a.jpg"});
  }

  // Without "since" only items from the moment of the pass on are looked for.
  void withoutSinceFromThePassOn() {
    Fixture f;
    QVERIFY(writeAll(f.settings(), R"({"enabled":true,"folder_id":"F"})"));
    const qint64 now = f.clock.epochMs() / 1000;
    f.library.add(f.pictures.path(), "old.jpg", now - 10, "old.jpg");
    f.library.add(f.pictures.path(), "new.jpg", now + 5, "new.jpg");
    QVERIFY(f.run().ok());
    QCOMPARE(f.library.queries.first().first, f.clock.epochMs());
    QCOMPARE(f.uploads().size(), 1);
    QCOMPARE(f.uploads().first().at(0), f.pictures.path() + "/new.jpg");
    QCOMPARE(*f.uploader->since(), (now + 5) * 1000);
  }

  void uploadFolderFoundOrMade_data() {
    QTest::addColumn<QByteArray>("roots");
    QTest::addColumn<QByteArray>("children");
    QTest::addColumn<QString>("parent");  // empty: the pass fails
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("error");
    const QByteArray roots =
        R"([{"kind":"shared","root_id":"s1"},{"kind":"personal","root_id":7}])";
    QTest::newRow("folder of that name")
        << roots
        << QByteArray(R"([{"type":"file","name":"Фото","id":"x"},)"
                      R"({"type":"folder","name":"фото","id":"y"},)"
                      R"({"type":"folder","name":"Фото","id":"f7"}])")
        << "f7" << QStringList{"list_remote", "list_children", "upload_file"} << "";
    QTest::newRow("only a file of that name")
        << roots << QByteArray(R"([{"type":"file","name":"Фото","id":"x"}])") << "9"
        << QStringList{"list_remote", "list_children", "create_folder", "upload_file"} << "";
    QTest::newRow("no personal drive")
        << QByteArray(R"([{"kind":"shared","root_id":"s1"}])") << QByteArray("[]") << ""
        << QStringList{"list_remote"} << "Нет «Моего диска»";
  }
  void uploadFolderFoundOrMade() {
    QFETCH(QByteArray, roots);
    QFETCH(QByteArray, children);
    QFETCH(QString, parent);
    QFETCH(QStringList, commands);
    QFETCH(QString, error);
    Fixture f;
    QVERIFY(writeAll(f.settings(), R"({"enabled":true,"folder_title":"Фото",)"
                                   R"("since":"2024-05-03T11:00:00Z"})"));
    f.core.script("list_remote", {Answer::ok(json(roots))});
    f.core.script("list_children", {Answer::ok(json(children))});
    f.core.script("create_folder", {Answer::ok(json(R"({"id":9,"name":"Фото"})"))});
    f.library.add(f.pictures.path(), "a.jpg", kShot, "a.jpg");
    QVERIFY(f.run().ok());
    QCOMPARE(f.core.commands(), commands);
    if (parent.isEmpty()) {
      QCOMPARE(int(f.uploader->phase()), int(PhotoUploadPhase::Error));
      QCOMPARE(*f.uploader->error(), error);
      return;
    }
    QCOMPARE(f.uploads().first().at(1), parent);
    const auto requests = f.core.requests();
    QCOMPARE(requests.at(1), QByteArray("{\"cmd\":\"list_children\",\"folder_id\":\"7\"}\n"));
    if (commands.contains("create_folder"))
      QCOMPARE(requests.at(2),
               QByteArray("{\"cmd\":\"create_folder\",\"parent_id\":\"7\",\"name\":\"Фото\"}\n"));
    QVERIFY(readAll(f.settings()).contains("\"folder_id\":\"" + parent.toUtf8() + "\""));
  }

  // A live holder's lock is left alone; one silent for more than 120 s is taken over.
  void lockAge_data() {
    QTest::addColumn<int>("ageS");
    QTest::addColumn<bool>("runs");
    QTest::newRow("119 s") << 119 << false;
    QTest::newRow("121 s") << 121 << true;
  }
  void lockAge() {
    QFETCH(int, ageS);
    QFETCH(bool, runs);
    Fixture f;
    f.enable();
    f.library.add(f.pictures.path(), "a.jpg", kShot, "a.jpg");
    QVERIFY(writeAll(f.lock(), {}));
    const qint64 heartbeat = f.clock.epochMs() - ageS * 1000;
    QVERIFY(app::test::setModified(f.lock(), heartbeat));
    const QByteArray settings = readAll(f.settings());
    QVERIFY(f.run().ok());
    QCOMPARE(f.uploads().size(), runs ? 1 : 0);
    if (runs) {
      QVERIFY(!QFile::exists(f.lock()));
    } else {
      QVERIFY(f.core.requests().isEmpty());
      QCOMPARE(readAll(f.settings()), settings);
      QCOMPARE(QFileInfo(f.lock()).lastModified().toMSecsSinceEpoch(), heartbeat);
    }
  }

  // Two takers of one stale lock: the second comes in after the first judged it stale, before
  // the first removed it; exactly one holds it after.
  void racingTakeoversOneWins() {
    app::test::FakeClock clock;
    QTemporaryDir dir;
    const QString file = dir.path() + "/locks/photo_upload.lock";
    QVERIFY(writeAll(file, {}));
    QVERIFY(app::test::setModified(file, clock.epochMs() - 200 * 1000));
    PassLock second(file, clock);
    std::optional<bool> secondTook;
    PassLock first(file, clock, [&] { secondTook = *second.acquire(); });
    QCOMPARE(*first.acquire(), true);
    QCOMPARE(secondTook, std::optional<bool>(false));

    // The heartbeat keeps a held lock fresh however long the holder works.
    clock.advance(150 * 1000);
    QCOMPARE(QFileInfo(file).lastModified().toMSecsSinceEpoch(), clock.epochMs());
    QCOMPARE(*second.acquire(), false);
    first.release();
    QVERIFY(!QFile::exists(file));
    QCOMPARE(*second.acquire(), true);

    // A holder that fell silent and was taken over leaves the new holder's lock in place.
    QVERIFY(app::test::setModified(file, clock.epochMs() - 121 * 1000));
    PassLock third(file, clock);
    QCOMPARE(*third.acquire(), true);
    second.release();
    QVERIFY(QFile::exists(file));
    third.release();
    QVERIFY(!QFile::exists(file));
  }

  // The wall time jumps past the lock's age while its holder uploads (a suspend, a clock set
  // forward), and another pass takes the lock over: the first holder starts no further item and
  // leaves the new holder's lock in place.
  void takenOverHolderStartsNoFurtherItem() {
    Fixture f;
    f.enable();
    f.library.add(f.pictures.path(), "a.jpg", kShot, "a.jpg");
    f.library.add(f.pictures.path(), "b.jpg", kShot + 1, "b.jpg");
    std::unique_ptr<PassLock> other;
    bool took = false;
    QObject::connect(&f.core, &app::test::FakeCore::requestArrived, [&](const QString& command) {
      if (command != "upload_file" || other) return;
      f.clock.setEpochMs(f.clock.epochMs() + 150 * 1000);
      other = std::make_unique<PassLock>(f.lock(), f.clock);
      took = *other->acquire();
    });
    QVERIFY(f.run().ok());
    QVERIFY(took);
    QCOMPARE(f.uploads().size(), 1);
    QVERIFY(QFile::exists(f.lock()));
    other->release();
    QVERIFY(!QFile::exists(f.lock()));
  }

  // A stop or the deadline before the first item: nothing sent, the phase stays running, the lock
  // is released.
  void stopOrDeadlineBeforeTheFirstItem_data() {
    QTest::addColumn<bool>("stop");
    QTest::newRow("stop") << true;
    QTest::newRow("deadline") << false;
  }
  void stopOrDeadlineBeforeTheFirstItem() {
    QFETCH(bool, stop);
    Fixture f;
    f.enable();
    f.library.add(f.pictures.path(), "a.jpg", kShot, "a.jpg");
    if (stop)
      QObject::connect(f.uploader.get(), &PhotoUploader::changed, [&] {
        if (f.uploader->phase() == PhotoUploadPhase::Running) f.uploader->stop();
      });
    else
      f.uploader->setDeadline(f.clock.epochMs() - 1);
    QVERIFY(f.run().ok());
    QVERIFY(f.uploads().isEmpty());
    QCOMPARE(int(f.uploader->phase()), int(PhotoUploadPhase::Running));
    QCOMPARE(f.uploader->pending(), 1);
    QVERIFY(!QFile::exists(f.lock()));
  }

  // A failed upload: error phase with the core's text; the items before it stay recorded, the
  // failed one is sent again by the next pass.
  void uploadFailure() {
    Fixture f;
    f.enable();
    f.library.add(f.pictures.path(), "a.jpg", kShot, "a.jpg");
    f.library.add(f.pictures.path(), "b.jpg", kShot + 1, "b.jpg");
    f.core.script("upload_file",
                  {Answer::ok(QJsonObject{}), Answer::error("нет места на сервере")});
    QVERIFY(f.run().ok());
    QCOMPARE(int(f.uploader->phase()), int(PhotoUploadPhase::Error));
    QCOMPARE(*f.uploader->error(), QString("нет места на сервере"));
    QCOMPARE(f.uploader->sent(), QStringList{"a.jpg"});
    QVERIFY(readAll(f.settings()).contains(R"("since":"2024-05-03T11:07:09.000Z")"));
    QVERIFY(!QFile::exists(f.lock()));

    f.core.script("upload_file", {Answer::ok(QJsonObject{})});
    f.remake();
    QVERIFY(f.run().ok());
    QCOMPARE(f.uploads().size(), 3);
    QCOMPARE(f.uploads().last().at(0), f.pictures.path() + "/b.jpg");
    QCOMPARE(f.uploader->sent(), (QStringList{"a.jpg", "b.jpg"}));
  }

  // An item whose file is not on the device yet ends the pass before it; later items wait.
  void itemNotOnTheDevice() {
    Fixture f;
    f.enable();
    f.library.add(f.pictures.path(), "a.jpg", kShot, "IMG_1.JPG");
    f.library.add(f.pictures.path(), "b.jpg", kShot + 1, "b.jpg");
    f.library.files.remove("a.jpg");
    QVERIFY(f.run().ok());
    QVERIFY(f.uploads().isEmpty());
    QCOMPARE(int(f.uploader->phase()), int(PhotoUploadPhase::Idle));
    QCOMPARE(*f.uploader->error(), QString("Снимок «IMG_1.JPG» пока недоступен на телефоне"));
  }

  void serverNames_data() {
    QTest::addColumn<qint64>("createdAt");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("video");
    QTest::addColumn<QString>("name");
    QTest::newRow("photo") << kShot << "IMG_0042.HEIC" << false
                           << "2024-05-03 14.07.09 IMG_0042.HEIC";
    QTest::newRow("untitled video") << kShot << "" << true << "2024-05-03 14.07.09 video.mov";
    QTest::newRow("untitled photo") << kShot << "" << false << "2024-05-03 14.07.09 photo.jpg";
    // 2023-12-31 21:05:01 UTC is already the new year in local time.
    QTest::newRow("local new year")
        << qint64(1704056701) << "a b.png" << false << "2024-01-01 00.05.01 a b.png";
  }
  void serverNames() {
    QFETCH(qint64, createdAt);
    QFETCH(QString, title);
    QFETCH(bool, video);
    QFETCH(QString, name);
    QCOMPARE(PhotoUploader::serverName({"id", createdAt, title, video}), name);
  }

  void insideFolder_data() {
    QTest::addColumn<QString>("path");  // inside a scratch folder with tmp/, tmp2/ and links
    QTest::addColumn<bool>("inside");
    QTest::newRow("file in tmp") << "tmp/a.jpg" << true;
    QTest::newRow("file deeper in tmp") << "tmp/d/a.jpg" << true;
    QTest::newRow("tmp2 shares the prefix") << "tmp2/a.jpg" << false;
    QTest::newRow("the folder itself") << "tmp" << false;
    QTest::newRow("dot-dot out of tmp") << "tmp/../tmp2/a.jpg" << false;
    QTest::newRow("link in tmp to a folder outside") << "tmp/out/a.jpg" << false;
    QTest::newRow("missing file") << "tmp/none.jpg" << false;
  }
  void insideFolder() {
    QFETCH(QString, path);
    QFETCH(bool, inside);
    QTemporaryDir dir;
    for (const char* file : {"tmp/a.jpg", "tmp/d/a.jpg", "tmp2/a.jpg"})
      QVERIFY(writeAll(dir.path() + "/" + file, "x"));
    QVERIFY(QFile::link(dir.path() + "/tmp2", dir.path() + "/tmp/out"));
    QCOMPARE(app::insideFolder(dir.path() + "/" + path, dir.path() + "/tmp"), inside);
  }

  // The pictures folder: images by extension anywhere below it, videos when asked, created from
  // the given time up to a day ahead, oldest first.
  void picturesFolder() {
    app::test::FakeClock clock;
    clock.setEpochMs(QDateTime::currentMSecsSinceEpoch());
    QTemporaryDir dir;
    for (const char* file : {"a.jpg", "sub/b.PNG", "c.mov", "notes.txt", "d.heic"})
      QVERIFY(writeAll(dir.path() + "/" + file, "x"));
    // d.heic was made a minute before the others where the file system records no birth time.
    const QString older = dir.path() + "/d.heic";
    const bool birth = QFileInfo(older).birthTime().isValid();
    QVERIFY(app::test::setModified(older, clock.epochMs() - 60 * 1000));
    app::PicturesFolder folder(dir.path(), clock);
    QVERIFY(folder.hasAccess());
    const auto ids = [](const QList<PhotoItem>& items) {
      QStringList out;
      for (const auto& item : items) out << item.id + (item.isVideo ? "*" : "");
      return out;
    };
    const qint64 hourAgo = clock.epochMs() - 3600 * 1000;
    QStringList images = ids(folder.since(hourAgo, false));
    QStringList all = ids(folder.since(hourAgo, true));
    if (birth) {
      // Same creation second for all: ties by path.
      QCOMPARE(images, (QStringList{"a.jpg", "d.heic", "sub/b.PNG"}));
      QCOMPARE(all, (QStringList{"a.jpg", "c.mov*", "d.heic", "sub/b.PNG"}));
    } else {
      QCOMPARE(images, (QStringList{"d.heic", "a.jpg", "sub/b.PNG"}));
      QCOMPARE(all, (QStringList{"d.heic", "a.jpg", "c.mov*", "sub/b.PNG"}));
    }
    QVERIFY(folder.since(clock.epochMs() + 3600 * 1000, true).isEmpty());
    // Created in the future beyond a day: not yet.
    clock.setEpochMs(clock.epochMs() - 2 * 86400 * 1000);
    QVERIFY(folder.since(0, true).isEmpty());

    const PhotoItem b{"sub/b.PNG", 0, "b.PNG", false};
    QCOMPARE(*folder.fileOf(b), dir.path() + "/sub/b.PNG");
    QVERIFY(QFile::remove(dir.path() + "/sub/b.PNG"));
    QVERIFY(!folder.fileOf(b));
    QVERIFY(!app::PicturesFolder(dir.path() + "/none", clock).hasAccess());
  }
};

QTEST_GUILESS_MAIN(PhotoUploadTest)
#include "photo_upload_test.moc"
