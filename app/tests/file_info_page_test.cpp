// The file info page and the viewer against a scripted core, driven through their element keys:
// the rows a node's values give in English and Russian, the versions and their menu, the loads
// and their failures, the copies of versions kept inside the private folder, the hand-off to the
// desktop and the image page.

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <time.h>

#include "files/comments_page.h"
#include "files/file_info_page.h"
#include "files/node_extras.h"
#include "files/node_tags_page.h"
#include "files/node_views_page.h"
#include "files/viewer.h"
#include "support/file_info_view.h"
#include "support/screenshot.h"
#include "support/state_fixture.h"
#include "support/wait.h"
#include "ui/macos/widgets_file_card.h"

using namespace app;
using app::test::Answer;
using app::test::click;
using app::test::closeSaid;
using app::test::object;
using app::test::tapOn;

namespace {

// A node with every key the page shows. The id is a number but is sent as text; 21:30 UTC falls on
// the next day in the test's time zone; of the labels, the second has no title and shows its id,
// while the third has neither and is dropped.
const char* kFile = R"({
  "id": 42, "name": "report.pdf", "type": "file", "size": 1536, "mime": "application\/pdf",
  "created_at": "2026-03-05T06:07:08Z", "modified_at": "2026-03-06T21:30:00Z",
  "owner_is_me": true, "owner_name": "Анна Смирнова",
  "created_by": {"name": "Анна Смирнова"}, "modified_by": {"name": "Иван Петров"},
  "path": "\/Документы\/report.pdf",
  "grif": {"code": "ДСП", "name": "Для служебного пользования", "color": "#C0392B"},
  "labels": [{"title": "Финансы", "id": "l1"}, {"id": "l2"}, {"title": ""}],
  "locked_by": "Пётр Иванов", "comments_count": 3, "views_count": 5,
  "tags": [{"id": 7, "name": "срочно", "color": "#27AE60"}, {"id": "x", "name": "draft"}],
  "sha256": "node-sum", "etag": "e1", "can": {"write": true}
})";

// Out of order, the current one in the middle, and an entry that is no record.
const char* kVersions = R"({"items": [
  {"version_id": "v1", "number": 1, "size": 100, "author_name": "Анна Смирнова",
   "sha256": "sum-1", "created_at": "2026-03-01T09:00:00Z"},
  {"version_id": "v3", "number": 3, "size": 1536, "author_name": "", "sha256": "sum-3",
   "created_at": "2026-03-06T21:30:00Z"},
  {"version_id": "v2", "number": 2, "size": 1024, "author_name": "Иван Петров",
   "sha256": "sum-2", "is_current": true, "created_at": "2026-03-03T12:00:00Z"},
  "junk"
]})";

// The tags of the node after the tags page.
const char* kNewTags = R"({"tags": [{"id": 9, "name": "новый", "color": "#2980B9"}]})";

// A page of one node over a scripted core.
struct Info : test::FileInfoView {
  // The default reply to node_info is empty, so the page shows the record given to open(). A test
  // may script a command again before opening: the new answers replace these, as
  // failedLoadThenReload does with node_versions.
  explicit Info(bool ru = false, const char* info = "{}", const char* versions = kVersions)
      : FileInfoView(ru) {
    f.core.script("node_info", {Answer::ok(object(info))});
    f.core.script("node_versions", {Answer::ok(object(versions))});
  }
  // The info page's own private folder, inside the test's home.
  void open(const QJsonObject& node, bool macStyle = true) {
    // Hides the open() of the base, hence the qualified call; without it this function would not
    // reach the one that takes a state and a folder.
    FileInfoView::open(*f.state, node, macStyle, f.home.path() + "/cache");
  }
  // The requests of one command, oldest first, parsed back from the lines the core received. The
  // list is empty when the command was never sent, so first() needs a test that knows it was.
  QList<QJsonObject> sent(const QString& command) const {
    QList<QJsonObject> out;
    for (const QByteArray& line : f.core.requests()) {
      const QJsonObject request = QJsonDocument::fromJson(line).object();
      if (request.value("cmd").toString() == command) out << request;
    }
    return out;
  }
  // "-" stands for a row that is not there and "" for a row without text, so a comparison tells
  // the two apart.
  QString subtitle(const QString& key) const { return tile(key) ? tile(key)->subtitle() : "-"; }
  // A tile without a value reads as "" here. Where a missing value matters, the tests ask the tile
  // itself.
  QString value(const QString& key) const {
    return tile(key) ? tile(key)->value().value_or("") : "-";
  }

  test::StateFixture f;
};

// The copy that download_file was asked for, written as the core writes it, then the reply.
void deliverDownload(test::FakeCore& core, const QByteArray& bytes) {
  // The request must be waiting first: the destination is chosen by the page and is known only
  // from the request.
  WAIT_FOR(core.held() > 0);
  const QJsonObject request = QJsonDocument::fromJson(core.requests().last()).object();
  QCOMPARE(request.value("cmd").toString(), QString("download_file"));
  QFile file(request.value("dest").toString());
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(bytes);
  file.close();
  // The reply goes out after the file is written and closed, because the page hands the copy on as
  // soon as it hears that the download is done.
  QVERIFY(core.answerHeld("download_file", Answer::ok(QJsonObject{{"path", file.fileName()}})));
}

}  // namespace

