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

#include <nlohmann/json.hpp>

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

// Each test builds its own Session, which signs in, loads the root and leaves the browser ready
// for openPlace and openNamed, and then compares the browser's listing with the fake server's demo
// content. Operations deliver their outcome to a callback, so they go through `ran`, which starts
// one and waits for its Result. Beside the browser a test can plant files and count requests
// through `core.server`, send a command past the browser with `core.direct`, and read the calls
// recorded by the host. Within one test the steps build on each other: crumbs, open place and
// listing carry over from one operation to the next.
template <class T, class F>
Result<T> ran(F&& start) {
  return awaited<Result<T>>([&](auto deliver) { start(deliver); });
}

// The names of the current listing, for comparison as a set. When there is no listing at all the
// result is empty too, just as for an empty folder, so tests that care about the difference look
// at `items()` directly.
QStringList itemNames(const FilesBrowser& browser) {
  QStringList out;
  for (const Node& node : browser.items().value_or(QList<Node>()))
    out << node.value("name").toString();
  // Sorting makes the expected lists independent of the order in which the server lists. QString
  // compares UTF-16 units here, so Latin names come before Cyrillic ones: "one.txt" stands before
  // "Документы".
  out.sort();
  return out;
}

// Looks in the listing that is open now and returns a copy of the first node with that name, so
// the node stays usable after the listing changes. Callers that dereference the result at once
// rely on the name being listed.
std::optional<Node> itemNamed(const FilesBrowser& browser, const QString& name) {
  for (const Node& node : browser.items().value_or(QList<Node>()))
    if (node.value("name").toString() == name) return node;
  return std::nullopt;
}

// The first place of that kind among those the last loadRoot gave, or nothing when the server
// offers none of that kind.
std::optional<Place> placeOf(const FilesBrowser& browser, PlaceKind kind) {
  for (const Place& place : browser.places())
    if (place.kind == kind) return place;
  return std::nullopt;
}

// The browser of a signed-in core, its private folder in the test's home.
struct Session {
  Session() {
    core.signIn();
    // The answer is set up before any test opens a file, because openFile is handed to the host.
    // Tests that reach another host method add their own answer, as organising does for quickLook.
    core.host.answer(app::kWindowChannel, "openFile", app::HostAnswer::of(true));
    // The private folder is put inside the test's home, so copies land under
    // `<home>/.cache/Skerry/default/`, the prefix that later checks compare with, and the cache of
    // the user running the tests is left alone.
    browser = std::make_unique<FilesBrowser>(*core.state,
                                             FilesBrowser::Options{core.home.path() + "/.cache"});
    const Result<app::Done> loaded = ran<app::Done>([&](auto d) { browser->loadRoot(d); });
    QVERIFY(loaded.ok());
    // Two separate checks are needed: an operation can end with an ok Result while the browser
    // keeps a failure to show in `error()`.
    QVERIFY2(!browser->error(), qPrintable(browser->error().value_or("")));
  }
  // Opens a folder by its name in the current listing, so its parent has to be open already:
  // "Общие" can be opened only once the file server that holds it is.
  void openNamed(const QString& name) {
    const std::optional<Node> node = itemNamed(*browser, name);
    QVERIFY2(node, qPrintable(name));
    QVERIFY(ran<app::Done>([&](auto d) { browser->openFolder(*node, {}, d); }).ok());
    QVERIFY2(!browser->error(), qPrintable(browser->error().value_or("")));
  }
  // The place comes from the root's list and not from the listing, so it can be opened whenever
  // loadRoot has run. The label is only a text for the place and no test here looks at it.
  void openPlace(PlaceKind kind) {
    const std::optional<Place> place = placeOf(*browser, kind);
    QVERIFY2(place, qPrintable(app::placeKindName(kind)));
    QVERIFY(ran<app::Done>([&](auto d) { browser->openPlace(*place, "label", d); }).ok());
    QVERIFY2(!browser->error(), qPrintable(browser->error().value_or("")));
  }
  // A running total since the server started. Tests therefore note the count before an operation
  // and compare the difference, never the number itself.
  int contentFetches() const { return int(core.server->requests("GET files/*/content").size()); }

  RealCore core;
  // Declared after `core` so that it is destroyed first: the browser was built on `*core.state`,
  // which must still be there while the browser goes away.
  std::unique_ptr<FilesBrowser> browser;
};

}  // namespace

