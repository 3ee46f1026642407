// The overview page against the scripted core: the pair summaries, the activity rule, the policy
// notices and their buttons, the drive rows, the first-run choice and the activity list.

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QtTest>

#include "display.h"
#include "l10n/app_localizations.h"
#include "platform_bridge.h"
#include "support/screenshot.h"
#include "support/state_fixture.h"
#include "support/views.h"
#include "ui/macos/overview.h"
#include "ui/macos/shell.h"
#include "ui/macos/widgets.h"
#include "ui/policy_notices.h"

using app::MacOverviewPage;
using app::test::Answer;
using app::test::object;
using app::test::Opened;
using app::test::StateFixture;

namespace {

// Searches the whole subtree by object name and returns null when no widget has that name and
// type. Hidden widgets are found too, so a null result proves that a widget was not made, while
// isVisible() tells whether an existing one is shown.
template <class T = QWidget>
T* find(const QWidget* root, const QString& name) {
  return root->findChild<T*>(name);
}

// One entry for the status's "storages" array. Only the sign-in flag varies; a test that needs
// another field, such as "connection", adds it to the returned object.
QJsonObject storage(bool loggedIn) {
  return QJsonObject{{"key", "k1"},
                     {"server", "https://files.example.org"},
                     {"title", "Example"},
                     {"user", "anna"},
                     {"logged_in", loggedIn}};
}

// The smallest status of a core with one storage, with the caller's fields laid over it. The flag
// reaches only the storage built here, so a caller that replaces "storages" has to set the sign-in
// state itself.
QJsonObject status(const QJsonObject& extra, bool loggedIn = true) {
  QJsonObject out{
      {"version", "0.1.95"}, {"ui_language", "en"}, {"storages", QJsonArray{storage(loggedIn)}}};
  // Assigning through the key overwrites a default or inserts a new field: {"ui_language": "ru"}
  // replaces "en", while {"wiped": true} is added next to the defaults.
  for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

// The names of a group's rows, in order.
QStringList rowNames(const QWidget* page, const QString& group) {
  QStringList out;
  // Asks the group for its rows instead of searching its children, because the checks depend on
  // the order. The named group must exist on the page, since its pointer is used at once.
  for (const QWidget* row : find<app::MacGroup>(page, group)->rows()) out << row->objectName();
  return out;
}

// A page on screen over a started state.
struct Page {
  // The page is built over the fixture's state, so a test declares the fixture first: locals are
  // destroyed in reverse order and the page goes before the state.
  explicit Page(StateFixture& f) : page(*f.state) {
    page.resize(720, 900);
    // isVisible() is true only when every ancestor is shown as well, so without this call each
    // visibility check below would read false.
    page.show();
  }
  MacOverviewPage page;
};

}  // namespace

// The page tests share one order: script the core's answers, start the fixture, build the page,
// then compare widgets found by object name. A later script() followed by refresh() plays a change
// of status on the live page. The summary, activity rule and activity kind tests call plain
// functions and need no fixture. A slot ending in _data supplies the rows for the slot of the same
// name.
class OverviewTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // Qt Test calls this before each test function and again before each data row, so no case
  // depends on the animation setting left by another.
  void init() { app::setMacAnimations(false); }

