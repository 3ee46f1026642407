// The share controller against a scripted core: what it derives from the policies and the node,
// the exact request lines of a new link, the searches' debounce and their late replies, and the
// helpers that keep hidden addresses hidden.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <algorithm>

#include "clock.h"
#include "files/share_controller.h"
#include "support/recording_sheet.h"
#include "support/state_fixture.h"
#include "support/wait.h"

using app::Done;
using app::LinkOptions;
using app::Params;
using app::Result;
using app::ShareController;
using app::ShareScope;
using app::test::Answer;
using app::test::await;
using app::test::object;
using app::test::RecordingSheet;

namespace {

// A scripted core, a recording sheet and the controller under test, wired together for one test. A
// test builds its own, rescripts the commands it cares about, calls load where it needs the
// policies, and then drives ctl and looks at the requests the core received. Scripting a command
// again replaces what was scripted before, so the answers set here are just defaults.
struct Fixture {
  // The core answers the loads with the given records; every list is empty.
  explicit Fixture(const QJsonObject& linkPolicy = {}, const QJsonObject& sharePolicy = {},
                   const QJsonObject& node = object(R"({"id": 41, "type": "file"})"),
                   const QJsonObject& info = {})
      : ctl(*f.state, node, &sheet) {
    // The controller already exists by now, which is early enough: its requests wait for load, so
    // a test may still swap these answers after the constructor.
    const QJsonObject empty{{"items", QJsonArray()}};
    f.core.script("link_policy", {Answer::ok(linkPolicy)});
    f.core.script("share_policy", {Answer::ok(sharePolicy)});
    f.core.script("shares_list", {Answer::ok(empty)});
    f.core.script("node_info", {Answer::ok(info)});
    f.core.script("links_list", {Answer::ok(empty)});
    f.core.script("link_offers", {Answer::ok(empty)});
    f.core.script("node_ldap_shares", {Answer::ok(empty)});
    // The lambda holds this, so the fixture has to stay where it was built.
    QObject::connect(&ctl, &ShareController::changed, [this] { ++notified; });
  }

  // load and the loads it starts, to their ends.
  void load() {
    // The load's callback carries no value, so deliver(true) gives await something to return; what
    // is checked is that the callback came at all. On failure QVERIFY leaves this helper, not the
    // test that called it.
    QVERIFY(await<bool>([&](auto deliver) { ctl.load([deliver] { deliver(true); }); }));
    // A list whose switch is off is not loaded and stays unset, so waiting for it unconditionally
    // would time out, for instance under a policy with "allowed": false.
    WAIT_FOR((!ctl.linksOn() || ctl.links()) && (!ctl.ldapOn() || ctl.ldapShares()));
  }
  // Runs an operation that reports through a DoneFn and waits for its result. If the callback does
  // not come, the caller gets a Timeout failure instead of an empty optional, so ok() and
  // failure() can be used directly. A test that must tell a scripted failure from that one
  // compares the text, as linkChanges does.
  Result<Done> done(const std::function<void(app::DoneFn)>& start) {
    return await<Result<Done>>(start).value_or(
        app::Failure::of(app::Failure::Kind::Timeout, "no end"));
  }
  // The last request line of the command, without its line feed.
  QByteArray lastRequest(const QString& command) const {
    // Relies on cmd being the first key of the line. The closing quote is part of the tag, so a
    // longer command that merely begins with the same letters does not match.
    const QByteArray tag = "{\"cmd\":\"" + command.toUtf8() + "\"";
    // Walks from the newest request back, so the first match is the latest one.
    for (auto it = f.core.requests().rbegin(); it != f.core.requests().rend(); ++it)
      if (it->startsWith(tag)) return it->trimmed();
    // Never sent: the empty line makes the caller's comparison fail.
    return {};
  }

  // Declaration order matters here. The controller is built from f.state and the sheet's address,
  // so both must come before it; destruction runs in reverse, so the controller goes first.
  app::test::StateFixture f;
  RecordingSheet sheet;
  ShareController ctl;
  // How often the controller has emitted changed; dispose compares it before and after a late
  // reply.
  int notified = 0;
};

// The commands the core received, each step's sorted: the commands of one step go out together and
// may arrive in any order.
QStringList steps(const app::test::FakeCore& core, qsizetype first) {
  // Sorting the two ranges apart keeps the order between steps visible. With first = 4 and seven
  // commands, positions 0 to 3 and 4 to 6 are sorted separately, so a second-step command sent too
  // early lands in the first range and breaks the comparison.
  QStringList got = app::test::commands(core);
  // The min keeps the iterator inside the list when fewer than first commands have arrived; the
  // second range is then empty.
  std::sort(got.begin(), got.begin() + std::min(first, got.size()));
  std::sort(got.begin() + std::min(first, got.size()), got.end());
  return got;
}

QList<int> ints(const QVariantList& list) {
  QList<int> out;
  for (const QVariant& v : list) out << v.toInt();
  return out;
}

}  // namespace