// The usual path through a test: script the core, open a node, wait for loaded(), tap rows and
// menu entries by their keys, then compare the tiles, the message and the requests sent. Answers
// put on hold stop the page halfway, so that its busy state can be looked at. The slots ending in
// _data supply the table for the test of the same name.
class FileInfoPageTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    // In this notation the sign is reversed: MSK-3 is three hours ahead of UTC. So 06:07:08Z is
    // shown as 09:07, and 21:30Z on 6 March as 00:30 on 7 March. Without a fixed zone the expected
    // times would depend on the machine.
    qputenv("TZ", "MSK-3");
    // Makes the C library read the changed variable.
    tzset();
  }
  // Animations are a setting of the whole process. With them off, pages and sheets reach their
  // final state without a transition to wait for.
  void init() { setMacAnimations(false); }
  // Runs after each test, also after a failed one, so neither a look nor the animation setting
  // leaks into the next.
  void cleanup() {
    setMacAppearance(std::nullopt);
    setMacAnimations(true);
  }

  // Every row of a file with every key, its title and text, in both languages.
  void fileRows_data() {
    QTest::addColumn<bool>("ru");
    // The expected texts come from kFile and kVersions: 1536 / 1024 gives 1.5 KB, the owner is
    // "You" because owner_is_me outranks the name, and the checksum is sum-2 of the current
    // version, not the node's own node-sum. The subscription row has no text.
    QTest::addColumn<QStringList>("rows");
    // key | title | subtitle or value
    QTest::newRow("en") << false
                        << QStringList{
                               "info-type|Type|PDF · application/pdf",
                               "info-size|Size|1.5 KB (1536 bytes)",
                               "info-created|Created|05.03.2026 09:07",
                               "info-modified|Modified|07.03.2026 00:30",
                               "info-owner|Owner|You",
                               "info-created-by|Created by|Анна Смирнова",
                               "info-modified-by|Modified by|Иван Петров",
                               "info-path|Path|/Документы/report.pdf",
                               "info-grif-tile|Classification|Для служебного пользования",
                               "info-labels|Labels|Финансы, l2",
                               "info-locked|Locked by|Пётр Иванов",
                               "info-comments|Comments|3",
                               "info-tags|Tags|2",
                               "info-views|Viewed by|5",
                               "info-subscription|Follow changes|",
                               "info-sha256|SHA-256|sum-2",
                           };
    // The same rows in the same order; names, paths and dates do not change with the language.
    QTest::newRow("ru") << true
                        << QStringList{
                               "info-type|Тип|PDF · application/pdf",
                               "info-size|Размер|1.5 КБ (1536 байт)",
                               "info-created|Создан|05.03.2026 09:07",
                               "info-modified|Изменён|07.03.2026 00:30",
                               "info-owner|Владелец|Вы",
                               "info-created-by|Создал|Анна Смирнова",
                               "info-modified-by|Изменил|Иван Петров",
                               "info-path|Путь|/Документы/report.pdf",
                               "info-grif-tile|Гриф|Для служебного пользования",
                               "info-labels|Метки|Финансы, l2",
                               "info-locked|Заблокирован|Пётр Иванов",
                               "info-comments|Комментарии|3",
                               "info-tags|Теги|2",
                               "info-views|Кто просматривал|5",
                               "info-subscription|Подписка на изменения|",
                               "info-sha256|SHA-256|sum-2",
                           };
  }
  void fileRows() {
    QFETCH(bool, ru);
    QFETCH(QStringList, rows);
    Info v(ru);
    v.open(object(kFile));
    WAIT_FOR(v.loaded());
    QCOMPARE(v.page->scaffold()->title(), ru ? "Сведения" : "Info");
    QCOMPARE(v.find<MacLabel>("info-name-text")->text(), QString("report.pdf"));
    QVERIFY(v.find<FileTypeIcon>("type-PDF"));
    for (const QString& row : rows) {
      // Empty parts are kept, so the subscription row still gives three parts, the last one empty.
      const QStringList parts = row.split('|');
      AdaptiveTile* tile = v.tile(parts[0]);
      QVERIFY2(tile, qPrintable(parts[0]));
      QCOMPARE(tile->title(), parts[1]);
      const QString text =
          tile->subtitle().isEmpty() ? tile->value().value_or("") : tile->subtitle();
      QCOMPARE(text, parts[2]);
    }
    QStringList details;
    // The first eleven rows, from the type to the lock, make up the details section; the others
    // belong to sections of their own. The comparison is exact, so an extra row or a changed order
    // fails too.
    for (const QString& row : rows.mid(0, 11)) details << row.section('|', 0, 0);
    QCOMPARE(v.keys("info-details"), details);
    QCOMPARE(v.section("info-details")->header(), ru ? "О файле" : "Details");
    QCOMPARE(v.section("info-checksum")->header(), ru ? "Контрольная сумма" : "Checksum");
    QCOMPARE(v.section("info-checksum")->footer(),
             ru ? "Сумма текущей версии. Нажмите, чтобы скопировать и сверить с другой копией "
                  "файла."
                : "Checksum of the current version. Tap to copy and compare with another copy "
                  "of the file.");
    // The chips: the classification filled with its code, the tags unfilled.
    auto* grif = v.find<TagChip>("info-grif");
    // The chip shows the short code, while the row in the details shows the full name.
    QVERIFY(grif && grif->filled());
    QCOMPARE(grif->name(), QString("ДСП"));
    QCOMPARE(grif->color(), QColor(0xC0392B));
    auto* tag = v.find<TagChip>("info-tag-7");
    QVERIFY(tag && !tag->filled());
    QCOMPARE(tag->name(), QString("срочно"));
    // This tag has no colour, so its chip gets the default grey.
    QCOMPARE(v.find<TagChip>("info-tag-x")->color(), QColor(0xFF9B9B9B));
    // Versions highest first; the current one is the server's mark, not the highest number.
    QCOMPARE(v.keys("info-versions"),
             (QStringList{"info-version-v3", "info-version-v2", "info-version-v1"}));
    // Four items came, but "junk" is no record and is neither listed nor counted.
    QCOMPARE(v.section("info-versions")->header(), ru ? "Версии (3)" : "Versions (3)");
    QCOMPARE(v.tile("info-version-v3")->title(), ru ? "Версия 3" : "Version 3");
    QCOMPARE(v.tile("info-version-v2")->title(), ru ? "Версия 2 · текущая" : "Version 2 · current");
    // The empty author leaves no separator behind; v1 below has an author and shows all three
    // parts.
    QCOMPARE(v.subtitle("info-version-v3"),
             ru ? "07.03.2026 00:30 · 1.5 КБ" : "07.03.2026 00:30 · 1.5 KB");
    QCOMPARE(v.subtitle("info-version-v1"), ru ? "01.03.2026 12:00 · 100 Б · Анна Смирнова"
                                               : "01.03.2026 12:00 · 100 B · Анна Смирнова");
    // The commands: no storage key, the id as text.
    QCOMPARE(v.sent("node_info").first().value("node_id"), QJsonValue("42"));
    QCOMPARE(v.sent("node_versions").first().value("node_id"), QJsonValue("42"));
    QVERIFY(!v.sent("node_info").first().contains("storage_key"));
  }

  // What a node's values leave out or show differently.
  void rowsShownAndLeftOut_data() {
    QTest::addColumn<QByteArray>("node");
    QTest::addColumn<QStringList>("shown");  // "key=text", text "" for an empty one
    QTest::addColumn<QStringList>("absent");
    // A folder's size is not shown even when the server sends one. A count of 0 for comments or an
    // empty list of tags keeps the row but gives it no number.
    QTest::newRow("folder")
        << QByteArray(R"({"id": 5, "name": "Проекты", "type": "folder", "size": 4096,
                          "children_count": 12, "comments_count": 0, "tags": []})")
        << QStringList{"info-type=Folder", "info-children=12", "info-comments=", "info-tags="}
        << QStringList{"info-size",  "info-checksum", "info-versions", "info-versions-loading",
                       "info-views", "info-chips"};
    // A folder gets a checksum row when its record carries a sum. Without comments_count the
    // comments row stays, but the tags and subscription rows go.
    QTest::newRow("folder with its own checksum")
        << QByteArray(R"({"id": 5, "name": "P", "type": "folder", "sha256": "abc"})")
        << QStringList{"info-sha256=abc", "info-comments="}
        << QStringList{"info-children", "info-tags", "info-subscription", "info-versions"};
    // Null is treated like a missing key, also one level down in modified_by. The type row remains
    // with no text, as the name has no extension and there is no mime type.
    QTest::newRow("nulls are absent")
        << QByteArray(R"({"id": 6, "name": "README", "type": "file", "size": null,
                          "created_at": null, "modified_at": null, "locked_by": null,
                          "owner_is_me": false, "owner_name": null, "created_by": null,
                          "modified_by": {"name": null}, "path": null, "grif": null,
                          "labels": null, "tags": null, "comments_count": null, "sha256": null})")
        << QStringList{"info-type=", "info-comments="}
        << QStringList{"info-size",         "info-created",    "info-modified",    "info-locked",
                       "info-owner",        "info-created-by", "info-modified-by", "info-path",
                       "info-grif-tile",    "info-labels",     "info-chips",       "info-tags",
                       "info-subscription", "info-checksum"};
    // A date that cannot be read keeps its row with an empty text, unlike a null one, which
    // removes it. The last extension alone counts, so the type is GZ. Zero views are shown as 0,
    // unlike zero comments.
    QTest::newRow("unreadable date, double extension, owner by name")
        << QByteArray(R"({"id": 7, "name": "archive.tar.gz", "type": "file",
                          "created_at": "yesterday", "owner_is_me": false,
                          "owner_name": "Иван", "views_count": 0})")
        << QStringList{"info-type=GZ", "info-created=", "info-owner=Иван", "info-views=0"}
        << QStringList{"info-tags"};
    // A size given as text is not taken for a number, so there is no size row. The point at the
    // end of the name gives no extension, and the mime type stands alone.
    QTest::newRow("size as text, name ending in a point")
        << QByteArray(R"({"id": 8, "name": "notes.", "type": "file", "size": "12",
                          "mime": "text\/plain"})")
        << QStringList{"info-type=text/plain"} << QStringList{"info-size"};
  }
  void rowsShownAndLeftOut() {
    QFETCH(QByteArray, node);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, absent);
    // Both replies are empty, so the rows come from the node of the table alone.
    Info v(false, "{}", R"({"items": []})");
    v.open(QJsonDocument::fromJson(node).object());
    WAIT_FOR(v.loaded());
    for (const QString& row : shown) {
      const QString key = row.section('=', 0, 0);
      QVERIFY2(v.tile(key), qPrintable(key));
      const QString text = v.subtitle(key).isEmpty() ? v.value(key) : v.subtitle(key);
      // Everything after the first "=" is the expected text, and it may be empty.
      QCOMPARE(text, row.section('=', 1));
    }
    // Checked once the load is over, when a row that shows loading must be gone as well.
    for (const QString& key : absent) QVERIFY2(!v.find(key), qPrintable(key));
  }

  // The reply of node_info is laid over the opening record; an empty one keeps it.
  void nodeInfoMerged() {
    {
      // The reply wins key by key: the name changes and the view count is added, while the size of
      // 10 bytes stays from the opening record.
      Info v(false, R"({"name": "renamed.pdf", "views_count": 2})");
      v.open(object(R"({"id": 1, "name": "old.pdf", "type": "file", "size": 10})"));
      WAIT_FOR(v.loaded());
      QCOMPARE(v.find<MacLabel>("info-name-text")->text(), QString("renamed.pdf"));
      QCOMPARE(v.value("info-views"), QString("2"));
      QCOMPARE(v.subtitle("info-size"), QString("10 B (10 bytes)"));
    }
    {
      Info v(false, "{}");
      v.open(object(R"({"id": 1, "name": "kept.pdf", "type": "file"})"));
      WAIT_FOR(v.loaded());
      QCOMPARE(v.find<MacLabel>("info-name-text")->text(), QString("kept.pdf"));
    }
    {
      // A reply that makes the node a folder asks for no versions.
      Info v(false, R"({"type": "folder"})");
      // The versions are asked for after node_info has answered, so the type from the reply
      // decides and not the one the page was opened with.
      v.open(object(R"({"id": 1, "name": "x", "type": "file"})"));
      WAIT_FOR(v.loaded());
      WAIT_FOR(v.find<MacGlyphView>("info-folder-icon"));  // shown on the next pass
      QVERIFY(!v.window.findChild<FileTypeIcon*>());
      QVERIFY(v.sent("node_versions").isEmpty());
    }
  }

  // A failed load shows its text over what the page had, the versions header at 0; a later
  // successful load clears it.
  void failedLoadThenReload() {
    Info v;
    // The first load meets the error, the second one the versions.
    v.f.core.script("node_versions", {Answer::error("Bad state: нет связи с сервером"),
                                      Answer::ok(object(kVersions))});
    v.open(object(kFile));
    WAIT_FOR(v.section("info-error"));
    // Rows are rebuilt on a later pass of the event loop; drawing at once makes sure that the
    // checks below see the state after the failure.
    v.page->renderNow();
    // The section shows the failure as it came, with its "Bad state: ", which a message leaves out
    // (see failedRestore).
    QCOMPARE(v.section("info-error")->footer(), QString("Bad state: нет связи с сервером"));
    QCOMPARE(v.section("info-versions")->header(), QString("Versions (0)"));
    QVERIFY(!v.find("info-versions-loading"));
    QCOMPARE(v.subtitle("info-size"), QString("1.5 KB (1536 bytes)"));
    // The checksum falls back to the node's own without versions.
    QCOMPARE(v.subtitle("info-sha256"), QString("node-sum"));
    bool reloaded = false;
    // The callback marks the end of this load. Waiting for loaded() would not do, since the first
    // load may already have satisfied it.
    v.page->load([&] { reloaded = true; });
    WAIT_FOR(reloaded);
    v.page->renderNow();
    QVERIFY(!v.section("info-error"));
    QCOMPARE(v.section("info-versions")->header(), QString("Versions (3)"));
  }

  // The menu of a version: open and send always, make current only on another version of a
  // node that may be written.
  void versionMenu_data() {
    QTest::addColumn<bool>("ru");
    QTest::addColumn<QByteArray>("can");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("choices");
    // Each entry is the key of a choice and its title, in the order of the sheet.
    const QStringList en{"open=Open", "share=Send a copy"};
    const QStringList ru{"open=Открыть", "share=Отправить копию"};
    QTest::newRow("older") << false << QByteArray(R"({"write": true})") << "v1"
                           << "Version 1" << en + QStringList{"restore=Make current"};
    // Version 3 has the highest number but is not the current one, so it can be made current. An
    // empty "can" does not forbid writing; it takes an explicit false, as in the last row.
    QTest::newRow("older, ru") << true << QByteArray("{}") << "v3"
                               << "Версия 3" << ru + QStringList{"restore=Сделать текущей"};
    QTest::newRow("current") << false << QByteArray("{}") << "v2"
                             << "Version 2" << en;
    QTest::newRow("read only") << false << QByteArray(R"({"write": false})") << "v1"
                               << "Version 1" << en;
  }
  void versionMenu() {
    QFETCH(bool, ru);
    QFETCH(QByteArray, can);
    QFETCH(QString, version);
    QFETCH(QString, title);
    QFETCH(QStringList, choices);
    Info v(ru);
    QJsonObject node = object(kFile);
    // Replaces the rights in kFile. The reply to node_info is empty and leaves them alone.
    node["can"] = QJsonDocument::fromJson(can).object();
    v.open(node);
    WAIT_FOR(v.loaded());
    tapOn(v, "info-version-" + version);
    WAIT_FOR(AdaptiveActionSheet::openSheet(v.page));
    // The title names the version without the " · current" mark that its row carries.
    QCOMPARE(v.choicesTitle(), title);
    QCOMPARE(v.choices(), choices);
    tapOn(v, "action-cancel");
    WAIT_FOR(!AdaptiveActionSheet::openSheet(v.page));
    // Cancelling must leave the page free, or the version rows would stay blocked.
    QVERIFY(!v.page->busy());
  }

  // Make current: the restore with the node's etag (null without one), the reload, the message;
  // the version rows are blocked meanwhile.
  void makeCurrent_data() {
    QTest::addColumn<bool>("ru");
    QTest::addColumn<bool>("etag");
    QTest::newRow("en") << false << true;
    QTest::newRow("ru, no etag") << true << false;
  }
  void makeCurrent() {
    QFETCH(bool, ru);
    QFETCH(bool, etag);
    Info v(ru);
    // Held back so that the page can be examined while the restore is under way.
    v.f.core.script("version_restore", {Answer::hold()});
    QJsonObject node = object(kFile);
    if (!etag) node.remove("etag");
    v.open(node);
    WAIT_FOR(v.loaded());
    tapOn(v, "info-version-v1");
    tapOn(v, "action-restore");
    WAIT_FOR(v.f.core.held() == 1);
    v.page->renderNow();
    QVERIFY(v.page->busy());
    QVERIFY(v.find("info-busy"));
    // Version 3 was not the one tapped: while the page is busy the other versions cannot be tapped
    // either, which keeps a second action from starting.
    QVERIFY(!v.tile("info-version-v3")->tappable());
    const QJsonObject restore = v.sent("version_restore").first();
    QCOMPARE(restore.value("node_id"), QJsonValue("42"));
    QCOMPARE(restore.value("version_id"), QJsonValue("v1"));
    // Without an etag the key is still sent, with null as its value. A missing key would read as
    // undefined, which is not equal to null.
    QCOMPARE(restore.value("etag"), etag ? QJsonValue("e1") : QJsonValue(QJsonValue::Null));
    QVERIFY(restore.contains("etag"));
    // Scripted before the restore is answered, because the page asks for the versions again as
    // soon as that answer arrives. Now v1 carries the mark.
    v.f.core.script("node_versions", {Answer::ok(object(R"({"items": [
      {"version_id": "v1", "number": 1, "is_current": true}, {"version_id": "v3", "number": 3}]})"))});
    QVERIFY(v.f.core.answerHeld("version_restore", Answer::ok(QJsonObject{})));
    WAIT_FOR(v.said());
    QCOMPARE(*v.said(), ru ? "Версия 1 стала текущей. Прежние версии сохранены."
                           : "Version 1 is now current. Earlier versions are kept.");
    // Once on opening and once after the restore.
    QCOMPARE(v.sent("node_versions").size(), 2);
    // The page stays busy until its message is closed, so the wait below would not end without
    // this.
    closeSaid(v);
    WAIT_FOR(!v.page->busy());
    v.page->renderNow();
    QVERIFY(!v.find("info-busy"));
    QCOMPARE(v.tile("info-version-v1")->title(), ru ? "Версия 1 · текущая" : "Version 1 · current");
    QVERIFY(v.tile("info-version-v3")->tappable());
  }

  // A long history shows its first rows first; every version is listed once the page settles,
  // newest first, the current one marked.
  void longHistoryListsEveryVersion() {
    QJsonArray items;
    QStringList keys;
    for (int i = 1; i <= 150; ++i) {
      // Version 150 is the current one and comes last in the reply, while it is expected first on
      // the page.
      items.append(QJsonObject{
          {"version_id", QStringLiteral("v%1").arg(i)}, {"number", i}, {"is_current", i == 150}});
      // Put in front, so the expected order runs from 150 down to 1.
      keys.prepend(QStringLiteral("info-version-v%1").arg(i));
    }
    const QByteArray versions = QJsonDocument(QJsonObject{{"items", items}}).toJson();
    // The text is parsed within the constructor, so the pointer has to be good just for this call.
    Info v(false, "{}", versions.constData());
    v.open(object(kFile));
    QVERIFY(v.page->isVisible());
    // Waits for the whole list: the page is visible before all 150 rows exist, and a plain
    // comparison could come too early.
    WAIT_COMPARE(v.keys("info-versions"), keys);
    QCOMPARE(v.tile("info-version-v150")->title(), QString("Version 150 · current"));
    QCOMPARE(v.find<AdaptiveSection>("info-versions")->header(), QString("Versions (150)"));
  }

  // A failed restore is said without its "Bad state: " and frees the rows.
  void failedRestore() {
    Info v;
    v.f.core.script("version_restore", {Answer::error("Bad state: версия удалена")});
    v.open(object(kFile));
    WAIT_FOR(v.loaded());
    tapOn(v, "info-version-v1");
    tapOn(v, "action-restore");
    WAIT_FOR(v.said());
    QCOMPARE(*v.said(), QString("версия удалена"));
    closeSaid(v);
    WAIT_FOR(!v.page->busy());
    // A failed restore changes nothing on the server's side of the page, so the versions are not
    // loaded again.
    QCOMPARE(v.sent("node_versions").size(), 1);
  }

  // Where the copy of a version goes: inside the private folder whatever the server's id, name
  // and version say.
  void versionCopyInside_data() {
    QTest::addColumn<QByteArray>("node");
    QTest::addColumn<QByteArray>("version");
    // The part of the path below the instance's folder: "open", then the node's id and the
    // version, then the file name.
    QTest::addColumn<QString>("tail");
    QTest::newRow("plain") << QByteArray(R"({"id": 42, "name": "report.pdf"})")
                           << QByteArray(R"({"version_id": "v3", "number": 3})")
                           << "/open/42-v3/report.pdf";
    // Slashes become underscores, so "../../x" ends up as the single name ".._.._x" and cannot
    // lead out of the folder.
    QTest::newRow("name climbing out")
        << QByteArray(R"({"id": 42, "name": "..\/..\/x"})")
        << QByteArray(R"({"version_id": "v3", "number": 3})") << "/open/42-v3/.._.._x";
    // A name of ".." cannot be a file, so the cleaned id takes its place. Without a number the
    // cleaned version id follows the "v" in the folder name.
    QTest::newRow("id with a slash, no number")
        << QByteArray(R"({"id": "..\/a\/b", "name": ".."})")
        << QByteArray(R"({"version_id": "..\/v\/7"})") << "/open/.._a_b-v.._v_7/.._a_b";
    // The number is cut to a whole one, 2.7 to 2, and is preferred to the version id "q".
    QTest::newRow("fractional number")
        << QByteArray(R"({"id": 9, "name": "a"})")
        << QByteArray(R"({"version_id": "q", "number": 2.7})") << "/open/9-v2/a";
  }
  void versionCopyInside() {
    QFETCH(QByteArray, node);
    QFETCH(QByteArray, version);
    QFETCH(QString, tail);
    Info v(false, "{}", R"({"items": []})");
    v.open(QJsonDocument::fromJson(node).object());
    const Result<QString> path = v.page->versionCopyPath(QJsonDocument::fromJson(version).object());
    QVERIFY2(path.ok(), qPrintable(path.ok() ? "" : path.failure().text));
    const QString root = v.f.home.path() + "/cache/Skerry/default";
    QCOMPARE(path.value(), root + tail);
    // A path that cleaning leaves unchanged has no "." or ".." step in it, so the prefix compared
    // above is really where the file lies.
    QCOMPARE(QDir::cleanPath(path.value()), path.value());
  }

  // Open: the version is fetched into its folder and handed to the desktop; a refusal is said
  // with the opener's message.
  void openVersion_data() {
    QTest::addColumn<bool>("ru");
    QTest::addColumn<bool>("opens");
    QTest::newRow("opened") << false << true;
    QTest::newRow("refused") << false << false;
    QTest::newRow("refused, ru") << true << false;
  }
  void openVersion() {
    QFETCH(bool, ru);
    QFETCH(bool, opens);
    Info v(ru);
    // The desktop's answer: true for opened, false for refused.
    v.f.host.answer(kWindowChannel, "openFile", HostAnswer::of(opens));
    // Held so that deliverDownload can write the file to the destination in the request before the
    // page goes on.
    v.f.core.script("download_file", {Answer::hold()});
    v.open(object(kFile));
    WAIT_FOR(v.loaded());
    tapOn(v, "info-version-v1");
    tapOn(v, "action-open");
    deliverDownload(v.f.core, "%PDF-1.4 version one");
    // The folder name carries the node and the version, so copies of several versions can keep the
    // same file name side by side.
    const QString dest = v.f.home.path() + "/cache/Skerry/default/open/42-v1/report.pdf";
    const QJsonObject download = v.sent("download_file").first();
    QCOMPARE(download.value("node_id"), QJsonValue("42"));
    QCOMPARE(download.value("version_id"), QJsonValue("v1"));
    QCOMPARE(download.value("dest"), QJsonValue(dest));
    WAIT_COMPARE(v.f.host.described(), QStringList{"openFile:path=" + dest});
    // After a successful hand-off there is no message, and the page is free at once.
    if (opens) {
      WAIT_FOR(!v.page->busy());
      QVERIFY(!v.said());
      return;
    }
    WAIT_FOR(v.said());
    // The beginning follows the language of the page; the opener's own part stays in English and
    // ends with the path.
    QCOMPARE(*v.said(), (ru ? "Не удалось открыть файл: " : "Could not open the file: ") +
                            QString("there are some errors when open ") + dest);
    // The message is still open and the page waits for it, just as after a restore.
    QVERIFY(v.page->busy());
    closeSaid(v);
    WAIT_FOR(!v.page->busy());
  }

  // Send a copy: a new file where the user says, with the version's bytes; a cancelled question
  // writes nothing; a failed download asks nothing.
  void sendVersion() {
    QTemporaryDir out;
    {
      // The user names a file: the download goes to the private folder first, and the copy is then
      // made from it.
      Info v;
      v.target.answer = out.path() + "/Отчёт, версия 1.pdf";
      v.f.core.script("download_file", {Answer::hold()});
      v.open(object(kFile));
      WAIT_FOR(v.loaded());
      tapOn(v, "info-version-v1");
      tapOn(v, "action-share");
      deliverDownload(v.f.core, "version one");
      WAIT_FOR(!v.page->busy());
      // The name offered is the node's own, without the version, whatever the user picks in the
      // end.
      QCOMPARE(v.target.asked, QStringList{"report.pdf"});
      QFile copy(*v.target.answer);
      QVERIFY(copy.open(QIODevice::ReadOnly));
      QCOMPARE(copy.readAll(), QByteArray("version one"));
      QVERIFY(!v.said());
    }
    {
      // No answer is set for the target, which stands for a cancelled question. The question comes
      // after the download, so it has been asked once by then, and cancelling is no error to
      // report.
      Info v;
      v.f.core.script("download_file", {Answer::hold()});
      v.open(object(kFile));
      WAIT_FOR(v.loaded());
      tapOn(v, "info-version-v3");
      tapOn(v, "action-share");
      deliverDownload(v.f.core, "cancelled");
      WAIT_FOR(!v.page->busy());
      QCOMPARE(v.target.asked.size(), 1);
      QVERIFY(!v.said());
    }
    {
      // An answer is ready, but it must not be used: the download fails before the question, and
      // the core's text is shown without its code.
      Info v;
      v.target.answer = out.path() + "/never.pdf";
      v.f.core.script("download_file", {Answer::error("узел не найден", "not_found")});
      v.open(object(kFile));
      WAIT_FOR(v.loaded());
      tapOn(v, "info-version-v1");
      tapOn(v, "action-share");
      WAIT_FOR(v.said());
      QCOMPARE(*v.said(), QString("узел не найден"));
      QVERIFY(v.target.asked.isEmpty());
      QVERIFY(!QFile::exists(out.path() + "/never.pdf"));
    }
  }

  // The rows below the details open the node's pages, pushed with the back title "Info"; the
  // page loads again after the comments page (its node counts comments) and the tags page.
  void pagesOpenedFromRows_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("page");
    // How often node_info has been asked for after the return: 2 means that closing the page
    // caused another load.
    QTest::addColumn<int>("loads");
    QTest::newRow("comments") << "info-comments"
                              << "app::CommentsPage" << 2;
    QTest::newRow("tags") << "info-tags"
                          << "app::NodeTagsPage" << 2;
    QTest::newRow("views") << "info-views"
                           << "app::NodeViewsPage" << 1;
    QTest::newRow("subscription") << "info-subscription"
                                  << "app::SubscriptionPage" << 1;
  }
  void pagesOpenedFromRows() {
    QFETCH(QString, row);
    QFETCH(QString, page);
    QFETCH(int, loads);
    Info v;
    // The opened pages send commands of their own that no test scripts; an empty list answers them
    // all.
    v.f.core.setFallback(Answer::ok(QJsonObject{{"items", QJsonArray()}}));
    v.open(object(kFile));
    WAIT_FOR(v.loaded());
    tapOn(v, row);
    WAIT_COMPARE(v.navigator->depth(), 2);
    QCOMPARE(v.navigator->top()->metaObject()->className(), qPrintable(page));
    auto* opened = qobject_cast<AdaptivePage*>(v.navigator->top());
    QVERIFY(opened);
    WAIT_COMPARE(opened->scaffold()->backButton()->text(), QString("Info"));
    click(opened->scaffold()->backButton());
    WAIT_COMPARE(v.navigator->depth(), 1);
    WAIT_COMPARE(v.sent("node_info").size(), loads);
    // For the rows that expect one load the wait above is met at once. Letting the state settle
    // and counting again catches a load that comes late.
    v.f.settle();
    QCOMPARE(v.sent("node_info").size(), loads);
  }

  // The chips follow the tags the tags page left: the reload after it closes shows them.
  void chipsAfterTheTagsPage() {
    Info v;
    v.f.core.setFallback(Answer::ok(QJsonObject{{"items", QJsonArray()}}));
    // The first answer leaves the tags of kFile in place, the second, after the tags page, brings
    // a new list. The merge replaces the whole list, so tags 7 and x disappear and the count drops
    // from 2 to 1.
    v.f.core.script("node_info", {Answer::ok(QJsonObject{}), Answer::ok(object(kNewTags))});
    v.open(object(kFile));
    WAIT_FOR(v.loaded());
    QVERIFY(v.find<TagChip>("info-tag-7"));
    tapOn(v, "info-tags");
    WAIT_COMPARE(v.navigator->depth(), 2);
    click(qobject_cast<AdaptivePage*>(v.navigator->top())->scaffold()->backButton());
    WAIT_FOR(v.find<TagChip>("info-tag-9"));
    QVERIFY(!v.find<TagChip>("info-tag-7"));
    QCOMPARE(v.find<TagChip>("info-tag-9")->color(), QColor(0x2980B9));
    QCOMPARE(v.value("info-tags"), QString("1"));
  }

  // The texts of a folder's rows in both languages.
  void folderTexts_data() {
    QTest::addColumn<bool>("ru");
    QTest::addColumn<QStringList>("texts");  // type title, its text, items title, details header
    QTest::newRow("en") << false << QStringList{"Type", "Folder", "Items inside", "Details"};
    QTest::newRow("ru") << true << QStringList{"Тип", "Папка", "Объектов внутри", "О файле"};
  }
  void folderTexts() {
    QFETCH(bool, ru);
    QFETCH(QStringList, texts);
    Info v(ru);
    // The type is shown as the subtitle of its row, the number of items as the value, so each is
    // read from its own place.
    v.open(object(R"({"id": 5, "name": "Проекты", "type": "folder", "children_count": 2})"));
    WAIT_FOR(v.loaded());
    QCOMPARE(v.tile("info-type")->title(), texts[0]);
    QCOMPARE(v.subtitle("info-type"), texts[1]);
    QCOMPARE(v.tile("info-children")->title(), texts[2]);
    QCOMPARE(v.value("info-children"), QString("2"));
    QCOMPARE(v.section("info-details")->header(), texts[3]);
    QVERIFY(v.find<MacGlyphView>("info-folder-icon"));
  }

  // Without a comments count the server keeps no tags or subscriptions: the comments page alone
  // is offered, and it closes without a reload.
  void commentsWithoutCount() {
    Info v(false, "{}", R"({"items": []})");
    v.f.core.setFallback(Answer::ok(QJsonObject{{"items", QJsonArray()}}));
    v.open(object(R"({"id": 3, "name": "a.txt", "type": "file"})"));
    WAIT_FOR(v.loaded());
    QCOMPARE(v.keys("info-links"), QStringList{"info-comments"});
    // The row has no value at all, which is checked on the tile because value() of Info would turn
    // that into "".
    QCOMPARE(v.tile("info-comments")->value(), std::nullopt);
    tapOn(v, "info-comments");
    WAIT_COMPARE(v.navigator->depth(), 2);
    click(qobject_cast<AdaptivePage*>(v.navigator->top())->scaffold()->backButton());
    WAIT_COMPARE(v.navigator->depth(), 1);
    v.f.settle();
    // The load on opening is the only one, while in pagesOpenedFromRows the same page leads to a
    // second because the node there has a count.
    QCOMPARE(v.sent("node_info").size(), 1);
  }

  // An answer that comes after the page has gone is dropped: no versions are asked for.
  void answerAfterClose() {
    Info v;
    v.f.core.script("node_info", {Answer::hold()});
    v.open(object(kFile));
    WAIT_COMPARE(v.f.core.held(), 1);
    // Becomes null when the page is deleted, so it can be tested after that; the plain pointer in
    // v could not.
    QPointer<FileInfoPage> page = v.page;
    v.navigator->pop();
    // Leaving the navigator and being deleted are not the same moment. The late answer must come
    // after the deletion for this test to mean anything.
    WAIT_FOR(!page);
    QVERIFY(v.f.core.answerHeld("node_info", Answer::ok(object(kFile))));
    v.f.settle();
    // Asking for the versions is the next step after node_info, so any such request would show
    // that the dead page's callback still ran.
    QVERIFY(v.sent("node_versions").isEmpty());
  }

  // The checksum row copies the sum and says so.
  void checksumCopied() {
    Info v(true);
    v.open(object(kFile));
    WAIT_FOR(v.loaded());
    tapOn(v, "info-sha256");
    WAIT_FOR(v.said());
    QCOMPARE(*v.said(), QString("Контрольная сумма скопирована"));
    // The sum of the current version reaches the clipboard, the same one the row shows.
    QCOMPARE(QApplication::clipboard()->text(), QString("sum-2"));
  }

  // The page, a folder, a failure and the version menu as people see them.
  void screenshots() {
    test::forEachLook([](const L& l) {
      const bool ru = l.isRu();
      {
        Info v(ru);
        v.open(object(kFile));
        WAIT_FOR(v.loaded());
        test::saveScreenshot(&v.window, "info-file");
        QScrollBar* bar = v.page->scaffold()->scrollArea()->verticalScrollBar();
        // The versions lie below the visible part of a full file record, so the page is scrolled
        // to its end before they are taken.
        bar->setValue(bar->maximum());
        test::saveScreenshot(&v.window, "info-file-versions");
        tapOn(v, "info-version-v1");
        WAIT_FOR(AdaptiveActionSheet::openSheet(v.page));
        test::saveScreenshot(&v.window, "info-version-menu");
      }
      {
        Info v(ru, "{}", R"({"items": []})");
        v.open(object(R"({"id": 5, "name": "Проекты 2026", "type": "folder",
                          "children_count": 12, "owner_name": "Анна Смирнова",
                          "path": "\/Проекты 2026", "comments_count": 0, "views_count": 3,
                          "created_at": "2026-01-10T08:00:00Z"})"));
        WAIT_FOR(v.loaded());
        test::saveScreenshot(&v.window, "info-folder");
      }
      {
        Info v(ru);
        // Replaces the empty reply set by the constructor, so the load fails at its first step.
        v.f.core.script("node_info", {Answer::error("сервер недоступен: connection refused")});
        v.open(object(kFile));
        WAIT_FOR(v.section("info-error"));
        test::saveScreenshot(&v.window, "info-error");
      }
    });
  }
};

// Widgets and the clipboard need a full application, not just an event loop.
QTEST_MAIN(FileInfoPageTest)
#include "file_info_page_test.moc"