  // The expected subtitle is the path, a line break and the file count, followed by optional parts
  // joined with a spaced dot. The count is inflected: 1 file and 3 files in English, 3 файла and 5
  // файлов in Russian.
  void pairSummary_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QJsonObject>("pair");
    QTest::addColumn<bool>("held");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<QString>("pill");
    // Shared by the two running rows, so that the language is the only difference between them.
    const char* plain = R"({"local_path":"/a","remote_title":"R","status":{"files_tracked":3}})";
    QTest::newRow("running") << "en" << object(plain) << false << "/a\n3 files"
                             << "OK";
    // The Russian pill is written in Cyrillic letters that look like the Latin "OK" of the other
    // rows. Retyping it in Latin would make the comparison fail.
    QTest::newRow("running ru") << "ru" << object(plain) << false << "/a\n3 файла"
                                << "ОК";
    // A pair with no "status" object at all counts as running with zero files, not as held or
    // broken.
    QTest::newRow("no count") << "en" << object(R"({"local_path":"/a"})") << false << "/a\n0 files"
                              << "OK";
    // Held by the flag alone: with no reason from the core, the subtitle ends in the plain word
    // "paused".
    QTest::newRow("paused by the user")
        << "en" << object(R"({"local_path":"/a","paused":true,"status":{"files_tracked":1}})")
        << true << "/a\n1 file  ·  paused"
        << "paused";
    // Stopped by the core: the reason, not "paused"; counted skips.
    QTest::newRow("stopped by the core")
        << "ru"
        << object(R"({"local_path":"/a","paused":false,"status":{"files_tracked":5,)"
                  R"("paused_reason":"массовое удаление","skipped":["x","y"]}})")
        << true << "/a\n5 файлов  ·  Остановлена: массовое удаление  ·  пропущено: 2"
        << "на паузе";
    // Only the JSON value true pauses a pair, so the string "yes" leaves it running. An empty
    // "skipped" array adds no part to the subtitle, not even a zero.
    QTest::newRow("paused is not true")
        << "en" << object(R"({"local_path":"/a","paused":"yes","status":{"skipped":[]}})") << false
        << "/a\n0 files"
        << "OK";
  }
  void pairSummary() {
    QFETCH(QString, language);
    QFETCH(QJsonObject, pair);
    QFETCH(bool, held);
    QFETCH(QString, subtitle);
    QFETCH(QString, pill);
    // The lookup's result is dereferenced here and the value it holds once more at the call, so a
    // data row must name a language the lookup knows.
    const auto l = *app::lookupL(language);
    const app::PairSummary summary = app::pairSummary(*l, pair);
    QCOMPARE(summary.held, held);
    QCOMPARE(summary.subtitle, subtitle);
    QCOMPARE(summary.pill, pill);
  }

  void pairSummaryWithCycleTime() {
    const auto l = *app::lookupL("ru");
    const QJsonObject pair = object(
        R"({"local_path":"/a","remote_title":"R","status":{"last_cycle_at":"2026-11-13T09:05:00"}})");
    // The expected time is made with shortDate itself, so this checks where the time stands in the
    // subtitle and leaves the date format open. With no "files_tracked" the count is 0.
    QCOMPARE(app::pairSummary(*l, pair).subtitle,
             "/a\n0 файлов  ·  сверка " + app::shortDate(QString("2026-11-13T09:05:00")));
    QCOMPARE(app::pairSummary(*l, pair).title, QStringLiteral("R"));
  }

  // Entries are listed newest first. The rows pin the rule that a fetched list replaces the shown
  // one when the lengths differ or when the "at" of the first entries differs; nothing else
  // counts.
  void activityRule_data() {
    QTest::addColumn<QJsonArray>("shown");
    QTest::addColumn<QJsonArray>("fetched");
    QTest::addColumn<bool>("replaces");
    const QJsonObject a{{"at", "1"}, {"text", "a"}}, b{{"at", "2"}, {"text", "b"}},
        older{{"at", "1"}, {"text", "other"}};
    QTest::newRow("both empty") << QJsonArray() << QJsonArray() << false;
    QTest::newRow("first fetch") << QJsonArray() << QJsonArray{a} << true;
    QTest::newRow("emptied") << QJsonArray{a} << QJsonArray() << true;
    QTest::newRow("longer") << QJsonArray{a} << QJsonArray{b, a} << true;
    // Both lists hold two entries, but the first "at" goes from "1" to "2", so the fetched list is
    // taken.
    QTest::newRow("new newest, same length") << QJsonArray{a, a} << QJsonArray{b, a} << true;
    // Both lists hold two entries and start with "at" equal to "1". The first text changes from
    // "a" to "other" and the second entry is new, yet the shown list stays.
    QTest::newRow("older entries differ") << QJsonArray{a, a} << QJsonArray{older, b} << false;
  }
  void activityRule() {
    QFETCH(QJsonArray, shown);
    QFETCH(QJsonArray, fetched);
    QFETCH(bool, replaces);
    // The arguments are the shown list first, then the fetched one. Swapping them would go
    // unnoticed here, as the rule gives the same answer both ways.
    QCOMPARE(app::activityIsNew(shown, fetched), replaces);
  }

  void activityKinds() {
    // Differs from every fixed colour in the table, so a kind that follows the accent cannot be
    // mistaken for one with a colour of its own. "login", "disk" and "network" follow it.
    const QColor accent(0xFF112233);
    const QList<std::tuple<QString, app::MacGlyph, QColor>> table{
        {"login", app::MacGlyph::PersonCircleFill, accent},
        {"sync", app::MacGlyph::ArrowsCircle, QColor(0xFF30D158)},
        {"skip", app::MacGlyph::MinusCircleFill, QColor(0xFFFF9F0A)},
        {"error", app::MacGlyph::ExclamationCircleFill, QColor(0xFFFF453A)},
        {"wipe", app::MacGlyph::Trash, QColor(0xFFFF453A)},
        {"disk", app::MacGlyph::InfoCircleFill, accent},
        {"network", app::MacGlyph::InfoCircleFill, accent},
    };
    for (const auto& [kind, glyph, color] : table) {
      QCOMPARE(app::activityIcon(kind), glyph);
      QCOMPARE(app::activityColor(kind, accent), color);
    }
  }

  // Without a storage: the no-storage row, no first-run choice, no drive, the empty texts.
  void withoutStorage() {
    StateFixture f;
    f.core.script("status",
                  {Answer::ok(object(R"({"version":"0.1.95","ui_language":"en","storages":[]})"))});
    f.core.script("activity", {Answer::ok(QJsonArray())});
    f.start();
    Page p(f);
    // The request goes out asynchronously, so the test waits for it before reading the list. More
    // than one fetch is allowed, hence the lower bound.
    WAIT_FOR(f.core.count("activity") >= 1);
    QCOMPARE(p.page.title(), QStringLiteral("Overview"));
    QCOMPARE(find<app::MacRow>(&p.page, "overview-storage")->title(),
             QStringLiteral("No storage added. Enter the Skerry server address in the Storage "
                            "section."));
    // These widgets are dereferenced, so they must exist and merely be hidden. The rows inside
    // hidden groups are different: they are not made at all.
    QVERIFY(!find(&p.page, "overview-storage-status")->isVisible());
    QVERIFY(!find(&p.page, "overview-first-run")->isVisible());
    QVERIFY(!find(&p.page, "overview-drive")->isVisible());
    QVERIFY(!find(&p.page, "overview-notices")->isVisible());
    QVERIFY(!find(&p.page, "overview-wiped-group")->isVisible());
    // The placeholder is a row of the group like any other, so an empty list gives exactly one
    // name, not none.
    QCOMPARE(rowNames(&p.page, "overview-pairs"), QStringList{"overview-pairs-empty"});
    QCOMPARE(rowNames(&p.page, "overview-activity"), QStringList{"overview-activity-empty"});
    QCOMPARE(find<app::MacRow>(&p.page, "overview-activity-empty")->title(),
             QStringLiteral("Nothing has happened yet"));
  }

  // A start signed out makes none of the rows its hidden groups would hold; the status that shows
  // those groups brings their rows, shown and with their texts.
  void hiddenGroupsGetTheirRowsWhenShown() {
    StateFixture f;
    f.core.script("status",
                  {Answer::ok(object(R"({"version":"0.1.95","ui_language":"en","storages":[]})"))});
    f.core.script("activity", {Answer::ok(QJsonArray())});
    f.start();
    QDir().mkpath(f.state->instance().root());
    Page p(f);
    // The lookup also finds hidden widgets, so null here means the row was not created. The name
    // is passed on as the failure message to tell which one of the list was there too early.
    for (const char* row : {"overview-wiped", "overview-first-run-disk", "overview-disk-enough",
                            "disk-net", "disk-fp", "disk-fp-disabled", "disk-fp-preserved"})
      QVERIFY2(find(&p.page, row) == nullptr, row);

    f.core.script(
        "status",
        {Answer::ok(status({{"wiped", true}, {"disk", object(R"({"mode":"webdav"})")}}))});
    // The page built above stays alive, so the rows checked next must come from its reaction to
    // the changed status and not from its constructor.
    QVERIFY(f.refresh().ok());
    QVERIFY(find(&p.page, "overview-wiped")->isVisible());
    QVERIFY(!find<app::MacRow>(&p.page, "overview-wiped")->title().isEmpty());
    // Only the first two rows and their order are fixed; the group may hold more after them.
    QCOMPARE(rowNames(&p.page, "overview-first-run").mid(0, 2),
             (QStringList{"overview-first-run-disk", "overview-first-run-folder"}));
    QVERIFY(find(&p.page, "overview-add-folder")->isVisible());
    QCOMPARE(find<app::MacRow>(&p.page, "overview-first-run-disk")->title(),
             QStringLiteral("Skerry disk"));
    // The disk names a mode and nothing else. A missing "mounted" counts as not mounted, which
    // gives the network row with its mount button.
    QCOMPARE(rowNames(&p.page, "overview-drive"), QStringList{"disk-net"});
    QVERIFY(find(&p.page, "disk-mount")->isVisible());
  }

  // Policy notices in the status's order with their icons and buttons; only web addresses open.
  // A notice too long for one line wraps, and its group grows to show every line; so do the
  // other groups' long texts.
  void longTextsAreWhole() {
    StateFixture f;
    const QString longText = QStringLiteral(
        "Версия приложения устарела и больше не поддерживается сервером организации. Обновите "
        "приложение, чтобы продолжить синхронизацию файлов без перерывов.");
    const QJsonArray notices{QJsonObject{
        {"kind", "old_app"}, {"level", "warn"}, {"text", longText}, {"action", "update_app"}}};
    f.core.script("status", {Answer::ok(status({{"policy_notices", notices}, {"wiped", true}}))});
    f.core.script("activity", {Answer::ok(QJsonArray())});
    f.start();
    Page p(f);
    // Narrower than the 720 that Page sets, so that the notice cannot fit on one line.
    p.page.resize(560, 900);
    // Heights are measured below, so the new width has to be laid out first; before that the label
    // could still have its old size.
    f.settle();
    auto* title = find<app::MacRow>(&p.page, "policy-old_app")->titleLabel();
    QCOMPARE(title->text(), longText);
    // The height of one line in the font the title uses. Requiring twice that proves the text has
    // wrapped, whatever the font's size on the machine.
    const int oneLine = QFontMetrics(app::MacText::font(app::MacTextStyle::Body)).height();
    QVERIFY(title->height() >= 2 * oneLine);
    // Covers every label on the page, so the text of the wiped-data row is checked together with
    // the notice.
    QCOMPARE(app::test::cutLabels(&p.page), QStringList());
  }

  void policyNotices() {
    StateFixture f;
    // Four cases for the button: a web address, the update action that needs no address, an
    // address with another scheme, and a "url" that is a number instead of a string.
    const QJsonArray notices{
        QJsonObject{{"kind", "blocked"},
                    {"level", "block"},
                    {"text", "Доступ закрыт"},
                    {"action", "open_url"},
                    {"url", "https://help.example.org/a"}},
        QJsonObject{{"kind", "old_app"},
                    {"level", "warn"},
                    {"text", "Старая версия"},
                    {"action", "update_app"}},
        QJsonObject{{"kind", "local"},
                    {"level", "info"},
                    {"text", "Локальный файл"},
                    {"action", "open_url"},
                    {"url", "file:///etc/passwd"}},
        QJsonObject{{"kind", "nourl"},
                    {"level", "info"},
                    {"text", "Без адреса"},
                    {"action", "open_url"},
                    {"url", 5}},
    };
    f.core.script("status", {Answer::ok(status({{"policy_notices", notices}, {"wiped", true}}))});
    f.core.script("activity", {Answer::ok(QJsonArray())});
    f.core.script("update_check", {Answer::ok(object(R"({"available":false})"))});
    f.start();
    Page p(f);
    QVERIFY(find(&p.page, "overview-wiped")->isVisible());
    QCOMPARE(rowNames(&p.page, "overview-notices"),
             (QStringList{"policy-blocked", "policy-old_app", "policy-local", "policy-nourl"}));
    // The cast is unchecked, so use this only for rows that lead with a plain glyph. Pair rows
    // lead with a MacBadgeIcon and would be misread.
    auto glyph = [&](const char* row) {
      return static_cast<app::MacGlyphView*>(find<app::MacRow>(&p.page, row)->leading())->glyph();
    };
    // Wiped data: an octagon with an exclamation mark; a blocking notice: with a cross.
    QCOMPARE(glyph("overview-wiped"), app::MacGlyph::OctagonExclamation);
    QCOMPARE(glyph("policy-blocked"), app::MacGlyph::OctagonX);
    // The glyph follows the notice's "level" and not its "kind": "warn" gives the filled warning
    // sign and "info" the clock.
    QCOMPARE(glyph("policy-old_app"), app::MacGlyph::WarningFill);
    QCOMPARE(glyph("policy-local"), app::MacGlyph::Clock);
    QCOMPARE(find<app::MacRow>(&p.page, "policy-blocked")->title(),
             QStringLiteral("Доступ закрыт"));
    auto* open = find<app::MacButton>(&p.page, "policy-blocked-action");
    auto* update = find<app::MacButton>(&p.page, "policy-old_app-action");
    QCOMPARE(open->text(), QStringLiteral("Open page"));
    QCOMPARE(update->text(), QStringLiteral("Update"));
    // The button exists in these rows but stays hidden, because neither a file address nor the
    // number 5 can be opened as a web page.
    QVERIFY(!find(&p.page, "policy-local-action")->isVisible());
    QVERIFY(!find(&p.page, "policy-nourl-action")->isVisible());

    // Records opened addresses instead of launching them. "file" is caught as well, so that a
    // local address wrongly handed on would show up in the list and fail the size check below.
    Opened opened({"http", "https", "file"});
    QTest::mouseClick(open, Qt::LeftButton);
    QCOMPARE(opened.urls, QList<QUrl>{QUrl("https://help.example.org/a")});
    QTest::mouseClick(update, Qt::LeftButton);
    WAIT_FOR(f.core.count("update_check") == 1);

    // Even called directly, only web addresses are handed on.
    QVERIFY(!app::openWebAddress("file:///etc/passwd"));
    QVERIFY(!app::openWebAddress("javascript:alert(1)"));
    // The scheme is a web one but the host is empty, so a check of the scheme alone would let this
    // through.
    QVERIFY(!app::openWebAddress("https:///nohost"));
    // Still the one address from the click on "Open page": the three refused calls have added
    // nothing.
    QCOMPARE(opened.urls.size(), 1);

    // A notice that goes away takes its row with it.
    f.core.script("status", {Answer::ok(status({{"policy_notices", QJsonArray{notices[1]}}}))});
    QVERIFY(f.refresh().ok());
    QCOMPARE(rowNames(&p.page, "overview-notices"), QStringList{"policy-old_app"});
    // The row is gone as an object and not just hidden, so pointers such as the one to its button
    // must not be used after this refresh.
    QVERIFY(find(&p.page, "policy-blocked") == nullptr);
    QVERIFY(!find(&p.page, "overview-wiped-group")->isVisible());
  }

  // The drive rows by mode, mount state and the host's answer about the extension.
  void driveRows_data() {
    QTest::addColumn<QJsonObject>("disk");
    QTest::addColumn<QVariant>("enabled");  // the host's answer; invalid: not answered
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<QStringList>("buttons");
    QTest::newRow("network, not mounted, nothing named")
        << object(R"({"mode":"webdav","mounted":false})") << QVariant() << "disk-net"
        << "Drive not mounted"
        << "Skerry" << QStringList{"Mount"};
    QTest::newRow("network, not mounted, volume")
        << object(R"({"mode":"webdav","volume":"Том"})") << QVariant() << "disk-net"
        << "Drive not mounted"
        << "Том" << QStringList{"Mount"};
    QTest::newRow("network, mounted")
        << object(R"({"mode":"webdav","mounted":true,"mount_point":"/mnt/s","label":"L"})")
        << QVariant() << "disk-net"
        << "Disk mounted"
        << "/mnt/s" << QStringList{"Open in Finder", "Unmount"};
    // As with "paused", only the JSON value true counts: the string "true" leaves the drive
    // unmounted, and the row offers "Mount".
    QTest::newRow("mounted is not exactly true")
        << object(R"({"mode":"webdav","mounted":"true","label":"L"})") << QVariant() << "disk-net"
        << "Drive not mounted"
        << "L" << QStringList{"Mount"};
    // An explicit false for "mountable" changes the title, shows the address and takes the button
    // away. The next row has the same address with "mountable" true, and there the address is not
    // shown.
    QTest::newRow("network, served where it cannot be mounted")
        << object(R"({"mode":"webdav","mounted":false,"mountable":false,"webdav_url":"u"})")
        << QVariant() << "disk-net"
        << "Drive served, not mounted"
        << "u" << QStringList{};
    QTest::newRow("network, mountable")
        << object(R"({"mode":"webdav","mounted":false,"mountable":true,"webdav_url":"u"})")
        << QVariant() << "disk-net"
        << "Drive not mounted"
        << "Skerry" << QStringList{"Mount"};
    // While the host has not answered, the extension must not be reported as turned off; the
    // ordinary row is shown, with no button because nothing is mounted.
    QTest::newRow("file provider, enabled unknown")
        << object(R"({"mode":"file_provider","mounted":false})") << QVariant() << "disk-fp"
        << "Drive in the Finder sidebar"
        << "Appears in Finder after you sign in" << QStringList{};
    QTest::newRow("file provider, mounted")
        << object(R"({"mode":"file_provider","mounted":true,"mount_point":"/D/S"})")
        << QVariant(true) << "disk-fp"
        << "Drive in the Finder sidebar"
        << "/D/S" << QStringList{"Open in Finder"};
    // The host's "no" outweighs the core's "mounted": the row that asks for the setting replaces
    // the ordinary one instead of joining it.
    QTest::newRow("file provider, turned off")
        << object(R"({"mode":"file_provider","mounted":true})") << QVariant(false)
        << "disk-fp-disabled"
        << "Turn on Skerry in System Settings"
        << "macOS does not turn on new Finder drives by itself. Click Open Settings, find Skerry "
           "in the extensions list at the bottom, click the i button and turn on File Provider."
        << QStringList{"Open Settings"};
  }
  void driveRows() {
    QFETCH(QJsonObject, disk);
    QFETCH(QVariant, enabled);
    QFETCH(QString, row);
    QFETCH(QString, title);
    QFETCH(QString, subtitle);
    QFETCH(QStringList, buttons);
    StateFixture f;
    // Registration and path are answered with an empty value, so no kept folder is reported and
    // the drive group holds just the row under test.
    f.host.answer(app::kCoreChannel, "fileProviderRegister", app::HostAnswer::of(QVariant()));
    f.host.answer(app::kCoreChannel, "fileProviderPath", app::HostAnswer::of(QVariant()));
    // QVariant(false) is valid and QVariant() is not, which keeps "turned off" apart from "not
    // answered". In the second case the host gets no answer for this method.
    if (enabled.isValid())
      f.host.answer(app::kCoreChannel, "fileProviderEnabled", app::HostAnswer::of(enabled));
    f.core.script("status", {Answer::ok(status({{"disk", disk}}))});
    f.core.script("activity", {Answer::ok(QJsonArray())});
    f.start();
    Page p(f);
    // The host's answer arrives later than the status. Without the wait the row for a turned-off
    // extension could be compared while the state is still unknown.
    if (enabled.isValid()) WAIT_FOR(f.state->fileProviderEnabled().has_value());
    QVERIFY(find(&p.page, "overview-drive")->isVisible());
    QCOMPARE(find<app::MacGroup>(&p.page, "overview-drive")->header(), QStringLiteral("Drive"));
    QCOMPARE(rowNames(&p.page, "overview-drive"), QStringList{row});
    auto* shown = find<app::MacRow>(&p.page, row);
    QCOMPARE(shown->title(), title);
    QCOMPARE(shown->subtitle(), subtitle);
    // A button may be present but hidden, so only the visible ones are collected. They come in
    // child order, which the expected lists follow.
    QStringList visible;
    for (auto* button : shown->findChildren<app::MacButton*>())
      if (button->isVisible()) visible << button->text();
    QCOMPARE(visible, buttons);
    // One button means the drive is waiting to be mounted, so "Mount" is the primary action. With
    // two, the same button reads "Unmount" and steps back to secondary. A served drive has no
    // visible button and is skipped.
    if (row == "disk-net" && !buttons.isEmpty()) {
      auto* mount = find<app::MacButton>(&p.page, "disk-mount");
      QCOMPARE(mount->kind(),
               buttons.size() == 1 ? app::MacButtonKind::Primary : app::MacButtonKind::Secondary);
    }
  }

  // Kept unsent files and a turned-off extension: both rows, the kept files first; showing the
  // folder clears the row.
  void keptFilesAndTurnedOff() {
    StateFixture f;
    f.host.answer(app::kCoreChannel, "fileProviderRegister",
                  app::HostAnswer::of(QString("/home/a/Kept/Skerry")));
    f.host.answer(app::kCoreChannel, "fileProviderPath", app::HostAnswer::of(QVariant()));
    f.host.answer(app::kCoreChannel, "fileProviderEnabled", app::HostAnswer::of(false));
    f.host.answer(app::kCoreChannel, "openFileProviderSettings", app::HostAnswer::of(QVariant()));
    const QJsonObject disk = object(R"({"mode":"file_provider","mounted":true})");
    // One answer for each step below, in order: the start, the sign-out and the second sign-in.
    // The disk is the same in all three; only the storage's sign-in flag changes.
    f.core.script("status", {Answer::ok(status({{"disk", disk}})),
                             Answer::ok(status({{"disk", disk}}, false)),
                             Answer::ok(status({{"disk", disk}}))});
    f.core.script("activity", {Answer::ok(QJsonArray())});
    f.start();                  // signed in: the domain is registered
    QVERIFY(f.refresh().ok());  // signed out: the system kept the unsent files
    // The kept folder becomes known some time after the signed-out status. Signing in again before
    // that would leave the test without the row it is about.
    WAIT_FOR(f.state->keptFilesFolder().has_value());
    QVERIFY(f.refresh().ok());  // signed in again
    Page p(f);
    WAIT_FOR(f.state->fileProviderEnabled() == std::optional<bool>(false));
    QCOMPARE(rowNames(&p.page, "overview-drive"),
             (QStringList{"disk-fp-preserved", "disk-fp-disabled"}));
    // Only the last line of the subtitle is fixed, the kept folder's full path; the explanation
    // above it may be reworded freely.
    QVERIFY(find<app::MacRow>(&p.page, "disk-fp-preserved")
                ->subtitle()
                .endsWith("\n/home/a/Kept/Skerry"));
    Opened opened({"http", "https", "file"});
    QTest::mouseClick(find(&p.page, "disk-fp-preserved-show"), Qt::LeftButton);
    // The folder that contains the kept one is opened: for /home/a/Kept/Skerry that is
    // /home/a/Kept.
    QCOMPARE(opened.urls, QList<QUrl>{QUrl::fromLocalFile("/home/a/Kept")});
    // No refresh stands between the click and this check, so the click itself has to clear the
    // row.
    QCOMPARE(rowNames(&p.page, "overview-drive"), QStringList{"disk-fp-disabled"});
    QTest::mouseClick(find(&p.page, "disk-fp-open-settings"), Qt::LeftButton);
    WAIT_FOR(f.host.methods().contains("openFileProviderSettings"));
  }

  // The mount button sends "mount" or "unmount"; a refusal shows the core's text in an alert.
  void mountAndItsFailure() {
    StateFixture f;
    f.core.script("status", {Answer::ok(status({{"disk", object(R"({"mode":"webdav"})")}}))});
    f.core.script("activity", {Answer::ok(QJsonArray())});
    f.core.script("mount", {Answer::error("Диск запрещён на этом устройстве")});
    f.start();
    Page p(f);
    QTest::mouseClick(find(&p.page, "disk-mount"), Qt::LeftButton);
    // The refusal comes back asynchronously. Once the alert is up the request has surely been
    // made, so the count after it needs no wait of its own.
    WAIT_FOR(!app::MacAlert::openAlerts(&p.page).isEmpty());
    QCOMPARE(f.core.count("mount"), 1);
    const auto alert = app::MacAlert::openAlerts(&p.page).first();
    QCOMPARE(alert->title(), QStringLiteral("Error"));
    QCOMPARE(alert->message(), QStringLiteral("Диск запрещён на этом устройстве"));
    // Closes the alert, so that the second half clicks the page with no question open over it.
    alert->finish(true);

    // The same button now meets a mounted drive, so its click must send "unmount". Its object name
    // stays "disk-mount" in both states.
    f.core.script("status",
                  {Answer::ok(status({{"disk", object(R"({"mode":"webdav","mounted":true})")}}))});
    f.core.script("unmount", {Answer::ok(QJsonObject())});
    QVERIFY(f.refresh().ok());
    QTest::mouseClick(find(&p.page, "disk-mount"), Qt::LeftButton);
    WAIT_FOR(f.core.count("unmount") == 1);
  }

  // The first-run choice: shown signed in without pairs and marker; either button writes the
  // marker, the cancelled sheet too.
  void firstRunChoice() {
    // Each button gets a new fixture and page, because the first choice leaves a marker that would
    // hide the group from the second.
    for (const char* button : {"overview-disk-enough", "overview-add-folder"}) {
      StateFixture f;
      f.core.script("status", {Answer::ok(status({}))});
      f.core.script("activity", {Answer::ok(QJsonArray())});
      f.start();
      // The marker is looked up under this folder, so it has to exist before a button is clicked.
      // mkpath() also succeeds when the folder is already there.
      QDir().mkpath(f.state->instance().root());
      Page p(f);
      QVERIFY(find(&p.page, "overview-first-run")->isVisible());
      QCOMPARE(find<app::MacGroup>(&p.page, "overview-first-run")->header(),
               QStringLiteral("How do you want to work with files on this computer?"));
      QTest::mouseClick(find(&p.page, button), Qt::LeftButton);
      if (QString(button) == "overview-add-folder") {
        const auto sheets = app::MacSheet::openSheets(&p.page);
        QCOMPARE(sheets.size(), 1);
        // Opening the sheet is not yet a choice: the marker must be absent until the sheet is
        // closed, even by cancelling.
        QVERIFY(!app::onboardingDone(f.state->instance().root()));
        QTest::mouseClick(find(sheets.first(), "add-pair-cancel"), Qt::LeftButton);
      }
      WAIT_FOR(app::onboardingDone(f.state->instance().root()));
      // The page has to notice the marker by itself, as the status is not refreshed here.
      WAIT_FOR(!find(&p.page, "overview-first-run")->isVisible());
    }
  }

  // At most twelve activity entries; a reply with the same length and newest time is not taken.
  void activityList() {
    StateFixture f;
    QJsonArray entries;
    // Thirteen entries are one more than the list shows. Their times run down from 09:30 to 09:18,
    // newest first, and the minutes keep two digits, so they need no padding.
    for (int i = 0; i < 13; ++i)
      entries.append(QJsonObject{{"at", QString("2026-11-13T09:%1:00").arg(30 - i)},
                                 {"kind", i == 0 ? "error" : "sync"},
                                 {"text", QString("событие %1").arg(i)}});
    // Differs from the first reply at index 5 alone. The length stays 13 and the first time stays
    // 09:30, so by the activity rule it must be ignored.
    QJsonArray sameHead = entries;
    sameHead[5] = QJsonObject{{"at", "x"}, {"kind", "sync"}, {"text", "другое"}};
    f.core.script("status", {Answer::ok(status({}))});
    f.core.script("activity", {Answer::ok(entries), Answer::ok(sameHead)});
    f.start();
    Page p(f);
    // The page keeps all 13 entries; the limit of twelve applies to the rows, which end at index
    // 11.
    WAIT_FOR(p.page.activity().size() == 13);
    const QStringList rows = rowNames(&p.page, "overview-activity");
    QCOMPARE(rows.size(), 12);
    QCOMPARE(rows.last(), QStringLiteral("overview-activity-11"));
    auto* first = find<app::MacRow>(&p.page, "overview-activity-0");
    QCOMPARE(first->title(), QStringLiteral("событие 0"));
    QCOMPARE(first->subtitle(), app::shortDate(QString("2026-11-13T09:30:00")));
    QCOMPARE(static_cast<app::MacGlyphView*>(first->leading())->glyph(),
             app::MacGlyph::ExclamationCircleFill);
    // Taken before the refresh, so that a higher count proves the second reply was asked for. With
    // settle() after it, an unchanged list then comes from the rule and not from a reply still on
    // its way.
    const int fetched = f.core.count("activity");
    QVERIFY(f.refresh().ok());
    WAIT_FOR(f.core.count("activity") > fetched);
    f.settle();
    QCOMPARE(p.page.activity(), entries);
    QCOMPARE(find<app::MacRow>(&p.page, "overview-activity-5")->title(),
             QStringLiteral("событие 5"));
  }

  // The overview's other faces, in both languages and appearances: the first-run choice, the
  // drive rows that ask for something, and no storage at all.
  void screenshots() {
    StateFixture f;
    f.host.answer(app::kCoreChannel, "fileProviderRegister",
                  app::HostAnswer::of(QString("/home/anna/Kept/Skerry")));
    f.host.answer(app::kCoreChannel, "fileProviderPath", app::HostAnswer::of(QVariant()));
    f.host.answer(app::kCoreChannel, "fileProviderEnabled", app::HostAnswer::of(false));
    const QJsonObject fpDisk = object(R"({"mode":"file_provider","mounted":true})");
    f.core.script("status",
                  {Answer::ok(status({{"disk", fpDisk}})), Answer::ok(status({{"disk", fpDisk}})),
                   Answer::ok(status({{"disk", fpDisk}}, false))});
    f.core.script("activity", {Answer::ok(QJsonArray())});
    f.start();
    QVERIFY(f.refresh().ok());  // signed out: the unsent files were kept
    WAIT_FOR(f.state->keptFilesFolder().has_value());
    QDir().mkpath(f.state->instance().root());
    Page p(f);
    // Shows one status in every look. The language travels inside the status, as it would from the
    // core, so each look needs its own script and refresh before the picture is taken.
    auto look = [&](const QJsonObject& shown, const char* name) {
      app::test::forEachLook([&](const app::L& l) {
        // A copy, so the language set for one look does not change the status the next one starts
        // from.
        QJsonObject withLanguage = shown;
        withLanguage["ui_language"] = l.localeName();
        f.core.script("status", {Answer::ok(withLanguage)});
        QVERIFY(f.refresh().ok());
        f.settle();
        QVERIFY(!app::test::saveScreenshot(&p.page, name).isEmpty());
      });
    };
    look(status({{"disk", fpDisk}}), "overview-first-run-and-drive");
    QVERIFY(find(&p.page, "overview-first-run")->isVisible());
    QCOMPARE(rowNames(&p.page, "overview-drive"),
             (QStringList{"disk-fp-preserved", "disk-fp-disabled"}));
    // Built without status(), because that helper would add a storage. The wiped flag must still
    // bring its row when no storage is left.
    look(object(R"({"version":"0.1.95","storages":[],"wiped":true})"), "overview-no-storage");
    QVERIFY(find(&p.page, "overview-wiped")->isVisible());
  }

  // The pair rows: a stopped pair with an orange pause badge and "paused"; the others "OK".
  void pairRows() {
    StateFixture f;
    const QJsonArray pairs{
        object(R"({"id":"p1","local_path":"/a","remote_title":"A","status":{"files_tracked":2}})"),
        object(R"({"id":"p2","local_path":"/b","remote_title":"B","paused":false,)"
               R"("status":{"paused_reason":"mass_delete"}})")};
    f.core.script("status", {Answer::ok(status({{"pairs", pairs}}))});
    f.core.script("activity", {Answer::ok(QJsonArray())});
    f.start();
    Page p(f);
    // Rows are named after the pair's "id" and follow the order of the status.
    QCOMPARE(rowNames(&p.page, "overview-pairs"),
             (QStringList{"overview-pair-p1", "overview-pair-p2"}));
    // Having pairs is enough to withhold the first-run choice, even though no marker has been
    // written.
    QVERIFY(!find(&p.page, "overview-first-run")->isVisible());
    // This pair has "paused" set to false, so its held look comes from "paused_reason" alone.
    auto* stopped = find<app::MacRow>(&p.page, "overview-pair-p2");
    auto* badge = static_cast<app::MacBadgeIcon*>(stopped->leading());
    QCOMPARE(badge->glyph(), app::MacGlyph::Pause);
    QCOMPARE(badge->color(), QColor(0xFFFF9F0A));
    QCOMPARE(static_cast<app::MacStatusPill*>(stopped->trailing())->text(),
             QStringLiteral("paused"));
    // The reason is shown as the core sent it, even when it is a code and not a sentence. The
    // missing file count reads as 0.
    QCOMPARE(stopped->subtitle(), QStringLiteral("/b\n0 files  ·  Stopped: mass_delete"));
    QCOMPARE(
        static_cast<app::MacStatusPill*>(find<app::MacRow>(&p.page, "overview-pair-p1")->trailing())
            ->text(),
        QStringLiteral("OK"));

    // Reordered and one gone: the kept row is the same widget.
    QPointer<QWidget> kept = stopped;
    f.core.script("status", {Answer::ok(status({{"pairs", QJsonArray{pairs[1]}}}))});
    QVERIFY(f.refresh().ok());
    QCOMPARE(rowNames(&p.page, "overview-pairs"), QStringList{"overview-pair-p2"});
    // A QPointer turns null when its widget is destroyed, so equality here proves the row was
    // moved up and kept. Had it been rebuilt, the pointer would be null and the new row would not
    // match.
    QCOMPARE(kept.data(), static_cast<QWidget*>(find(&p.page, "overview-pair-p2")));
    QVERIFY(find(&p.page, "overview-pair-p1") == nullptr);
  }

  // A signed-in storage the core cannot reach: its pill and row say why, and a pair that is not
  // held says "No connection" instead of "OK"; a held pair still says "paused". A storage not
  // signed in claims nothing of its server.
  void serverOutOfReach_data() {
    // "connection" is the storage's field, and "pairPill" is the text expected for the running
    // pair. The paused pair is expected to read "paused" in each row, so it has no column.
    QTest::addColumn<QString>("connection");
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<QString>("storagePill");
    QTest::addColumn<QString>("pairPill");
    QTest::addColumn<bool>("certificateButton");
    QTest::newRow("online") << "online" << true << "Signed in"
                            << "OK" << false;
    QTest::newRow("offline") << "offline" << true << "No connection"
                             << "No connection" << false;
    // The storage names the certificate as the cause and offers the button; the pair says only
    // that there is no connection, the same as when offline.
    QTest::newRow("untrusted") << "untrusted" << true << "Certificate not trusted"
                               << "No connection" << true;
    // The connection is "offline" here too, but it is disregarded without a sign-in: the running
    // pair keeps its "OK" and the connection row stays hidden.
    QTest::newRow("signed out") << "offline" << false << "Not signed in"
                                << "OK" << false;
  }
  void serverOutOfReach() {
    QFETCH(QString, connection);
    QFETCH(bool, loggedIn);
    QFETCH(QString, storagePill);
    QFETCH(QString, pairPill);
    QFETCH(bool, certificateButton);
    StateFixture f;
    QJsonObject one = storage(loggedIn);
    one["connection"] = connection;
    const QJsonArray pairs{
        object(R"({"id":"p1","local_path":"/a","remote_title":"A","status":{}})"),
        object(R"({"id":"p2","local_path":"/b","remote_title":"B","paused":true,"status":{}})")};
    QJsonObject answer = status({{"pairs", pairs}}, loggedIn);
    // Replaces the storage that status() put in, since "connection" belongs inside the storage
    // entry and not at the top level of the status.
    answer["storages"] = QJsonArray{one};
    f.core.script("status", {Answer::ok(answer)});
    f.core.script("activity", {Answer::ok(QJsonArray())});
    f.start();
    Page p(f);
    auto pillOf = [&](const QString& row) {
      return static_cast<app::MacStatusPill*>(find<app::MacRow>(&p.page, row)->trailing())->text();
    };
    QCOMPARE(find<app::MacStatusPill>(&p.page, "overview-storage-status")->text(), storagePill);
    // Expected visible for "offline" and "untrusted" while signed in, and hidden for "online" and
    // for the signed-out row.
    QCOMPARE(find(&p.page, "overview-connection")->isVisible(), connection != "online" && loggedIn);
    QCOMPARE(find(&p.page, "overview-add-certificate")->isVisible(), certificateButton);
    // The first pair is running and follows the server's state. The second is paused by the user,
    // and that outranks a lost connection.
    QCOMPARE(pillOf("overview-pair-p1"), pairPill);
    QCOMPARE(pillOf("overview-pair-p2"), QStringLiteral("paused"));
  }

  // A pair whose names have no space to break at: the title ends its second line and the path
  // its third with an ellipsis, in the narrowest window, in both languages and appearances.
  void longPairNamesEndInAnEllipsis() {
    StateFixture f;
    f.core.script("activity", {Answer::ok(QJsonArray())});
    f.core.script("status", {Answer::ok(status({}))});
    f.start();
    Page p(f);
    p.page.resize(880 - 232, 900);  // the pages' width in the smallest window
    app::test::forEachLook([&](const app::L& l) {
      // The prefixes have 7 and 8 characters, so 293 and 292 repeated letters bring both names to
      // 300. The underscore is used because a space would give the text a place to break.
      const QString name = l.isRu() ? QStringLiteral("Отчёты_") + QString(293, QChar(0x0436))
                                    : QStringLiteral("Reports_") + QString(292, 'x');
      QCOMPARE(name.size(), 300);
      const QJsonArray pairs{QJsonObject{{"id", "p"},
                                         {"local_path", "/home/anna/" + name},
                                         {"remote_title", name},
                                         {"status", QJsonObject{{"files_tracked", 3}}}}};
      f.core.script("status",
                    {Answer::ok(status({{"pairs", pairs}, {"ui_language", l.localeName()}}))});
      QVERIFY(f.refresh().ok());
      f.settle();
      // Looked up again in each look, so the test does not depend on the row surviving the change
      // of name and language.
      auto* row = find<app::MacRow>(&p.page, "overview-pair-p");
      QVERIFY(row != nullptr && row->isVisible());
      // These are the lines as displayed, not the full text, so both the line limit and the
      // ellipsis (U+2026) can be checked.
      const QStringList title = row->titleLabel()->shownLines();
      QCOMPARE(title.size(), 2);
      QVERIFY2(title.last().endsWith(QChar(0x2026)), qPrintable(title.last()));
      const QStringList subtitle = row->subtitleLabel()->shownLines();
      QCOMPARE(subtitle.size(), 3);
      QVERIFY2(subtitle.last().endsWith(QChar(0x2026)), qPrintable(subtitle.last()));
      // Text shortened with an ellipsis does not count as cut; this check is for labels that lose
      // text without showing it.
      QCOMPARE(app::test::cutLabels(&p.page), QStringList());
      QVERIFY(!app::test::saveScreenshot(&p.page, "overview-long-pair-names").isEmpty());
    });
  }
};

// Supplies main() with the application object that widgets need. The include after it has to stay,
// because a Q_OBJECT class defined in a .cpp file gets its meta-object code from there.
QTEST_MAIN(OverviewTest)
#include "overview_test.moc"