// Qt Test runs each private slot as one test. As every slot makes its own Session, with its own
// home, core and server, nothing trashed or uploaded in one test is seen by another.
class FilesBrowserCoreTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // The root: the server's places in their order, each ready, titled by the server in Russian.
  void root() {
    Session s;
    QVERIFY(s.browser->serverPlaces());
    QList<PlaceKind> kinds;
    QStringList russian;
    QStringList english;
    const auto en = app::makeLEn();
    const auto ru = app::makeLRu();
    for (const Place& place : s.browser->places()) {
      kinds << place.kind;
      QVERIFY2(place.ready(), qPrintable(app::placeKindName(place.kind)));
      russian << app::placeLabel(*ru, place);
      english << app::placeLabel(*en, place);
    }
    QList<PlaceKind> all;
    // The expected order is the numeric order of PlaceKind from 0 up. Comparing the whole list
    // also catches a place that is missing, listed twice or moved, so a new kind has to be known
    // to the fake server as well.
    for (int i = 0; i < app::kPlaceKinds; ++i) all << PlaceKind(i);
    QCOMPARE(kinds, all);
    QCOMPARE(russian.first(), QString("Мой диск"));
    QCOMPARE(english.mid(0, 3), QStringList({"My drive", "Shared with me", "My teams"}));
    QVERIFY(s.browser->atRoot());
    // At the root the listing is present but empty, which differs from no listing at all; what the
    // root shows comes from `places()`.
    QCOMPARE(s.browser->items(), std::optional<QList<Node>>(QList<Node>()));
  }

  // My drive, a team storage and Shared with me, opened from their places.
  void storages() {
    Session s;
    s.openPlace(PlaceKind::Personal);
    QCOMPARE(s.browser->place(), std::optional<PlaceKind>(PlaceKind::Personal));
    QCOMPARE(itemNames(*s.browser), QStringList({"Документы", "План.md", "Фото"}));
    QVERIFY(s.browser->canSelect());
    QVERIFY(s.browser->canCreate());
    s.openNamed("Документы");
    QCOMPARE(itemNames(*s.browser), QStringList({"Заметки.txt", "Отчёт 2024.docx"}));
    // One crumb for the place and one for the folder opened in it. Going up removes the last,
    // which brings back the drive's own listing.
    QCOMPARE(s.browser->crumbs().size(), 2);
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->up(d); }).ok());
    QCOMPARE(itemNames(*s.browser), QStringList({"Документы", "План.md", "Фото"}));

    QVERIFY(ran<app::Done>([&](auto d) { s.browser->loadRoot(d); }).ok());
    s.openPlace(PlaceKind::Teams);
    // The teams place lists storages and is not itself a folder, which is why `inList()` holds
    // here; the files appear only after one of the teams is opened.
    QVERIFY(s.browser->inList());
    QCOMPARE(itemNames(*s.browser), QStringList({"Отдел продаж"}));
    s.openNamed("Отдел продаж");
    QCOMPARE(itemNames(*s.browser), QStringList({"Договоры", "Прайс.csv"}));
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->loadRoot(d); }).ok());
    s.openPlace(PlaceKind::Shared);
    QCOMPARE(itemNames(*s.browser), QStringList({"Черновик.txt"}));
    QVERIFY(s.browser->canDecline());
  }

  // The external storages: the connections, then the entries of a folder of one.
  void externalStorages() {
    Session s;
    s.openPlace(PlaceKind::External);
    QVERIFY(s.browser->inExternal());
    QCOMPARE(itemNames(*s.browser), QStringList({"Архив", "Файловый сервер"}));
    // This connection is read-only and the next one can be written to, so the pair shows that
    // rights are taken per connection.
    const Node archive = *itemNamed(*s.browser, "Архив");
    QCOMPARE(app::canOf(archive),
             (QJsonObject{{"read", true}, {"create_children", false}, {"write", false}}));
    const Node server = *itemNamed(*s.browser, "Файловый сервер");
    QVERIFY(server.value("id").toString().startsWith("ext:"));
    // An empty path stands for the top of the connection. Entries further down carry their path
    // from there.
    QCOMPARE(server.value("external").toObject().value("path").toString(), QString());
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->openFolder(server, {}, d); }).ok());
    QCOMPARE(itemNames(*s.browser), QStringList({"Общие"}));
    QVERIFY(s.browser->canCreate());
    s.openNamed("Общие");
    QCOMPARE(itemNames(*s.browser), QStringList({"readme.txt", "Инструкции"}));
    const Node readme = *itemNamed(*s.browser, "readme.txt");
    QVERIFY(app::isExternal(readme));
    // For an external file too, download delivers the path of a local copy, which is read back to
    // prove that the bytes came through.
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
    s.openPlace(PlaceKind::Personal);
    const Node plan = *itemNamed(*s.browser, "План.md");
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->openFile(plan, d); }).ok());
    QCOMPARE(s.core.host.methods(), QStringList({"openFile"}));
    // A recorded call keeps its arguments in its second part, and the value of an argument in turn
    // sits in the second part of its entry; this takes the first argument of openFile, the path.
    const QString path = s.core.host.calls.first().second.first().second.toString();
    const QString open = s.core.home.path() + "/.cache/Skerry/default/open/";
    QVERIFY2(path.startsWith(open), qPrintable(path));
    QCOMPARE(QFileInfo(path).fileName(), QString("План.md"));
    // No execute bit may remain for owner, group or others, so that handing the copy to the host
    // opens it as a document and cannot run it.
    QVERIFY(
        !(QFileInfo(path).permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther)));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray::fromStdString(s.core.server->content(
                                 plan.value("id").toString().toStdString())));
    // In Qt's permission flags the last two hex digits are the rights of the group and of others,
    // so this requires that neither has any right to the folder.
    QCOMPARE(QFileInfo(open).permissions() & 0x0077, QFileDevice::Permissions());
    // Closed here because the same QFile is opened again below, first to append and then to read.
    file.close();

    // Opened again unchanged: the same copy. Changed by the user: it stays, the next open
    // fetches beside it.
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->openFile(plan, d); }).ok());
    QCOMPARE(s.core.host.calls.last().second.first().second.toString(), path);
    // Appending makes the file differ from what was recorded when it was fetched, which is how the
    // browser can tell that the user has changed it.
    QVERIFY(file.open(QIODevice::Append));
    file.write("\n- мои заметки\n");
    file.close();
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->openFile(plan, d); }).ok());
    const QString beside = s.core.host.calls.last().second.first().second.toString();
    QCOMPARE(QFileInfo(beside).fileName(), QString("План.md"));
    // Only the folder gets the suffix: a first copy in `<folder>/План.md` is followed by
    // `<folder>-2/План.md`. The file keeps its own name, which is what the user sees in the
    // program that opens it.
    QCOMPARE(QFileInfo(beside).dir().dirName(), QFileInfo(path).dir().dirName() + "-2");
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().endsWith("- мои заметки\n"));

    QVERIFY(ran<app::Done>([&](auto d) { s.browser->loadRoot(d); }).ok());
    s.openPlace(PlaceKind::Recent);
    QVERIFY(itemNames(*s.browser).contains("План.md"));

    // Offline favourites on and the plan a favourite: its offline copy opens, nothing is fetched.
    QVERIFY(s.core.direct("offline_favorites_set", {{"on", true}}).ok());
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->setFavorite(plan, true, d); }).ok());
    QVERIFY(s.core.direct("offline_favorites_sync").ok());
    // The browser goes by the state and not by the core directly, so the state has to be read
    // again after the setting was changed past it with `direct`.
    QVERIFY(s.core.refresh());
    QVERIFY(s.core.state->offlineFavoritesOn());
    // `plan` was read before it was marked, so the star is set by hand on a copy. Without it the
    // node would not count as a favourite and the offline copy would not be considered.
    Node favourite = plan;
    favourite.insert("favorite", true);
    const int fetched = s.contentFetches();
    const Result<QString> offline =
        ran<QString>([&](auto d) { s.browser->download(favourite, d); });
    QVERIFY2(offline.ok(), qPrintable(offline.failure().text));
    // A path outside the folder of opened files, together with the unchanged fetch count, proves
    // that the copy kept by the core was used and not one downloaded earlier in this test.
    QVERIFY2(!offline.value().startsWith(open), qPrintable(offline.value()));
    QCOMPARE(s.contentFetches(), fetched);
    // Another etag: the copy is not that version, so the file is fetched.
    favourite.insert("etag", "another");
    const Result<QString> fresh = ran<QString>([&](auto d) { s.browser->download(favourite, d); });
    QVERIFY2(fresh.ok(), qPrintable(fresh.failure().text));
    QVERIFY(fresh.value().startsWith(open));
    QCOMPARE(s.contentFetches(), fetched + 1);
  }

  // A record of the server that names a local file (an executable one, outside the private
  // folder) as its copy: listed without that key, and opened only from a fresh download, also
  // through a shortcut and when handed over as it came.
  void aServerChosenPathIsNeverOpened() {
    Session s;
    const QString runMe = s.core.home.path() + "/Downloads/run-me.sh";
    QVERIFY(QDir().mkpath(QFileInfo(runMe).path()));
    QFile script(runMe);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho owned\n");
    script.close();
    // The rights are 0755, so the script could be opened and run by anyone. What keeps it from
    // being opened must then be the browser's choice of path and not the file's permissions.
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                  QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                  QFile::ExeOther));
    const std::string home = s.core.server->root_of(s.core.server->personal_storage("anna"));
    const std::string id = s.core.server->put_file(home, "Отчёт.txt", "текст с сервера");
    s.core.server->make_shortcut(home, id, "Ярлык отчёта");
    // `offline_path` is the key under which the browser itself records an offline copy, so a value
    // coming from the server looks exactly like one of its own.
    s.core.server->set_node_extra(id, nlohmann::json{{"offline_path", runMe.toStdString()},
                                                     {"local_path", runMe.toStdString()}});
    // The core hands the keys on as the server sent them.
    const app::Reply info = s.core.direct("node_info", {{"node_id", QString::fromStdString(id)}});
    QVERIFY(info.ok());
    // This proves that the keys get as far as the browser. Without it, their absence from the
    // listing below could be the work of the server or the core.
    QCOMPARE(info->value("offline_path").toString(), runMe);
    // Offline favourites have to be on, since only then does opening a favourite look for a local
    // copy at all.
    QVERIFY(s.core.direct("offline_favorites_set", {{"on", true}}).ok());
    QVERIFY(s.core.refresh());

    s.openPlace(PlaceKind::Personal);
    const std::optional<Node> listed = itemNamed(*s.browser, "Отчёт.txt");
    QVERIFY(listed);
    QVERIFY(!listed->contains("offline_path"));
    QVERIFY(!listed->contains("local_path"));
    // This node skips the listing, where the keys are dropped, and still carries both of them. The
    // star added to it leads download to the offline copies, the branch where a local path could
    // be used.
    Node handed = info.value();
    handed.insert("favorite", true);
    const QString open = s.core.home.path() + "/.cache/Skerry/default/open/";
    for (const Node& node : {*listed, *itemNamed(*s.browser, "Ярлык отчёта"), handed}) {
      // The recorded calls are emptied for each node, so that `methods()` and `calls.first()`
      // speak of this round only.
      s.core.host.calls.clear();
      const int fetched = s.contentFetches();
      QVERIFY(ran<app::Done>([&](auto d) { s.browser->openFile(node, d); }).ok());
      QCOMPARE(s.core.host.methods(), QStringList({"openFile"}));
      const QString path = s.core.host.calls.first().second.first().second.toString();
      QVERIFY2(path.startsWith(open), qPrintable(path));
      // Each of the three openings must cost exactly one fetch, even though all of them end at the
      // same file.
      QCOMPARE(s.contentFetches(), fetched + 1);
      QFile copy(path);
      QVERIFY(copy.open(QIODevice::ReadOnly));
      QCOMPARE(QString::fromUtf8(copy.readAll()), QString("текст с сервера"));
    }
    QFile untouched(runMe);
    QVERIFY(untouched.open(QIODevice::ReadOnly));
    QCOMPARE(untouched.readAll(), QByteArray("#!/bin/sh\necho owned\n"));
  }

  // Three uploads, the second failing: the first is listed after the reload, the third never
  // went.
  void uploadStopsAtAFailure() {
    Session s;
    s.openPlace(PlaceKind::Personal);
    const QString dir = s.core.home.path() + "/upload";
    QVERIFY(QDir().mkpath(dir));
    // "two.txt" is deliberately not created, which is what makes the second of the three uploads
    // fail.
    for (const char* name : {"one.txt", "three.txt"}) {
      QFile file(dir + "/" + name);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(name);
    }
    const Result<QStringList> sent = ran<QStringList>([&](auto d) {
      s.browser->upload({dir + "/one.txt", dir + "/two.txt", dir + "/three.txt"}, d);
    });
    QVERIFY(!sent.ok());
    QVERIFY(!sent.failure().text.isEmpty());
    // The progress is cleared after a failure as well, or the page would go on showing an upload
    // that has ended.
    QCOMPARE(s.browser->uploadTotal(), 0);
    QCOMPARE(itemNames(*s.browser), QStringList({"one.txt", "Документы", "План.md", "Фото"}));
  }

  // Trashed from the drive, listed in the trash, restored.
  void trashAndRestore() {
    Session s;
    s.openPlace(PlaceKind::Personal);
    const Node plan = *itemNamed(*s.browser, "План.md");
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->deleteNode(plan, d); }).ok());
    QCOMPARE(itemNames(*s.browser), QStringList({"Документы", "Фото"}));
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->loadRoot(d); }).ok());
    s.openPlace(PlaceKind::Trash);
    QVERIFY(s.browser->inTrash());
    QCOMPARE(itemNames(*s.browser), QStringList({"План.md", "Старый план.md", "Черновики 2023"}));
    QVERIFY(ran<app::Done>([&](auto d) {
              // The node is looked up in the trash listing when the operation starts, since the
              // one read from the drive earlier describes the file before it was trashed.
              s.browser->restore(*itemNamed(*s.browser, "План.md"), d);
            }).ok());
    QCOMPARE(itemNames(*s.browser), QStringList({"Старый план.md", "Черновики 2023"}));
    const Result<app::TrashCounts> emptied =
        ran<app::TrashCounts>([&](auto d) { s.browser->emptyTrash(d); });
    QVERIFY2(emptied.ok(), qPrintable(emptied.failure().text));
    // Two are deleted because the trash held three and one was restored just before. The restored
    // file has to survive this, which the last check of the drive confirms.
    QCOMPARE(emptied.value().deleted, 2);
    QCOMPARE(emptied.value().failed, 0);
    QVERIFY(s.browser->items()->isEmpty());
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->loadRoot(d); }).ok());
    s.openPlace(PlaceKind::Personal);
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
    s.openPlace(PlaceKind::Personal);
    const Node view = *itemNamed(*s.browser, "Вид.png");
    // The whole listing is given as the cells in view. Folders and the text file are passed over,
    // so just one thumbnail is expected below.
    s.browser->thumbnails().setInView(*s.browser->items());
    const QString id = view.value("id").toString();
    WAIT_FOR(s.browser->thumbnails().loading().isEmpty());
    QVERIFY(s.browser->thumbnails().paths().contains(id));
    QCOMPARE(s.browser->thumbnails().paths().size(), 1);
    QVERIFY(s.browser->thumbnails().paths().value(id).startsWith(s.core.home.path() +
                                                                 "/.cache/Skerry/default/thumbs/"));
    // The longer side is brought down to 168 and the other follows in proportion: 300 * 168 / 400
    // = 126.
    QCOMPARE(s.browser->thumbnails().image(id).size(), QSize(168, 126));
  }

  // New folder, rename, copy, move, a shortcut and its target shown by Quick Look.
  void organising() {
    Session s;
    s.core.host.answer(app::kWindowChannel, "quickLook", app::HostAnswer::of(QVariant()));
    s.openPlace(PlaceKind::Personal);
    // The last crumb is the folder now open, here the top of the personal drive. Copying `plan`
    // into it puts the copy beside the original, so a new name has to be found.
    const QString home = s.browser->crumbs().last().id;
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->createFolder("Архив", d); }).ok());
    QVERIFY(itemNamed(*s.browser, "Архив"));
    QVERIFY(ran<app::Done>([&](auto d) {
              s.browser->rename(*itemNamed(*s.browser, "Архив"), "Архив 2024", d);
            }).ok());
    QCOMPARE(itemNames(*s.browser), QStringList({"Архив 2024", "Документы", "План.md", "Фото"}));
    const Node plan = *itemNamed(*s.browser, "План.md");
    const Node archive = *itemNamed(*s.browser, "Архив 2024");
    const QString archiveId = archive.value("id").toString();

    const Result<QString> copy = ran<QString>([&](auto d) { s.browser->copyTo(plan, home, d); });
    QVERIFY2(copy.ok(), qPrintable(copy.failure().text));
    QVERIFY(itemNamed(*s.browser, copy.value()));
    QVERIFY(copy.value() != "План.md");
    // A move delivers the name the file has at its target. The archive is still empty, so the name
    // does not have to change.
    QCOMPARE(ran<QString>([&](auto d) {
               s.browser->moveTo(*itemNamed(*s.browser, copy.value()), archiveId, d);
             }).value(),
             copy.value());
    QVERIFY(!itemNamed(*s.browser, copy.value()));
    const Result<QString> shortcut =
        ran<QString>([&](auto d) { s.browser->createShortcut(plan, archiveId, d); });
    QVERIFY2(shortcut.ok(), qPrintable(shortcut.failure().text));

    QVERIFY(ran<app::Done>([&](auto d) { s.browser->openFolder(archive, {}, d); }).ok());
    // The moved copy and the shortcut. The shortcut is then found by what it is and not by its
    // name, as that name was chosen elsewhere.
    QCOMPARE(s.browser->items()->size(), 2);
    std::optional<Node> link;
    for (const Node& node : *s.browser->items())
      if (app::isShortcut(node)) link = node;
    QVERIFY(link);
    const Result<Node> target = ran<Node>([&](auto d) { s.browser->resolve(*link, d); });
    QVERIFY2(target.ok(), qPrintable(target.failure().text));
    QCOMPARE(target.value().value("id"), plan.value("id"));
    // Quick Look is given the shortcut and not its target; the file name checked below shows that
    // the target's content was fetched and handed to the host.
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->quickLook(*link, d); }).ok());
    QCOMPARE(s.core.host.methods(), QStringList({"quickLook"}));
    QCOMPARE(QFileInfo(s.core.host.calls.last().second.first().second.toString()).fileName(),
             QString("План.md"));
  }

  // Favorites lists what was marked and loses a row when unmarked; a share is declined at the
  // top of Shared with me.
  void favoritesAndDecline() {
    Session s;
    s.openPlace(PlaceKind::Personal);
    const Node plan = *itemNamed(*s.browser, "План.md");
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->setFavorite(plan, true, d); }).ok());
    QCOMPARE(itemNamed(*s.browser, "План.md")->value("favorite"), QJsonValue(true));
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->loadRoot(d); }).ok());
    s.openPlace(PlaceKind::Favorites);
    QCOMPARE(itemNames(*s.browser), QStringList({"План.md"}));
    QVERIFY(ran<app::Done>([&](auto d) {
              s.browser->setFavorite(*itemNamed(*s.browser, "План.md"), false, d);
            }).ok());
    QVERIFY(s.browser->items()->isEmpty());
    // The row was taken out of the listing in place. Reading the list again shows that the server
    // forgot the mark too; the declined share is checked in the same way below.
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->refresh(d); }).ok());
    QVERIFY(s.browser->items()->isEmpty());

    QVERIFY(ran<app::Done>([&](auto d) { s.browser->loadRoot(d); }).ok());
    s.openPlace(PlaceKind::Shared);
    QVERIFY(s.browser->canDecline());
    QVERIFY(ran<app::Done>([&](auto d) {
              s.browser->decline(*itemNamed(*s.browser, "Черновик.txt"), d);
            }).ok());
    QVERIFY(s.browser->items()->isEmpty());
    QVERIFY(ran<app::Done>([&](auto d) { s.browser->refresh(d); }).ok());
    QVERIFY(s.browser->items()->isEmpty());
  }

  // A trash longer than the server's page is listed whole.
  void wholeTrash() {
    Session s;
    const std::string home = s.core.server->root_of(s.core.server->personal_storage("anna"));
    for (int i = 0; i < 150; ++i)
      s.core.server->trash_node(s.core.server->put_file(home, "t" + std::to_string(i), "x"));
    s.openPlace(PlaceKind::Trash);
    // The demo's two and these.
    QCOMPARE(s.browser->items()->size(), 152);
    QSet<QString> ids;
    for (const Node& node : *s.browser->items()) ids.insert(node.value("id").toString());
    // Counting distinct ids rules out a page that was read twice, which the total alone could hide
    // if another page were missing.
    QCOMPARE(ids.size(), 152);
    // The server gave it in pages.
    QVERIFY(s.core.server->requests("GET trash").size() >= 2);
  }
};

QTEST_MAIN(FilesBrowserCoreTest)
#include "files_browser_core_test.moc"
