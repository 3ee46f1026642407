// The files browser against the real core and the fake company server: the places, the
// storages, external connections, Recent and the trash, opening and uploading files.

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include "files/browser.h"
#include "support/real_core.h"
#include "support/wait.h"

using app::FilesBrowser;
using app::Node;
using app::Place;
using app::PlaceKind;
using app::Result;
using app::test::awaited;
using app::test::RealCore;

namespace {

template <class T, class F>
Result<T> ran(F&& start) {
  return awaited<Result<T>>([&](auto deliver) { start(deliver); });
}

QStringList itemNames(const FilesBrowser& browser) {
  QStringList out;
  for (const Node& node : browser.items().value_or(QList<Node>()))
    out << node.value("name").toString();
  out.sort();
  return out;
}

std::optional<Node> itemNamed(const FilesBrowser& browser, const QString& name) {
  for (const Node& node : browser.items().value_or(QList<Node>()))
    if (node.value("name").toString() == name) return node;
  return std::nullopt;
}

std::optional<Place> placeOf(const FilesBrowser& browser, PlaceKind kind) {
  for (const Place& place : browser.places())
    if (place.kind == kind) return place;
  return std::nullopt;
}

// The browser of a signed-in core, its private folder in the test's home.
struct Session {
  Session() {
    core.signIn();
    core.host.answer(app::kWindowChannel, "openFile", app::HostAnswer::of(true));
    browser = std::make_unique<FilesBrowser>(*core.state,
                                             FilesBrowser::Options{core.home.path() + "/.cache"});
    const Result<app::Done> loaded = ran<app::Done>([&](auto d) { browser->loadRoot(d); });
    QVERIFY(loaded.ok());
    QVERIFY2(!browser->error(), qPrintable(browser->error().value_or("")));
  }
  // Opens the storage root of the kind from the core's storages.
  void openStorage(const char* kind) {
    for (const QJsonObject& storage : browser->remotes())
      if (storage.value("kind").toString() == QLatin1String(kind)) {
        const Node root{{"id", storage.value("root_id")},
                        {"name", storage.value("title")},
                        {"type", "folder"},
                        {"can", storage.value("can")}};
        QVERIFY(ran<app::Done>([&](auto d) { browser->openFolder(root, {}, d); }).ok());
        QVERIFY2(!browser->error(), qPrintable(browser->error().value_or("")));
        return;
      }
    QFAIL(kind);
  }
  void openNamed(const QString& name) {
    const std::optional<Node> node = itemNamed(*browser, name);
    QVERIFY2(node, qPrintable(name));
    QVERIFY(ran<app::Done>([&](auto d) { browser->openFolder(*node, {}, d); }).ok());
    QVERIFY2(!browser->error(), qPrintable(browser->error().value_or("")));
  }
  int contentFetches() const { return int(core.server->requests("GET files/*/content").size()); }

  RealCore core;
  std::unique_ptr<FilesBrowser> browser;
};

}  // namespace

class FilesBrowserCoreTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // My drive, a team storage and Shared with me are listed through their roots.
  void storages() {
    Session s;
    QVERIFY(s.browser->serverPlaces());
    s.openStorage("personal");
    QCOMPARE(itemNames(*s.browser), QStringList({"Документы", "План.md", "Фото"}));
    QVERIFY(s.browser->canSelect());
    s.openNamed("Документы");
    QCOMPARE(itemNames(*s.browser), QStringList({"Заметки.txt", "Отчёт 2024.docx"}));
    QCOMPARE(s.browser->crumbs().size(), 2);
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->up(d); }).ok());
    QCOMPARE(itemNames(*s.browser), QStringList({"Документы", "План.md", "Фото"}));

    QVERIFY(ran<app::Done>([&](auto d) { s.browser->loadRoot(d); }).ok());
    s.openStorage("team");
    QCOMPARE(itemNames(*s.browser), QStringList({"Договоры", "Прайс.csv"}));
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->loadRoot(d); }).ok());
    s.openStorage("shared_with_me");
    QCOMPARE(itemNames(*s.browser), QStringList({"Черновик.txt"}));
  }

  // The external storages: the connections, then the entries of a folder of one.
  void externalStorages() {
    Session s;
    Place external;
    external.kind = PlaceKind::external;
    external.fromServer = true;
    QVERIFY(ran<app::Done>([&](auto d) {
              s.browser->openPlace(external, "External storages", d);
            }).ok());
    QVERIFY2(!s.browser->error(), qPrintable(s.browser->error().value_or("")));
    QVERIFY(s.browser->inExternal());
    QCOMPARE(s.browser->items()->size(), 1);
    const Node connection = s.browser->items()->first();
    QVERIFY(connection.value("id").toString().startsWith("ext:"));
    QCOMPARE(connection.value("external").toObject().value("path").toString(), QString());
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->openFolder(connection, {}, d); }).ok());
    QCOMPARE(itemNames(*s.browser), QStringList({"Общие"}));
    s.openNamed("Общие");
    QCOMPARE(itemNames(*s.browser), QStringList({"readme.txt"}));
    const Node readme = *itemNamed(*s.browser, "readme.txt");
    QVERIFY(app::FilesBrowser::isExternal(readme));
    const Result<QString> copy = ran<QString>([&](auto d) { s.browser->download(readme, d); });
    QVERIFY2(copy.ok(), qPrintable(copy.failure().text));
    QFile file(copy.value());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), QString("Общая папка отдела\n"));
  }

  // Opening a file: a copy in the private folder, handed to the host, then listed in Recent; an
  // offline copy with the node's etag opens without a download.
  void openingFiles() {
    Session s;
    s.openStorage("personal");
    const Node plan = *itemNamed(*s.browser, "План.md");
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->openFile(plan, d); }).ok());
    QCOMPARE(s.core.host.methods(), QStringList({"openFile"}));
    const QString path = s.core.host.calls.first().second.first().second.toString();
    const QString open = s.core.home.path() + "/.cache/Skerry/default/open/";
    QVERIFY2(path.startsWith(open), qPrintable(path));
    QCOMPARE(QFileInfo(path).fileName(), QString("План.md"));
    QVERIFY(
        !(QFileInfo(path).permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther)));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray::fromStdString(s.core.server->content(
                                 plan.value("id").toString().toStdString())));
    QCOMPARE(QFileInfo(open).permissions() & 0x0077, QFileDevice::Permissions());

    const std::optional<Place> recent = placeOf(*s.browser, PlaceKind::recent);
    QVERIFY(recent);
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->loadRoot(d); }).ok());
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->openPlace(*recent, "Recent", d); }).ok());
    QVERIFY2(!s.browser->error(), qPrintable(s.browser->error().value_or("")));
    QVERIFY(itemNames(*s.browser).contains("План.md"));

    // Offline favourites on and the plan a favourite: its offline copy opens, nothing is fetched.
    QVERIFY(s.core.direct("offline_favorites_set", {{"on", true}}).ok());
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->setFavorite(plan, true, d); }).ok());
    QVERIFY(s.core.direct("offline_favorites_sync").ok());
    QVERIFY(s.core.refresh());
    QVERIFY(s.core.state->offlineFavoritesOn());
    Node favourite = plan;
    favourite.insert("favorite", true);
    const int fetched = s.contentFetches();
    const Result<QString> offline =
        ran<QString>([&](auto d) { s.browser->download(favourite, d); });
    QVERIFY2(offline.ok(), qPrintable(offline.failure().text));
    QVERIFY2(!offline.value().startsWith(open), qPrintable(offline.value()));
    QCOMPARE(s.contentFetches(), fetched);
    // Another etag: the copy is not that version, so the file is fetched.
    favourite.insert("etag", "another");
    const Result<QString> fresh = ran<QString>([&](auto d) { s.browser->download(favourite, d); });
    QVERIFY2(fresh.ok(), qPrintable(fresh.failure().text));
    QVERIFY(fresh.value().startsWith(open));
    QCOMPARE(s.contentFetches(), fetched + 1);
  }

  // Three uploads, the second failing: the first is listed after the reload, the third never
  // went.
  void uploadStopsAtAFailure() {
    Session s;
    s.openStorage("personal");
    const QString dir = s.core.home.path() + "/upload";
    QVERIFY(QDir().mkpath(dir));
    for (const char* name : {"one.txt", "three.txt"}) {
      QFile file(dir + "/" + name);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(name);
    }
    const Result<int> sent = ran<int>([&](auto d) {
      s.browser->upload({dir + "/one.txt", dir + "/two.txt", dir + "/three.txt"}, d);
    });
    QVERIFY(!sent.ok());
    QVERIFY(!sent.failure().text.isEmpty());
    QCOMPARE(s.browser->uploadTotal(), 0);
    QCOMPARE(itemNames(*s.browser), QStringList({"one.txt", "Документы", "План.md", "Фото"}));
  }

  // Trashed from the drive, listed in the trash, restored.
  void trashAndRestore() {
    Session s;
    s.openStorage("personal");
    const Node plan = *itemNamed(*s.browser, "План.md");
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->deleteNode(plan, d); }).ok());
    QCOMPARE(itemNames(*s.browser), QStringList({"Документы", "Фото"}));
    Place trash;
    trash.kind = PlaceKind::trash;
    trash.fromServer = true;
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->loadRoot(d); }).ok());
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->openPlace(trash, "Trash", d); }).ok());
    QVERIFY2(!s.browser->error(), qPrintable(s.browser->error().value_or("")));
    QCOMPARE(itemNames(*s.browser), QStringList({"План.md"}));
    QVERIFY(ran<app::Done>([&](auto d) {
              s.browser->restore(*itemNamed(*s.browser, "План.md"), d);
            }).ok());
    QVERIFY(s.browser->items()->isEmpty());
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->loadRoot(d); }).ok());
    s.openStorage("personal");
    QCOMPARE(itemNames(*s.browser), QStringList({"Документы", "План.md", "Фото"}));
  }

  // A picture of the folder gets its thumbnail, fetched into the private folder and kept small.
  void thumbnail() {
    Session s;
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    QVERIFY(picture.save(&buffer, "PNG"));
    const std::string home = s.core.server->root_of(s.core.server->personal_storage("anna"));
    s.core.server->put_file(home, "Вид.png", png.toStdString());
    s.openStorage("personal");
    const Node view = *itemNamed(*s.browser, "Вид.png");
    s.browser->setThumbsInView(*s.browser->items());
    const QString id = view.value("id").toString();
    QVERIFY(app::test::until([&] { return s.browser->thumbsLoading().isEmpty(); }));
    QVERIFY(s.browser->thumbs().contains(id));
    QCOMPARE(s.browser->thumbs().size(), 1);
    QVERIFY(s.browser->thumbs().value(id).startsWith(s.core.home.path() +
                                                     "/.cache/Skerry/default/thumbs/"));
    QCOMPARE(s.browser->thumbImage(id).size(), QSize(168, 126));
  }

  // A trash longer than the server's page is listed whole.
  void wholeTrash() {
    Session s;
    const std::string home = s.core.server->root_of(s.core.server->personal_storage("anna"));
    for (int i = 0; i < 150; ++i)
      s.core.server->trash_node(s.core.server->put_file(home, "t" + std::to_string(i), "x"));
    Place trash;
    trash.kind = PlaceKind::trash;
    trash.fromServer = true;
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->openPlace(trash, "Trash", d); }).ok());
    QVERIFY2(!s.browser->error(), qPrintable(s.browser->error().value_or("")));
    QCOMPARE(s.browser->items()->size(), 150);
    QSet<QString> ids;
    for (const Node& node : *s.browser->items()) ids.insert(node.value("id").toString());
    QCOMPARE(ids.size(), 150);
    // The server gave it in pages.
    QVERIFY(s.core.server->requests("GET trash").size() >= 2);
  }
};

QTEST_MAIN(FilesBrowserCoreTest)
#include "files_browser_core_test.moc"
