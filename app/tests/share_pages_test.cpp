// The share dialog and its pages against a scripted core, driven through their element keys the
// way a user drives them, in English and Russian: the access list and its menus, the links, the
// link page's views, the add-people page, the summary and the history; the QR code read back.

#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QtTest>

#include <iterator>

#include "files/link_qr.h"
#include "files/share_controller.h"
#include "files/share_dialog.h"
#include "files/share_link_page.h"
#include "support/screenshot.h"
#include "support/share_dialog_view.h"
#include "support/state_fixture.h"
#include "support/views.h"
#include "support/wait.h"

using namespace app;
using app::test::Answer;
using app::test::closeSaid;
using app::test::fillForm;
using app::test::object;
using app::test::pick;
using app::test::tap;

namespace {

// Feeds the dialog fixed JSON replies and checks both what it shows and which requests it sends.
// The constant lists and items() build the replies; Dialog scripts harmless defaults, a test
// replaces those it cares about before open(), then taps elements by key and waits. Dialog::sent()
// reads the request log back, so a test can also prove that nothing was sent. The functions from
// menuOverTheList() to addPartners() build on one another to reach deeper screens, and kScreens
// lists them for the screenshot cases. Look and animation settings outlive a dialog, so cleanup()
// puts them back.
QJsonObject items(const char* json) {
  return QJsonObject{{"items", QJsonDocument::fromJson(json).array()}};
}

// Four kinds of recipient: a person, a person with a null name and a role the dialog has no title
// for, a group, and a group flagged as a counterparty. The ids are numbers here and become part of
// keys such as "sd-share-1".
const char* kShares = R"([
  {"id": 1, "role": "viewer", "recipient": {"id": "u1", "name": "Анна Смирнова", "email": "anna@corp.ru"}},
  {"id": 2, "role": "manager", "recipient": {"id": "u2", "name": null, "email": "boss@corp.ru"}},
  {"id": 3, "role": "editor", "recipient": {"id": "g1", "name": "Бухгалтерия", "kind": "group"}},
  {"id": 4, "role": "viewer", "recipient": {"id": "c1", "name": "ООО Ромашка", "kind": "group", "counterparty": true}}
])";
// Three of five members have an account. The warning is ready-made text that the dialog shows
// untranslated, so it stays English in the Russian cases too.
const char* kLdapShares = R"([
  {"id": 9, "role": "viewer", "group": {"id": "l1", "name": "cn=dev"}, "members_in_system": 3,
   "members_total": 5, "warnings": ["2 have no account"]}
])";
// The expired link 21 stands first although the dialog has to list it last. Link 22 has no end
// date and has a password; its null email_code means no code. Link 23 allows editing, has an end
// date and an e-mail code list. The "\/" is JSON's escape for a slash, so the parsed addresses
// have plain ones.
const char* kLinks = R"([
  {"id": 21, "access": "view", "url": "https:\/\/files.corp.ru/s/old", "is_expired": true,
   "created_at": "2026-01-10T12:00:00Z", "expires_at": "2026-02-10T12:00:00Z"},
  {"id": 22, "name": "for the contractor", "access": "download", "url": "https:\/\/files.corp.ru/s/abc",
   "created_at": "2026-03-01T12:00:00Z", "expires_at": null, "has_password": true,
   "email_code": null, "opens": 4, "downloads": 2, "created_by": {"name": "Иван Петров"}},
  {"id": 23, "access": "edit", "url": "https:\/\/files.corp.ru/s/xyz",
   "created_at": "2026-03-02T12:00:00Z", "expires_at": "2026-04-02T12:00:00Z",
   "email_code": {"allowed": ["@corp.ru", "ext@mail.ru"]}}
])";

// A shown share dialog of one node over a scripted core, in one language.
struct ScriptedCore {
  // Held in a base class and not as a member of Dialog: members are destroyed before bases, so as
  // a member the state would go away while the view still uses it. As the first base it is built
  // before the view and outlives it.
  test::StateFixture f;
};

struct Dialog : ScriptedCore, test::ShareDialogView {
  explicit Dialog(bool ru = false) : ShareDialogView(ru) {
    // Answers for the commands an opened dialog may send, empty where possible, so a test scripts
    // just what it is about. Scripting a command again before open() puts the test's own answer in
    // place of the default.
    f.core.script("share_policy", {Answer::ok(QJsonObject{})});
    f.core.script(
        "link_policy",
        {Answer::ok(object(R"({"allowed": true, "access": ["view", "download", "edit"]})"))});
    f.core.script("shares_list", {Answer::ok(items("[]"))});
    f.core.script("node_info", {Answer::ok(QJsonObject{})});
    f.core.script("links_list", {Answer::ok(items("[]"))});
    f.core.script("link_offers", {Answer::ok(items("[]"))});
    f.core.script("node_ldap_shares", {Answer::ok(items("[]"))});
    f.core.script("directory_search", {Answer::ok(items("[]"))});
    f.core.script("directory_departments", {Answer::ok(items("[]"))});
  }
  // The default node is a file, which matters to some paths: sending a file by mail asks for the
  // mode first, while a folder goes straight to the form. Replies have to be scripted before this
  // call, since opening starts the loading.
  void open(const QJsonObject& node = object(R"({"id": 41, "name": "Отчёт.docx", "type": "file"})"),
            ShareTab initial = ShareTab::People) {
    ShareDialogView::open(*f.state, node, initial);
  }
  // Picks the logged requests of one command in the order they were sent, so
  // sent("link_update")[1] is the second update. The log is read anew on every call and runs from
  // the start of the test, so counts add up over its steps.
  QList<QJsonObject> sent(const QString& command) const {
    QList<QJsonObject> out;
    for (const QByteArray& line : f.core.requests()) {
      const QJsonObject request = QJsonDocument::fromJson(line).object();
      if (request.value("cmd").toString() == command) out << request;
    }
    return out;
  }
};

