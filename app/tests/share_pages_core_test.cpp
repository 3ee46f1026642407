// The share dialog and its pages against the real core and the in-process fake company server
// with its demo data: the demo report is shared with people, groups, counterparties and links in
// every state. What a user sees is checked against the core's own answers to the same commands.

#include <QApplication>
#include <QClipboard>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include "files/share_link_page.h"
#include "json_text.h"
#include "support/real_core.h"
#include "support/share_dialog_view.h"
#include "support/wait.h"

using namespace app;
using app::test::closeSaid;
using app::test::pick;
using app::test::tap;

namespace {

// Opens the share dialog on a document of a signed-in user and compares what it draws with the
// core's replies to direct commands. CoreDialog joins the real core with the dialog view: its
// constructor signs in and finds the node, open() shows the dialog, and loaded() tells when the
// separately loaded parts are in, so a test calls them in that order before it touches a row.
// RealCore is the first base, so it is built before the view and destroyed after it. kScrollSteps
// holds the actions that the scroll test replays by index.
struct CoreDialog : test::RealCore, test::ShareDialogView {
  explicit CoreDialog(bool ru = false) : ShareDialogView(ru) {
    signIn();
    const std::string storage = server->personal_storage("anna");
    const std::string id = server->node_at(storage, "/Документы/Отчёт 2024.docx");
    const Reply info = direct("node_info", {{"node_id", QString::fromStdString(id)}});
    QVERIFY2(info.ok(), qPrintable(info.failure().text));
    node = info.value();
  }
  // Hides the base's open() of the same name, so the base one has to be called by its qualified
  // name. It reads the node that the constructor stored.
  void open() { ShareDialogView::open(*state, node, ShareTab::People); }
  // The node's entries as the core lists them; a refusal fails the test rather than read as none.
  QList<QJsonObject> listed(const QString& command) {
    const Reply reply = direct(command, {{"node_id", node.value("id")}});
    if (!reply.ok()) {
      QTest::qFail(qPrintable(command + ": " + reply.failure().text), __FILE__, __LINE__);
      return {};
    }
    return replyItems(*reply);
  }
  // The new-link row can be drawn while the lists are still on their way, so its presence alone is
  // not enough. The two controller checks keep a test from comparing a half-filled page. The page
  // pointer is used unchecked, so open() has to come first.
  bool loaded() const {
    return tile("sd-new-link") && page->controller()->ldapShares() && page->controller()->links();
  }

