// The file info page against the real core and the in-process fake company server with its demo
// data: a file with two versions, a folder and a shortcut, their rows checked against the core's
// own answers; a version made current, opened and sent on.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include "files/browser.h"
#include "files/file_info_text.h"
#include "files/node_extras.h"
#include "json_text.h"
#include "support/file_info_view.h"
#include "support/real_core.h"
#include "support/wait.h"
#include "ui/adaptive_page.h"

using namespace app;
using app::test::closeSaid;
using app::test::tapOn;

namespace {

const char* kFirstText = "PK\x03\x04 отчёт за год (тестовое содержимое)";

struct CoreInfo : test::RealCore, test::FileInfoView {
  explicit CoreInfo(bool ru = false) : FileInfoView(ru) {
    signIn();
    storage = server->personal_storage("anna");
  }
  QJsonObject info(const std::string& path) {
    const std::string id = server->node_at(storage, path);
    const Reply reply = direct("node_info", {{"node_id", QString::fromStdString(id)}});
    if (!reply.ok()) QTest::qFail(qPrintable(reply.failure().text), __FILE__, __LINE__);
    return reply.ok() ? reply.value() : QJsonObject{};
  }
  // A refusal fails the test rather than read as a node without versions.
  QList<QJsonObject> versionsOf(const QJsonObject& node) {
    const Reply reply = direct("node_versions", {{"node_id", node.value("id")}});
    if (!reply.ok()) {
      QTest::qFail(qPrintable(reply.failure().text), __FILE__, __LINE__);
      return {};
    }
    return replyItems(*reply);
  }
  void show(const QJsonObject& node) { open(*state, node, true, home.path() + "/cache"); }
  QString text(const QString& key) const {
    AdaptiveTile* t = tile(key);
    if (!t) return "-";
    return t->subtitle().isEmpty() ? t->value().value_or("") : t->subtitle();
  }

  std::string storage;
};

// The user's cache folder of one test, for the interface and for the core it starts alike.
struct OwnCache {
  OwnCache() : old(qgetenv("XDG_CACHE_HOME")), had(qEnvironmentVariableIsSet("XDG_CACHE_HOME")) {
    qputenv("XDG_CACHE_HOME", dir.path().toUtf8());
  }
  ~OwnCache() {
    if (had)
      qputenv("XDG_CACHE_HOME", old);
    else
      qunsetenv("XDG_CACHE_HOME");
  }
  // The interface's folder of the instance's copies.
  QString copies() const { return dir.path() + "/Skerry/default"; }

  QTemporaryDir dir;
  QByteArray old;
  bool had;
};

// The cache first: the core starts with it.
struct CachedInfo : OwnCache, CoreInfo {};

}  // namespace

class FileInfoCoreTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { setMacAnimations(false); }
  void cleanup() { setMacAnimations(true); }

  // A file: the core's facts in the rows, its versions highest first, the current one marked and
  // its checksum; the values the server leaves null give no rows.
  void fileOfTheDemo() {
    CoreInfo v;
    const QJsonObject node = v.info("/Документы/Отчёт 2024.docx");
    QVERIFY(node.value("locked_by").isNull());
    // Opened with what a listing gives; node_info fills in the rest.
    v.show(QJsonObject{{"id", node.value("id")}, {"name", node.value("name")}, {"type", "file"}});
    WAIT_FOR(v.loaded());
    QCOMPARE(v.text("info-type"), "DOCX · " + node.value("mime").toString());
    QCOMPARE(v.text("info-size"), infoSize(node.value("size"), *v.l));
    QCOMPARE(v.text("info-created"), infoDateTime(node.value("created_at")));
    QCOMPARE(v.text("info-modified"), infoDateTime(node.value("modified_at")));
    QVERIFY(!v.text("info-created").isEmpty());
    QCOMPARE(v.text("info-owner"), node.value("owner_is_me").toBool()
                                       ? QString("You")
                                       : node.value("owner_name").toString());
    QCOMPARE(v.text("info-created-by"), QString("Анна Смирнова"));
    QCOMPARE(v.text("info-path"), node.value("path").toString());
    QVERIFY(!v.find("info-locked"));
    QVERIFY(!v.find("info-children"));
    const QList<QJsonObject> versions = v.versionsOf(node);
    QCOMPARE(versions.size(), 2);
    QStringList keys;
    for (const QJsonObject& version : versions)
      keys << "info-version-" + version.value("version_id").toString();
    if (versions.first().value("number").toInt() < versions.last().value("number").toInt())
      std::reverse(keys.begin(), keys.end());
    QCOMPARE(v.keys("info-versions"), keys);
    QCOMPARE(v.section("info-versions")->header(), QString("Versions (2)"));
    QVERIFY(v.tile(keys.first())->title().endsWith(" · current"));
    QVERIFY(!v.tile(keys.last())->title().endsWith(" · current"));
    QCOMPARE(v.text("info-sha256"), node.value("sha256").toString());
    QVERIFY(!v.page->error());
  }

  // A folder: its kind and count, no size, versions or checksum; a shortcut: no size and no
  // checksum.
  void folderAndShortcut() {
    CoreInfo v(true);
    const QJsonObject folder = v.info("/Документы");
    v.show(folder);
    WAIT_FOR(v.loaded());
    QCOMPARE(v.text("info-type"), QString("Папка"));
    QCOMPARE(v.text("info-children"), QString::number(folder.value("children_count").toInt()));
    QVERIFY(folder.value("children_count").toInt() > 0);
    for (const char* key : {"info-size", "info-sha256", "info-versions", "info-locked"})
      QVERIFY2(!v.find(key), key);
    v.window.close();

    const QJsonObject report = v.info("/Документы/Отчёт 2024.docx");
    const Reply made = v.direct("shortcut_create", {{"node_id", report.value("id")},
                                                    {"parent_id", folder.value("parent_id")},
                                                    {"name", "Ярлык отчёта"}});
    QVERIFY2(made.ok(), qPrintable(made.ok() ? "" : made.failure().text));
    QVERIFY(made->value("shortcut").isObject());
    test::FileInfoView shortcut(true);
    shortcut.open(*v.state, made.value(), true, v.home.path() + "/cache");
    WAIT_FOR(shortcut.loaded());
    QCOMPARE(shortcut.find<MacLabel>("info-name-text")->text(), QString("Ярлык отчёта"));
    for (const char* key : {"info-size", "info-sha256", "info-locked"})
      QVERIFY2(!shortcut.find(key), key);
  }

  // The tags page opened from the info page: a tag checked there is a chip of the info page once
  // the tags page has closed, with the tag's colour, and the tags row counts it.
  void chipsAfterTheTagsPage() {
    CoreInfo v;
    const std::string urgent = v.server->add_tag("Срочно", "#C0392B");
    const std::string draft = v.server->add_tag("Черновик", "#2980B9");
    const QJsonObject node = v.info("/Документы/Отчёт 2024.docx");
    v.server->set_node_tags(node.value("id").toString().toStdString(), {urgent});
    v.show(node);
    WAIT_FOR(v.loaded());
    const QString urgentChip = "info-tag-" + QString::fromStdString(urgent);
    const QString draftChip = "info-tag-" + QString::fromStdString(draft);
    WAIT_FOR(v.find<TagChip>(urgentChip));
    QVERIFY(!v.find<TagChip>(draftChip));
    tapOn(v, "info-tags");
    WAIT_COMPARE(v.navigator->depth(), 2);
    tapOn(v, "tag-" + QString::fromStdString(draft));
    WAIT_FOR(v.info("/Документы/Отчёт 2024.docx").value("tags").toArray().size() == 2);
    auto* tags = qobject_cast<AdaptivePage*>(v.navigator->top());
    QVERIFY(tags);
    WAIT_FOR(tags->scaffold()->backButton()->isEnabled());
    test::click(tags->scaffold()->backButton());
    WAIT_COMPARE(v.navigator->depth(), 1);
    WAIT_FOR(v.find<TagChip>(draftChip));
    QVERIFY(v.find<TagChip>(urgentChip));
    QCOMPARE(v.find<TagChip>(draftChip)->name(), QString("Черновик"));
    QCOMPARE(v.find<TagChip>(draftChip)->color(), QColor(0x2980B9));
    QCOMPARE(v.tile("info-tags")->value(), std::optional<QString>("2"));
  }

  // Make current on the older of two versions: the core restores it, the page loads again and
  // says so; the older one is current now and its checksum is shown.
  void makeOlderCurrent() {
    CoreInfo v;
    const QJsonObject node = v.info("/Документы/Отчёт 2024.docx");
    QList<QJsonObject> versions = v.versionsOf(node);
    std::sort(versions.begin(), versions.end(), [](const QJsonObject& a, const QJsonObject& b) {
      return a.value("number").toInt() < b.value("number").toInt();
    });
    const QJsonObject older = versions.first();
    QVERIFY(!older.value("is_current").toBool());
    const QString key = "info-version-" + older.value("version_id").toString();
    v.show(node);
    WAIT_FOR(v.loaded());
    tapOn(v, key);
    WAIT_FOR(v.find("action-restore"));
    tapOn(v, "action-restore");
    WAIT_FOR(v.said());
    QCOMPARE(*v.said(), "Version " + QString::number(older.value("number").toInt()) +
                            " is now current. Earlier versions are kept.");
    closeSaid(v);
    WAIT_FOR(!v.page->busy());
    v.page->renderNow();
    // The server keeps the older content as the current version, whatever its number.
    const QList<QJsonObject> after = v.versionsOf(node);
    QJsonObject current;
    for (const QJsonObject& version : after)
      if (version.value("is_current").toBool()) current = version;
    QCOMPARE(current.value("sha256"), older.value("sha256"));
    QCOMPARE(v.section("info-versions")->header(),
             "Versions (" + QString::number(after.size()) + ")");
    const QString currentKey = "info-version-" + current.value("version_id").toString();
    QVERIFY(v.tile(currentKey)->title().endsWith(" · current"));
    for (const QJsonObject& version : after)
      if (version != current)
        QVERIFY(!v.tile("info-version-" + version.value("version_id").toString())
                     ->title()
                     .endsWith(" · current"));
    QCOMPARE(v.text("info-sha256"), older.value("sha256").toString());
    QVERIFY(!v.page->error());
  }

  // Open and Send a copy of the older version: its own bytes reach the desktop's opener and
  // the new file the user named.
  void openAndSendOlder() {
    CoreInfo v;
    v.host.answer(kWindowChannel, "openFile", HostAnswer::of(true));
    const QJsonObject node = v.info("/Документы/Отчёт 2024.docx");
    QString older;
    for (const QJsonObject& version : v.versionsOf(node))
      if (version.value("number").toInt() == 1) older = version.value("version_id").toString();
    QVERIFY(!older.isEmpty());
    v.show(node);
    WAIT_FOR(v.loaded());
    tapOn(v, "info-version-" + older);
    tapOn(v, "action-open");
    WAIT_COMPARE(v.host.calls.size(), 1);
    const QString opened = v.host.calls.first().second.first().second.toString();
    QVERIFY(opened.startsWith(v.home.path() + "/cache/Skerry/default/open/"));
    QVERIFY(opened.endsWith("-v1/Отчёт 2024.docx"));
    QFile file(opened);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray(kFirstText));
    WAIT_FOR(!v.page->busy());

    QTemporaryDir out;
    v.target.answer = out.path() + "/копия.docx";
    tapOn(v, "info-version-" + older);
    tapOn(v, "action-share");
    WAIT_FOR(QFile::exists(*v.target.answer));
    WAIT_FOR(!v.page->busy());
    QFile copy(*v.target.answer);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), QByteArray(kFirstText));
    QVERIFY(!v.said());
  }

  // The copies of a file and of a version opened here hold the organisation's data: a remote wipe
  // removes them, also with no window running, and so does signing out of the last storage. A link
  // inside leads the removal nowhere.
  void openCopiesGoWithTheOrganisationsData() {
    for (const bool wipe : {true, false}) {
      CachedInfo v;
      v.host.answer(kWindowChannel, "openFile", HostAnswer::of(true));
      const QJsonObject node = v.info("/Документы/Отчёт 2024.docx");
      FilesBrowser browser(*v.state);
      const auto opened =
          test::awaited<Result<Done>>([&](auto deliver) { browser.openFile(node, deliver); });
      QVERIFY2(opened.ok(), qPrintable(opened.ok() ? "" : opened.failure().text));
      QString older;
      for (const QJsonObject& version : v.versionsOf(node))
        if (version.value("number").toInt() == 1) older = version.value("version_id").toString();
      v.open(*v.state, node, true);
      WAIT_FOR(v.loaded());
      tapOn(v, "info-version-" + older);
      tapOn(v, "action-open");
      WAIT_COMPARE(v.host.calls.size(), 2);
      WAIT_FOR(!v.page->busy());
      for (const auto& call : v.host.calls) {
        const QString path = call.second.first().second.toString();
        QVERIFY2(path.startsWith(v.copies() + "/open/") && QFileInfo(path).isFile(),
                 qPrintable(path));
      }
      QTemporaryDir outside;
      QFile kept(outside.path() + "/мой.txt");
      QVERIFY(kept.open(QIODevice::WriteOnly));
      kept.close();
      QVERIFY(QFile::link(outside.path(), v.copies() + "/open/ссылка"));

      if (wipe) {
        v.server->order_wipe("anna");
        WAIT_FOR(v.refresh() && v.state->wiped());
      } else {
        QVERIFY(v.direct("logout", {{"storage_key", v.key}}).ok());
      }
      QVERIFY2(!QFileInfo::exists(v.copies()), qPrintable(v.copies()));
      QVERIFY(kept.exists());
    }
  }
};

QTEST_MAIN(FileInfoCoreTest)
#include "file_info_core_test.moc"