// The answers behind every screen of the dialog.
void scriptScreens(Dialog& d) {
  // Has to run before the dialog is opened, because these replies replace the defaults that the
  // first load would otherwise get.
  d.f.core.script("shares_list", {Answer::ok(items(kShares))});
  d.f.core.script("share_policy",
                  {Answer::ok(object(R"({"ldap_groups": true, "counterparties": true})"))});
  // The list as the demo has it: a link awaiting approval beside the usable ones.
  QJsonObject links = items(kLinks);
  QJsonArray listed = links.value("items").toArray();
  listed << object(R"({"id": 24, "name": "На публикацию", "access": "download",
      "status": "pending_approval", "approver_email": "boris@corp.ru", "url": null})");
  // value() and toArray() gave a copy, so the lengthened array has to be stored back into the
  // object.
  links["items"] = listed;
  d.f.core.script("node_ldap_shares", {Answer::ok(items(kLdapShares))});
  d.f.core.script("links_list", {Answer::ok(links)});
  // Day 0 stands for a link without an end date. The permission for a custom date is what gives
  // newLinkDate() its row to tap.
  d.f.core.script("link_policy",
                  {Answer::ok(object(R"({"allowed": true, "access": ["view", "download"],
      "custom_date_allowed": true, "allowed_days": [0, 1, 7, 30]})"))});
  d.f.core.script("link_offers",
                  {Answer::ok(items(R"([{"id": 5, "name": "Условия использования"}])"))});
  d.f.core.script("node_info",
                  {Answer::ok(QJsonObject{{"web_url", "https://files.corp.ru/n/41"}})});
  d.f.core.script("directory_search", {Answer::ok(items(R"([{"id": "g7", "name": "Sales team"},
      {"id": "sg:all", "name": "All staff"}])"))});
  // The level between the two departments is left out, so the second has to be placed under the
  // nearest listed ancestor, "/co".
  d.f.core.script("directory_departments",
                  {Answer::ok(items(R"([{"path": "/co", "name": "Компания"},
      {"path": "/co/sales/east", "name": "Восточный отдел продаж"}])"))});
  // A cursor in the reply means there are more members, so the screenshots include the row that
  // loads them.
  d.f.core.script("directory_members", {Answer::ok(object(R"({"items": [{"id": "m1",
      "name": "Ольга Кузнецова", "email": "olga.kuznetsova@corp.ru", "department": "Восточный отдел продаж"}],
      "next_cursor": "c2"})"))});
  d.f.core.script("counterparties", {Answer::ok(items(R"([{"id": "c2", "name": "АО Лютик",
      "inn": "7700000000", "group_id": "cg2"}])"))});
  d.f.core.script(
      "counterparty_representatives",
      {Answer::ok(items(R"([{"id": "r1", "name": "Сидоров Пётр", "email": "s@lutik.ru"}])"))});
  d.f.core.script("ldap_groups",
                  {Answer::ok(items(R"([{"id": "l2", "name": "cn=sales", "member_count": 12}])"))});
  // Asked for when the group's info button is tapped, not with the group list, which is why the
  // LDAP screen taps it and waits.
  d.f.core.script("ldap_group_members", {Answer::ok(object(R"({"in_system": 9, "missing": 3})"))});
  d.f.core.script("access_summary", {Answer::ok(object(R"({"unique_users": 4,
      "counts": {"users": 3, "groups": 1, "active_public_links": 2}, "by_role": {"viewer": 2, "editor": 1}})"))});
  d.f.core.script("node_events",
                  {Answer::ok(items(R"([{"kind": "share", "at": "2026-03-01T12:00:00Z",
      "actor": {"name": "Иван Петров"}, "details": {"recipient": "Анна Смирнова"}},
      {"kind": "link", "at": "2026-03-04T12:00:00Z", "actor": {"name": "Иван Петров"}},
      {"kind": "task.assigned", "at": "2026-03-05T12:00:00Z", "details": {"text": "Согласовать договор"}}])"))});
  // The reply has neither an id nor an address, so creating a link leads to the waiting state and
  // not to a usable link.
  d.f.core.script("link_create", {Answer::ok(object(R"({"status": "pending_approval",
      "approver_email": "chief@corp.ru"})"))});
}

// The ways from the opened dialog to each of its screens; a step that waits in vain fails the
// case and returns.
void menuOverTheList(Dialog& d, const char* tile, const char* action) {
  // The list scrolled to its links and back, as a user finds the people above them.
  d.page->scaffold()->scrollArea()->ensureWidgetVisible(d.tile("sd-new-link"));
  // Bringing a widget into view scrolls no further than needed, so the add row at the top is named
  // explicitly to get back there.
  d.page->scaffold()->scrollArea()->ensureWidgetVisible(d.tile("sd-add-people"));
  tap(d.tile(tile));
  // The key of one action is enough to know that the menu is open, and it differs between the
  // menus, so the caller passes it.
  WAIT_FOR(d.find(action));
}
// Relies on the default node being a file; for a folder the question about the mode is not asked
// and this wait would fail.
void mailMode(Dialog& d) {
  menuOverTheList(d, "sd-send-mail", "action-file");
}
void mailForm(Dialog& d) {
  mailMode(d);
  pick(d, "file");
  // Fields are numbered from 0, so waiting for the second one, the message, means that the
  // recipients field is not alone.
  WAIT_FOR(d.find("form-field-1"));
}
// The caller names the row to wait for, since pages differ by link: an active one has a QR row, an
// expired one just its address, a pending one the approval notice.
void openLink(Dialog& d, const QString& id, const char* shown) {
  tap(d.tile("sd-link-" + id));
  WAIT_FOR(d.tile(shown));
}
// Link 22 is active and has an address, the two things the QR row depends on.
void linkPage(Dialog& d) {
  openLink(d, "22", "sd-link-qr");
}
void linkPasswordMenu(Dialog& d) {
  linkPage(d);
  tap(d.tile("sd-link-password-menu"));
  WAIT_FOR(d.find("action-own"));
}
void newLinkWithPassword(Dialog& d) {
  tap(d.tile("sd-new-link"));
  WAIT_FOR(d.find("sd-password-on"));
  // The tap goes to the switch inside the row. The password field appears after it is turned on,
  // hence the wait that follows.
  tap(d.find<AdaptiveToggle>("sd-password-on")->toggleSwitch());
  WAIT_FOR(d.find("sd-link-password"));
}
void newLinkDate(Dialog& d) {
  newLinkWithPassword(d);
  tap(d.tile("sd-days-custom"));
  WAIT_FOR(d.find("sd-date-picker"));
}
// Ends with one member picked. The mark at the end of the row is the sign of a pick, and the wait
// on it keeps the next step from starting too early.
void addPeople(Dialog& d) {
  tap(d.tile("sd-add-people"));
  WAIT_FOR(d.tile("sd-dep-/co"));
  tap(d.tile("sd-dep-/co"));
  WAIT_FOR(d.tile("sd-dep-member-/co-m1"));
  tap(d.tile("sd-dep-member-/co-m1"));
  WAIT_FOR(d.tile("sd-dep-member-/co-m1")->trailing()->objectName() == "sd-picked");
}
// Starts from addPeople(), so the member picked there is still counted when the group is added.
void addGroups(Dialog& d) {
  addPeople(d);
  tap(d.find("sd-scope-groups"));
  WAIT_FOR(d.tile("sd-group-g7"));
  tap(d.tile("sd-group-g7"));
}
void addPartners(Dialog& d) {
  addGroups(d);
  tap(d.find("sd-scope-counterparties"));
  test::retype(d.find<MacTextField>("sd-search"), "lut");
  // The delayed search runs on the fixture's clock. Moving it by 250 lets the search go out
  // without a wait in real time, and it has to come after the typing that starts the delay.
  d.f.clock.advance(250);
  WAIT_FOR(d.tile("sd-cp-reps-c2"));
  tap(d.tile("sd-cp-reps-c2"));
  WAIT_FOR(d.tile("sd-cp-rep-r1"));
}

struct Screen {
  QString name;
  // Called on a loaded dialog that still shows its first page. The function ends when the screen
  // to be pictured is up, and on a failed wait it simply returns, so the caller has to check for
  // failure.
  void (*reach)(Dialog& d);
};
// The order of the entries carries no meaning, as a screenshot case builds its own dialog. Where
// one screen lies behind another, its entry calls the helper for the nearer one first.
const Screen kScreens[] = {
    {"share-dialog", [](Dialog&) {}},
    // The links, the one awaiting approval among them.
    {"share-dialog-links",
     [](Dialog& d) {
       d.page->scaffold()->scrollArea()->ensureWidgetVisible(d.tile("sd-new-link"));
     }},
    {"share-menu", [](Dialog& d) { menuOverTheList(d, "sd-share-1", "action-remove"); }},
    {"share-ldap-menu", [](Dialog& d) { menuOverTheList(d, "sd-ldap-share-9", "action-sync"); }},
    {"share-mail-mode", mailMode},
    {"share-mail-form", mailForm},
    {"share-link", linkPage},
    {"share-link-password-menu", linkPasswordMenu},
    {"share-link-own-password",
     [](Dialog& d) {
       linkPasswordMenu(d);
       pick(d, "own");
       WAIT_FOR(d.find("form-field-0"));
     }},
    {"share-link-code-form",
     [](Dialog& d) {
       // Link 22 has no e-mail code, so the tap opens the form at once. The entry with link 23,
       // which has one, gets a menu in its place.
       linkPage(d);
       tap(d.tile("sd-link-code-menu"));
       WAIT_FOR(d.find("form-field-0"));
     }},
    {"share-link-qr",
     [](Dialog& d) {
       linkPage(d);
       tap(d.tile("sd-link-qr"));
       WAIT_FOR(d.find("sd-qr-code"));
     }},
    {"share-link-delete",
     [](Dialog& d) {
       linkPage(d);
       tap(d.tile("sd-link-delete"));
       WAIT_FOR(d.find("action-delete"));
     }},
    {"share-link-expired", [](Dialog& d) { openLink(d, "21", "sd-link-url"); }},
    {"share-link-listed-pending", [](Dialog& d) { openLink(d, "24", "sd-link-pending"); }},
    {"share-link-code-menu",
     [](Dialog& d) {
       openLink(d, "23", "sd-link-code-menu");
       tap(d.tile("sd-link-code-menu"));
       WAIT_FOR(d.find("action-off"));
     }},
    {"share-new-link", newLinkWithPassword},
    {"share-new-link-date", newLinkDate},
    {"share-link-pending",
     [](Dialog& d) {
       newLinkDate(d);
       tap(d.find("sd-date-ok"));
       // The date picker has to be gone before Create is tapped, or the tap would be made while it
       // still covers the page.
       WAIT_FOR(!d.find("sd-date-picker"));
       tap(d.find("sd-create"));
       WAIT_FOR(d.tile("sd-link-pending"));
     }},
    {"share-add-people", addPeople},
    {"share-add-groups", addGroups},
    {"share-add-partners", addPartners},
    {"share-add-ldap",
     [](Dialog& d) {
       // The earlier picks and the search text remain from addPartners(). Changing the scope
       // starts another delayed search, so the clock is moved once more.
       addPartners(d);
       tap(d.find("sd-scope-ldap"));
       d.f.clock.advance(250);
       WAIT_FOR(d.find("sd-ldap-info-l2"));
       tap(d.find("sd-ldap-info-l2"));
       // The info button disappears when the member counts have arrived and taken its place, so
       // its absence is the sign that the row is complete.
       WAIT_FOR(!d.find("sd-ldap-info-l2"));
     }},
    {"share-summary",
     [](Dialog& d) {
       tap(d.tile("sd-summary"));
       WAIT_FOR(d.section("sd-by-kind"));
     }},
    {"share-history",
     [](Dialog& d) {
       tap(d.tile("sd-history"));
       WAIT_FOR(d.section("sd-events"));
     }},
};

}  // namespace

class SharePagesTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { setMacAnimations(false); }
  // QtTest calls this after failed cases as well, so a look chosen by a case that stopped halfway
  // does not carry over into the next.
  void cleanup() {
    test::resetLook();
    setMacAnimations(true);
  }

  void accessListAndLinks_data() {
    QTest::addColumn<bool>("ru");
    // The texts are read by position. After the nine listed below come two more: texts[9] is the
    // title of the viewer role and texts[10] that of the editor role.
    QTest::addColumn<QStringList>("texts");
    // header, footer, group subtitle, counterparty subtitle, LDAP subtitle, links footer,
    // named link's line, expired link's title, role of the manager
    QTest::newRow("en") << false
                        << QStringList{
                               "Have access (5)",
                               "Changes take effect immediately.",
                               "Group",
                               "Counterparty",
                               "LDAP group · 3 of 5 have an account · 2 have no account",
                               "Access by URL without signing in.",
                               "for the contractor · View and download · created 01.03.2026 · "
                               "no expiry · with password · opens 4 · downloads 2 · created by "
                               "Иван Петров",
                               "View only",
                               "manager",
                               "Viewer",
                               "Editor"};
    QTest::newRow("ru") << true
                        << QStringList{
                               "Имеют доступ (5)",
                               "Изменения вступают в силу сразу.",
                               "Группа",
                               "Контрагент",
                               "Группа LDAP · в системе 3 из 5 · 2 have no account",
                               "Доступ по адресу без входа в систему.",
                               "for the contractor · Просмотр и скачивание · создана 01.03.2026 · "
                               "без срока · с паролем · открытий 4 · скачиваний 2 · создал "
                               "Иван Петров",
                               "Только просмотр",
                               "manager",
                               "Просмотр",
                               "Редактирование"};
  }
  void accessListAndLinks() {
    QFETCH(bool, ru);
    QFETCH(QStringList, texts);
    Dialog d(ru);
    d.f.core.script("shares_list", {Answer::ok(items(kShares))});
    d.f.core.script("share_policy", {Answer::ok(object(R"({"ldap_groups": true})"))});
    d.f.core.script("node_ldap_shares", {Answer::ok(items(kLdapShares))});
    d.f.core.script("links_list", {Answer::ok(items(kLinks))});
    d.open();
    // The parts of the page are answered by separate commands and may appear one after another, so
    // the comparisons start when a row from each of the lists is there.
    WAIT_FOR(d.section("sd-access") && d.section("sd-links") && d.tile("sd-ldap-share-9") &&
             d.tile("sd-link-22"));
    QCOMPARE(d.find<MacLabel>("sd-node-name")->text(), QString("Отчёт.docx"));
    AdaptiveSection* access = d.section("sd-access");
    // Four shares and one LDAP share give the 5 in the header.
    QCOMPARE(access->header(), texts[0]);
    QCOMPARE(access->footer(), texts[1]);
    QCOMPARE(d.tile("sd-share-1")->subtitle(), QString("anna@corp.ru"));
    QCOMPARE(d.tile("sd-share-1")->value(), texts[9]);
    // A role without a title of ours keeps its name; a null name falls back to the id.
    QCOMPARE(d.tile("sd-share-2")->value(), texts[8]);
    QCOMPARE(d.tile("sd-share-2")->title(), QString("u2"));
    QCOMPARE(d.tile("sd-share-3")->subtitle(), texts[2]);
    QCOMPARE(d.tile("sd-share-3")->value(), texts[10]);
    QCOMPARE(d.tile("sd-share-4")->subtitle(), texts[3]);
    // Entries 3 and 4 are both of kind "group"; the counterparty flag is what changes the subtitle
    // and gives this disc its amber colour.
    QVERIFY(qobject_cast<AdaptiveAvatar*>(d.tile("sd-share-4")->leading())->discColor() ==
            QColor(kAdaptiveAmber));
    QCOMPARE(d.tile("sd-ldap-share-9")->subtitle(), texts[4]);

    QCOMPARE(d.section("sd-links")->footer(), texts[5]);
    // Active links first, the expired one after them, then the create row.
    QCOMPARE(d.keys("sd-links"),
             QStringList({"sd-link-22", "sd-link-23", "sd-link-21", "sd-new-link"}));
    // Checks the whole line at once: its parts are joined by a middle dot, and the date 2026-03-01
    // is shown with the day first, as 01.03.2026.
    QCOMPARE(d.tile("sd-link-22")->subtitle(), texts[6]);
    // Link 21 has no name, so the title of its access level stands in for it.
    QCOMPARE(d.tile("sd-link-21")->title(), texts[7]);
    QVERIFY(d.find("sd-link-copy-22"));
    QVERIFY(!d.find("sd-link-copy-21"));

    tap(d.find("sd-link-copy-22"));
    WAIT_COMPARE(d.said(), std::optional<QString>(ru ? "Ссылка скопирована" : "Link copied"));
    QCOMPARE(QApplication::clipboard()->text(), QString("https://files.corp.ru/s/abc"));
    // An address is not treated as a secret. The hint is set for copied passwords, as
    // shownLinkChanges() checks, and here it has to be absent.
    QVERIFY(!QApplication::clipboard()->mimeData()->hasFormat("x-kde-passwordManagerHint"));
    closeSaid(d);
    // An expired link still opens its page.
    tap(d.tile("sd-link-21"));
    WAIT_FOR(qobject_cast<LinkPage*>(d.top()));
  }

  void nobodyYetAndLinksOff_data() {
    QTest::addColumn<QString>("linkPolicy");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("note");
    // Shared by the two policy rows. It carries no "can" field, so the outcome depends on the
    // policy reply alone.
    const QString file = R"({"id": 41, "name": "a.txt", "type": "file"})";
    QTest::newRow("policy forbids")
        << R"({"allowed": false})" << file
        << "Public links are unavailable: your account does not have this right. Your organization "
           "administrator grants it.";
    // A policy that cannot be loaded is treated like one that forbids links, with the same note,
    // so a failure does not open up what might not be allowed.
    QTest::newRow("policy fails")
        << "" << file
        << "Public links are unavailable: your account does not have this "
           "right. Your organization administrator grants it.";
    // The policy allows links here but the node's own permission does not. The refusal of either
    // side is enough, and the note then speaks of the item and not of the account.
    QTest::newRow("node forbids") << R"({"allowed": true})"
                                  << R"({"id": 41, "name": "a.txt", "can": {"public_link": false}})"
                                  << "Public links are unavailable for this item.";
  }
  void nobodyYetAndLinksOff() {
    QFETCH(QString, linkPolicy);
    QFETCH(QString, node);
    QFETCH(QString, note);
    Dialog d;
    d.f.core.script("link_policy",
                    {linkPolicy.isEmpty() ? Answer::error("нет политики")
                                          : Answer::ok(object(linkPolicy.toUtf8()))});
    d.open(object(node.toUtf8()));
    WAIT_FOR(d.find<MacLabel>("sd-links-off"));
    QCOMPARE(d.find<MacLabel>("sd-links-off")->text(), note);
    // The note takes the place of the section, so there is no new-link row left to tap.
    QVERIFY(!d.section("sd-links"));
    QCOMPARE(d.section("sd-access")->header(), QString("Have access (0)"));
    QCOMPARE(d.section("sd-access")->footer(), QString("Only you have access so far"));
    // The row for a colleague's link is missing because the default node_info reply has no
    // web_url.
    QCOMPARE(d.titles("sd-more"), QStringList({"Send by email", "Summary", "History"}));
    // Links are never filled in for this dialog: with publishing off, the controller still holds
    // no list after the page is complete.
    QVERIFY(!d.page->controller()->links());
  }

  // The entry point: inside pages it pushes the dialog, elsewhere it opens a sheet of the window
  // that closes with the dialog's back control.
  void openShareDialogWhereCalled() {
    // Gives the scripted state to both halves of the test. It is not opened until the second half,
    // so the first sheet is not inside its pages.
    Dialog d;
    QWidget outside;
    outside.resize(700, 800);
    outside.show();
    bool closed = false;
    // The callback writes to a local variable by reference, which works because the test waits for
    // it before leaving the function.
    openShareDialog(&outside, *d.f.state, object(R"({"id": 41, "name": "a.txt"})"), true,
                    ShareTab::People, [&] { closed = true; });
    WAIT_COMPARE(MacSheet::openSheets(&outside).size(), qsizetype(1));
    MacSheet* sheet = MacSheet::openSheets(&outside).first();
    WAIT_FOR(sheet->findChild<AdaptiveSection*>("sd-access"));
    auto* back = sheet->findChild<QAbstractButton*>("adaptive-back");
    // A tap needs the control on screen, and the sheet may contain it before it is shown, so
    // visibility is waited for separately.
    WAIT_FOR(back && back->isVisible());
    tap(back);
    WAIT_FOR(closed);

    d.open();
    WAIT_FOR(d.tile("sd-add-people"));
    bool popped = false;
    openShareDialog(d.page, *d.f.state, object(R"({"id": 42, "name": "b.txt"})"), true,
                    ShareTab::People, [&] { popped = true; });
    // Compared without a wait: the page is pushed within the call itself, and only its content
    // comes later.
    QCOMPARE(d.navigator->depth(), 2);
    // Both pages have a node name label, so the wait is for the second node's text and not merely
    // for a label.
    WAIT_FOR(d.find<MacLabel>("sd-node-name") &&
             d.find<MacLabel>("sd-node-name")->text() == QString("b.txt"));
    tap(d.find("adaptive-back"));
    WAIT_FOR(popped);
    QCOMPARE(d.navigator->depth(), 1);
  }

  void failedLoadShownInRed() {
    Dialog d(true);
    d.f.core.script("shares_list", {Answer::error("Нет доступа к объекту")});
    d.open();
    WAIT_FOR(d.find<MacLabel>("sd-error"));
    // The core's message is shown unchanged, without a text of the dialog's own around it.
    QCOMPARE(d.find<MacLabel>("sd-error")->text(), QString("Нет доступа к объекту"));
    // After a failed load the section is still drawn, with a count of 0, and does not stay in the
    // loading state.
    QCOMPARE(d.section("sd-access")->header(), QString("Имеют доступ (0)"));
  }

  // A late access list: the title stands at once, the page shows it loading once the wait can be
  // seen, and the list replaces the spinner when it comes.
  void lateAccessListShownLoading() {
    Dialog d;
    // A held answer leaves the request open until answerHeld() is called, so the test decides how
    // long the loading state lasts.
    d.f.core.script("shares_list", {Answer::hold()});
    d.open();
    QCOMPARE(d.page->scaffold()->title(), QString("Share"));
    // Waiting until the request is really held makes sure that the spinner looked for next belongs
    // to this load, and that there is something to answer later.
    WAIT_COMPARE(d.f.core.held(), 1);
    WAIT_FOR(d.find("sd-access-loading") != nullptr);
    QVERIFY(d.tile("sd-add-people"));
    // The section is absent and not empty: a header with a count of 0 would tell the user that
    // nobody has access while that is still unknown.
    QVERIFY(!d.section("sd-access"));
    QVERIFY(d.f.core.answerHeld("shares_list", Answer::ok(items(kShares))));
    WAIT_FOR(d.tile("sd-share-1") != nullptr);
    QVERIFY(!d.find("sd-access-loading"));
    // Just the four shares are counted, since the default LDAP reply is empty.
    QCOMPARE(d.section("sd-access")->header(), QString("Have access (4)"));
  }

  // The access list waits for the links only briefly: a link list held back keeps nothing else
  // from showing, and its links join the page once answered.
  void accessListWaitsForLinksBriefly() {
    Dialog d;
    d.f.core.script("shares_list", {Answer::ok(items(kShares))});
    d.f.core.script("links_list", {Answer::hold()});
    d.open();
    WAIT_COMPARE(d.f.core.held(), 1);
    WAIT_FOR(d.tile("sd-share-1") != nullptr);
    // While the link list is open, the section offers the new-link row by itself, so a link can be
    // made without waiting for the others.
    QCOMPARE(d.keys("sd-links"), QStringList({"sd-new-link"}));
    QVERIFY(d.f.core.answerHeld("links_list", Answer::ok(items(kLinks))));
    WAIT_FOR(d.tile("sd-link-22") != nullptr);
    // The late links join without disturbing the access list: its header still counts the four
    // shares.
    QCOMPARE(d.section("sd-access")->header(), QString("Have access (4)"));
  }

  void shareMenus() {
    Dialog d;
    d.f.core.script("shares_list", {Answer::ok(items(kShares))});
    d.f.core.script("share_policy",
                    {Answer::ok(object(
                        R"({"roles": ["viewer", "commenter", "editor"], "ldap_groups": true})"))});
    d.f.core.script("node_ldap_shares", {Answer::ok(items(kLdapShares))});
    d.f.core.script("share_update", {Answer::ok(QJsonObject{})});
    // The part before the colon is expected to be cut off, so the message checked below starts
    // with the text after "Bad state: ".
    d.f.core.script("share_remove", {Answer::error("Bad state: доступ уже закрыт")});
    d.f.core.script("ldap_share_sync", {Answer::ok(QJsonObject{})});
    d.open();
    WAIT_FOR(d.tile("sd-share-1") && d.tile("sd-ldap-share-9"));

    // A person is offered the policy's roles, the current one ticked, with its hint.
    tap(d.tile("sd-share-1"));
    WAIT_FOR(d.find("action-role:viewer"));
    QCOMPARE(d.find<QAbstractButton>("action-role:viewer")->text(), QString("✓ Viewer"));
    QCOMPARE(d.find<QAbstractButton>("action-role:commenter")->text(), QString("Commenter"));
    QCOMPARE(d.find<MacLabel>("actions-title")->text(), QString("Анна Смирнова"));
    QCOMPARE(d.find<MacLabel>("actions-message")->text(),
             QString("Viewer: opens and downloads, cannot edit or delete."));
    // The current role sends nothing.
    pick(d, "role:viewer");
    // The menu has to close first; otherwise the next tap would be made on a row behind it.
    WAIT_FOR(!d.find("action-role:viewer"));
    tap(d.tile("sd-share-1"));
    pick(d, "role:editor");
    // One request after two picks: this proves that choosing the role already held sent nothing.
    WAIT_COMPARE(d.sent("share_update").size(), 1);
    // The id arrived as a number and is sent as a string.
    QCOMPARE(d.sent("share_update")[0].value("share_id").toString(), QString("1"));
    QCOMPARE(d.sent("share_update")[0].value("role").toString(), QString("editor"));

    // A group is offered viewer and editor only, whatever the policy lists.
    WAIT_FOR(d.tile("sd-share-3"));
    tap(d.tile("sd-share-3"));
    WAIT_FOR(d.find("action-role:editor"));
    QVERIFY(!d.find("action-role:commenter"));
    QCOMPARE(d.find<QAbstractButton>("action-role:editor")->text(), QString("✓ Editor"));
    pick(d, "remove");
    WAIT_COMPARE(d.said(), std::optional<QString>("доступ уже закрыт"));
    closeSaid(d);
    // The removal was refused, so the row has to stay. Taking it out before the answer would show
    // an access as closed that still exists.
    QVERIFY(d.tile("sd-share-3"));

    tap(d.tile("sd-ldap-share-9"));
    WAIT_FOR(d.find("action-sync"));
    QCOMPARE(d.find<QAbstractButton>("action-sync")->text(), QString("Sync with directory"));
    pick(d, "sync");
    WAIT_COMPARE(d.sent("ldap_share_sync").size(), 1);
    QCOMPARE(d.sent("ldap_share_sync")[0].value("share_id").toString(), QString("9"));
  }

  void moreSection_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("mode");
    // The second column is the mode expected in the request. A file is asked about and "file" is
    // chosen; a folder gets "link" without a question.
    QTest::newRow("file as attachment") << "file"
                                        << "file";
    QTest::newRow("folder, no question") << "folder"
                                         << "link";
  }
  void moreSection() {
    QFETCH(QString, type);
    QFETCH(QString, mode);
    Dialog d;
    d.f.core.script("node_info",
                    {Answer::ok(QJsonObject{{"web_url", "https://files.corp.ru/n/41"}})});
    d.f.core.script("send_by_mail", {Answer::ok(object(R"({"failed": ["x@corp.ru"]})"))});
    d.open(QJsonObject{{"id", 41}, {"name", "n"}, {"type", type}});
    WAIT_FOR(d.tile("sd-colleague-link"));
    tap(d.tile("sd-colleague-link"));
    WAIT_COMPARE(d.said(), std::optional<QString>("Link copied"));
    QCOMPARE(QApplication::clipboard()->text(), QString("https://files.corp.ru/n/41"));
    closeSaid(d);

    tap(d.tile("sd-send-mail"));
    // Picking here for a folder would wait for a menu that does not come.
    if (type == "file") pick(d, mode);
    // The first field is split at the semicolon into two addresses, and the spaces around the
    // message are cut off before it is sent.
    fillForm(d, {"a@corp.ru; x@corp.ru", "  see this  "});
    WAIT_COMPARE(d.sent("send_by_mail").size(), 1);
    const QJsonObject sent = d.sent("send_by_mail")[0];
    QCOMPARE(sent.value("to").toArray(), QJsonArray({"a@corp.ru", "x@corp.ru"}));
    QCOMPARE(sent.value("message").toString(), QString("see this"));
    QCOMPARE(sent.value("mode").toString(), mode);
    // The command succeeds as a whole but names one address that failed, and the length of that
    // list is the number in the message.
    WAIT_COMPARE(d.said(), std::optional<QString>("Sent, but not to everyone: 1 failed"));
  }

  void linksTabOpensNewLink_data() {
    QTest::addColumn<QString>("links");
    QTest::addColumn<bool>("newLink");
    // An expired link does not count as active, so this node is treated as having none and the
    // new-link page opens by itself.
    QTest::newRow("no active link")
        << R"([{"id": 21, "access": "view", "is_expired": true}])" << true;
    QTest::newRow("an active link") << R"([{"id": 22, "access": "view"}])" << false;
  }
  void linksTabOpensNewLink() {
    QFETCH(QString, links);
    QFETCH(bool, newLink);
    Dialog d;
    d.f.core.script("links_list", {Answer::ok(items(links.toUtf8()))});
    d.open(object(R"({"id": 41, "name": "n", "type": "file"})"), ShareTab::Links);
    if (newLink) {
      WAIT_FOR(qobject_cast<LinkPage*>(d.top()));
      // The same page class shows both a form and a finished link; without a link behind it, it is
      // the form.
      QVERIFY(!qobject_cast<LinkPage*>(d.top())->link());
      WAIT_FOR(d.find("sd-create"));
      return;
    }
    WAIT_FOR(d.tile("sd-link-22"));
    // The test is about something that must not happen, so the work still queued is let through
    // first. Checking at once would pass even if the page opened a moment later.
    d.f.settle();
    QApplication::processEvents();
    QVERIFY(qobject_cast<ShareDialogPage*>(d.top()));
  }

  void newLinkForm_data() {
    QTest::addColumn<bool>("ru");
    QTest::addColumn<QStringList>("days");
    // The numbers are chosen for their word forms: Russian needs different endings for 1, 2 and 5,
    // and 21 goes with 1 again. Day 0 is shown as a link without an end date.
    QTest::newRow("en") << false << QStringList{"Never", "1 day", "2 days", "5 days", "21 days"};
    QTest::newRow("ru") << true << QStringList{"Бессрочно", "1 день", "2 дня", "5 дней", "21 день"};
  }
  void newLinkForm() {
    QFETCH(bool, ru);
    QFETCH(QStringList, days);
    Dialog d(ru);
    d.f.core.script("link_policy", {Answer::ok(object(R"({"allowed": true, "access": ["view"],
        "allowed_days": [0, 1, 2, 5, 21], "default_days": 5, "password_required": true,
        "password_min_length": 10, "custom_date_allowed": true})"))});
    d.f.core.script("link_create", {Answer::ok(object(R"({"id": 30, "access": "download"})"))});
    d.open();
    WAIT_FOR(d.tile("sd-new-link"));
    tap(d.tile("sd-new-link"));
    WAIT_FOR(d.section("sd-link-expiry"));
    // The first five rows are the policy's days in its own order; the custom date row comes after
    // them and is checked separately.
    QCOMPARE(d.titles("sd-link-expiry").mid(0, 5), days);
    // The policy's default_days decides which row is ticked at the start, even though it is not
    // the first one.
    QVERIFY(d.find<AdaptiveCheck>("sd-days-5")->selected());
    QVERIFY(!d.find<AdaptiveCheck>("sd-days-0")->selected());
    QVERIFY(d.tile("sd-days-custom"));
    // The file's edit access is offered but turned off.
    QVERIFY(!d.find<AdaptiveCheck>("sd-access-edit")->tappable());
    QCOMPARE(d.section("sd-link-access")->footer(),
             ru ? QString("«Редактор» выключен администратором организации.")
                : QString("Editor is turned off by your organization administrator."));
    QVERIFY(d.find<AdaptiveCheck>("sd-access-download")->selected());
    // A required password: the switch is on and locked, the field holds a generated one.
    auto* password = d.find<AdaptiveToggle>("sd-password-on");
    QVERIFY(password->toggleSwitch()->value());
    QVERIFY(!password->toggleSwitch()->active());
    auto* field = d.find<AdaptiveField>("sd-link-password");
    // The field starts with 8 characters while the policy asks for 10, so Create pressed without a
    // change already gives the refusal checked below.
    QCOMPARE(field->text().size(), 8);
    QCOMPARE(d.section("sd-link-protection")->footer(),
             ru ? QString("Организация требует пароль для ссылок")
                : QString("Your organization requires a password for links"));
    QCOMPARE(field->editor()->placeholderText(),
             ru ? QString("Не короче 10 символов") : QString("At least 10 characters"));
    // Nine characters are refused on the page; nothing is sent.
    tap(d.find("sd-create"));
    WAIT_COMPARE(d.said(), std::optional<QString>(
                               ru ? "Не короче 10 символов, иначе пароль подбирается перебором."
                                  : "At least 10 characters, otherwise it can be guessed."));
    closeSaid(d);
    // Nine is the longest length still refused with a minimum of 10, and the ten characters tried
    // next are the shortest accepted.
    field->setText("123456789");
    tap(d.find("sd-create"));
    WAIT_FOR(d.said());
    closeSaid(d);
    // Covers both refused attempts, the untouched field and the nine characters, as the log is
    // counted from the start.
    QCOMPARE(d.sent("link_create").size(), 0);
    // Ten are taken; a reply without an address copies nothing and says so.
    field->setText("1234567890");
    tap(d.find<AdaptiveCheck>("sd-days-21"));
    WAIT_FOR(d.find<AdaptiveCheck>("sd-days-21")->selected());
    // A marker text: if it is still there at the end, creating the link left the clipboard alone.
    QApplication::clipboard()->setText("before");
    tap(d.find("sd-create"));
    WAIT_COMPARE(d.sent("link_create").size(), 1);
    const QJsonObject sent = d.sent("link_create")[0];
    QCOMPARE(sent.value("expires_in_days").toInt(), 21);
    QCOMPARE(sent.value("password").toString(), QString("1234567890"));
    QCOMPARE(sent.value("access").toString(), QString("download"));
    // With a password set, the message reminds the user to send it apart from the link, and it
    // does not claim that something was copied.
    WAIT_COMPARE(d.said(), std::optional<QString>(
                               ru ? "Ссылка создана. Пароль отправьте получателю отдельно, "
                                    "другим каналом."
                                  : "Link created. Send the password separately, through "
                                    "another channel."));
    QCOMPARE(QApplication::clipboard()->text(), QString("before"));
    // The page now shows the link, its address hidden.
    WAIT_FOR(d.tile("sd-link-url"));
    // The reply had no address, so the row explains why in its place. A link with an address would
    // show it here.
    QCOMPARE(d.tile("sd-link-url")->title(),
             ru ? QString("Публичная ссылка (адрес скрыт политикой организации)")
                : QString("Public link (address hidden by organization policy)"));
    QVERIFY(!d.find("sd-create"));
  }

  // The new-link page's Create acts from the moment it shows, before the page's first pass and
  // while it still slides in.
  void createActsAsSoonAsShown() {
    Dialog d;
    d.f.core.script(
        "link_create",
        {Answer::ok(object(R"({"id": 30, "access": "download", "url": "https:\/\/x"})"))});
    d.open();
    WAIT_FOR(d.tile("sd-new-link"));
    // Turned on after the dialog has opened, so the new-link page is the one that slides. This
    // undoes what init() set; cleanup() leaves animations on anyway.
    setMacAnimations(true);
    tap(d.tile("sd-new-link"));
    // Waits for visibility and nothing more, so that the tap falls as early as a user could make
    // it. Waiting for the page to settle would defeat the test.
    WAIT_FOR(d.find("sd-create") && d.find("sd-create")->isVisible());
    auto* create = d.find<AdaptiveButton>("sd-create");
    QCOMPARE(create->text(), QString("Create link"));
    QVERIFY(create->active());
    tap(create);
    // A tap lost during the slide would leave the count at 0, and one handled twice would make it
    // 2.
    WAIT_COMPARE(d.sent("link_create").size(), 1);
  }

  void pendingApproval_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("notice");
    QTest::newRow("approver named")
        << R"({"status": "pending_approval", "approver_email": "chief@corp.ru"})"
        << "chief@corp.ru must approve publishing. The link appears once approved.";
    // The approver may be null in the reply, and the notice then speaks of a manager in general.
    QTest::newRow("no approver")
        << R"({"status": "pending_approval", "approver_email": null})"
        << "A manager must approve publishing. The link appears once approved.";
  }
  void pendingApproval() {
    QFETCH(QString, reply);
    QFETCH(QString, notice);
    Dialog d;
    d.f.core.script("link_policy", {Answer::ok(object(
                                       R"({"allowed": true, "requires_approval": true,
                                           "approver_email": "chief@corp.ru"})"))});
    d.f.core.script("link_create", {Answer::ok(object(reply.toUtf8()))});
    d.open();
    WAIT_FOR(d.section("sd-links"));
    // The policy alone tells that approval is needed, so the user learns it from the list before
    // making a link.
    QCOMPARE(d.section("sd-links")->footer(),
             QString("Publishing is approved by your manager chief@corp.ru: the link appears once "
                     "approved."));
    tap(d.tile("sd-new-link"));
    WAIT_FOR(d.find("sd-create"));
    // Polled, because the label can change from the ordinary one after the button first appears.
    WAIT_COMPARE(d.find<QAbstractButton>("sd-create")->text(),
                 QString("Request publishing from manager"));
    tap(d.find("sd-create"));
    WAIT_FOR(d.tile("sd-link-pending"));
    QCOMPARE(d.tile("sd-link-pending")->title(), notice);
    // Create disappears once the request is made, so it cannot be sent a second time from this
    // page. The expiry section stays, and no address row is drawn.
    QVERIFY(!d.find("sd-create"));
    QVERIFY(d.section("sd-link-expiry"));
    QVERIFY(!d.tile("sd-link-url"));
  }

  // A listed link that a manager has still to approve: no address, no copy, the wait said in the
  // list and on its page, whether or not the server names the approver.
  void pendingLinkListedAndShown_data() {
    QTest::addColumn<bool>("ru");
    QTest::addColumn<QString>("approver");
    QTest::addColumn<QString>("notice");
    // The approver column holds a piece of JSON, quotes included, since it is put into the reply
    // as it is; the rows without an approver put null there.
    QTest::newRow("en, approver named")
        << false << R"("chief@corp.ru")"
        << "chief@corp.ru must approve publishing. The link appears once approved.";
    QTest::newRow("ru, approver named")
        << true << R"("chief@corp.ru")"
        << "Публикацию утверждает chief@corp.ru. Ссылка появится после одобрения.";
    QTest::newRow("en, no approver")
        << false << "null"
        << "A manager must approve publishing. The link appears once approved.";
    QTest::newRow("ru, no approver")
        << true << "null"
        << "Публикацию утверждает руководитель. Ссылка появится после одобрения.";
  }
  void pendingLinkListedAndShown() {
    QFETCH(bool, ru);
    QFETCH(QString, approver);
    QFETCH(QString, notice);
    Dialog d(ru);
    // Copying is allowed by the policy, so the missing copy button below is due to the link's
    // state and not to a general ban.
    d.f.core.script("link_policy",
                    {Answer::ok(object(R"({"allowed": true, "url_copyable": true})"))});
    // The pending link comes first in the reply and is expected second, which shows that usable
    // links are moved in front of it.
    d.f.core.script("links_list", {Answer::ok(items(QString(R"([
      {"id": 24, "name": "На публикацию", "access": "download", "status": "pending_approval",
       "approver_email": %1, "url": null},
      {"id": 22, "access": "download", "url": "https:\/\/files.corp.ru/s/abc", "status": "active"}
    ])")
                                                        .arg(approver)
                                                        .toUtf8()))});
    d.open();
    WAIT_FOR(d.tile("sd-link-24"));
    // The usable link first; the waiting one has no copy button and says what it waits for.
    QCOMPARE(d.keys("sd-links"), QStringList({"sd-link-22", "sd-link-24", "sd-new-link"}));
    QCOMPARE(d.tile("sd-link-24")->subtitle(), notice);
    QVERIFY(!d.find("sd-link-copy-24"));
    auto* icon = qobject_cast<MacGlyphView*>(d.tile("sd-link-24")->leading());
    QVERIFY(icon && icon->glyph() == MacGlyph::Clock);

    tap(d.tile("sd-link-24"));
    WAIT_FOR(d.tile("sd-link-pending"));
    QCOMPARE(d.tile("sd-link-pending")->title(), notice);
    QVERIFY(!d.tile("sd-link-url"));
    QVERIFY(!d.tile("sd-link-copy") && !d.tile("sd-link-share") && !d.tile("sd-link-qr"));
    QVERIFY(!d.find("sd-create"));
    QVERIFY(d.tile("sd-link-delete"));
    // A null address is also how a link hidden by policy looks. This text must not appear for a
    // waiting link, whose address does not exist yet.
    const QString hidden = ru ? "Публичная ссылка (адрес скрыт политикой организации)"
                              : "Public link (address hidden by organization policy)";
    // Goes through the labels of the whole window, visible ones only, so the text is found
    // wherever it might be drawn. A failure prints the object name of the label.
    for (const MacLabel* label : d.window.findChildren<MacLabel*>())
      QVERIFY2(!label->isVisible() || label->text() != hidden, qPrintable(label->objectName()));
  }

  void linkView_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<bool>("copyable");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("footer");
    QTest::addColumn<QStringList>("access");
    // The expired link shows its address but offers nothing to do with it, and the day rows extend
    // it from today, which the header says.
    QTest::newRow("expired") << 21 << true << "https://files.corp.ru/s/old"
                             << "Extend the link from today"
                             << "expired 10.02.2026"
                             << QStringList{"View only", "View and download"};
    QTest::newRow("endless") << 22 << true << "https://files.corp.ru/s/abc"
                             << "Expires in"
                             << "No expiry" << QStringList{"View only", "View and download"};
    // A link for editing is offered the editor access alone, while the links for viewing or
    // downloading choose between those two.
    QTest::newRow("edit, until") << 23 << true << "https://files.corp.ru/s/xyz"
                                 << "Expires in"
                                 << "until 02.04.2026" << QStringList{"Editor"};
    // Link 22 again, now with copying turned off: the explanation replaces the address although
    // the reply contains one.
    QTest::newRow("addresses hidden")
        << 22 << false << "Public link (address hidden by organization policy)"
        << "Expires in"
        << "No expiry" << QStringList{"View only", "View and download"};
  }
  void linkView() {
    QFETCH(int, id);
    QFETCH(bool, copyable);
    QFETCH(QString, address);
    QFETCH(QString, header);
    QFETCH(QString, footer);
    QFETCH(QStringList, access);
    Dialog d;
    d.f.core.script("link_policy",
                    {Answer::ok(QJsonObject{{"allowed", true}, {"url_copyable", copyable}})});
    d.f.core.script("links_list", {Answer::ok(items(kLinks))});
    d.open();
    const QString key = "sd-link-" + QString::number(id);
    WAIT_FOR(d.tile(key));
    tap(d.tile(key));
    WAIT_FOR(d.tile("sd-link-url"));
    const bool expired = id == 21;
    QCOMPARE(d.tile("sd-link-url")->title(), address);
    // The subtitle is filled for the expired link and empty for the others.
    QCOMPARE(d.tile("sd-link-url")->subtitle().isEmpty(), !expired);
    // Copy, share and QR code go together: they need both the policy's permission and a link that
    // still works. With link 22 and copying off, none of the three is drawn.
    const bool actions = copyable && !expired;
    QCOMPARE(d.tile("sd-link-copy") != nullptr, actions);
    QCOMPARE(d.tile("sd-link-share") != nullptr, actions);
    QCOMPARE(d.tile("sd-link-qr") != nullptr, actions);
    // Sending by e-mail does not depend on those two conditions and stays in all four cases.
    QVERIFY(d.tile("sd-link-email"));
    QCOMPARE(d.section("sd-link-expiry")->header(), header);
    QCOMPARE(d.section("sd-link-expiry")->footer(), footer);
    QStringList offered = d.titles("sd-link-access");
    QCOMPARE(offered, access);
    // Only an endless link ticks a day row, the "Never" one.
    QCOMPARE(d.find<AdaptiveCheck>("sd-days-0")->selected(), id == 22);
    QVERIFY(!d.find<AdaptiveCheck>("sd-days-7")->selected());
    // Link 22 is the one with a password, and in the next check link 23 the one with a code list;
    // a null or missing field reads as "Off".
    QCOMPARE(d.tile("sd-link-password-menu")->value(),
             std::optional<QString>(id == 22 ? "On" : "Off"));
    QCOMPARE(d.tile("sd-link-code-menu")->value(), std::optional<QString>(id == 23 ? "On" : "Off"));
    if (actions) {
      tap(d.tile("sd-link-share"));
      // The view's own share sheet records what it is handed, so nothing leaves the test.
      WAIT_COMPARE(d.sheet.shared, QStringList{address});
    }
  }

  void shownLinkChanges() {
    Dialog d;
    d.f.core.script("link_policy",
                    {Answer::ok(object(R"({"allowed": true, "password_min_length": 6})"))});
    d.f.core.script("links_list", {Answer::ok(items(kLinks))});
    // The update replies are empty, so the test follows the requests sent and not a changed link.
    d.f.core.script("link_update", {Answer::ok(QJsonObject{})});
    d.f.core.script("link_email_code", {Answer::ok(QJsonObject{})});
    d.f.core.script("link_delete", {Answer::ok(QJsonObject{})});
    d.open();
    WAIT_FOR(d.tile("sd-link-21"));
    tap(d.tile("sd-link-21"));
    WAIT_FOR(d.tile("sd-link-url"));
    // An expired link is extended from today by a day row.
    tap(d.find<AdaptiveCheck>("sd-days-7"));
    WAIT_COMPARE(d.sent("link_update").size(), 1);
    QCOMPARE(d.sent("link_update")[0].value("expires_in_days").toInt(), 7);
    // The same access sends nothing, another one does.
    tap(d.find<AdaptiveCheck>("sd-access-view"));
    tap(d.find<AdaptiveCheck>("sd-access-download"));
    WAIT_COMPARE(d.sent("link_update").size(), 2);
    QCOMPARE(d.sent("link_update")[1].value("access").toString(), QString("download"));

    // An own password shorter than the minimum is refused; an empty one sends nothing.
    tap(d.tile("sd-link-password-menu"));
    WAIT_FOR(d.find("action-gen"));
    // Link 21 has no password, so there is nothing to remove and the title says "Set", not
    // "Change".
    QVERIFY(!d.find("action-remove"));
    QCOMPARE(d.find<MacLabel>("actions-title")->text(), QString("Set password"));
    pick(d, "own");
    // Five characters are one short of the policy's six; the form is answered with a message and
    // no request.
    fillForm(d, {"12345"});
    WAIT_COMPARE(d.said(),
                 std::optional<QString>("At least 6 characters, otherwise it can be guessed."));
    closeSaid(d);
    tap(d.tile("sd-link-password-menu"));
    pick(d, "own");
    fillForm(d, {""});
    tap(d.tile("sd-link-password-menu"));
    pick(d, "own");
    fillForm(d, {"123456"});
    // The third update is the first with a password, so neither the short attempt nor the empty
    // one reached the core.
    WAIT_COMPARE(d.sent("link_update").size(), 3);
    QCOMPARE(d.sent("link_update")[2].value("password").toString(), QString("123456"));
    WAIT_COMPARE(d.said(),
                 std::optional<QString>("Password copied. Send it to the recipient separately, "
                                        "through another channel."));
    // The accepted password is put on the clipboard for the user to pass on.
    QCOMPARE(QApplication::clipboard()->text(), QString("123456"));
    // A password stays out of the clipboard managers' history.
    QCOMPARE(QApplication::clipboard()->mimeData()->data("x-kde-passwordManagerHint"),
             QByteArray("secret"));
    closeSaid(d);

    // The e-mail code form: a bare domain gets its "@".
    tap(d.tile("sd-link-code-menu"));
    // The entry is split at the comma. "corp.ru" has no "@" and becomes "@corp.ru", a whole
    // domain, while the full address stays as typed.
    fillForm(d, {"corp.ru, a@b.ru"});
    WAIT_COMPARE(d.sent("link_email_code").size(), 1);
    QCOMPARE(d.sent("link_email_code")[0].value("allowed").toArray(),
             QJsonArray({"@corp.ru", "a@b.ru"}));

    tap(d.tile("sd-link-delete"));
    WAIT_FOR(d.find("action-delete"));
    QCOMPARE(d.find<MacLabel>("actions-message")->text(),
             QString("Nobody will be able to open the item with this link anymore."));
    pick(d, "delete");
    // After the deletion the page has no link to show, so the user is taken back to the dialog.
    WAIT_FOR(qobject_cast<ShareDialogPage*>(d.top()));
    QCOMPARE(d.sent("link_delete")[0].value("link_id").toString(), QString("21"));
  }

  void passwordAndCodeMenusOfAProtectedLink() {
    Dialog d;
    d.f.core.script("link_policy",
                    {Answer::ok(object(R"({"allowed": true, "password_required": true})"))});
    d.f.core.script("links_list", {Answer::ok(items(kLinks))});
    d.f.core.script("link_email_code", {Answer::ok(QJsonObject{})});
    d.open();
    WAIT_FOR(d.tile("sd-link-22"));
    tap(d.tile("sd-link-22"));
    WAIT_FOR(d.tile("sd-link-password-menu"));
    tap(d.tile("sd-link-password-menu"));
    WAIT_FOR(d.find("action-gen"));
    // Link 22 already has a password, so the same menu now speaks of changing it.
    QCOMPARE(d.find<MacLabel>("actions-title")->text(), QString("Change password"));
    // A required password is not offered for removal.
    QVERIFY(!d.find("action-remove"));
    pick(d, "cancel");
    // The menu has to be gone before the back control is tapped, since it lies over the page.
    WAIT_FOR(!d.find("action-gen"));
    // The code menu of a link with a code: its list prefilled.
    auto* back = d.find<QAbstractButton>("adaptive-back");
    QVERIFY(back);
    tap(back);
    WAIT_FOR(d.tile("sd-link-23"));
    tap(d.tile("sd-link-23"));
    WAIT_FOR(d.tile("sd-link-code-menu"));
    tap(d.tile("sd-link-code-menu"));
    WAIT_FOR(d.find("action-off"));
    pick(d, "edit");
    WAIT_FOR(d.find<MacTextField>("form-field-0"));
    // The allowed list is joined with a comma and a space, a form that can be edited and split
    // again when it is sent.
    QCOMPARE(d.find<MacTextField>("form-field-0")->text(), QString("@corp.ru, ext@mail.ru"));
    tap(d.find("form-cancel"));
    tap(d.tile("sd-link-code-menu"));
    pick(d, "off");
    // One request in all: cancelling the form sent nothing, and turning the code off is what is
    // counted.
    WAIT_COMPARE(d.sent("link_email_code").size(), 1);
    QCOMPARE(d.sent("link_email_code")[0].value("off").toBool(), true);
  }

  void qrCodeReadsBack() {
    Dialog d;
    d.f.core.script("links_list", {Answer::ok(items(kLinks))});
    d.open();
    WAIT_FOR(d.tile("sd-link-22"));
    tap(d.tile("sd-link-22"));
    WAIT_FOR(d.tile("sd-link-qr"));
    QTemporaryDir dir;
    for (MacAppearance look : {MacAppearance::Light, MacAppearance::Dark}) {
      setMacAppearance(look);
      tap(d.tile("sd-link-qr"));
      WAIT_FOR(d.find("sd-qr-code"));
      // Takes the last open alert, the topmost one, so the title belongs to the code just opened.
      QCOMPARE(MacAlert::openAlerts(&d.window).last()->title(), QString("Link QR code"));
      QWidget* code = d.find("sd-qr-code");
      // The size is fixed, so the code does not shrink with the window and the picture saved below
      // can be read.
      QCOMPARE(code->size(), QSize(220, 220));
      // The number of the appearance goes into the name, so the second picture does not overwrite
      // the first and a stale one cannot be read.
      const QString png = dir.filePath(QStringLiteral("qr-%1.png").arg(int(look)));
      QVERIFY(code->grab().save(png));
      QProcess zbar;
      zbar.start("zbarimg", {"--nodbus", "--raw", "-q", png});
      QVERIFY(zbar.waitForFinished(app::test::hangLimitMs()));
      // zbarimg ends with a nonzero code when it finds nothing, so an unreadable picture fails
      // here before the texts are compared.
      QCOMPARE(zbar.exitCode(), 0);
      QCOMPARE(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(),
               QString("https://files.corp.ru/s/abc"));
      tap(d.find("sd-qr-ok"));
      // The next round taps the same row, so the alert of this one has to be closed first.
      WAIT_FOR(!d.find("sd-qr-code"));
    }
  }

  void addPeopleScopesAndRoles_data() {
    QTest::addColumn<bool>("ru");
    QTest::addColumn<QStringList>("scopes");
    QTest::addColumn<QString>("hint");
    QTest::newRow("en") << false << QStringList{"People", "Groups"}
                        << "Start typing a name or email. You can pick several people.";
    QTest::newRow("ru") << true << QStringList{"Люди", "Группы"}
                        << "Начните вводить имя, фамилию или почту. Можно отметить нескольких.";
  }
  void addPeopleScopesAndRoles() {
    QFETCH(bool, ru);
    QFETCH(QStringList, scopes);
    QFETCH(QString, hint);
    Dialog d(ru);
    // One role, and no mention of counterparties or LDAP groups, so two scopes are offered and
    // people get no role control.
    d.f.core.script("share_policy", {Answer::ok(object(R"({"roles": ["viewer"]})"))});
    d.f.core.script("shares_list", {Answer::ok(items(kShares))});
    d.f.core.script("directory_search", {Answer::ok(items(R"([
        {"id": "g1", "name": "Бухгалтерия"}, {"id": "sg:all", "name": "All staff"},
        {"id": "g7", "name": "Sales team"}])"))});
    d.open();
    // The roles come with the load: the access list is drawn once it is in.
    WAIT_FOR(d.section("sd-access"));
    tap(d.tile("sd-add-people"));
    WAIT_FOR(d.find("sd-scope-groups"));
    // Opened to find someone: the first keys typed are the search.
    WAIT_FOR(d.find<MacTextField>("sd-search")->fieldFocused());
    // The keys go to whatever holds the focus. The wait above is therefore what makes this a check
    // of the field and not a way around it.
    test::typeKeys("SA");
    QCOMPARE(d.find<MacTextField>("sd-search")->text(), QString("SA"));
    auto* control = qobject_cast<MacSegmented*>(d.find("sd-scope-people")->parentWidget());
    QStringList labels;
    for (const MacSegment& segment : control->segments()) labels << segment.label;
    QCOMPARE(labels, scopes);
    QCOMPARE(d.section("sd-hint")->footer(), hint);
    // One role for people: no role control; other scopes keep viewer and editor.
    QVERIFY(!d.find("sd-role-viewer"));
    QCOMPARE(d.find<QAbstractButton>("sd-grant")->text(),
             ru ? QString("Выдать доступ (0)") : QString("Grant access (0)"));
    // With nothing picked the button shows 0 and cannot be pressed, so an empty grant is not sent.
    QVERIFY(!d.find<AdaptiveButton>("sd-grant")->active());
    // The text has spaces around it and capital letters; trimmed and compared without regard to
    // case, it matches "Sales team" and not "All staff".
    test::retype(d.find<MacTextField>("sd-search"), "  SAL ");
    tap(d.find("sd-scope-groups"));
    WAIT_FOR(d.tile("sd-group-g7"));
    // Typed under people, filtered under groups; the shared group is never offered.
    QVERIFY(!d.tile("sd-group-g1"));
    QVERIFY(!d.tile("sd-group-sg:all"));
    QVERIFY(d.find("sd-role-editor"));
    QCOMPARE(d.find<MacLabel>("sd-role-hint")->text(),
             ru ? QString("Просмотр: откроет и скачает, изменить или удалить не сможет.")
                : QString("Viewer: opens and downloads, cannot edit or delete."));
    // Clearing the filter brings back the group it had hidden. The group that already has access
    // stays out, which shows that it was left out for another reason.
    test::retype(d.find<MacTextField>("sd-search"), "");
    WAIT_FOR(d.tile("sd-group-sg:all"));
    QCOMPARE(d.tile("sd-group-sg:all")->subtitle(), ru ? QString("системная") : QString("system"));
    tap(d.tile("sd-group-g7"));
    WAIT_COMPARE(d.find<QAbstractButton>("sd-grant")->text(),
                 ru ? QString("Выдать доступ (1)") : QString("Grant access (1)"));
    QVERIFY(d.tile("sd-group-g7")->trailing()->objectName() == "sd-picked");
  }

  void departmentsTree() {
    Dialog d;
    // The child comes before its parent, and "/co/sales" is not in the list at all. The tree has
    // to be built from the paths and not from the order of the reply.
    d.f.core.script("directory_departments", {Answer::ok(items(R"([
        {"path": "/co/sales/east", "name": "East"}, {"path": "/co", "name": "Company"},
        {"path": "/hr", "name": "HR"}])"))});
    // The answers are used up in order: the first page of "/co", its second page, then the empty
    // "/hr". The taps below have to keep this order, or a department would get another's members.
    d.f.core.script(
        "directory_members",
        {Answer::ok(object(R"({"items": [{"id": "m1", "name": "Olga", "email": "o@corp.ru",
                                           "department": "East"}], "next_cursor": "c2"})")),
         Answer::ok(object(R"({"items": [{"id": "m2", "name": "Petr"}], "next_cursor": null})")),
         Answer::ok(items("[]"))});
    d.open();
    WAIT_FOR(d.tile("sd-add-people"));
    tap(d.tile("sd-add-people"));
    WAIT_FOR(d.tile("sd-dep-/co"));
    // Two top rows: "/co/sales/east" is not shown as a root although its direct parent is missing.
    QCOMPARE(d.titles("sd-departments"), QStringList({"Company", "HR"}));
    tap(d.tile("sd-dep-/co"));
    // The missing middle level: East hangs under Company.
    WAIT_FOR(d.tile("sd-dep-/co/sales/east"));
    QCOMPARE(d.tile("sd-dep-/co/sales/east")->subtitle(), QString("/co"));
    WAIT_FOR(d.tile("sd-dep-member-/co-m1"));
    QCOMPARE(d.tile("sd-dep-member-/co-m1")->subtitle(), QString("o@corp.ru · East"));
    tap(d.tile("sd-dep-more-/co"));
    WAIT_FOR(d.tile("sd-dep-member-/co-m2"));
    // The second reply has a null cursor, so the row that loads more goes away.
    QVERIFY(!d.tile("sd-dep-more-/co"));
    QCOMPARE(d.sent("directory_members")[1].value("cursor").toString(), QString("c2"));
    tap(d.tile("sd-dep-/hr"));
    WAIT_FOR(d.tile("sd-dep-empty-/hr"));
    QCOMPARE(d.tile("sd-dep-empty-/hr")->title(), QString("No one in this department"));
    // Closing and opening again loads nothing.
    tap(d.tile("sd-dep-/co"));
    WAIT_FOR(!d.tile("sd-dep-member-/co-m1"));
    tap(d.tile("sd-dep-/co"));
    // The member of the second page is waited for, so what was loaded by "more" is remembered as
    // well as the first page.
    WAIT_FOR(d.tile("sd-dep-member-/co-m2"));
    // Two pages of one department and one of the other; a fourth request would mean that reopening
    // loaded again.
    QCOMPARE(d.sent("directory_members").size(), 3);
    tap(d.tile("sd-dep-member-/co-m1"));
    WAIT_COMPARE(d.find<QAbstractButton>("sd-grant")->text(), QString("Grant access (1)"));
  }

  void grantWithOneFailure() {
    Dialog d(true);
    d.f.core.script("directory_search", {Answer::ok(items(R"([{"id": "g1", "name": "Бухгалтерия"},
        {"id": "g2", "name": "Склад"}])"))});
    d.f.core.script("directory_departments",
                    {Answer::ok(items(R"([{"path": "/co", "name": "Company"}])"))});
    d.f.core.script("directory_members", {Answer::ok(items(R"([{"id": "m1", "name": "Olga"}])"))});
    // One answer per recipient in the order they are picked: the member succeeds, the first group
    // fails, the second group succeeds.
    d.f.core.script("share_add", {Answer::ok(QJsonObject{}), Answer::error("Получатель не найден"),
                                  Answer::ok(QJsonObject{})});
    d.open();
    WAIT_FOR(d.tile("sd-add-people"));
    tap(d.tile("sd-add-people"));
    WAIT_FOR(d.tile("sd-dep-/co"));
    tap(d.tile("sd-dep-/co"));
    WAIT_FOR(d.tile("sd-dep-member-/co-m1"));
    tap(d.tile("sd-dep-member-/co-m1"));
    tap(d.find("sd-scope-groups"));
    WAIT_FOR(d.tile("sd-group-g2"));
    tap(d.tile("sd-group-g1"));
    tap(d.tile("sd-group-g2"));
    WAIT_COMPARE(d.find<QAbstractButton>("sd-grant")->text(), QString("Выдать доступ (3)"));
    tap(d.find("sd-grant"));
    // The message names the recipient in front of the core's text, since one press of the button
    // covers several of them.
    WAIT_COMPARE(d.said(), std::optional<QString>("Бухгалтерия: Получатель не найден"));
    // Three requests although the second failed: an error does not stop the ones after it.
    QCOMPARE(d.sent("share_add").size(), 3);
    QStringList recipients;
    for (const QJsonObject& add : d.sent("share_add"))
      recipients << add.value("recipient_id").toString();
    QCOMPARE(recipients, QStringList({"m1", "g1", "g2"}));
    // The page stays, its picks cleared; the person granted is no longer picked.
    QVERIFY(!qobject_cast<ShareDialogPage*>(d.top()));
    // The count drops to 0 even for the recipient that failed, so pressing the button again cannot
    // grant the same access twice.
    WAIT_COMPARE(d.find<QAbstractButton>("sd-grant")->text(), QString("Выдать доступ (0)"));
    closeSaid(d);
  }

  void grantEverythingCloses() {
    Dialog d;
    d.f.core.script("share_policy",
                    {Answer::ok(object(R"({"counterparties": true, "ldap_groups": true})"))});
    d.f.core.script("counterparties", {Answer::ok(items(R"([{"id": "c1", "name": "ООО Ромашка",
        "group_id": "cg1"}, {"id": "c2", "name": "АО Лютик", "inn": "7700000000", "group_id": "cg2"}])"))});
    d.f.core.script(
        "counterparty_representatives",
        {Answer::ok(items(R"([{"id": "r1", "name": "Сидоров", "email": "s@romashka.ru"}])"))});
    d.f.core.script("ldap_groups",
                    {Answer::ok(items(R"([{"id": "l1", "name": "cn=dev", "member_count": 12}])"))});
    d.f.core.script("ldap_group_members",
                    {Answer::ok(object(R"({"in_system": 9, "missing": 3})"))});
    // One scripted answer serves the three grants this test sends.
    d.f.core.script("share_add", {Answer::ok(QJsonObject{})});
    d.open();
    WAIT_FOR(d.tile("sd-add-people"));
    tap(d.tile("sd-add-people"));
    WAIT_FOR(d.find("sd-scope-ldap"));
    tap(d.find("sd-scope-counterparties"));
    WAIT_COMPARE(d.find<MacTextField>("sd-search")->placeholder(), QString("Name or tax ID"));
    test::retype(d.find<MacTextField>("sd-search"), "rom");
    // The search waits on the fixture's clock after the typing, so the clock is moved before the
    // rows are looked for.
    d.f.clock.advance(250);
    WAIT_FOR(d.tile("sd-cp-c2"));
    QCOMPARE(d.tile("sd-cp-c1")->subtitle(), QString("Whole group"));
    // The tax ID appears when the reply has one; the first counterparty has none and shows just
    // the general part.
    QCOMPARE(d.tile("sd-cp-c2")->subtitle(), QString("Tax ID 7700000000 · Whole group"));
    tap(d.tile("sd-cp-reps-c1"));
    WAIT_FOR(d.tile("sd-cp-rep-r1"));
    // The button is replaced by the people it loaded, so they cannot be asked for twice.
    QVERIFY(!d.tile("sd-cp-reps-c1"));
    // The counterparty as a whole and one of its representatives are picked together and count as
    // two.
    tap(d.tile("sd-cp-c1"));
    tap(d.tile("sd-cp-rep-r1"));
    tap(d.find("sd-scope-ldap"));
    WAIT_COMPARE(d.find<MacTextField>("sd-search")->placeholder(), QString("LDAP group name"));
    d.f.clock.advance(250);
    WAIT_FOR(d.tile("sd-ldap-l1"));
    QCOMPARE(d.tile("sd-ldap-l1")->subtitle(), QString("12 in group"));
    tap(d.find("sd-ldap-info-l1"));
    // The counts fetched on demand are added to the subtitle behind the size that was already
    // there.
    WAIT_COMPARE(d.tile("sd-ldap-l1")->subtitle(),
                 QString("12 in group · Have an account: 9, not signed in yet: 3"));
    QVERIFY(!d.find("sd-ldap-info-l1"));
    tap(d.tile("sd-ldap-l1"));
    // The whole counterparty, its representative and the LDAP group make 3, picked under two
    // scopes.
    WAIT_COMPARE(d.find<QAbstractButton>("sd-grant")->text(), QString("Grant access (3)"));
    tap(d.find("sd-grant"));
    WAIT_FOR(qobject_cast<ShareDialogPage*>(d.top()));
    WAIT_COMPARE(d.said(), std::optional<QString>("Access granted"));
    QStringList recipients;
    for (const QJsonObject& add : d.sent("share_add"))
      recipients << add.value("recipient_id").toString();
    // Sent in the order of the picks. For the counterparty the id used is its own, "c1", and not
    // the "cg1" of its group_id.
    QCOMPARE(recipients, QStringList({"c1", "r1", "l1"}));
  }

  void summaryAndHistory_data() {
    QTest::addColumn<bool>("ru");
    // The first text is the title of the total; the rest are the rows below it, so the test
    // compares them from position 1 on.
    QTest::addColumn<QStringList>("summary");
    QTest::addColumn<QStringList>("events");
    QTest::newRow("en") << false
                        << QStringList{"unique users with direct access",
                                       "Individual invitations",
                                       "Groups with access",
                                       "Active public links",
                                       "Viewer",
                                       "Editor"}
                        << QStringList{"Access granted: Анна", "Task", "Action", "Access granted",
                                       "Link created: для подрядчика"};
    QTest::newRow("ru") << true
                        << QStringList{"уникальных пользователей с прямым доступом",
                                       "Индивидуальные приглашения",
                                       "Группы с доступом",
                                       "Действующие публичные ссылки",
                                       "Просмотр",
                                       "Редактирование"}
                        << QStringList{"Открыт доступ: Анна", "Задача", "Действие", "Открыт доступ",
                                       "Создана ссылка: для подрядчика"};
  }
  void summaryAndHistory() {
    QFETCH(bool, ru);
    QFETCH(QStringList, summary);
    QFETCH(QStringList, events);
    Dialog d(ru);
    // The commenter count is 0 and no such row is expected: the list of titles has viewer and
    // editor alone.
    d.f.core.script("access_summary", {Answer::ok(object(R"({"unique_users": 4,
        "counts": {"users": 3, "groups": 1, "active_public_links": 2},
        "by_role": {"viewer": 2, "commenter": 0, "editor": 1}})"))});
    // Five shapes of an event: a recipient beside another name, where the recipient wins; a task
    // without details; an unknown kind, shown as "Action"; "acl.share", which reads like "share";
    // and a link with its name.
    d.f.core.script("node_events", {Answer::ok(items(R"([
        {"kind": "share", "at": "2026-03-01T12:00:00Z", "actor": {"name": "Иван"},
         "details": {"recipient": "Анна", "name": "x"}},
        {"kind": "task.assigned", "at": "2026-03-02T12:00:00Z"},
        {"kind": "weird"},
        {"kind": "acl.share", "at": "2026-03-03T12:00:00Z", "actor": {"name": null}},
        {"kind": "link", "at": "2026-03-04T12:00:00Z", "details": {"name": "для подрядчика"}}])"))});
    d.open();
    WAIT_FOR(d.tile("sd-summary"));
    tap(d.tile("sd-summary"));
    WAIT_FOR(d.section("sd-by-kind"));
    QCOMPARE(d.tile("sd-unique")->title(), summary[0]);
    QCOMPARE(d.tile("sd-unique")->value(), std::optional<QString>("4"));
    QCOMPARE(d.titles("sd-by-kind"), summary.mid(1));
    QCOMPARE(d.tile("sd-count-links")->value(), std::optional<QString>("2"));
    QCOMPARE(d.tile("sd-role-count-editor")->value(), std::optional<QString>("1"));
    tap(d.find("adaptive-back"));
    WAIT_FOR(d.tile("sd-history"));
    tap(d.tile("sd-history"));
    WAIT_FOR(d.section("sd-events"));
    QCOMPARE(d.titles("sd-events"), events);
    QCOMPARE(d.tile("sd-event-0")->subtitle(), QString("01.03.2026 · Иван"));
    // Neither a date nor an actor was given, so the line is empty and has no lone separator in it.
    QCOMPARE(d.tile("sd-event-2")->subtitle(), QString(""));
    // A null actor leaves the date by itself, again without the middle dot.
    QCOMPARE(d.tile("sd-event-3")->subtitle(), QString("03.03.2026"));
  }

  void emptyHistoryAndFailedSummary() {
    Dialog d;
    d.f.core.script("node_events", {Answer::ok(items("[]"))});
    d.f.core.script("access_summary", {Answer::error("Bad state: сводка недоступна")});
    d.open();
    WAIT_FOR(d.tile("sd-history"));
    tap(d.tile("sd-history"));
    WAIT_FOR(d.section("sd-history-empty"));
    // An empty history gets its own section with a sentence, so it does not look like a page that
    // failed to load.
    QCOMPARE(d.section("sd-history-empty")->footer(),
             QString("Nothing has been done with this item yet."));
    tap(d.find("adaptive-back"));
    WAIT_FOR(d.tile("sd-summary"));
    tap(d.tile("sd-summary"));
    // The prefix of the core's error is cut off here too, and the rest is shown as the message.
    WAIT_COMPARE(d.said(), std::optional<QString>("сводка недоступна"));
    QVERIFY(d.find("sd-summary-loading"));
  }

  // Every page and menu of the dialog, one case per screen, in both languages and appearances.
  void screenshots_data() {
    QTest::addColumn<QString>("look");
    QTest::addColumn<int>("screen");
    // The case name joins screen and look, so one picture can be run by itself. The row stores an
    // index into kScreens, which the test looks up again.
    for (const QString& look : test::lookNames())
      for (int screen = 0; screen < int(std::size(kScreens)); ++screen)
        QTest::newRow(qPrintable(kScreens[screen].name + ("-" + look))) << look << screen;
  }
  void screenshots() {
    QFETCH(QString, look);
    QFETCH(int, screen);
    // The look is set while the constructor's argument is worked out, so it is in force before the
    // window is built, and the language follows from it.
    Dialog d(test::useLook(look)->isRu());
    scriptScreens(d);
    d.open();
    // The three rows come from different replies; a picture taken before the last of them would
    // depend on timing.
    WAIT_FOR(d.tile("sd-link-22") && d.tile("sd-ldap-share-9") && d.tile("sd-colleague-link"));
    // Laid out as the first screen shows it before a step scrolls it.
    test::PaintCounter(&d.window).settle();
    kScreens[screen].reach(d);
    // A step that failed leaves the dialog short of the screen: nothing to picture.
    if (QTest::currentTestFailed()) return;
    // Lets the events still queued run, so that the last change is drawn before the window is
    // saved.
    QApplication::processEvents();
    const QString name = kScreens[screen].name;
    // An empty result means that no file was written, and the case then fails with the name of the
    // screen.
    QVERIFY2(!test::saveScreenshot(&d.window, name).isEmpty(), qPrintable(name));
  }
};

// Supplies main() with a QApplication, which widgets need. The moc output follows because the
// Q_OBJECT class above is defined in this source file and not in a header.
QTEST_MAIN(SharePagesTest)
#include "share_pages_test.moc"