  QJsonObject node;
};

// The copy button of the first link listed.
QString firstLinksCopy(const CoreDialog& d) {
  // The row key turns into the button key by its prefix: "sd-link-7" gives "sd-link-copy-7". With
  // no links listed the first key would be "sd-new-link", which the replacement leaves as it is.
  return d.keys("sd-links").first().replace("sd-link-", "sd-link-copy-");
}

// A row the user scrolls to, and what the user then does there; the dialog is left in view.
struct ScrollStep {
  const char* name;
  // A function rather than a fixed key, because the ids inside share and link keys are known after
  // the lists have loaded.
  QString (*row)(CoreDialog& d);
  void (*act)(CoreDialog& d);
};
// An entry has to finish with the dialog page on top again, since the test reads that page's
// scroll bar straight afterwards. The lambdas capture nothing, which is what lets them convert to
// plain function pointers.
const ScrollStep kScrollSteps[] = {
    {"summary opened and closed", [](CoreDialog&) { return QStringLiteral("sd-history"); },
     [](CoreDialog& d) {
       tap(d.tile("sd-summary"));
       WAIT_FOR(d.section("sd-by-kind"));
       tap(d.find("adaptive-back"));
       WAIT_FOR(d.tile("sd-history"));
     }},
    {"link made", [](CoreDialog&) { return QStringLiteral("sd-new-link"); },
     [](CoreDialog& d) {
       tap(d.tile("sd-new-link"));
       WAIT_FOR(d.find("sd-create"));
       tap(d.find("sd-create"));
       WAIT_FOR(d.said());
       closeSaid(d);
       tap(d.find("adaptive-back"));
       // Going back takes a moment to show, so the step ends once the top page is the dialog
       // itself and not the link page.
       WAIT_FOR(qobject_cast<ShareDialogPage*>(d.top()));
     }},
    {"role changed", [](CoreDialog& d) { return d.keys("sd-access").first(); },
     [](CoreDialog& d) {
       const QString share = d.keys("sd-access").first();
       tap(d.tile(share));
       pick(d, "role:commenter");
       WAIT_COMPARE(d.tile(share)->value(), std::optional<QString>("Commenter"));
     }},
    {"link deleted", [](CoreDialog&) { return QStringLiteral("sd-new-link"); },
     [](CoreDialog& d) {
       // The key is kept from before the deletion: afterwards the first key of the section belongs
       // to another row.
       const QString link = d.keys("sd-links").first();
       tap(d.tile(link));
       WAIT_FOR(d.tile("sd-link-delete"));
       tap(d.tile("sd-link-delete"));
       pick(d, "delete");
       // Both halves are needed: the return to the dialog and the removal of the row from its list
       // are separate changes, and the step is over when both have happened.
       WAIT_FOR(qobject_cast<ShareDialogPage*>(d.top()) && !d.tile(link));
     }},
    {"link copied", [](CoreDialog& d) { return firstLinksCopy(d); },
     [](CoreDialog& d) {
       tap(d.find(firstLinksCopy(d)));
       WAIT_FOR(d.said());
       closeSaid(d);
     }},
};

}  // namespace

class SharePagesCoreTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // With animations off, pages and menus reach their final place at once, so taps do not land on
  // something still moving. QtTest runs cleanup() after a failed case too, so the setting is put
  // back either way.
  void init() { setMacAnimations(false); }
  void cleanup() { setMacAnimations(true); }

  // The access list and the links as the server has them, in both languages.
  void accessAndLinks_data() {
    QTest::addColumn<bool>("ru");
    QTest::newRow("en") << false;
    QTest::newRow("ru") << true;
  }
  void accessAndLinks() {
    QFETCH(bool, ru);
    CoreDialog d(ru);
    d.open();
    WAIT_FOR(d.loaded());
    const QList<QJsonObject> shares = d.listed("shares_list");
    const QList<QJsonObject> ldap = d.listed("node_ldap_shares");
    // Without this guard two empty lists would make the loops below check nothing and still pass.
    QVERIFY(!shares.isEmpty() && !ldap.isEmpty());
    // The header counts both lists together: three shares and one LDAP share would read "Have
    // access (4)".
    const QString n = QString::number(shares.size() + ldap.size());
    QCOMPARE(d.section("sd-access")->header(),
             ru ? "Имеют доступ (" + n + ")" : "Have access (" + n + ")");
    // Comparing whole key lists checks the order as well as the content: ordinary shares in the
    // core's order, then the LDAP ones.
    QStringList expected;
    for (const QJsonObject& share : shares)
      expected << "sd-share-" + share.value("id").toVariant().toString();
    for (const QJsonObject& share : ldap)
      expected << "sd-ldap-share-" + share.value("id").toVariant().toString();
    QCOMPARE(d.keys("sd-access"), expected);
    // Every row's role: a title of ours or the role's own name.
    for (const QJsonObject& share : shares) {
      const QString role = share.value("role").toString();
      const QString shown =
          *d.tile("sd-share-" + share.value("id").toVariant().toString())->value();
      // The whole chain of || is the condition of the ?: operator. For the three known roles the
      // shown text has to differ from the raw name, as "Viewer" does from "viewer"; another role
      // has to appear exactly as the core names it.
      QVERIFY2(role == "editor" || role == "commenter" || role == "viewer" ? shown != role
                                                                           : shown == role,
               qPrintable(role + " → " + shown));
    }

    // Active links, then expired ones; the pending link has no address to copy.
    QList<QJsonObject> links = d.listed("links_list");
    // Splitting into two lists keeps the core's order inside both groups, so the comparison below
    // also catches a reordering within a group.
    QStringList active;
    QStringList expired;
    for (const QJsonObject& link : links)
      (link.value("is_expired").toBool() ? expired : active)
          << "sd-link-" + link.value("id").toVariant().toString();
    QVERIFY(!active.isEmpty() && !expired.isEmpty());
    QCOMPARE(d.keys("sd-links"), active + expired + QStringList{"sd-new-link"});
    for (const QJsonObject& link : links) {
      const QString id = link.value("id").toVariant().toString();
      // A null address fails the first half and an expired link the second, so neither may have a
      // copy button.
      const bool copyable = link.value("url").isString() && !link.value("is_expired").toBool();
      QCOMPARE(d.find("sd-link-copy-" + id) != nullptr, copyable);
    }
    QVERIFY(d.tile("sd-colleague-link"));
  }

  // The QR code of a real link reads back as its address, in both appearances.
  void qrOfARealLink() {
    CoreDialog d;
    d.open();
    WAIT_FOR(d.loaded());
    // The loop does not stop at a match, so the last usable link is the one opened.
    QJsonObject withUrl;
    for (const QJsonObject& link : d.listed("links_list"))
      if (link.value("url").isString() && !link.value("is_expired").toBool()) withUrl = link;
    QVERIFY(!withUrl.isEmpty());
    tap(d.tile("sd-link-" + withUrl.value("id").toVariant().toString()));
    WAIT_FOR(d.tile("sd-link-qr"));
    QTemporaryDir dir;
    for (MacAppearance look : {MacAppearance::Light, MacAppearance::Dark}) {
      setMacAppearance(look);
      tap(d.tile("sd-link-qr"));
      WAIT_FOR(d.find("sd-qr-code"));
      const QString png = dir.filePath(QStringLiteral("qr-%1.png").arg(int(look)));
      QVERIFY(d.find("sd-qr-code")->grab().save(png));
      QProcess zbar;
      // Needs the zbarimg program on the path; if it cannot start, waitForFinished() returns false
      // and the case fails. With --raw it prints the decoded text without the code type in front,
      // and trimmed() drops the line break after it.
      zbar.start("zbarimg", {"--nodbus", "--raw", "-q", png});
      QVERIFY(zbar.waitForFinished(app::test::hangLimitMs()));
      QCOMPARE(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(),
               withUrl.value("url").toString());
      tap(d.find("sd-qr-ok"));
      WAIT_FOR(!d.find("sd-qr-code"));
    }
    // The appearance is set by a free function and not on this dialog, so the forced value is
    // dropped for the cases that follow.
    setMacAppearance(std::nullopt);
  }

  // A new link made on the page: its address copied, the page turned into the link's view; then
  // deleted from there.
  void createAndDeleteALink() {
    CoreDialog d;
    d.open();
    WAIT_FOR(d.loaded());
    // The demo data's own number of links is taken as the base, so the checks below hold however
    // many it has.
    const qsizetype before = d.listed("links_list").size();
    tap(d.tile("sd-new-link"));
    WAIT_FOR(d.find<AdaptiveField>("sd-link-name"));
    // The spaces around the name are there to be trimmed: the created link is expected without
    // them.
    d.find<AdaptiveField>("sd-link-name")->setText("  для подрядчика ");
    // Emptied first, so that an address left by an earlier copy cannot satisfy the check below.
    QApplication::clipboard()->clear();
    tap(d.find("sd-create"));
    WAIT_FOR(d.tile("sd-link-url"));
    WAIT_FOR(d.said());
    QCOMPARE(*d.said(), QString("Link created and copied"));
    closeSaid(d);
    // A copy of the link's JSON, because its page goes away on deletion while the id is still
    // needed for the last check.
    const QJsonObject made = *qobject_cast<LinkPage*>(d.top())->link();
    QCOMPARE(made.value("name").toString(), QString("для подрядчика"));
    QCOMPARE(QApplication::clipboard()->text(), made.value("url").toString());
    QCOMPARE(d.tile("sd-link-url")->title(), made.value("url").toString());
    QCOMPARE(d.listed("links_list").size(), before + 1);

    tap(d.tile("sd-link-delete"));
    pick(d, "delete");
    WAIT_FOR(qobject_cast<ShareDialogPage*>(d.top()));
    WAIT_COMPARE(d.listed("links_list").size(), before);
    WAIT_FOR(!d.tile("sd-link-" + made.value("id").toVariant().toString()));
  }

  // A department member and a directory group granted in one go; then the new share's role
  // changed and the share revoked from the dialog's menu.
  void grantChangeAndRevoke() {
    CoreDialog d;
    d.open();
    WAIT_FOR(d.loaded());
    const qsizetype before = d.listed("shares_list").size();
    tap(d.tile("sd-add-people"));
    WAIT_FOR(d.tile("sd-dep-/Компания"));
    tap(d.tile("sd-dep-/Компания"));
    // The wholesale team's own parent is not listed: it hangs under the company.
    WAIT_FOR(d.tile("sd-dep-/Компания/Продажи/Опт"));
    QCOMPARE(d.tile("sd-dep-/Компания/Продажи/Опт")->subtitle(), QString("/Компания"));
    tap(d.tile("sd-dep-/Компания/Продажи/Опт"));
    WAIT_FOR(d.tile("sd-dep-more-/Компания/Продажи/Опт"));
    // The prefix ends in "-" so that it matches this department's member rows alone. The count is
    // compared with the one after "more" is tapped, which shows that the second page is added and
    // does not replace the first.
    const int firstPage =
        d.keys("sd-departments").filter("sd-dep-member-/Компания/Продажи/Опт-").size();
    tap(d.tile("sd-dep-more-/Компания/Продажи/Опт"));
    WAIT_FOR(d.keys("sd-departments").filter("sd-dep-member-/Компания/Продажи/Опт-").size() >
             firstPage);
    tap(d.tile("sd-dep-/Компания/Продажи/Опт"));
    WAIT_FOR(d.tile("sd-dep-/Компания/Бухгалтерия"));
    tap(d.tile("sd-dep-/Компания/Бухгалтерия"));
    const QString elena = QString::fromStdString(d.server->user_id("elena"));
    WAIT_FOR(d.tile("sd-dep-member-/Компания/Бухгалтерия-" + elena));
    tap(d.tile("sd-dep-member-/Компания/Бухгалтерия-" + elena));
    tap(d.find("sd-scope-groups"));
    WAIT_FOR(d.tile("sd-group-sg:all"));
    QCOMPARE(d.tile("sd-group-sg:all")->subtitle(), QString("system"));
    tap(d.tile("sd-group-sg:all"));
    // The person picked under departments still counts after the switch to groups: one person and
    // one group make 2.
    WAIT_COMPARE(d.find<QAbstractButton>("sd-grant")->text(), QString("Grant access (2)"));
    tap(d.find("sd-grant"));
    WAIT_FOR(qobject_cast<ShareDialogPage*>(d.top()));
    WAIT_COMPARE(d.said(), std::optional<QString>("Access granted"));
    closeSaid(d);
    QList<QJsonObject> shares = d.listed("shares_list");
    QCOMPARE(shares.size(), before + 2);
    QString elenaShare;
    // The server assigns the share id, so the new share is found by its recipient.
    for (const QJsonObject& share : shares)
      if (share.value("recipient").toObject().value("id").toVariant().toString() == elena)
        elenaShare = share.value("id").toVariant().toString();
    QVERIFY(!elenaShare.isEmpty());
    WAIT_FOR(d.tile("sd-share-" + elenaShare));
    QCOMPARE(d.tile("sd-share-" + elenaShare)->value(), std::optional<QString>("Viewer"));

    tap(d.tile("sd-share-" + elenaShare));
    pick(d, "role:editor");
    // The row may be missing for a moment while the list is redrawn. The check turns that into an
    // empty value to be polled again, where a direct call would follow a null pointer.
    WAIT_COMPARE(
        d.tile("sd-share-" + elenaShare) ? d.tile("sd-share-" + elenaShare)->value() : std::nullopt,
        std::optional<QString>("Editor"));
    tap(d.tile("sd-share-" + elenaShare));
    pick(d, "remove");
    WAIT_FOR(!d.tile("sd-share-" + elenaShare));
    // The group's share was not revoked, so one of the two added entries remains.
    QCOMPARE(d.listed("shares_list").size(), before + 1);
  }

  // The dialog stays where the user scrolled it through what a user does there.
  void keepsItsScrollPosition_data() {
    QTest::addColumn<int>("step");
    for (int i = 0; i < int(std::size(kScrollSteps)); ++i) QTest::newRow(kScrollSteps[i].name) << i;
  }
  void keepsItsScrollPosition() {
    QFETCH(int, step);
    CoreDialog d;
    // A window this low makes the content taller than the view; otherwise there would be no range
    // to scroll.
    d.window.resize(560, 360);
    d.open();
    WAIT_FOR(d.loaded());
    QScrollArea* area = d.page->scaffold()->scrollArea();
    WAIT_FOR(area->verticalScrollBar()->maximum() > 0);
    QWidget* row = d.find(kScrollSteps[step].row(d));
    QVERIFY(row);
    area->ensureWidgetVisible(row);
    // A little further, so that a row at the top is no reason for the list to stay at 0.
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->value() + 40);
    // Read back, because setValue() stops at the maximum: with a range of 300, moving on from 280
    // by 40 gives 300 and not 320.
    const int at = area->verticalScrollBar()->value();
    QVERIFY(at > 0);
    kScrollSteps[step].act(d);
    // The wait macros inside a step return from the step alone, so the test has to notice the
    // failure itself.
    if (QTest::currentTestFailed()) return;
    // Drawing and layout still pending are forced through here, so a jump they would cause happens
    // before the comparison.
    d.page->renderNow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCOMPARE(area->verticalScrollBar()->value(), at);
  }

  void summaryAndHistory() {
    CoreDialog d(true);
    d.open();
    WAIT_FOR(d.loaded());
    tap(d.tile("sd-summary"));
    WAIT_FOR(d.section("sd-by-kind"));
    // The same command sent past the dialog gives the numbers to compare with, so none of them is
    // written into the test.
    const Reply summary = d.direct("access_summary", {{"node_id", d.node.value("id")}});
    QVERIFY(summary.ok());
    QCOMPARE(d.tile("sd-unique")->value(),
             std::optional<QString>(QString::number(summary->value("unique_users").toInt())));
    QCOMPARE(d.tile("sd-count-links")->value(),
             std::optional<QString>(QString::number(
                 summary->value("counts").toObject().value("active_public_links").toInt())));
    tap(d.find("adaptive-back"));
    WAIT_FOR(d.tile("sd-history"));
    tap(d.tile("sd-history"));
    WAIT_FOR(d.section("sd-events"));
    const QStringList titles = d.titles("sd-events");
    QVERIFY2(titles.contains("Открыт доступ: Борис Петров"), qPrintable(titles.join(" | ")));
    QVERIFY2(titles.contains("Задача: Согласовать отчёт"), qPrintable(titles.join(" | ")));
    // contains() on a list compares whole strings, so the titled task above does not satisfy this
    // one: an event without a text has to show the bare word.
    QVERIFY2(titles.contains("Задача"), qPrintable(titles.join(" | ")));
    QVERIFY2(titles.contains("Удалена ссылка"), qPrintable(titles.join(" | ")));
  }
};

// Supplies main() with a QApplication. The moc output is included after it because the Q_OBJECT
// class is defined in this source file.
QTEST_MAIN(SharePagesCoreTest)
#include "share_pages_core_test.moc"
