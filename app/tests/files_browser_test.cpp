// The files browser's local names and folders, and its answers to a scripted core: what the
// company server cannot give (slow answers, the server out of reach, missing capabilities).

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "files/action_guard.h"
#include "files/browser.h"
#include "files/local_files.h"
#include "files/search.h"
#include "support/state_fixture.h"

using app::FilesBrowser;
using app::FilesSearch;
using app::Node;
using app::PlaceKind;
using app::Result;
using app::test::Answer;
using app::test::awaited;
using app::test::commands;
using app::test::object;
using app::test::StateFixture;

namespace {

// Drives FilesBrowser and FilesSearch with a scripted core, so a test decides what each command
// answers and when, and can read back the JSON that was sent. The usual path is to script a
// command, start an operation, wait for its end with `ran` or for a held request with WAIT_FOR,
// and then check the listing and the requests. A script replaces the earlier one of the same
// command, and a single scripted answer serves repeated calls. Held requests are numbered among
// those still waiting, so after index 0 is answered the next one becomes 0. The first tests need
// no core and cover file names, the private folder and texts.
QJsonObject requestAt(const app::test::FakeCore& core, int index) {
  return QJsonDocument::fromJson(core.requests().at(index)).object();
}

// The requests of one command, in order.
QList<QJsonObject> sentOf(const app::test::FakeCore& core, const QString& command) {
  QList<QJsonObject> out;
  for (int i = 0; i < core.requests().size(); ++i)
    if (requestAt(core, i).value("cmd").toString() == command) out << requestAt(core, i);
  return out;
}

QStringList names(const QList<Node>& nodes) {
  QStringList out;
  for (const Node& node : nodes) out << node.value("name").toString();
  return out;
}

// Keeps the order of the listing, so comparisons here check order as well as content. No listing
// gives the same result as an empty one.
QStringList itemNames(const FilesBrowser& browser) {
  return names(browser.items().value_or(QList<Node>()));
}

Node folder(const QString& id, const QString& name) {
  return {{"id", id}, {"name", name}, {"type", "folder"}};
}

QJsonArray list(const QList<Node>& nodes) {
  QJsonArray out;
  for (const Node& node : nodes) out.append(node);
  return out;
}

// A status with one signed-in storage, offline favourites as given.
QJsonObject status(bool offlineFavorites) {
  // Scripting this is not enough to turn offline favourites on: the state takes it over only when
  // the fixture's `refresh()` asks for the status.
  return {{"storages", QJsonArray{QJsonObject{{"key", "s1"}, {"logged_in", true}}}},
          {"offline_favorites", offlineFavorites}};
}

// Runs an operation to its end.
template <class T, class F>
Result<T> ran(F&& start) {
  return awaited<Result<T>>([&](auto deliver) { start(deliver); });
}

// A browser over a scripted core with its private folder in the fixture's home. Building it sends
// no request, so tests may count commands from zero.
class Browsing {
 public:
  Browsing() : browser(*fx.state, {fx.home.path() + "/.cache"}) {
    // By default there are no storages and no places, which lets loadRoot succeed in tests that
    // are not about the root. Tests that are replace these answers.
    fx.core.script("list_remote", {Answer::ok(QJsonArray{})});
    fx.core.script("places", {Answer::ok(QJsonObject{{"items", QJsonArray{}}})});
  }
  // Declared before the browser, which is built from its state and its home path, and so also
  // destroyed after it.
  StateFixture fx;
  FilesBrowser browser;
};

}  // namespace

class FilesBrowserTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void localNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("plain");
    // A name that is empty, "." or ".." cannot be used for a file, so the node's id takes its
    // place. The id "a/b:c" is cleaned in turn and gives "a_b_c".
    QTest::newRow("empty") << ""
                           << "a_b_c";
    QTest::newRow("dot") << "."
                         << "a_b_c";
    QTest::newRow("dot dot") << ".."
                             << "a_b_c";
    QTest::newRow("slash") << "a/b"
                           << "a_b";
    // Only the slash is replaced. The leading dots may stay, because ".._x" is an ordinary name
    // once nothing separates them from the rest.
    QTest::newRow("up and in") << "../x"
                               << ".._x";
    // Four control characters, each turned into one underscore: zero, tab, 0x7f and 0x85. The zero
    // is added as a QChar because a C string would end there.
    QTest::newRow("control characters")
        << QString("a") + QChar(0) + "b\tc\x7f" + QChar(0x85) << "a_b_c__";
    // The limit of 255 counts UTF-8 bytes and the extension is kept whole: 255 - 4 leaves 251
    // bytes for the letters before ".txt". In the Cyrillic row ".docx" takes 5, and the other 250
    // bytes hold 125 two-byte letters.
    QTest::newRow("300 bytes") << QString(296, 'n') + ".txt" << QString(251, 'n') + ".txt";
    // Two-byte letters: the cut never splits one.
    QTest::newRow("300 bytes, Cyrillic")
        << QString(148, QChar(0x44F)) + ".docx" << QString(125, QChar(0x44F)) + ".docx";
    // With no extension to keep, all 255 bytes go to the name.
    QTest::newRow("no extension") << QString(300, 'n') << QString(255, 'n');
  }
  void localNames() {
    QFETCH(QString, name);
    QFETCH(QString, plain);
    const Node node{{"id", "a/b:c"}, {"name", name}};
    QCOMPARE(app::plainFileName(node), plain);
    // Measured in bytes after conversion to UTF-8, since a QString's own length would count a
    // Cyrillic letter as one and let names through that are too long for the disk.
    QVERIFY(app::plainFileName(node).toUtf8().size() <= 255);
  }

  void thumbnailNames() {
    // The name is made of id, version and extension. Slash, colon and space become underscores,
    // the etag serves as the version, and of ".TAR.GZ" only the last part is kept, in lower case.
    QCOMPARE(app::thumbFileName({{"id", "a/b:c"}, {"name", "archive.TAR.GZ"}, {"etag", "v 1"}}),
             QString("a_b_c-v_1.gz"));
    // Without an etag the size is the version, so a file whose size changes gets a new thumbnail
    // name. A name without a dot is used whole as the extension.
    QCOMPARE(app::thumbFileName({{"id", "7"}, {"name", "README"}, {"size", 12}}),
             QString("7-12.readme"));
    // A null etag is no etag.
    QCOMPARE(
        app::thumbFileName({{"id", "7"}, {"name", "x.png"}, {"etag", QJsonValue()}, {"size", 5}}),
        QString("7-5.png"));
  }

  // Each level of the private folder is this user's folder and no link; ours are 0700.
  void privateFolderRefusesLinksAndStrangers() {
    QTemporaryDir dir;
    const QString base = dir.path() + "/cache";
    app::PrivateCache cache(base, {"Skerry", "default"});
    // `dir` creates the levels that do not exist yet and delivers the full path of the last one.
    const Result<QString> open = cache.dir({"open", "x"});
    QVERIFY2(open.ok(), qPrintable(open.failure().text));
    QCOMPARE(open.value(), base + "/Skerry/default/open/x");
    struct stat st {};
    for (const QString& level :
         QStringList{base + "/Skerry", base + "/Skerry/default", open.value()}) {
      QCOMPARE(::stat(QFile::encodeName(level).constData(), &st), 0);
      // The mask drops the bits for the file type, which stat reports in the same field, and
      // leaves the permissions.
      QCOMPARE(st.st_mode & 0777, 0700u);
    }
    // A level made wider by someone is narrowed again.
    QCOMPARE(::chmod(QFile::encodeName(open.value()).constData(), 0755), 0);
    // The second call finds the folder already there. It must succeed and put the mode right, so
    // existing levels are checked on each call and not just when they are created.
    QVERIFY(cache.dir({"open", "x"}).ok());
    QCOMPARE(::stat(QFile::encodeName(open.value()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);

    // A link planted at a level, at the top and deeper down.
    const QString elsewhere = dir.path() + "/elsewhere";
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(QFile::link(elsewhere, base + "/Skerry/default/thumbs"));
    // The link leads to a folder of this same user, so ownership alone would not reveal it; the
    // level has to be looked at without following the link.
    QVERIFY(!cache.dir({"thumbs"}).ok());
    QVERIFY(cache.dir({"thumbs"}).failure().text.contains("небезопасна"));
    // Here the base folder itself is the link. It is refused even when no level below it is asked
    // for, so the check begins at the base.
    app::PrivateCache linked(dir.path() + "/linked", {"Skerry"});
    QVERIFY(QFile::link(elsewhere, dir.path() + "/linked"));
    QVERIFY(!linked.dir({}).ok());
    // Nothing may have been created behind the links: the refusal has to come before the first
    // level is made.
    QVERIFY(QDir(elsewhere).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

    // Another owner's folder (only root can make one here).
    if (::geteuid() != 0) QSKIP("another owner's folder needs root to make");
    // Reached only as root, because QSKIP ends the test. Checks that need no such rights therefore
    // have to stand above this point.
    QVERIFY(QDir().mkpath(base + "/Skerry/default/stranger"));
    QCOMPARE(
        ::chown(QFile::encodeName(base + "/Skerry/default/stranger").constData(), 65534, 65534), 0);
    QVERIFY(!cache.dir({"stranger"}).ok());
  }

  // An open copy the user changed stays; the next fetch goes to a folder beside it.
  void changedOpenCopyIsKept() {
    QTemporaryDir dir;
    app::PrivateCache cache(dir.path() + "/cache", {"Skerry", "default"});
    // The path is only chosen here; the file does not exist until `fetch` writes it.
    const QString first = cache.openCopyPath("n1", "a.txt").value();
    QVERIFY(first.endsWith("/open/n1/a.txt"));
    // Stands in for a download and keeps its order: write the file, seal it, then remember the
    // stamp that sealing returned. That stamp is what openCopyPath later compares with the file to
    // see whether the user touched it.
    auto fetch = [&](const QString& path, const QByteArray& bytes) {
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      file.write(bytes);
      file.close();
      // The execute bits are set on purpose, so that the check below proves that sealFetched takes
      // them away.
      QVERIFY(file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeOther));
      const Result<app::LocalStamp> stamp = app::sealFetched(path);
      QVERIFY(stamp.ok());
      QVERIFY(!(QFileInfo(path).permissions() & (QFile::ExeOwner | QFile::ExeOther)));
      QVERIFY(cache.rememberFetched(path, stamp.value()).ok());
    };
    fetch(first, "v1");
    // Unchanged: the same place again.
    QCOMPARE(cache.openCopyPath("n1", "a.txt").value(), first);
    QFile edited(first);
    // From here on the file no longer matches its remembered stamp, so its place counts as taken
    // by the user's own work.
    QVERIFY(edited.open(QIODevice::Append));
    edited.write(" and the user's words");
    edited.close();
    const QString second = cache.openCopyPath("n1", "a.txt").value();
    // The number goes on the folder and not on the file, so the second copy still opens under the
    // name "a.txt".
    QVERIFY(second.endsWith("/open/n1-2/a.txt"));
    fetch(second, "v2");
    QFile kept(first);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("v1 and the user's words"));
    // A link in a copy's place is never written through.
    QVERIFY(QFile::remove(second));
    // The target of the link is never created. A test for existence that follows links would
    // report nothing there and take the place for free. As `n1` is changed and `n1-2` holds a
    // link, the next choice is `n1-3`.
    QVERIFY(QFile::link(dir.path() + "/target", second));
    QVERIFY(cache.openCopyPath("n1", "a.txt").value().endsWith("/open/n1-3/a.txt"));
  }

  void placesAndTexts() {
    const auto en = app::makeLEn();
    const auto ru = app::makeLRu();
    // Both lists stand in the numeric order of PlaceKind, because the loop below uses the same
    // number as kind and as index. A new kind needs an entry in each at the matching position.
    const QStringList englishTitles{"My drive",     "Shared with me",    "My teams",
                                    "Shared by me", "My counterparties", "My public links",
                                    "Recent",       "Favorites",         "Shortcuts",
                                    "Trash",        "External storages"};
    const QStringList russianTitles{"Мой диск",         "Доступные мне",
                                    "Мои команды",      "Предоставленные мной",
                                    "Мои контрагенты",  "Мои публичные ссылки",
                                    "Недавние",         "Избранное",
                                    "Ярлыки",           "Корзина",
                                    "Внешние хранилища"};
    for (int i = 0; i < app::kPlaceKinds; ++i) {
      QCOMPARE(app::placeTitle(*en, PlaceKind(i)), englishTitles.at(i));
      QCOMPARE(app::placeTitle(*ru, PlaceKind(i)), russianTitles.at(i));
    }
    app::Place titled;
    titled.kind = PlaceKind::Personal;
    titled.title = "Личное";
    // A title from the server is used for the Russian interface only. In English the same place
    // falls back to the app's own title, as the server's one is in Russian.
    QCOMPARE(app::placeLabel(*ru, titled), QString("Личное"));
    QCOMPARE(app::placeLabel(*en, titled), QString("My drive"));
    QCOMPARE(app::badNameText(*en), QString("A name cannot contain \"/\" or be \".\" or \"..\""));
    QCOMPARE(app::badNameText(*ru),
             QString("Имя не может содержать «/» и не может быть «.» или «..»"));
  }

  // The filter trims and ignores case; the orders keep folders first by name when asked.
  void visibleListing() {
    Browsing b;
    b.fx.core.script(
        "list_children",
        {Answer::ok(QJsonArray{
            Node{{"id", "1"},
                 {"name", "report.pdf"},
                 {"size", 10},
                 {"modified_at", "2024-04-30T10:00:00Z"}},
            Node{{"id", "2"}, {"name", "REPLY.txt"}, {"modified_at", "2024-05-01T09:00:00Z"}},
            Node{{"id", "3"}, {"name", "b"}, {"type", "folder"}, {"size", 99}},
            Node{{"id", "4"}, {"name", "A"}, {"type", "folder"}},
            Node{{"id", "5"}, {"name", "notes"}, {"size", 50}}})});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.openFolder(folder("f", "F"), {}, d); }).ok());
    // Ignoring case puts "REPLY.txt" before "report.pdf", as "repl" comes before "repo", and "A"
    // before "b". A plain comparison would put both capitals in front.
    QCOMPARE(names(b.browser.visible()),
             QStringList({"A", "b", "notes", "REPLY.txt", "report.pdf"}));
    b.browser.setSort(app::FilesSort::Date);
    // Folders come first and by name. The files follow with the newest in front, and "notes",
    // which has no date, comes last.
    QCOMPARE(names(b.browser.visible(true)),
             QStringList({"A", "b", "REPLY.txt", "report.pdf", "notes"}));
    b.browser.setSort(app::FilesSort::Size);
    // Without folders first, a folder takes part with its size, so "b" leads with 99. The two
    // nodes without a size end the list in the order in which they were listed: "REPLY.txt", then
    // "A".
    QCOMPARE(names(b.browser.visible()),
             QStringList({"b", "notes", "report.pdf", "REPLY.txt", "A"}));
    b.browser.setQuery("  Rep ");
    // The filter works with "rep" after trimming and lower-casing. The two rows keep the order by
    // size that was set before.
    QCOMPARE(names(b.browser.visible()), QStringList({"report.pdf", "REPLY.txt"}));
    // The filter asks nothing.
    QCOMPARE(commands(b.fx.core), QStringList({"list_children"}));
  }

  // The orders and the filter over names that differ in case, digits, script and not at all:
  // names compare lower-cased by their UTF-16 units, ties keep the listing's order, and the
  // filter picks rows without changing their order.
  void filterOrder_data() {
    // The ids are those of the listing in filterOrder. Each row gives the order, whether folders
    // go first, the typed filter and the ids expected to remain, in their order.
    QTest::addColumn<int>("sort");
    QTest::addColumn<bool>("foldersFirst");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("ids");
    const int name = int(app::FilesSort::Name);
    const int date = int(app::FilesSort::Date);
    const int size = int(app::FilesSort::Size);
    auto ids = [](const char* text) { return QString(text).split(' '); };
    // Digits compare as characters, so "a10" (3) comes before "a2" (4). "_x" (13) precedes the
    // letters, "éclair" (14) follows all of plain Latin, and "ёлка" (7) comes after "Яблоко" (6)
    // because ё has a higher code than я.
    QTest::newRow("name") << name << false << "" << ids("13 5 3 4 1 2 9 10 11 12 14 8 6 7");
    QTest::newRow("name, folders first")
        << name << true << "" << ids("1 8 13 5 3 4 2 9 10 11 12 14 6 7");
    // The newest come first: 3 and 5 share a day, as do 2 and 7, and 6 is older. Those without a
    // date follow in the listing's order.
    QTest::newRow("date, folders first")
        << date << true << "" << ids("1 8 3 5 2 7 6 4 9 10 11 12 13 14");
    // The largest come first: 4 and 7 with 7, 2 and 3 with 5, the three "same" with 2, then 6 with
    // 1. Nodes without a size, the folders among them, keep the listing's order at the end.
    QTest::newRow("size") << size << false << "" << ids("4 7 2 3 9 10 11 6 1 5 8 12 13 14");
    // A Latin "a" does not match the Cyrillic letter that looks the same, so "Арбуз" (8) is left
    // out here and found by the next row instead.
    QTest::newRow("name, Latin a") << name << false << " A " << ids("5 3 4 9 10 11 12 14");
    QTest::newRow("size, Cyrillic а, folders first") << size << true << "а" << ids("8 7");
    QTest::newRow("date, equal names") << date << false << "SAME" << ids("9 10 11");
    QTest::newRow("nothing matches") << name << true << "q" << QStringList();
  }

  void filterOrder() {
    QFETCH(int, sort);
    QFETCH(bool, foldersFirst);
    QFETCH(QString, query);
    QFETCH(QStringList, ids);
    // A null size or an empty date leaves the key out altogether, which gives the nodes without a
    // value that the orders have to place.
    auto file = [](const char* id, const char* name, QJsonValue size, const char* date) {
      Node node{{"id", id}, {"name", name}, {"type", "file"}};
      if (!size.isNull()) node.insert("size", size);
      if (*date) node.insert("modified_at", date);
      return node;
    };
    const QJsonValue none;
    const QJsonArray listing{
        folder("1", "b"),
        file("2", "B", 5, "2024-01-02T00:00:00Z"),
        file("3", "a10", 5, "2024-01-03T00:00:00Z"),
        file("4", "a2", 7, ""),
        file("5", "A1", none, "2024-01-03T00:00:00Z"),
        file("6", "Яблоко", 1, "2024-01-01T00:00:00Z"),
        file("7", "ёлка", 7, "2024-01-02T00:00:00Z"),
        folder("8", "Арбуз"),
        file("9", "same", 2, ""),
        file("10", "Same", 2, ""),
        file("11", "same", 2, ""),
        file("12", "Zebra", none, ""),
        file("13", "_x", none, ""),
        file("14", "éclair", none, ""),
    };
    Browsing b;
    b.fx.core.script("list_children", {Answer::ok(listing)});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.openFolder(folder("f", "F"), {}, d); }).ok());
    // Shown once in another order first, as the page does before the user picks one.
    QCOMPARE(b.browser.visible(!foldersFirst).size(), listing.size());
    b.browser.setSort(app::FilesSort(sort));
    b.browser.setQuery(query);
    auto shownIds = [&] {
      QStringList out;
      for (const Node& node : b.browser.visible(foldersFirst)) out << app::idOf(node);
      return out;
    };
    QCOMPARE(shownIds(), ids);
    // Asked a second time with nothing changed in between, the answer has to be the same, whether
    // it is computed anew or kept.
    QCOMPARE(shownIds(), ids);

    // A node moved away leaves the order at once; a listing read again is ordered anew.
    if (ids.isEmpty()) return;
    b.fx.core.script("rename_node", {Answer::ok(QJsonObject{})});
    // A node with just the id is enough, since the moved row is found by its id and not by its
    // name or content.
    const Node first = folder(ids.first(), "");
    QVERIFY(ran<QString>([&](auto d) { b.browser.moveTo(first, "elsewhere", d); }).ok());
    QCOMPARE(shownIds(), ids.mid(1));
    QJsonArray renamed;
    for (const QJsonValue& node : listing) {
      QJsonObject edited = node.toObject();
      // "!" sorts before every first character in the listing, and adding the query keeps the node
      // inside the filter. In order of name it therefore has to move from the last row to the
      // first.
      if (edited.value("id") == ids.last()) edited.insert("name", "!" + query);
      renamed.append(edited);
    }
    b.fx.core.script("list_children", {Answer::ok(renamed)});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.refresh(d); }).ok());
    const QStringList again = shownIds();
    // The moved node is back, because the answer to refresh still contains it. The size is that of
    // the full expected list and not one less.
    QCOMPARE(again.size(), ids.size());
    // Only a plain order by name promises this row the first place; with folders first, or by date
    // or size, the new name need not decide it.
    if (sort == int(app::FilesSort::Name) && !foldersFirst) QCOMPARE(again.first(), ids.last());
  }

  // A slow answer for a folder left meanwhile fills its cache but never the view.
  void slowAnswerOfAFolderLeft() {
    Browsing b;
    b.fx.core.script("list_children", {Answer::hold()});
    b.browser.openFolder(folder("A", "A"));
    // The request for A must have reached the core before the next script is set, or it could be
    // given the answer meant for B.
    WAIT_FOR(b.fx.core.held() == 1);
    b.fx.core.script("list_children",
                     {Answer::ok(QJsonArray{Node{{"id", "b1"}, {"name", "in B"}}})});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.openFolder(folder("B", "B"), {}, d); }).ok());
    QCOMPARE(itemNames(b.browser), QStringList({"in B"}));
    int notified = 0;
    // Connected after B is shown, so that only the late answer for A can be counted.
    connect(&b.browser, &FilesBrowser::changed, [&] { ++notified; });
    b.fx.core.answerHeld(0, Answer::ok(QJsonArray{Node{{"id", "a1"}, {"name", "in A"}}}));
    // Two cached listings mean that the late answer has been taken in. Only then do the checks
    // below say anything, since they would also hold if it had not arrived yet.
    WAIT_FOR(b.browser.cache().size() == 2);
    QCOMPARE(itemNames(b.browser), QStringList({"in B"}));
    QCOMPARE(notified, 0);
    QCOMPARE(b.browser.title(), QString("B"));
    // Back in A, its cached listing shows while it is read again.
    b.fx.core.script("list_children", {Answer::hold()});
    b.browser.up();
    // Checked right after `up()` with no waiting, while the new request is still held: what shows
    // can only come from the cache.
    QCOMPARE(itemNames(b.browser), QStringList({"in A"}));
    // A failure of a folder left is dropped as well.
    b.browser.openFolder(folder("C", "C"));
    WAIT_FOR(b.fx.core.held() == 2);
    // The first held request is A's second reading and fails after A was left for C. With it gone,
    // C's own request moves to index 0 and gets an empty listing.
    b.fx.core.answerHeld(0, Answer::error("нет связи"));
    b.fx.core.answerHeld(0, Answer::ok(QJsonArray{}));
    WAIT_FOR(b.browser.items().has_value());
    QVERIFY(!b.browser.error());
  }

  // The server out of reach: the root is the offline Favorites place and lists the copies
  // without asking the server; with offline favourites off the failure shows.
  void offlineRoot() {
    Browsing b;
    b.fx.core.script("status", {Answer::ok(status(true))});
    QVERIFY(b.fx.refresh().ok());
    // The code "network" marks the server as out of reach. The text alone would not tell this
    // apart from an ordinary refusal.
    b.fx.core.script("list_remote", {Answer::error("сервер недоступен", "network")});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.loadRoot(d); }).ok());
    QVERIFY(!b.browser.error());
    QVERIFY(b.browser.serverPlaces());
    QCOMPARE(b.browser.places().size(), 1);
    const app::Place offline = b.browser.places().first();
    QCOMPARE(offline.kind, PlaceKind::Favorites);
    QVERIFY(offline.ready());
    // The id is a number and the last item is no object at all, to show that ids become strings
    // and that foreign values are skipped.
    b.fx.core.script(
        "offline_favorites_list",
        {Answer::ok(QJsonObject{{"items", QJsonArray{QJsonObject{{"id", 9},
                                                                 {"name", "План.md"},
                                                                 {"size", 40},
                                                                 {"etag", "e9"},
                                                                 {"path", "/x/План.md"}},
                                                     "not a map"}}})});
    const int before = b.fx.core.requests().size();
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.openPlace(offline, "Избранное", d); }).ok());
    // Exactly one more request, the list of copies, so no attempt is made to reach the server for
    // this place first.
    QCOMPARE(b.fx.core.requests().size(), before + 1);
    QCOMPARE(requestAt(b.fx.core, before).value("cmd").toString(),
             QString("offline_favorites_list"));
    QCOMPARE(b.browser.items()->size(), 1);
    const Node copy = b.browser.items()->first();
    // The copy's `path` becomes `offline_path`, type and star are filled in, and the rights are
    // limited to reading and downloading, since nothing can be changed without the server.
    QCOMPARE(copy, (Node{{"id", "9"},
                         {"name", "План.md"},
                         {"type", "file"},
                         {"size", 40},
                         {"etag", "e9"},
                         {"favorite", true},
                         {"offline_path", "/x/План.md"},
                         {"can", QJsonObject{{"read", true}, {"download", true}}}}));

    // Offline favourites off: the offline place shown before lists nothing, and the root shows
    // the failure.
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.up(d); }).ok());
    QVERIFY(b.browser.atRoot());
    b.fx.core.script("status", {Answer::ok(status(false))});
    QVERIFY(b.fx.refresh().ok());
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.openPlace(offline, "Избранное", d); }).ok());
    // The error is present but has an empty text, which is not the same as no error: the page
    // knows that the listing failed without having words for it.
    QCOMPARE(b.browser.error(), std::optional<QString>(QString()));
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.loadRoot(d); }).ok());
    // With offline favourites off, the same failure of `list_remote` is no longer covered by the
    // offline place and its text is kept for the page.
    QCOMPARE(b.browser.error(), std::optional<QString>("сервер недоступен"));
  }

  // Built-in places when the server gives none; a server's teams root without its storage may
  // not be written to.
  void builtInAndServerPlaces() {
    Browsing b;
    const QJsonArray remotes{
        QJsonObject{{"kind", "personal"}, {"root_id", "r1"}, {"title", "Мой"}},
        QJsonObject{{"kind", "team"}, {"root_id", "t1"}, {"title", "Продажи"}},
        QJsonObject{{"kind", "team"}, {"root_id", "t2"}, {"title", QJsonValue()}}};
    b.fx.core.script("list_remote", {Answer::ok(remotes)});
    b.fx.core.script("places", {Answer::error("нет")});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.loadRoot(d); }).ok());
    QVERIFY(!b.browser.serverPlaces());
    QCOMPARE(b.browser.places().size(), app::kPlaceKinds);
    QList<bool> ready;
    for (const app::Place& place : b.browser.places()) ready << place.ready();
    // Of the built-in places only three can be opened: Personal with the root r1, Teams with its
    // two storages, and Trash, which needs neither a root nor a list.
    QCOMPARE(ready, (QList<bool>{true, false, true, false, false, false, false, false, false, true,
                                 false}));
    QVERIFY(ran<app::Done>([&](auto d) {
              b.browser.openPlace(b.browser.places().at(2), "Мои команды", d);
            }).ok());
    // A storage whose title is null is shown by its kind, here "team".
    QCOMPARE(itemNames(b.browser), QStringList({"Продажи", "team"}));
    // The one call was made by loadRoot. Opening the built-in teams place uses the storages
    // already read and asks nothing.
    QCOMPARE(b.fx.core.count("list_remote"), 1);

    b.fx.core.script(
        "places",
        {Answer::ok(QJsonObject{
            {"items",
             QJsonArray{QJsonObject{{"kind", "teams"}, {"title", "Команды"}, {"root_id", "t9"}},
                        QJsonObject{{"kind", "unknown_kind"}, {"list", "l"}},
                        QJsonObject{{"kind", "recent"}, {"title", "Недавние"}}}}})});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.loadRoot(d); }).ok());
    QVERIFY(b.browser.serverPlaces());
    // Three items were sent and the one of unknown kind is dropped. Recent stays in the list but
    // is not ready, as it has neither a list nor a root to open.
    QCOMPARE(b.browser.places().size(), 2);
    QVERIFY(!b.browser.places().at(1).ready());
    b.fx.core.script("list_children", {Answer::ok(QJsonArray{})});
    QVERIFY(ran<app::Done>([&](auto d) {
              b.browser.openPlace(b.browser.places().at(0), "Команды", d);
            }).ok());
    // The root t9 belongs to none of the storages known from `list_remote`, so its rights are
    // unknown and writing is denied rather than assumed.
    QCOMPARE(b.browser.can(), (QJsonObject{{"create_children", false}, {"write", false}}));
    QVERIFY(!b.browser.canCreate());
  }

  // The core writes null for what it lacks: a null is taken as absent everywhere.
  void nullIsAbsent() {
    Browsing b;
    b.fx.core.script("list_remote", {Answer::ok(QJsonArray{QJsonObject{{"kind", "team"},
                                                                       {"root_id", "t1"},
                                                                       {"title", QJsonValue()},
                                                                       {"can", QJsonValue()}}})});
    b.fx.core.script(
        "places", {Answer::ok(QJsonObject{
                      {"items", QJsonArray{QJsonObject{{"kind", "recent"},
                                                       {"title", QJsonValue()},
                                                       {"list", QJsonValue()},
                                                       {"root_id", QJsonValue()}},
                                           QJsonObject{{"kind", "teams"}, {"list", "teams"}}}}})});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.loadRoot(d); }).ok());
    const app::Place recent = b.browser.places().at(0);
    // The title has to be absent and not an empty text, or the place would be shown without a name
    // instead of under the app's own.
    QVERIFY(!recent.title);
    QVERIFY(!recent.ready());
    b.fx.core.script(
        "external_items",
        {Answer::ok(QJsonObject{{"items", QJsonArray{QJsonObject{{"path", "a.txt"},
                                                                 {"name", "a.txt"},
                                                                 {"size", QJsonValue()},
                                                                 {"can", QJsonValue()}}}}})});
    QVERIFY(ran<app::Done>([&](auto d) {
              b.browser.openFolder({{"id", "ext:c"},
                                    {"name", "C"},
                                    {"external", QJsonObject{{"conn", "c"}, {"path", ""}}}},
                                   {}, d);
            }).ok());
    const Node entry = b.browser.items()->first();
    // The id joins the folder's id and the entry's path: "ext:c" and "a.txt" give "ext:c:a.txt".
    // The null size is left out, while null rights become an empty object, which grants nothing.
    QCOMPARE(entry, (Node{{"id", "ext:c:a.txt"},
                          {"name", "a.txt"},
                          {"external", QJsonObject{{"conn", "c"}, {"path", "a.txt"}}},
                          {"can", QJsonObject()}}));
    QVERIFY(!b.browser.canCreate());

    // With offline favourites on, an unreachable Favorites list falls back to the copies.
    b.fx.core.script("status", {Answer::ok(status(true))});
    QVERIFY(b.fx.refresh().ok());
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.loadRoot(d); }).ok());
    // Built by hand, because the scripted root offers no Favorites. `list` together with
    // `fromServer` makes the browser ask the server for this list before it turns to the copies.
    app::Place favorites;
    favorites.kind = PlaceKind::Favorites;
    favorites.list = "fav";
    favorites.fromServer = true;
    b.fx.core.script("place_items", {Answer::error("сервер недоступен", "network")});
    b.fx.core.script(
        "offline_favorites_list",
        {Answer::ok(QJsonObject{
            {"items",
             QJsonArray{QJsonObject{{"id", "f"}, {"name", "f.txt"}, {"etag", QJsonValue()}}}}})});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.openPlace(favorites, "Favorites", d); }).ok());
    QVERIFY(!b.browser.error());
    QCOMPARE(itemNames(b.browser), QStringList({"f.txt"}));
    // Left out and not kept as a null, so that it cannot later be compared as though it were a
    // version.
    QVERIFY(!b.browser.items()->first().contains("etag"));
    // A storage without title or rights, as a root of the built-in teams place.
    b.fx.core.script("places", {Answer::error("нет")});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.loadRoot(d); }).ok());
    // Built-in places stand in the order of PlaceKind with none missing, so a kind can serve as an
    // index. That does not hold for places sent by the server.
    QCOMPARE(b.browser.places().at(int(PlaceKind::Teams)).roots,
             QList<Node>({Node{{"id", "t1"},
                               {"name", "team"},
                               {"type", "folder"},
                               {"storage_kind", "team"},
                               {"can", QJsonObject()}}}));
  }

  // Typed names that would leave their folder are refused before anything is sent.
  void typedNamesRefused() {
    Browsing b;
    b.fx.core.script("list_children", {Answer::ok(QJsonArray{})});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.openFolder(folder("f", "F"), {}, d); }).ok());
    // Counted after the folder is open, so any request beyond this number comes from the refused
    // operations.
    const int before = b.fx.core.requests().size();
    for (const QString name : {"x/y", ".", ".."}) {
      const Result<app::Done> made =
          ran<app::Done>([&](auto d) { b.browser.createFolder(name, d); });
      QVERIFY(!made.ok());
      QCOMPARE(made.failure().text, app::badNameText(app::windowL(std::nullopt)));
      // An external entry is renamed through a path built from its parent and the typed name. With
      // "a/b.txt" and "x/y" that would be "a/x/y", a different folder, so the name has to be
      // refused first.
      QVERIFY(!ran<app::Done>([&](auto d) {
                 b.browser.rename(
                     {{"id", "e"}, {"external", QJsonObject{{"conn", "c"}, {"path", "a/b.txt"}}}},
                     name, d);
               }).ok());
    }
    QCOMPARE(b.fx.core.requests().size(), before);
  }

  // An upload keeps its folder when another one is opened meanwhile; an in-place edit lands in
  // the listing of the crumb it began in.
  void operationsKeepTheirFolder() {
    Browsing b;
    b.fx.core.script("list_children", {Answer::ok(QJsonArray{Node{{"id", "a1"}, {"name", "x"}}})});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.openFolder(folder("A", "A"), {}, d); }).ok());
    b.fx.core.script("upload_file", {Answer::hold()});
    Result<QStringList> uploaded = QStringList();
    bool ended = false;
    b.browser.upload({"/tmp/one", "/tmp/two"}, [&](Result<QStringList> r) {
      uploaded = r;
      ended = true;
    });
    // One request is held although two files were given: the second file is sent only after the
    // first has been answered.
    WAIT_FOR(b.fx.core.held() == 1);
    QCOMPARE(b.browser.uploadTotal(), 2);
    b.fx.core.script("list_children", {Answer::ok(QJsonArray{})});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.openFolder(folder("B", "B"), {}, d); }).ok());
    b.fx.core.answerHeld(0, Answer::ok(QJsonObject{}));
    // The second file goes out after B was opened. Its target is the point of the test: it must
    // still be A, the folder in which the upload began.
    WAIT_FOR(b.fx.core.held() == 1);
    b.fx.core.answerHeld(0, Answer::ok(QJsonObject{}));
    WAIT_FOR(ended);
    QCOMPARE(uploaded.value(), QStringList({"one", "two"}));
    QCOMPARE(b.browser.uploadTotal(), 0);
    for (const QJsonObject& sent : sentOf(b.fx.core, "upload_file"))
      QCOMPARE(sent.value("parent_id").toString(), QString("A"));

    // The trash answer comes in B: B's listing stays, A's cached one loses the node.
    b.fx.core.script("list_children", {Answer::ok(QJsonArray{Node{{"id", "a1"}, {"name", "x"}}})});
    b.browser.up();
    WAIT_FOR(itemNames(b.browser) == QStringList({"x"}));
    b.fx.core.script("delete_node", {Answer::hold()});
    bool trashed = false;
    b.browser.deleteNode({{"id", "a1"}, {"name", "x"}, {"etag", QJsonValue()}},
                         [&](const Result<app::Done>& r) { trashed = r.ok(); });
    WAIT_FOR(b.fx.core.held() == 1);
    // A null etag is not sent at all, so the core is not asked to match the node against a version
    // that nobody knows.
    QVERIFY(!sentOf(b.fx.core, "delete_node").first().contains("etag"));
    b.fx.core.script("list_children", {Answer::ok(QJsonArray{Node{{"id", "b1"}, {"name", "y"}}})});
    // B is opened while the deletion is still held, so its answer arrives when A is no longer the
    // folder in view.
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.openFolder(folder("B", "B"), {}, d); }).ok());
    b.fx.core.answerHeld(0, Answer::ok(QJsonObject{}));
    WAIT_FOR(trashed);
    QCOMPARE(itemNames(b.browser), QStringList({"y"}));
    // The first crumb is A, and its key finds the cached listing. With the node taken out there,
    // going back up will not show a deleted file again.
    QVERIFY(b.browser.cache().value(b.browser.crumbs().first().key()).isEmpty());
  }

  // Uploads started one after the other share one progress line, and two running actions keep
  // the page busy until both end.
  void countersOfOverlappingWork() {
    Browsing b;
    b.fx.core.script("list_children", {Answer::ok(QJsonArray{})});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.openFolder(folder("A", "A"), {}, d); }).ok());
    b.fx.core.script("upload_file", {Answer::hold()});
    int ended = 0;
    b.browser.upload({"/tmp/1", "/tmp/2"}, [&](const Result<QStringList>&) { ++ended; });
    b.browser.upload({"/tmp/3"}, [&](const Result<QStringList>&) { ++ended; });
    // Each upload has one request under way, so different uploads run side by side while the files
    // within one go in turn. The total of 3 is the sum of both.
    WAIT_FOR(b.fx.core.held() == 2);
    QCOMPARE(b.browser.uploadTotal(), 3);
    b.fx.core.answerHeld(1, Answer::ok(QJsonObject{}));
    WAIT_FOR(ended == 1);
    // Index 1 is the only file of the second upload. That upload has ended, but its file stays in
    // both counts while the first is running, so the progress does not jump back.
    QCOMPARE(b.browser.uploadDone(), 1);
    QCOMPARE(b.browser.uploadTotal(), 3);
    b.fx.core.answerHeld(0, Answer::error("нет места"));
    WAIT_FOR(ended == 2);
    // The first upload stops at its failed file and never sends the other one. As it was the last
    // still running, both counters return to zero.
    QCOMPARE(b.browser.uploadTotal(), 0);
    QCOMPARE(b.browser.uploadDone(), 0);

    app::ActionGuard guard;
    // The guard hands each action a function to call at its end. Both are stored here so that the
    // test can finish the actions when and in the order it wants.
    std::function<void(Result<app::Done>)> first, second;
    QStringList alerts;
    guard.run([&](auto done) { first = done; }, [&](const app::Failure& f) { alerts << f.text; });
    guard.run([&](auto done) { second = done; }, [&](const app::Failure& f) { alerts << f.text; });
    QVERIFY(guard.busy());
    first(app::Failure::ipc("отказ"));
    // One action ended with a failure, but the other is still running. The guard therefore has to
    // keep track of all running actions, and a failure must not clear it.
    QVERIFY(guard.busy());
    second(app::Done{});
    QVERIFY(!guard.busy());
    QCOMPARE(alerts, QStringList({"отказ"}));
  }

  // Opening a missing file forgets it in Recent; an unreachable offline list only means the file
  // is fetched.
  void openFailures() {
    Browsing b;
    b.fx.core.script("status", {Answer::ok(status(true))});
    QVERIFY(b.fx.refresh().ok());
    b.fx.core.script("offline_favorites_list", {Answer::error("нет связи", "network")});
    b.fx.core.script("download_file", {Answer::error("узел не найден", "not_found")});
    b.fx.core.script("recent_forget", {Answer::ok(QJsonObject{})});
    const Result<QString> opened = ran<QString>([&](auto d) {
      // The star and the offline setting make the browser ask for the copies first. That request
      // fails, and the only failure reported is that of the download which follows.
      b.browser.download({{"id", 7}, {"name", "a/b.txt"}, {"favorite", true}, {"etag", "e"}}, d);
    });
    QVERIFY(!opened.ok());
    QCOMPARE(opened.failure().text, QString("узел не найден"));
    QCOMPARE(opened.failure().code, std::optional<QString>("not_found"));
    // Waited for, because the failed result may be delivered before the request to forget the file
    // is on record.
    WAIT_FOR(b.fx.core.count("recent_forget") == 1);
    // Only the last three are compared, since the status was asked for earlier.
    QCOMPARE(commands(b.fx.core).mid(commands(b.fx.core).size() - 3),
             QStringList({"offline_favorites_list", "download_file", "recent_forget"}));
    const QJsonObject fetch = sentOf(b.fx.core, "download_file").first();
    QCOMPARE(fetch.value("node_id").toString(), QString("7"));
    // The folder is named by the id, which came as a number, and the slash in "a/b.txt" is
    // replaced. The download stays in its own folder and creates no other.
    QVERIFY(fetch.value("dest").toString().endsWith("/.cache/Skerry/default/open/7/a_b.txt"));
    QCOMPARE(sentOf(b.fx.core, "recent_forget").first().value("id").toString(), QString("7"));
  }

  // What each operation sends, and which change the listing in place or read it again.
  void editsAndReloads() {
    Browsing b;
    const Node a1{{"id", "a1"}, {"name", "x"}, {"favorite", true}};
    b.fx.core.script("list_children", {Answer::ok(QJsonArray{a1})});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.openFolder(folder("A", "A"), {}, d); }).ok());
    b.fx.core.script("copy_node", {Answer::ok(QJsonObject{{"name", "x (2)"}})});
    QCOMPARE(ran<QString>([&](auto d) { b.browser.copyTo(a1, "A", d); }).value(), QString("x (2)"));
    // The copy went into the folder that is open, so its listing is read again. The first reading
    // was that of openFolder.
    QCOMPARE(b.fx.core.count("list_children"), 2);
    b.fx.core.script("shortcut_create", {Answer::ok(QJsonObject{{"name", QJsonValue()}})});
    // The core gave no name for the shortcut, so the node's own name is delivered. As "Z" is not
    // the open folder, the listing is not read again.
    QCOMPARE(ran<QString>([&](auto d) { b.browser.createShortcut(a1, "Z", d); }).value(),
             QString("x"));
    QCOMPARE(b.fx.core.count("list_children"), 2);

    // Unfavoured outside the Favorites list: only the star goes.
    b.fx.core.script("favorite_set", {Answer::ok(QJsonObject{})});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.setFavorite(a1, false, d); }).ok());
    QCOMPARE(b.browser.items()->first().value("favorite"), QJsonValue(false));
    app::Place favorites;
    favorites.kind = PlaceKind::Favorites;
    favorites.list = "fav";
    favorites.fromServer = true;
    b.fx.core.script("place_items", {Answer::ok(QJsonArray{a1})});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.loadRoot(d); }).ok());
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.openPlace(favorites, "Favorites", d); }).ok());
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.setFavorite(a1, false, d); }).ok());
    // The same call that only cleared the star in a folder takes the whole row out here, because
    // this place lists nothing but favourites.
    QVERIFY(b.browser.items()->isEmpty());
    QCOMPARE(sentOf(b.fx.core, "favorite_set").last(),
             (QJsonObject{{"cmd", "favorite_set"}, {"node_id", "a1"}, {"on", false}}));

    // External entries are renamed beside themselves and deleted, folders recursively.
    b.fx.core.script("external_rename", {Answer::ok(QJsonObject{})});
    b.fx.core.script("external_delete", {Answer::ok(QJsonObject{})});
    // One path with parent folders and one without. The new name replaces what follows the last
    // slash, so the second must not begin with a slash.
    for (const QString path : {"docs/2024/report.txt", "report.txt"}) {
      const Node entry{{"id", "ext:c:" + path},
                       {"name", "report.txt"},
                       {"type", "folder"},
                       {"external", QJsonObject{{"conn", "c"}, {"path", path}}}};
      QVERIFY(ran<app::Done>([&](auto d) { b.browser.rename(entry, "final.txt", d); }).ok());
      QVERIFY(ran<app::Done>([&](auto d) { b.browser.deleteNode(entry, d); }).ok());
    }
    const QList<QJsonObject> renames = sentOf(b.fx.core, "external_rename");
    QCOMPARE(renames.at(0).value("to").toString(), QString("docs/2024/final.txt"));
    QCOMPARE(renames.at(0).value("from").toString(), QString("docs/2024/report.txt"));
    QCOMPARE(renames.at(1).value("to").toString(), QString("final.txt"));
    // The entry is of type folder, so its deletion has to ask for the content to go as well.
    QCOMPARE(sentOf(b.fx.core, "external_delete").first().value("recursive"), QJsonValue(true));

    b.fx.core.script("nodes_bulk", {Answer::ok(QJsonObject{{"ok", 3}, {"failed", 2}})});
    const Result<app::BulkCounts> counts = ran<app::BulkCounts>([&](auto d) {
      // The first of the two options is left unset and must not appear in the request, which is
      // compared as a whole below.
      b.browser.bulk("tag", {"1", "2"}, {std::nullopt, {"t1"}}, d);
    });
    // The counts are those of the answer and do not have to fit the number of ids sent: here 3 and
    // 2 are reported for two ids.
    QCOMPARE(counts.value().ok, 3);
    QCOMPARE(counts.value().failed, 2);
    QCOMPARE(sentOf(b.fx.core, "nodes_bulk").first(), (QJsonObject{{"cmd", "nodes_bulk"},
                                                                   {"op", "tag"},
                                                                   {"ids", QJsonArray{"1", "2"}},
                                                                   {"tag_add", QJsonArray{"t1"}}}));
    b.fx.core.script("trash_empty", {Answer::ok(QJsonObject{{"deleted", 4}})});
    const Result<app::TrashCounts> emptied =
        ran<app::TrashCounts>([&](auto d) { b.browser.emptyTrash(d); });
    QCOMPARE(emptied.value().deleted, 4);
    // The answer says nothing of failures, which counts as none.
    QCOMPARE(emptied.value().failed, 0);
  }

  // The trash is listed to its end: a null cursor ends the paging.
  void wholeTrash() {
    Browsing b;
    b.fx.core.script(
        "trash_list",
        {Answer::ok(QJsonObject{{"items", QJsonArray{Node{{"id", "1"}, {"name", "a"}}}},
                                {"next_cursor", "o100"}}),
         Answer::ok(QJsonObject{{"items", QJsonArray{Node{{"id", "2"}, {"name", "b"}}}},
                                {"next_cursor", QJsonValue()}})});
    app::Place trash;
    trash.kind = PlaceKind::Trash;
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.openPlace(trash, "Trash", d); }).ok());
    QCOMPARE(itemNames(b.browser), QStringList({"a", "b"}));
    const QList<QJsonObject> sent = sentOf(b.fx.core, "trash_list");
    // Two requests: the first without a cursor, the second with "o100" from the first answer. If a
    // null cursor were passed on, a third would follow.
    QCOMPARE(sent.size(), 2);
    QVERIFY(!sent.at(0).contains("cursor"));
    QCOMPARE(sent.at(1).value("cursor").toString(), QString("o100"));
    QVERIFY(b.browser.inTrash());
  }

  // Thumbnails: images of the cells in view only, at most four fetches at once, none for a
  // folder left, decoded small.
  void boundedThumbnails() {
    Browsing b;
    QList<Node> images;
    for (int i = 0; i < 7; ++i)
      images << Node{{"id", QString::number(i)},
                     {"name", QString("p%1.png").arg(i)},
                     {"size", 100},
                     {"etag", "e"}};
    b.fx.core.script("list_children", {Answer::ok(list(images))});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.openFolder(folder("A", "A"), {}, d); }).ok());
    // Never fetched: too large, no right to download, no image, a folder.
    b.browser.thumbnails().ensure({{"id", "big"}, {"name", "b.png"}, {"size", 4194305}});
    b.browser.thumbnails().ensure(
        {{"id", "no"}, {"name", "n.png"}, {"size", 1}, {"can", QJsonObject{{"download", false}}}});
    b.browser.thumbnails().ensure({{"id", "txt"}, {"name", "n.txt"}, {"size", 1}});
    b.browser.thumbnails().ensure(
        {{"id", "dir"}, {"name", "d.png"}, {"size", 1}, {"type", "folder"}});
    QVERIFY(b.browser.thumbnails().loading().isEmpty());

    b.fx.core.script("download_file", {Answer::hold()});
    b.browser.thumbnails().setInView(images.mid(0, 6));
    WAIT_FOR(b.fx.core.held() == 4);
    // Six are counted as loading although four requests are out: two wait for a free slot and are
    // counted as well.
    QCOMPARE(b.browser.thumbnails().loading().size(), 6);
    // Scrolled: cells 0-3 are fetching, 4 and 5 left the view, 6 came in.
    b.browser.thumbnails().setInView(images.mid(3, 1) + images.mid(6, 1));
    // A request already sent is not taken back, so 0 to 3 go on. Of those waiting, 4 and 5 are
    // dropped and 6 is added: 4 + 1 = 5.
    QCOMPARE(b.browser.thumbnails().loading().size(), 5);

    // The first fetch brings a large picture: it is kept at 168 px.
    const QString dest = sentOf(b.fx.core, "download_file").first().value("dest").toString();
    QVERIFY(dest.startsWith(b.fx.home.path() + "/.cache/Skerry/default/thumbs/"));
    QImage picture(1000, 500, QImage::Format_RGB32);
    picture.fill(Qt::red);
    // The scripted core writes nothing, so the test puts the picture where the download was told
    // to. It has to be there before the answer, which makes the browser read it.
    QVERIFY(picture.save(dest, "PNG"));
    b.fx.core.answerHeld(0, Answer::ok(QJsonObject{}));
    WAIT_FOR(b.browser.thumbnails().paths().contains("0"));
    // The longer side becomes 168 and the other keeps the proportion: 500 * 168 / 1000 = 84.
    QCOMPARE(b.browser.thumbnails().image("0").size(), QSize(168, 84));
    // The slot that was freed goes to cell 6, so four requests are out again: 1, 2, 3 and 6.
    WAIT_FOR(b.fx.core.held() == 4);

    // The folder is left: nothing more starts.
    b.fx.core.script("list_children", {Answer::ok(QJsonArray{})});
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.openFolder(folder("B", "B"), {}, d); }).ok());
    // Failing the held requests one by one frees all the slots. The count must stay the same, as
    // none of these slots may be used for a folder that was left.
    const int fetches = b.fx.core.count("download_file");
    while (b.fx.core.held() > 0) b.fx.core.answerHeld(0, Answer::error("нет"));
    WAIT_FOR(b.browser.thumbnails().loading().isEmpty());
    QCOMPARE(b.fx.core.count("download_file"), fetches);
    QCOMPARE(b.browser.thumbnails().paths().size(), 1);
  }

  // The whole-drive search waits 400 ms after the last key, pages on, drops stale answers; the
  // in-folder filter asks nothing.
  void search() {
    Browsing b;
    // At the root there is no folder to filter, so typed text searches the whole drive.
    QVERIFY(ran<app::Done>([&](auto d) { b.browser.loadRoot(d); }).ok());
    FilesSearch search(b.browser);
    int firstPages = 0;
    connect(&search, &FilesSearch::firstPageStarted, [&] { ++firstPages; });
    b.fx.core.script("search", {Answer::hold()});
    search.setText("о");
    QVERIFY(search.diskSearch());
    b.fx.clock.advance(300);
    // A second key after 300 ms starts the wait anew. At 399 ms more nothing has been sent, though
    // 699 ms have passed since the first key; one more millisecond sends the request.
    search.setText("от");
    b.fx.clock.advance(399);
    QCOMPARE(b.fx.core.count("search"), 0);
    b.fx.clock.advance(1);
    WAIT_FOR(b.fx.core.held() == 1);
    QCOMPARE(b.fx.core.count("search"), 1);
    QCOMPARE(sentOf(b.fx.core, "search").last().value("q").toString(), QString("от"));
    QVERIFY(search.searching());
    QCOMPARE(firstPages, 1);

    // A key pressed before the answer: that answer belongs to the old text and is dropped.
    search.setText("отч");
    b.fx.core.answerHeld(0, Answer::ok(QJsonObject{{"items", QJsonArray{Node{{"id", "old"}}}},
                                                   {"next_cursor", "c-old"}}));
    // Lets the late answer be handled before looking. Without it, the checks below would pass
    // simply because nothing had arrived yet.
    b.fx.settle();
    QVERIFY(!search.results());
    QVERIFY(!search.nextCursor());
    // Two pages for the new text. The 5 in the first is no object and is skipped, so the page
    // counts as one result, and the null cursor of the second ends the paging.
    b.fx.core.script("search", {Answer::ok(QJsonObject{{"items", QJsonArray{Node{{"id", "1"}}, 5}},
                                                       {"next_cursor", "c2"}}),
                                Answer::ok(QJsonObject{{"items", QJsonArray{Node{{"id", "2"}}}},
                                                       {"next_cursor", QJsonValue()}})});
    b.fx.clock.advance(400);
    WAIT_FOR(search.results().has_value());
    QCOMPARE(search.results()->size(), 1);
    QCOMPARE(search.nextCursor(), std::optional<QString>("c2"));
    // Asks for the next page, which is added to the results already there and sent without the
    // wait for typing.
    search.find(true);
    WAIT_FOR(search.results()->size() == 2);
    QCOMPARE(sentOf(b.fx.core, "search").last().value("cursor").toString(), QString("c2"));
    QCOMPARE(sentOf(b.fx.core, "search").last().value("q").toString(), QString("отч"));
    QVERIFY(!search.nextCursor());
    QVERIFY(!search.searching());
    // Twice for two different texts. The following page does not count, since the signal announces
    // only a search that begins anew.
    QCOMPARE(firstPages, 2);
    // A cursor of the words before never goes out with new ones.
    b.fx.core.script("search",
                     {Answer::ok(QJsonObject{{"items", QJsonArray{}}, {"next_cursor", "c3"}})});
    search.find(false);
    WAIT_FOR(search.nextCursor().has_value());
    search.setText("отчёт");
    QVERIFY(!search.nextCursor());
    // The earlier results stay until the new answer comes, so the page does not go blank while the
    // user is typing.
    QVERIFY(search.results().has_value());

    // Inside a folder: the filter narrows the listing and sends nothing.
    b.fx.core.script("list_children",
                     {Answer::ok(QJsonArray{Node{{"id", "r"}, {"name", "Отчёт.docx"}},
                                            Node{{"id", "p"}, {"name", "План.md"}}})});
    search.clear();
    QVERIFY(ran<app::Done>([&](auto d) {
              b.browser.openFolder(folder("D", "Документы"), {}, d);
            }).ok());
    const int sent = b.fx.core.requests().size();
    search.setText("отч");
    // Well past the 400 ms of the whole-drive search, so a request that was merely waiting would
    // have been sent by now.
    b.fx.clock.advance(1000);
    QVERIFY(!search.diskSearch());
    QCOMPARE(names(b.browser.visible()), QStringList({"Отчёт.docx"}));
    QCOMPARE(b.fx.core.requests().size(), sent);
    // The scope made the whole drive: the filter is emptied and the search asked later.
    b.fx.core.script("search", {Answer::ok(QJsonObject{{"items", QJsonArray{}}})});
    search.setWholeDrive(true);
    // The typed text now belongs to the search. Left in the browser as well, it would go on
    // narrowing the folder's listing.
    QCOMPARE(b.browser.query(), QString());
    QVERIFY(search.waiting());
    b.fx.clock.advance(400);
    // Five in all: "от", the two pages of "отч", the repeated first page and this one. The text
    // "отчёт" was never sent, because the search was cleared before its wait had passed.
    WAIT_FOR(b.fx.core.count("search") == 5);
  }
};

QTEST_MAIN(FilesBrowserTest)
#include "files_browser_test.moc"