// Qt Test runs the private slots as test functions, and a slot ending in _data supplies the rows
// for its namesake. The tests keep no shared members: what they need is built inside them, so they
// can run alone or in any order.
class ShareControllerTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The policies, shares and node go out at once; the links with their offers and the LDAP shares
  // only after the policies, and the load ends once they are in.
  void loadOrder() {
    Fixture t;
    // Holding the replies lets the test choose the order in which they arrive, and so see what the
    // controller is waiting for at each point.
    for (const char* command : {"share_policy", "link_policy", "shares_list", "node_info",
                                "links_list", "link_offers", "node_ldap_shares"})
      t.f.core.script(command, {Answer::hold()});
    bool loaded = false;
    t.ctl.load([&] { loaded = true; });
    WAIT_FOR(t.f.core.held() == 4);
    const QStringList base{"link_policy", "node_info", "share_policy", "shares_list"};
    QCOMPARE(steps(t.f.core, 4), base);
    const QJsonObject empty{{"items", QJsonArray()}};
    // Three of the four first replies come in while shares_list stays out. That alone must hold
    // back the second step, although both policies are known by then.
    QVERIFY(t.f.core.answerHeld("share_policy", Answer::ok(object(R"({"ldap_groups": true})"))));
    QVERIFY(t.f.core.answerHeld("link_policy", Answer::ok(QJsonObject{})));
    QVERIFY(t.f.core.answerHeld("node_info", Answer::ok(QJsonObject{})));
    // Gives a request sent too early the time to reach the core; without it the unchanged list
    // below would prove nothing.
    t.f.settle();
    QCOMPARE(steps(t.f.core, 4), base);
    // Unset means not loaded yet, which differs from the empty list the reply brings a few lines
    // down.
    QVERIFY(!t.ctl.shares());
    QVERIFY(t.f.core.answerHeld("shares_list", Answer::ok(empty)));
    // The first four are all answered, so the three held now are the whole second step.
    WAIT_FOR(t.f.core.held() == 3);
    QVERIFY(t.ctl.shares().has_value());
    QCOMPARE(steps(t.f.core, 4),
             base + QStringList({"link_offers", "links_list", "node_ldap_shares"}));
    QVERIFY(!loaded);
    QVERIFY(t.f.core.answerHeld("links_list", Answer::ok(object(R"({"items": [{"id": "l1"}]})"))));
    QVERIFY(t.f.core.answerHeld("link_offers",
                                Answer::ok(object(R"({"items": [{"id": 3, "name": "o"}]})"))));
    WAIT_FOR(t.ctl.links() && t.ctl.offers().size() == 1);
    // Links and offers are in, but the LDAP shares are still out, and the load has to wait for
    // them too.
    QVERIFY(!loaded);
    QVERIFY(t.f.core.answerHeld("node_ldap_shares", Answer::ok(empty)));
    WAIT_FOR(loaded && t.ctl.ldapShares());
    QCOMPARE(t.ctl.links()->size(), 1);
  }

  // The server is not asked what its own policy forbids, and the load does not wait for it.
  void loadAsksOnlyWhatIsAllowed_data() {
    QTest::addColumn<QString>("linkPolicy");  // empty: the command fails
    QTest::addColumn<QString>("sharePolicy");
    QTest::addColumn<QString>("node");
    QTest::addColumn<bool>("sharesFail");
    QTest::addColumn<QStringList>("after");  // what follows the first four
    const QString file = R"({"id": 41, "type": "file"})";
    const QStringList links{"links_list", "link_offers"};
    const QStringList ldap{"node_ldap_shares"};
    QTest::newRow("everything on") << "{}"
                                   << R"({"ldap_groups": true})" << file << false << links + ldap;
    QTest::newRow("links forbidden") << R"({"allowed": false})"
                                     << R"({"ldap_groups": true})" << file << false << ldap;
    // The link policy is silent here, which would allow links; the node's own can.public_link
    // switches them off.
    QTest::newRow("node without the right")
        << "{}"
        << "{}"
        << R"({"id": 41, "type": "file", "can": {"public_link": false}})" << false << QStringList();
    // A policy that fails to load counts as links off, unlike an empty one, which leaves them on.
    QTest::newRow("no link policy")
        << ""
        << R"({"ldap_groups": false})" << file << false << QStringList();
    QTest::newRow("no LDAP groups") << "{}"
                                    << "{}" << file << false << links;
    // The LDAP shares depend on the shares having loaded, not just on the policy: ldap_groups is
    // true here, and still node_ldap_shares is not sent. The links go out regardless.
    QTest::newRow("shares failed") << "{}"
                                   << R"({"ldap_groups": true})" << file << true << links;
  }
  void loadAsksOnlyWhatIsAllowed() {
    QFETCH(QString, linkPolicy);
    QFETCH(QString, sharePolicy);
    QFETCH(QString, node);
    QFETCH(bool, sharesFail);
    QFETCH(QStringList, after);
    Fixture t(object(linkPolicy.toUtf8()), object(sharePolicy.toUtf8()), object(node.toUtf8()));
    // The fixture has scripted a successful reply by now; this puts the failure in its place.
    if (linkPolicy.isEmpty()) t.f.core.script("link_policy", {Answer::error("нет политики")});
    if (sharesFail) t.f.core.script("shares_list", {Answer::error("нет доступа")});
    bool loaded = false;
    // Waits for the callback alone instead of using t.load(), because some rows make a command
    // fail and this test is about what the load still does then.
    t.ctl.load([&] { loaded = true; });
    WAIT_FOR(loaded);
    // A forbidden request might follow the end of the load, so the core gets time to receive it
    // before the list is compared.
    t.f.settle();
    // The rows list commands in reading order, while steps returns them sorted: link_offers comes
    // before links_list.
    std::sort(after.begin(), after.end());
    QCOMPARE(steps(t.f.core, 4),
             QStringList({"link_policy", "node_info", "share_policy", "shares_list"}) + after);
    QCOMPARE(t.ctl.links().has_value(), after.contains("links_list"));
    QCOMPARE(t.ctl.ldapShares().has_value(), after.contains("node_ldap_shares"));
    // Of the two failures tried here, just the one of the shares shows as an error. A failed link
    // policy only turns links off and leaves error() unset.
    QCOMPARE(t.ctl.error().has_value(), sharesFail);
  }

  void policyValues_data() {
    QTest::addColumn<QString>("policy");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QVariantList>("days");
    QTest::addColumn<int>("defaultDays");
    QTest::addColumn<QStringList>("access");
    QTest::addColumn<bool>("editDisabled");
    QTest::addColumn<bool>("linksOn");
    QTest::addColumn<int>("passwordMin");
    QTest::addColumn<bool>("customDate");
    QTest::addColumn<bool>("urlCopyable");

    const QString file = R"({"id": 41, "type": "file"})";
    const QString folder = R"({"id": 41, "type": "folder"})";
    const QStringList fileAccess{"view", "download", "edit"};
    // The defaults when the policy is silent. edit is among a file's options but disabled, since
    // it takes an access list that names it to enable it.
    QTest::newRow("nothing said") << "{}" << file << QVariantList{0, 1, 7, 30} << 7 << fileAccess
                                  << true << true << 8 << false << true;
    // Entries that aren't numbers are dropped, fractions are cut and the given order is kept: [30,
    // "x", 7.9] becomes 30, 7, and a minimum length of 12.7 becomes 12. The default stays 7
    // because 7 is among the days.
    QTest::newRow("odd days") << R"({"allowed_days": [30, "x", 7.9], "access": ["view", "edit"],
                                     "password_min_length": 12.7, "url_copyable": false})"
                              << file << QVariantList{30, 7} << 7 << fileAccess << false << true
                              << 12 << false << false;
    // Without a 7 among the days the default is the first one, here 3. unrestricted opens custom
    // dates just as custom_date_allowed does in the next row.
    QTest::newRow("no seven") << R"({"allowed_days": [3, 14], "unrestricted": true})" << file
                              << QVariantList{3, 14} << 3 << fileAccess << true << true << 8 << true
                              << true;
    // A list that was given but holds no number yields no options at all, not the usual 0, 1, 7,
    // 30; the default still falls back to 7.
    QTest::newRow("days without a number")
        << R"({"allowed_days": ["x"], "custom_date_allowed": true})" << file << QVariantList{} << 7
        << fileAccess << true << true << 8 << true << true;
    // default_days is cut to 30 and wins over the 7 among the options. A null url_copyable counts
    // as absent, which leaves copying on.
    QTest::newRow("default given")
        << R"({"default_days": 30.5, "url_copyable": null})" << file << QVariantList{0, 1, 7, 30}
        << 30 << fileAccess << true << true << 8 << false << true;
    QTest::newRow("links forbidden") << R"({"allowed": false})" << file << QVariantList{0, 1, 7, 30}
                                     << 7 << fileAccess << true << false << 8 << false << true;
    QTest::newRow("node without the right")
        << "{}"
        << R"({"id": 41, "type": "file", "can": {"public_link": false}})"
        << QVariantList{0, 1, 7, 30} << 7 << fileAccess << true << false << 8 << false << true;
    // A folder isn't offered edit at all, yet accessDisabled("edit") still answers true for it.
    QTest::newRow("folder") << "{}" << folder << QVariantList{0, 1, 7, 30} << 7
                            << QStringList{"view", "download"} << true << true << 8 << false
                            << true;
    QTest::newRow("folder, collaboration offered")
        << R"({"collab_folder_available": true})" << folder << QVariantList{0, 1, 7, 30} << 7
        << QStringList{"view", "download", "collab_folder"} << true << true << 8 << false << true;
    // Naming collab_folder in the access list offers it as well, without the
    // collab_folder_available flag of the row above. view stays enabled even though this list
    // leaves it out.
    QTest::newRow("folder, collaboration allowed")
        << R"({"access": ["collab_folder"]})" << folder << QVariantList{0, 1, 7, 30} << 7
        << QStringList{"view", "download", "collab_folder"} << true << true << 8 << false << true;
  }
  void policyValues() {
    QFETCH(QString, policy);
    QFETCH(QString, node);
    Fixture t(object(policy.toUtf8()), {}, object(node.toUtf8()));
    t.load();
    QFETCH(QVariantList, days);
    // The column is a QVariantList, so it is converted before it can be compared with the
    // QList<int> of dayOptions.
    QCOMPARE(t.ctl.dayOptions(), ints(days));
    QTEST(t.ctl.defaultDays(), "defaultDays");
    QTEST(t.ctl.linkAccessOptions(), "access");
    QTEST(t.ctl.accessDisabled("edit"), "editDisabled");
    QVERIFY(!t.ctl.accessDisabled("view"));
    QTEST(t.ctl.linksOn(), "linksOn");
    QTEST(t.ctl.passwordMin(), "passwordMin");
    QTEST(t.ctl.customDateAllowed(), "customDate");
    QTEST(t.ctl.urlCopyable(), "urlCopyable");
    // Links are kept only where they are on.
    QCOMPARE(t.ctl.links().has_value(), t.ctl.linksOn());
  }

  // The roles on offer and the role picked people get: one the organisation does not grant gives
  // way to its first.
  void roles() {
    {
      // People picked get commenter, the first role of the list, because no viewer is granted
      // here.
      Fixture t({}, object(R"({"roles": ["commenter", "manager"], "ldap_groups": true})"));
      t.load();
      QCOMPARE(t.ctl.roles(), QStringList({"commenter", "manager"}));
      QCOMPARE(t.ctl.role(ShareScope::People), "commenter");
      QVERIFY(t.ctl.ldapOn());
      QVERIFY(!t.ctl.counterpartiesOn());
      QVERIFY(t.ctl.ldapShares());
    }
    // An empty role list counts as none given and falls back to viewer and editor. With
    // ldap_groups absent, the LDAP shares stay unset rather than empty.
    Fixture t({}, object(R"({"roles": [], "counterparties": true})"));
    t.load();
    QCOMPARE(t.ctl.roles(), QStringList({"viewer", "editor"}));
    QCOMPARE(t.ctl.role(ShareScope::People), "viewer");
    QVERIFY(t.ctl.counterpartiesOn());
    QVERIFY(!t.ctl.ldapShares());
  }

  // The first address that is neither absent nor null wins, in this order: the reply's
  // colleague_url, the reply's web_url, the node's colleague_url, the node's web_url. The rows
  // take away one source after another.
  void colleagueUrl_data() {
    QTest::addColumn<QString>("info");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("url");  // empty: none
    QTest::newRow("the reply's colleague link")
        << R"({"colleague_url": "c1", "web_url": "w1"})"
        << R"({"id": 1, "colleague_url": "c2", "web_url": "w2"})"
        << "c1";
    // The node has a colleague link of its own, but whatever the reply offers goes first, even its
    // plain web address.
    QTest::newRow("the reply's web address before the node's colleague link")
        << R"({"colleague_url": null, "web_url": "w1"})"
        << R"({"id": 1, "colleague_url": "c2", "web_url": "w2"})"
        << "w1";
    QTest::newRow("the node's colleague link") << R"({"web_url": null})"
                                               << R"({"id": 1, "colleague_url": "c2"})"
                                               << "c2";
    QTest::newRow("the node's web address") << "{}"
                                            << R"({"id": 1, "web_url": "w2"})"
                                            << "w2";
    QTest::newRow("none") << R"({"colleague_url": null})"
                          << R"({"id": 1, "web_url": null})"
                          << "";
  }
  void colleagueUrl() {
    QFETCH(QString, info);
    QFETCH(QString, node);
    QFETCH(QString, url);
    Fixture t({}, {}, object(node.toUtf8()), object(info.toUtf8()));
    t.load();
    QCOMPARE(t.ctl.colleagueUrl(), url.isEmpty() ? std::nullopt : std::optional<QString>(url));
  }

  // What a new link sends, byte for byte: keys in order, the absent ones left out.
  void createLinkRequest_data() {
    QTest::addColumn<QString>("access");
    QTest::addColumn<int>("days");  // -1: none
    QTest::addColumn<QString>("until");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("offer");  // empty: none
    QTest::addColumn<bool>("identity");
    QTest::addColumn<QStringList>("emails");
    QTest::addColumn<QByteArray>("line");
    // Zero is a real value and is sent; leaving the term out takes an absent optional, which the
    // rows write as -1. Empty texts, a false identity and an empty address list leave no key
    // behind.
    QTest::newRow("days 0") << "view" << 0 << ""
                            << ""
                            << ""
                            << "" << false << QStringList()
                            << QByteArray(R"({"cmd":"link_create","node_id":"41","access":"view",)"
                                          R"("expires_in_days":0})");
    // A name of nothing but spaces is trimmed to nothing and left out like an empty one.
    QTest::newRow("no days") << "download" << -1 << ""
                             << ""
                             << "   "
                             << "" << false << QStringList()
                             << QByteArray(R"({"cmd":"link_create","node_id":"41",)"
                                           R"("access":"download"})");
    // With both a term and an end date, the date wins and expires_in_days is not sent. The date
    // goes out in UTC, so 15:30 at +03:00 becomes 12:30Z. The name is trimmed, but the password
    // keeps its outer spaces, since they belong to it. An offer id that reads as a number is sent
    // as one: "17" becomes 17.
    QTest::newRow("everything")
        << "edit" << 7 << "2026-12-24T15:30:00+03:00"
        << " pass word "
        << "  Для клиента "
        << "17" << true << QStringList{"a@b.ru", "c@d.ru"}
        << QByteArray(R"({"cmd":"link_create","node_id":"41","access":"edit",)"
                      R"("expires_at":"2026-12-24T12:30:00Z","password":" pass word ",)"
                      R"("name":"Для клиента","offer_id":17,"require_identity":true,)"
                      R"("emails":["a@b.ru","c@d.ru"]})");
    // An offer id that isn't a number stays text.
    QTest::newRow("offer as text")
        << "view" << 1 << ""
        << ""
        << ""
        << "a1" << false << QStringList()
        << QByteArray(R"({"cmd":"link_create","node_id":"41","access":"view",)"
                      R"("expires_in_days":1,"offer_id":"a1"})");
  }
  void createLinkRequest() {
    QFETCH(int, days);
    QFETCH(QString, until);
    QFETCH(QString, offer);
    Fixture t;
    t.load();
    t.f.core.script("link_create", {Answer::ok(object(R"({"id": "l1", "url": "u"})"))});
    LinkOptions options;
    QFETCH(QStringList, emails);
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(bool, identity);
    options.emails = emails;
    options.name = name;
    options.password = password;
    options.requireIdentity = identity;
    if (!offer.isEmpty()) options.offerId = offer;
    if (!until.isEmpty()) options.until = QDateTime::fromString(until, Qt::ISODate);
    QFETCH(QString, access);
    // Taken before the create, so the check at the end counts just the reload that the create sets
    // off.
    const int listed = t.f.core.count("links_list");
    const auto made = await<app::Reply>([&](auto deliver) {
      t.ctl.createLink(access, days < 0 ? std::nullopt : std::optional<int>(days), options,
                       deliver);
    });
    QVERIFY(made && made->ok());
    QCOMPARE(made->value().value("id").toString(), "l1");
    QTEST(t.lastRequest("link_create"), "line");
    // The new link is among the links when the create completes.
    QCOMPARE(t.f.core.count("links_list"), listed + 1);
  }

  // A change that fails reloads nothing and reaches the caller; the link's id goes as text, the
  // changes after it, a null among them as null.
  void linkChanges() {
    Fixture t;
    t.load();
    const QJsonObject link = object(R"({"id": 5, "url": "u"})");
    // Answers are used up in order: the first update succeeds, the second fails.
    t.f.core.script("link_update", {Answer::ok({}), Answer::error("Ссылка не найдена")});
    QVERIFY(t.done([&](auto d) { t.ctl.updateLink(link, {{"password", QJsonValue()}}, d); }).ok());
    QCOMPARE(t.lastRequest("link_update"),
             QByteArray(R"({"cmd":"link_update","link_id":"5","password":null})"));
    // One request from the load and one from the reload after the successful update. The failed
    // update below must leave the count at 2.
    QCOMPARE(t.f.core.count("links_list"), 2);
    const auto failed = t.done([&](auto d) { t.ctl.updateLink(link, {{"access", "view"}}, d); });
    QCOMPARE(failed.failure().text, "Ссылка не найдена");
    QCOMPARE(t.f.core.count("links_list"), 2);

    t.f.core.script("link_email_code", {Answer::ok({})});
    // An entry without an @ is taken as a whole domain and gets one in front, so firm.ru goes out
    // as @firm.ru; a full address is sent unchanged.
    QVERIFY(t.done([&](auto d) { t.ctl.setEmailCode(link, {"firm.ru", "boss@firm.ru"}, d); }).ok());
    QCOMPARE(t.lastRequest("link_email_code"),
             QByteArray(R"({"cmd":"link_email_code","link_id":"5",)"
                        R"("allowed":["@firm.ru","boss@firm.ru"]})"));
  }

  // Each search waits for a pause in typing, drops the replies to texts no longer current, and a
  // stale reply leaves even the newer run's busy flag alone.
  void searches_data() {
    QTest::addColumn<int>("scope");
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("flagged");  // has a busy flag
    QTest::newRow("people") << int(ShareScope::People) << "directory_search" << true;
    QTest::newRow("LDAP groups") << int(ShareScope::Ldap) << "ldap_groups" << true;
    // The counterparty search has no busy flag, so searching() is expected to be false at each
    // point where the other two report true.
    QTest::newRow("counterparties") << int(ShareScope::Counterparties) << "counterparties" << false;
  }
  void searches() {
    QFETCH(int, scope);
    QFETCH(QString, command);
    QFETCH(bool, flagged);
    Fixture t;
    ShareController& c = t.ctl;
    const auto type = [&](const QString& text) { c.search(ShareScope(scope), text); };
    const auto results = [&] { return c.results(ShareScope(scope)); };
    const auto busy = [&] { return c.searching(ShareScope(scope)); };
    const auto item = [](const char* name) {
      return QJsonObject{{"items", QJsonArray{QJsonObject{{"id", name}, {"name", name}}}}};
    };
    // A single scripted hold serves all the searches that follow: the last answer of a script is
    // used again for later requests, which is how three replies can be out at once below.
    t.f.core.script(command, {Answer::hold()});

    // Typing quickly: one command, a pause after the last key.
    type("a");
    // The flag goes up with the first key, before a command is sent, so the pause already counts
    // as searching.
    QCOMPARE(busy(), flagged);
    // Each key restarts the pause of 250 ms. The keys fall at 0, 200 and 400, so nothing may go
    // out at 649 and the command follows at 650; a timer that wasn't restarted would have fired at
    // 250 with "a".
    t.f.clock.advance(200);
    type("an");
    t.f.clock.advance(200);
    type(" ann ");
    t.f.clock.advance(249);
    t.f.settle();
    QCOMPARE(t.f.core.count(command), 0);
    t.f.clock.advance(1);
    WAIT_FOR(t.f.core.held() == 1);
    QCOMPARE(t.f.core.count(command), 1);
    // The text is trimmed before it is sent.
    QVERIFY(t.lastRequest(command).contains(R"("q":"ann")"));

    // Newer texts while replies are out: the older replies, answer or failure, change nothing.
    type("anna");
    t.f.clock.advance(250);
    type("anna s");
    t.f.clock.advance(250);
    // The replies to "ann", "anna" and "anna s" are all out now, oldest first. Answering index 0
    // removes it, so the next 0 is the following search.
    WAIT_FOR(t.f.core.held() == 3);
    t.f.core.answerHeld(0, Answer::ok(item("stale")));
    t.f.core.answerHeld(0, Answer::error("поиск не удался"));
    t.f.settle();
    QVERIFY(results().isEmpty());
    // The current run is still out, so a stale reply that cleared the flag would show here.
    QCOMPARE(busy(), flagged);
    QCOMPARE(c.error(), std::nullopt);
    t.f.core.answerHeld(0, Answer::ok(item("Анна")));
    WAIT_FOR(!results().isEmpty());
    QCOMPARE(results().first().value("name").toString(), "Анна");
    QVERIFY(!busy());

    // Cleared while a run is out: empty at once, and its late reply is dropped.
    type("boris");
    t.f.clock.advance(250);
    WAIT_FOR(t.f.core.held() == 1);
    // A blank text counts as cleared. It needs neither a pause nor a command, so the checks follow
    // without moving the clock.
    type("  ");
    QVERIFY(results().isEmpty());
    QVERIFY(!busy());
    t.f.core.answerHeld(0, Answer::ok(item("late")));
    // The dropped reply causes no change that could be waited for, so the core is left to finish
    // before the results are checked.
    t.f.settle();
    QVERIFY(results().isEmpty());

    // A failure of the current run keeps the results and says why.
    t.f.core.script(command, {Answer::ok(item("Анна")), Answer::error("поиск не удался")});
    type("анна");
    t.f.clock.advance(250);
    WAIT_FOR(!results().isEmpty());
    type("анна с");
    t.f.clock.advance(250);
    WAIT_FOR(c.error().has_value());
    QCOMPARE(*c.error(), "поиск не удался");
    QCOMPARE(results().first().value("name").toString(), "Анна");
    QVERIFY(!busy());
  }

  // Groups already shared are not offered again; the filter is trimmed and ignores case.
  // Departments come in path order, and a failed load leaves them empty without an error.
  void directory() {
    const auto items = [](std::initializer_list<QJsonObject> list) {
      QJsonArray out;
      for (const QJsonObject& item : list) out.append(item);
      return QJsonObject{{"items", out}};
    };
    Fixture t;
    // Group 2 already has a share. visibleGroups leaves it out by the recipient's id, so the
    // shares must be loaded before the groups are compared.
    const QJsonObject shared{
        {"id", "s1"}, {"role", "viewer"}, {"recipient", QJsonObject{{"id", 2}, {"kind", "group"}}}};
    t.f.core.script("shares_list", {Answer::ok(items({shared}))});
    t.load();
    // The first answer serves the loadGroups below, the second the repeated one further down.
    t.f.core.script("directory_search", {Answer::ok(items({{{"id", 1}, {"name", "Продажи"}},
                                                           {{"id", 2}, {"name", "Продажи юг"}},
                                                           {{"id", 3}, {"name", "Склад"}}})),
                                         Answer::error("каталог недоступен")});
    QVERIFY(await<bool>([&](auto d) { t.ctl.loadGroups([d] { d(true); }); }));
    const auto names = [&] {
      QStringList out;
      for (const QJsonObject& g : t.ctl.visibleGroups()) out << g.value("name").toString();
      return out;
    };
    QCOMPARE(names(), QStringList({"Продажи", "Склад"}));
    // The group search filters what is already loaded: the names change at once, with no command
    // and no pause. "Продажи юг" would match the text too, but it is still left out as shared.
    t.ctl.search(ShareScope::Groups, "  ПРОД ");
    QCOMPARE(names(), QStringList{"Продажи"});
    QVERIFY(await<bool>([&](auto d) { t.ctl.loadGroups([d] { d(true); }); }));
    QCOMPARE(t.ctl.error(), "каталог недоступен");
    // A failed load replaces the earlier groups with an empty list, unlike a failed search, which
    // keeps its results.
    QVERIFY(t.ctl.groups()->isEmpty());

    t.f.core.script("directory_departments",
                    {Answer::ok(items({{{"path", "/Б"}}, {{"path", "/А/В"}}, {{"path", "/А"}}})),
                     Answer::error("нет подразделений")});
    QVERIFY(await<bool>([&](auto d) { t.ctl.loadDepartments([d] { d(true); }); }));
    QStringList paths;
    for (const QJsonObject& d : *t.ctl.departments()) paths << d.value("path").toString();
    QCOMPARE(paths, QStringList({"/А", "/А/В", "/Б"}));
    QVERIFY(await<bool>([&](auto d) { t.ctl.loadDepartments([d] { d(true); }); }));
    QVERIFY(t.ctl.departments()->isEmpty());
    // Still the text of the failed groups load: the departments' failure neither sets an error of
    // its own nor clears the one that is there.
    QCOMPARE(t.ctl.error(), "каталог недоступен");
  }

  // A department's pages follow one another; the cursor goes back as it came, and a failure
  // keeps what was loaded.
  void departmentPages() {
    Fixture t;
    // One member per page; a null next_cursor marks the last page.
    const auto page = [](int id, const QJsonValue& next) {
      return Answer::ok(
          QJsonObject{{"items", QJsonArray{QJsonObject{{"id", id}}}}, {"next_cursor", next}});
    };
    t.f.core.script("directory_members",
                    {page(1, "c2"), page(2, QJsonValue()), Answer::error("нет связи")});
    // Opening a department for the first time loads its first page, and the callback waits for it.
    QVERIFY(t.done([&](auto d) { t.ctl.toggleDepartment("/А", d); }).ok());
    QCOMPARE(t.ctl.members().value("/А").nextCursor, "c2");
    QVERIFY(t.done([&](auto d) { t.ctl.loadMembers("/А", d); }).ok());
    // The cursor from page one is sent back untouched, as the last key of the request.
    QVERIFY(t.lastRequest("directory_members").endsWith("\"cursor\":\"c2\"}"));
    // The second page is appended to the first, not put in its place, so the members stay in the
    // order of the pages.
    QCOMPARE(t.ctl.members().value("/А").items.size(), 2);
    QCOMPARE(t.ctl.members().value("/А").items.last().value("id").toInt(), 2);
    QCOMPARE(t.ctl.members().value("/А").nextCursor, std::nullopt);
    // With no cursor left, loadMembers still asks the server; this third request gets the scripted
    // failure, and both members stay.
    QVERIFY(!t.done([&](auto d) { t.ctl.loadMembers("/А", d); }).ok());
    QCOMPARE(t.ctl.members().value("/А").items.size(), 2);
    // Collapsed and opened again: nothing is asked again.
    QVERIFY(t.done([&](auto d) { t.ctl.toggleDepartment("/А", d); }).ok());
    QVERIFY(!t.ctl.expanded().contains("/А"));
    QVERIFY(t.done([&](auto d) { t.ctl.toggleDepartment("/А", d); }).ok());
    // The three are the first opening, the second page and the failed call. Closing and reopening
    // add none, because the members stay kept under their path while the department is collapsed.
    QCOMPARE(t.f.core.count("directory_members"), 3);
  }

  // After dispose a reply still fills its field, but nobody hears of it; the timers are gone.
  void dispose() {
    Fixture t;
    t.f.core.script("access_summary", {Answer::hold()});
    t.ctl.loadSummary();
    WAIT_FOR(t.f.core.held() == 1);
    // Other timers may be pending already, so the checks compare with this count and not with
    // zero.
    const int timers = t.f.clock.pending();
    // Leaves a search waiting in its pause, so that dispose has a timer to cancel.
    t.ctl.search(ShareScope::People, "anna");
    QCOMPARE(t.f.clock.pending(), timers + 1);
    t.ctl.dispose();
    // Read after dispose, so a change announced by dispose itself would not count against the late
    // reply.
    const int heard = t.notified;
    t.f.core.answerHeld(0, Answer::ok(object(R"({"unique_users": 2})")));
    // No signal announces the reply any more, so the field itself is watched.
    WAIT_FOR(t.ctl.summary().has_value());
    QCOMPARE(t.notified, heard);
    QCOMPARE(t.f.clock.pending(), timers);
  }

  // Addresses the organisation hides are never handed out, whatever the server sent; null keys
  // count as absent.
  void linkAddresses() {
    const QJsonObject link{{"id", "l1"},
                           {"url", "https://x/l/1"},
                           {"name", QJsonValue()},
                           {"email_code", QJsonValue()}};
    {
      Fixture t(object(R"({"password_required": true, "password_min_length": 10})"));
      t.load();
      QCOMPARE(t.ctl.linkUrl(link), "https://x/l/1");
      // A null address is returned as none, not as an empty text.
      QCOMPARE(t.ctl.linkUrl(object(R"({"id": "l2", "url": null})")), std::nullopt);
      QVERIFY(t.done([&](auto d) { t.ctl.shareLink(link, d); }).ok());
      QCOMPARE(t.sheet.shared, QStringList{"https://x/l/1"});
      QCOMPARE(ShareController::emailCode(link), std::nullopt);
      QCOMPARE(ShareController::emailCode(object(R"({"email_code": {"allowed": ["@a.ru"]}})"))
                   ->value("allowed")
                   .toArray()
                   .size(),
               1);
      QCOMPARE(app::textOf(link, "name"), std::nullopt);
      // Own passwords are held to the same length as new links; a required one stays.
      QVERIFY(!t.ctl.passwordLongEnough("123456789"));
      QVERIFY(t.ctl.passwordLongEnough("1234567890"));
      // The link has a password, but the policy requires one, so it may not be taken off.
      QVERIFY(!t.ctl.passwordRemovable(object(R"({"has_password": true})")));
    }
    Fixture t(object(R"({"url_copyable": false})"));
    t.load();
    // The link still carries its url; the policy alone withholds it. Sharing has to fail as well
    // and leave the sheet untouched, or the address would get out that way.
    QCOMPARE(t.ctl.linkUrl(link), std::nullopt);
    QVERIFY(!t.done([&](auto d) { t.ctl.shareLink(link, d); }).ok());
    QVERIFY(t.sheet.shared.isEmpty());
    QVERIFY(t.ctl.passwordRemovable(object(R"({"has_password": true})")));
    // Removable takes both: a policy that doesn't require a password, and a link that has one.
    QVERIFY(!t.ctl.passwordRemovable(object(R"({"has_password": false})")));
    // The earliest end date is a full day from now by the test's clock, 24 * 3600 * 1000 =
    // 86,400,000 ms.
    QCOMPARE(t.ctl.earliestExpiry().toMSecsSinceEpoch(), t.f.clock.epochMs() + 24 * 3600 * 1000);
  }

  // The desktop's share sheet starts the mail program with the address as one argument, and a
  // program that fails is a failure.
  void mailSheet() {
    app::test::StateFixture f;
    const QString bin = f.home.path() + "/bin";
    QVERIFY(QDir().mkpath(bin));
    QFile script(bin + "/xdg-email");
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/args\"\nexit \"${SHEET_EXIT:-0}\"\n");
    // Closing writes out the buffered text, which must be in place before the program is started.
    script.close();
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    // The environment belongs to the whole process, so the old PATH is kept and put back for the
    // tests that run later.
    const QByteArray path = qgetenv("PATH");
    // In front, so this xdg-email is found before an installed one.
    qputenv("PATH", bin.toUtf8() + ":" + path);
    app::MailShareSheet sheet(f.state->launcher());
    QObject context;
    // Split at its spaces, this address would hand the mail program an option of its own. The
    // comparison below therefore expects exactly three lines: --utf8, --body and the whole text.
    const QString url = "https://x/l/1 --attach /etc/passwd";
    const auto shared = await<Result<Done>>([&](auto d) { sheet.share(url, &context, d); });
    QVERIFY(shared && shared->ok());
    QFile args(f.home.path() + "/args");
    QVERIFY(args.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(args.readAll()), "--utf8\n--body\n" + url + "\n");
    qputenv("SHEET_EXIT", "3");
    const auto failed = await<Result<Done>>([&](auto d) { sheet.share(url, &context, d); });
    qunsetenv("SHEET_EXIT");
    qputenv("PATH", path);
    // Checked after the environment is restored, because a failing QVERIFY leaves the function at
    // once.
    QVERIFY(failed && !failed->ok());
  }

  void splitAddresses() {
    // Commas, semicolons and line breaks all separate; the spaces around an address go, and the
    // gap between two commas adds no empty entry.
    QCOMPARE(app::splitAddresses(" a@b.ru,, c@d.ru;e@f.ru\n\tg@h.ru ;"),
             QStringList({"a@b.ru", "c@d.ru", "e@f.ru", "g@h.ru"}));
    // Separators alone give an empty list, not a list with an empty text.
    QCOMPARE(app::splitAddresses(" ,; "), QStringList());
  }

  // Eight symbols of the alphabet, each as likely as any other: a byte taken modulo 54 would
  // give the first 40 symbols a quarter more often than the last 14.
  void passwords() {
    const QString alphabet = ShareController::kPasswordAlphabet;
    QCOMPARE(alphabet.size(), 54);
    // One counter per symbol, at the symbol's position in the alphabet.
    QList<qint64> seen(alphabet.size(), 0);
    constexpr int kDraws = 50000;
    for (int i = 0; i < kDraws; ++i) {
      const auto password = ShareController::generatePassword();
      QVERIFY(password.ok());
      QCOMPARE(password->size(), 8);
      for (QChar ch : *password) {
        const auto at = alphabet.indexOf(ch);
        // Must come before the count: a symbol outside the alphabet gives -1, which is no valid
        // index.
        QVERIFY2(at >= 0, qPrintable(*password));
        ++seen[at];
      }
    }
    // A byte has 256 = 4 * 54 + 40 values, so a plain modulo would give the first 40 symbols five
    // values each and the other 14 four. Comparing the two group means shows such a bias far more
    // clearly than single counts, which scatter by about 86.
    double first = 0, last = 0;
    for (int i = 0; i < 40; ++i) first += seen[i];
    for (int i = 40; i < 54; ++i) last += seen[i];
    first /= 40;
    last /= 14;
    // Expected 7407 each, with a spread of about 27 between the two means; a bias gives 1562.
    QVERIFY2(qAbs(first - last) < 300, qPrintable(QString("%1 vs %2").arg(first).arg(last)));
    // The means could hide a symbol that is never drawn, so the rarest one is checked too.
    QVERIFY(*std::min_element(seen.begin(), seen.end()) > 0);
  }
};

// Runs the tests under a QCoreApplication, which needs no display. The moc file is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(ShareControllerTest)
#include "share_controller_test.moc"
