// The share controller against the real core and the fake company server: every
// kind of recipient granted, changed and revoked, public links made with every
// option (the keys checked in the server's request log), changed, mailed and
// deleted, the approval path, mail, the reshare request, the summary, the
// history, and what load falls back to when the server fails it.

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "files/share_controller.h"
#include "support/real_core.h"
#include "support/recording_sheet.h"
#include "support/wait.h"

using app::Done;
using app::LinkOptions;
using app::Reply;
using app::Result;
using app::ShareController;
using app::ShareScope;
using app::test::await;
using app::test::RecordingSheet;
using app::test::waitFor;
using sk::fake::Step;

namespace {

// Ids and texts from the server arrive as std::string; fromStdString reads them as UTF-8, which
// the Cyrillic names need.
QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// Anna, signed in, and a controller of one of her nodes.
struct CoreShare : app::test::RealCore {
  // The hook goes to the base constructor, so a test can set policies or add users before signIn()
  // runs in the body. The default path is one of Anna's own files, looked up in her personal
  // storage.
  explicit CoreShare(const std::function<void(sk::fake::FakeServer&)>& prepare = {},
                     const char* path = "Документы/Заметки.txt")
      : app::test::RealCore(prepare) {
    signIn();
    const std::string id = server->node_at(server->personal_storage("anna"), path);
    // The server speaks nlohmann JSON and the controller takes a QJsonObject, so the node is
    // dumped to text and parsed again. It is asked for as "anna" sees it.
    const QJsonObject node =
        QJsonDocument::fromJson(QByteArray::fromStdString(server->node(id, "anna").dump()))
            .object();
    // ctl can only be built here, after sign-in and once the node is known; it stays null until
    // then. It is given the base's state and the address of sheet, so both have to outlive it.
    ctl = std::make_unique<ShareController>(*state, node, &sheet);
  }
  // Dropping the controller in the destructor body ends it before sheet and the base's state go
  // away.
  ~CoreShare() { ctl.reset(); }

  // Call this right after construction in a test. A failed QVERIFY here returns from load() only,
  // so the test function itself carries on.
  void load() {
    QVERIFY(await<bool>([&](auto deliver) { ctl->load([deliver] { deliver(true); }); }));
    // The load callback alone is not taken as the end: links and LDAP shares are waited for as
    // well, each only when its feature is on. With both off the condition holds at once. Tests
    // rely on this when they dereference links() or ldapShares() right after load().
    WAIT_FOR((!ctl->linksOn() || ctl->links()) && (!ctl->ldapOn() || ctl->ldapShares()));
  }
  // Runs one controller action to its end. When no callback comes in time, await has no value and
  // the caller gets a Timeout failure instead, so a hang shows up as an ordinary failed result.
  Result<Done> done(const std::function<void(app::DoneFn)>& start) {
    return await<Result<Done>>(start).value_or(
        app::Failure::of(app::Failure::Kind::Timeout, "no end"));
  }
  // The same as done(), for actions that answer with a JSON object.
  Reply reply(const std::function<void(app::ReplyFn)>& start) {
    return await<Reply>(start).value_or(app::Failure::of(app::Failure::Kind::Timeout, "no end"));
  }
  // The bodies the server received on the route, oldest first.
  QList<QJsonObject> bodies(const char* route) const {
    // A body that is empty or not a JSON object becomes an empty object, so the list keeps one
    // entry for each request and its size can be used as a request count. Refused requests are
    // listed too.
    QList<QJsonObject> out;
    for (const auto& request : server->requests(route))
      out << QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    return out;
  }
  QString userId(const char* login) const { return q(server->user_id(login)); }
  // The share of the recipient among the loaded shares; empty when there is
  // none.
  QJsonObject shareOf(const QString& recipientId) const {
    // A list that is not loaded is searched as an empty one. value_or returns its own copy, which
    // lives as long as the loop.
    for (const QJsonObject& share : ctl->shares().value_or(QList<QJsonObject>{}))
      if (app::textOf(share.value("recipient").toObject(), "id") == recipientId) return share;
    return {};
  }
  // A search's results, once the pause after typing is over.
  template <class Read>
  bool searched(Read results) {
    // The test clock is moved past the typing delay rather than slept through; without this the
    // search would stay pending. The results still have to come back from the server, hence the
    // wait after it. A search that finds nothing ends as false.
    clock.advance(ShareController::kSearchDelayMs);
    return waitFor("search results", [&] { return !results().isEmpty(); });
  }
  // Makes a link for 7 days without options and returns the server's reply, which is a snapshot:
  // later changes are seen through linkOf().
  QJsonObject newLink(const QString& access = "view") {
    const Reply made = reply([&](auto d) { ctl->createLink(access, 7, {}, d); });
    // qFail records the failure but does not leave the function, so an empty object is returned
    // below and the test goes on with it.
    if (!made) QTest::qFail(qPrintable(made.failure().text), __FILE__, __LINE__);
    return made ? made.value() : QJsonObject{};
  }
  // The loaded record of the link.
  QJsonObject linkOf(const QJsonObject& link) const {
    // Ids are compared as JSON values, so the type counts: a number 5 would not match the text
    // "5".
    for (const QJsonObject& item : ctl->links().value_or(QList<QJsonObject>{}))
      if (item.value("id") == link.value("id")) return item;
    return {};
  }

  // Declared before ctl, so it is constructed earlier and destroyed later than the controller that
  // points to it.
  RecordingSheet sheet;
  std::unique_ptr<ShareController> ctl;
};

void addUser(sk::fake::FakeServer& server, const char* login, const char* name) {
  sk::fake::UserSpec user;
  user.login = login;
  user.password = "pw";
  user.display_name = name;
  user.email = std::string(login) + "@demo.skerry.test";
  user.tenant = "demo.skerry.test";
  server.add_user(user);
}

}  // namespace

// Each test function builds its own CoreShare, and with it its own server, session and controller,
// so no grant or policy carries over and the order of the tests does not matter.
class ShareCoreTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // A person: found, picked, granted, given another role and revoked.
  void person() {
    CoreShare t;
    t.load();
    ShareController& c = *t.ctl;
    c.search(ShareScope::People, "Борис");
    // The search counts as running from the moment the text is set, before the typing delay is
    // over and before a request could be answered.
    QVERIFY(c.searching(ShareScope::People));
    QVERIFY(t.searched([&] { return c.results(ShareScope::People); }));
    QVERIFY(!c.searching(ShareScope::People));
    const QJsonObject boris = c.results(ShareScope::People).first();
    QCOMPARE(boris.value("name").toString(), "Борис Петров");
    c.togglePick(boris);
    // Picking the same person a second time takes the pick back, so two calls leave the list empty
    // and the third one below picks for good.
    c.togglePick(boris);
    QVERIFY(c.picked().isEmpty());
    c.togglePick(boris);
    // The role is kept per scope and read when granting, so it has to be set before grantPicked().
    c.setRole(ShareScope::People, "editor");
    const auto granted =
        await<Result<QStringList>>([&](auto d) { c.grantPicked(d); }).value_or(app::Failure{});
    QVERIFY2(granted.ok(), qPrintable(granted.failure().text));
    QCOMPARE(*granted, QStringList{"Борис Петров"});
    QVERIFY(c.picked().isEmpty());
    // A full success also resets the search: the picks, the typed text and the results are gone.
    QCOMPARE(c.query(ShareScope::People), "");
    QVERIFY(c.results(ShareScope::People).isEmpty());
    QCOMPARE(t.shareOf(t.userId("boris")).value("role").toString(), "editor");

    // The share is looked up anew for each step, since the earlier record still carries the old
    // role. The checks follow without a wait, so the loaded list must be up to date by the time
    // the callback fires.
    QVERIFY(
        t.done([&](auto d) { c.changeRole(t.shareOf(t.userId("boris")), "commenter", d); }).ok());
    QCOMPARE(t.shareOf(t.userId("boris")).value("role").toString(), "commenter");
    QVERIFY(t.done([&](auto d) { c.revoke(t.shareOf(t.userId("boris")), d); }).ok());
    QVERIFY(t.shareOf(t.userId("boris")).isEmpty());
  }

  // Three picked, the second unknown to the server: the others are granted, the
  // second stays picked and is named in the one failure.
  void grantPickedPartly() {
    CoreShare t([](auto& server) { addUser(server, "vera", "Вера Орлова"); });
    t.load();
    ShareController& c = *t.ctl;
    // Picks are plain objects with an id and a name, so they can be made by hand without a search.
    // The made-up id "nobody" stands in the middle to show that a failure does not stop the ones
    // after it.
    c.togglePick({{"id", t.userId("boris")}, {"name", "Борис Петров"}});
    c.togglePick({{"id", "nobody"}, {"name", "Никто"}});
    c.togglePick({{"id", t.userId("vera")}, {"name", "Вера Орлова"}});
    // The clock is not advanced here, so this only leaves text in the search field; the check
    // further down shows that it is cleared even when part of the grant fails.
    c.search(ShareScope::People, "Вер");
    const auto granted =
        await<Result<QStringList>>([&](auto d) { c.grantPicked(d); }).value_or(app::Failure{});
    QVERIFY(!granted.ok());
    // The failure text is the picked name, a colon and the server's message, so the user can tell
    // which of the recipients was refused.
    QCOMPARE(granted.failure().text, "Никто: Получатель не найден");
    QCOMPARE(c.picked().size(), 1);
    // Only the refused pick is left, so granting again would not repeat the two that went through.
    QCOMPARE(c.picked().first().value("id").toString(), "nobody");
    QCOMPARE(c.query(ShareScope::People), "");
    QVERIFY(!t.shareOf(t.userId("boris")).isEmpty());
    QVERIFY(!t.shareOf(t.userId("vera")).isEmpty());
    // One after the other, in the order picked.
    const auto adds = t.bodies("POST nodes/*/shares");
    QCOMPARE(adds.size(), 3);
    QCOMPARE(adds[1].value("recipient_id").toString(), "nobody");
  }

  // A directory group: granted once, then no longer offered.
  void group() {
    CoreShare t;
    t.load();
    ShareController& c = *t.ctl;
    // loadGroups() calls back without a value, so the inner lambda turns that into the bool await
    // needs.
    QVERIFY(await<bool>([&](auto d) { c.loadGroups([d] { d(true); }); }));
    QVERIFY2(!c.visibleGroups().isEmpty(), qPrintable(c.error().value_or("no groups")));
    const QJsonObject group = c.visibleGroups().first();
    c.setRole(ShareScope::Groups, "editor");
    QVERIFY(t.done([&](auto d) { c.grantGroup(group, d); }).ok());
    QCOMPARE(c.groupShares().size(), 1);
    QCOMPARE(c.groupShares().first().value("role").toString(), "editor");
    // The grant alone has to update the offered list, as nothing is reloaded here. If the group
    // was the only one, the list is empty and the loop passes.
    for (const QJsonObject& offered : c.visibleGroups())
      QVERIFY(offered.value("id") != group.value("id"));
  }

  // Department members: the tree in path order, a member page at a time.
  void department() {
    CoreShare t([](auto& server) {
      addUser(server, "vera", "Вера Орлова");
      // Small pages make one department's members span more than one, which the cursor checks
      // below depend on.
      server.set_page_size(2);
    });
    t.load();
    ShareController& c = *t.ctl;
    QVERIFY(await<bool>([&](auto d) { c.loadDepartments([d] { d(true); }); }));
    QVERIFY(!c.departments()->isEmpty());
    QStringList paths;
    for (const QJsonObject& d : *c.departments()) paths << app::textForm(d.value("path"));
    QStringList sorted = paths;
    // Plain string order puts a parent before its children, because its path is a prefix of
    // theirs: "/Компания" comes before "/Компания/Продажи".
    sorted.sort();
    QCOMPARE(paths, sorted);

    const QString path = "/Компания/Продажи/Опт";
    QVERIFY(paths.contains(path));
    // Expanding for the first time also fetches the first page of members, so there is no separate
    // loadMembers() call before they are read.
    QVERIFY(t.done([&](auto d) { c.toggleDepartment(path, d); }).ok());
    QVERIFY(c.expanded().contains(path));
    const auto first = c.members().value(path);
    QVERIFY(!first.items.isEmpty());
    QVERIFY2(first.nextCursor.has_value(), "one page of members should not be all of them");
    // With a cursor left from the first page, this call fetches the next page and appends it. The
    // comparison below checks that the first page stays in front, unchanged.
    QVERIFY(t.done([&](auto d) { c.loadMembers(path, d); }).ok());
    const auto both = c.members().value(path);
    QVERIFY(both.items.size() > first.items.size());
    QCOMPARE(both.items.mid(0, first.items.size()), first.items);

    // Collapsed and expanded again: the members stay, nothing is asked again.
    const auto asked = t.server->requests("GET directory/members").size();
    QVERIFY(t.done([&](auto d) { c.toggleDepartment(path, d); }).ok());
    QVERIFY(!c.expanded().contains(path));
    QVERIFY(t.done([&](auto d) { c.toggleDepartment(path, d); }).ok());
    QCOMPARE(t.server->requests("GET directory/members").size(), asked);
    QCOMPARE(c.members().value(path).items.size(), both.items.size());
  }

  // An LDAP group: found, granted, its members summed up, synced and revoked.
  void ldap() {
    CoreShare t([](auto& server) {
      // The policy has to be in place before load(), which is when the controller learns whether
      // LDAP groups are on.
      server.set_share_policy({{"roles", {"viewer", "editor"}}, {"ldap_groups", true}});
    });
    t.load();
    ShareController& c = *t.ctl;
    QVERIFY(c.ldapOn());
    QVERIFY(c.ldapShares()->isEmpty());
    c.search(ShareScope::Ldap, "Прод");
    QVERIFY(c.searching(ShareScope::Ldap));
    QVERIFY(t.searched([&] { return c.results(ShareScope::Ldap); }));
    const QJsonObject group = c.results(ShareScope::Ldap).first();
    c.setRole(ShareScope::Ldap, "editor");
    QVERIFY(t.done([&](auto d) { c.grantLdap(group, d); }).ok());
    QCOMPARE(c.ldapShares()->size(), 1);
    const QJsonObject share = c.ldapShares()->first();
    QCOMPARE(share.value("role").toString(), "editor");
    QCOMPARE(share.value("group").toObject().value("id"), group.value("id"));
    QVERIFY(c.visibleLdapGroups().isEmpty() ||
            c.visibleLdapGroups().first().value("id") != group.value("id"));

    // Members are stored under the text form of the group's id, so the lookup needs textForm()
    // whatever JSON type the id has.
    QVERIFY(t.done([&](auto d) { c.loadLdapMembers(group, d); }).ok());
    const QJsonObject members = c.ldapMembers().value(app::textForm(group.value("id")));
    QVERIFY2(members.contains("in_system"), QJsonDocument(members).toJson().constData());

    // Someone of the group signs in: the sync gives them access.
    const int before = share.value("members_in_system").toInt();
    // The membership changes on the server only; share is still the record from before, so the
    // count taken from it is the baseline. If it was 0, the reloaded share has to say 1 after the
    // sync.
    t.server->join_group(app::textForm(group.value("id")).toStdString(), "olga");
    QVERIFY(t.done([&](auto d) { c.syncLdap(share, d); }).ok());
    // The suffix makes the literal unsigned, since QCOMPARE wants both sides to be of matching
    // types and size() is unsigned.
    QCOMPARE(t.server->requests("POST ldap-shares/*/sync").size(), 1u);
    QCOMPARE(c.ldapShares()->first().value("members_in_system").toInt(), before + 1);
    // The record read before the sync is still good for revoking, although its member count is out
    // of date.
    QVERIFY(t.done([&](auto d) { c.revokeLdap(share, d); }).ok());
    QVERIFY(c.ldapShares()->isEmpty());
  }

  // A counterparty: granted as a whole, and one of its representatives.
  void counterparty() {
    CoreShare t([](auto& server) {
      server.set_share_policy({{"roles", {"viewer", "editor"}}, {"counterparties", true}});
    });
    t.load();
    ShareController& c = *t.ctl;
    QVERIFY(c.counterpartiesOn());
    c.search(ShareScope::Counterparties, "Ромашка");
    QVERIFY(t.searched([&] { return c.results(ShareScope::Counterparties); }));
    const QJsonObject firm = c.results(ShareScope::Counterparties).first();
    const QString groupId = app::textForm(firm.value("group_id"));
    // Representatives are filed under the firm's group id, not under its own id, so reading them
    // back needs groupId.
    QVERIFY(t.done([&](auto d) { c.loadRepresentatives(firm, d); }).ok());
    const auto people = c.representatives().value(groupId);
    // The page grants a counterparty by its own id; its group id names it only for the list.
    const QString firmId = app::textForm(firm.value("id"));
    QCOMPARE(people.size(), 2);

    c.setRole(ShareScope::Counterparties, "editor");
    QVERIFY(t.done([&](auto d) { c.grantCounterparty(firmId, d); }).ok());
    const QJsonObject whole = t.shareOf(firmId);
    QVERIFY(!whole.isEmpty());
    // The flag sits on the recipient, not on the share, and is what tells a counterparty from a
    // colleague in the one list of shares.
    QVERIFY(whole.value("recipient").toObject().value("counterparty").toBool());
    QCOMPARE(whole.value("role").toString(), "editor");
    const QString one = app::textForm(people.first().value("id"));
    // A single representative goes through the same call as the whole firm; only the id passed
    // differs.
    QVERIFY(t.done([&](auto d) { c.grantCounterparty(one, d); }).ok());
    QVERIFY(t.shareOf(one).value("recipient").toObject().value("counterparty").toBool());
  }

  // What a new link sends reaches the server as sent.
  void createLinks() {
    CoreShare t;
    t.load();
    ShareController& c = *t.ctl;
    // Reads the log anew on each call, so it gives the newest request, including one the server
    // refused. The empty object covers the case of no request yet.
    const auto sent = [&] {
      const auto all = t.bodies("POST nodes/*/links");
      return all.isEmpty() ? QJsonObject{} : all.last();
    };

    // Zero days means a link without an end. The zero is sent explicitly rather than left out, and
    // the resulting record has no expires_at.
    QVERIFY(t.reply([&](auto d) { c.createLink("view", 0, {}, d); }).ok());
    QCOMPARE(sent().value("expires_in_days"), QJsonValue(0));
    QCOMPARE(c.links()->size(), 1);
    QVERIFY(!app::present(c.links()->first(), "expires_at"));
    QVERIFY(!c.links()->first().value("is_expired").toBool());

    LinkOptions dated;
    // An exact date wins over the day count: 7 is passed as well, yet the body carries expires_at
    // and no expires_in_days.
    dated.until = QDateTime::fromString("2030-01-02T03:04:05Z", Qt::ISODate);
    // A name of blanks is empty once trimmed, and an empty name is left out of the body.
    dated.name = "   ";
    QVERIFY(t.reply([&](auto d) { c.createLink("view", 7, dated, d); }).ok());
    QCOMPARE(sent().value("expires_at").toString(), "2030-01-02T03:04:05Z");
    QVERIFY(!sent().contains("expires_in_days"));
    QVERIFY(!sent().contains("name"));

    LinkOptions every;
    every.emails = {"ivan@firm.ru"};
    every.name = " Для клиента ";
    // The offer id is held as text but sent as a number when it reads as one, so "1" becomes 1 in
    // the body.
    every.offerId = "1";
    every.password = "S3cret-pass";
    every.requireIdentity = true;
    const Reply made = t.reply([&](auto d) { c.createLink("download", 30, every, d); });
    QVERIFY2(made.ok(), qPrintable(made.failure().text));
    const QJsonObject body = sent();
    QCOMPARE(body.value("access").toString(), "download");
    QCOMPARE(body.value("expires_in_days"), QJsonValue(30));
    QCOMPARE(body.value("password").toString(), "S3cret-pass");
    QCOMPARE(body.value("name").toString(), "Для клиента");
    QCOMPARE(body.value("offer_id"), QJsonValue(1));
    QCOMPARE(body.value("require_identity"), QJsonValue(true));
    QCOMPARE(body.value("emails").toArray(), QJsonArray{"ivan@firm.ru"});
    QVERIFY(t.linkOf(*made).value("has_password").toBool());
    // One link from each of the three successful calls so far; this is the baseline for the
    // refused ones below.
    QCOMPARE(c.links()->size(), 3);

    // An offer the server does not have, as a number and as text: the server
    // refuses both.
    for (const char* offer : {"17", "a1"}) {
      LinkOptions odd;
      odd.offerId = offer;
      const Reply refused = t.reply([&](auto d) { c.createLink("view", 7, odd, d); });
      // The refusal has to reach the caller in the server's own words. The body can still be
      // checked after it, because the log keeps refused requests.
      QCOMPARE(refused.failure().text, "Нет такого предложения");
      QCOMPARE(sent().value("offer_id"),
               QString(offer) == "17" ? QJsonValue(17) : QJsonValue("a1"));
    }
    // A refused link must not be added to the loaded list, so the count stays at 3.
    QCOMPARE(c.links()->size(), 3);
  }

  // A link's access, expiry and password changed; null takes the password off.
  void updateLinks() {
    CoreShare t;
    t.load();
    ShareController& c = *t.ctl;
    const QJsonObject link = t.newLink();
    // The record from creation is passed to each update, while the checks read the loaded list, so
    // they pass only if the controller refreshed it.
    QVERIFY(t.done([&](auto d) { c.updateLink(link, {{"access", "download"}}, d); }).ok());
    QCOMPARE(t.linkOf(link).value("access").toString(), "download");
    // As on creation, 0 takes the expiry away; the 30 after it shows that a link without an end
    // can be given one again.
    QVERIFY(t.done([&](auto d) { c.updateLink(link, {{"expires_in_days", 0}}, d); }).ok());
    QVERIFY(!app::present(t.linkOf(link), "expires_at"));
    QVERIFY(t.done([&](auto d) { c.updateLink(link, {{"expires_in_days", 30}}, d); }).ok());
    QVERIFY(app::present(t.linkOf(link), "expires_at"));
    QVERIFY(t.done([&](auto d) { c.updateLink(link, {{"password", "S3cret-pass"}}, d); }).ok());
    QVERIFY(t.linkOf(link).value("has_password").toBool());
    // A default QJsonValue is null, and the key has to be sent with it: leaving the key out would
    // not ask for any change.
    QVERIFY(t.done([&](auto d) { c.updateLink(link, {{"password", QJsonValue()}}, d); }).ok());
    // value() gives Undefined for a missing key, and isNull() is false for that, so this proves
    // that an explicit null was sent.
    QVERIFY(t.bodies("PATCH links/*").last().value("password").isNull());
    QVERIFY(!t.linkOf(link).value("has_password").toBool());
  }

  // The e-mailed code: addresses, a bare domain, and off again.
  void emailCode() {
    CoreShare t;
    t.load();
    ShareController& c = *t.ctl;
    const QJsonObject link = t.newLink();
    // Read from the link record itself: no value means that the code is off, which is how a new
    // link starts.
    QCOMPARE(ShareController::emailCode(t.linkOf(link)), std::nullopt);
    QVERIFY(t.done([&](auto d) { c.setEmailCode(link, {"boss@firm.ru", "firm.ru"}, d); }).ok());
    const auto code = ShareController::emailCode(t.linkOf(link));
    QVERIFY(code.has_value());
    // A full address is stored as typed, while a bare domain gets an "@" in front: "firm.ru"
    // becomes "@firm.ru".
    QCOMPARE(code->value("allowed").toArray(), QJsonArray({"boss@firm.ru", "@firm.ru"}));
    QVERIFY(t.done([&](auto d) { c.emailCodeOff(link, d); }).ok());
    QCOMPARE(ShareController::emailCode(t.linkOf(link)), std::nullopt);
  }

  // A link sent by mail and to the share sheet, then deleted.
  void emailAndDelete() {
    CoreShare t;
    t.load();
    ShareController& c = *t.ctl;
    const QJsonObject link = t.newLink();
    // The message is trimmed before it is sent, and one that is only blanks is left out of the
    // body, as the second call shows.
    QVERIFY(t.reply([&](auto d) {
               c.emailLink(link, {"a@firm.ru", "b@firm.ru"}, "  Смотри ", d);
             }).ok());
    const QJsonObject mail = t.bodies("POST links/*/email").last();
    QCOMPARE(mail.value("to").toArray(), QJsonArray({"a@firm.ru", "b@firm.ru"}));
    QCOMPARE(mail.value("message").toString(), "Смотри");
    QVERIFY(t.reply([&](auto d) { c.emailLink(link, {"a@firm.ru"}, "  ", d); }).ok());
    QVERIFY(!t.bodies("POST links/*/email").last().contains("message"));

    QVERIFY(t.done([&](auto d) { c.shareLink(t.linkOf(link), d); }).ok());
    // The sheet receives the link's url, once; the recording sheet keeps it instead of opening
    // anything.
    QCOMPARE(t.sheet.shared, QStringList{link.value("url").toString()});

    QVERIFY(t.done([&](auto d) { c.deleteLink(link, d); }).ok());
    QVERIFY(c.links()->isEmpty());
  }

  // Publishing that waits for a manager.
  void approval() {
    CoreShare t([](auto& server) {
      server.set_link_policy({{"allowed", true},
                              {"requires_approval", true},
                              {"approver_email", "boss@demo.skerry.test"}});
    });
    t.load();
    ShareController& c = *t.ctl;
    QVERIFY(c.requiresApproval());
    QCOMPARE(c.approver(), "boss@demo.skerry.test");
    // Waiting for approval is not a failure: the call succeeds, and the status in the reply is
    // what tells the caller that the link is not active yet.
    const Reply made = t.reply([&](auto d) { c.createLink("view", 7, {}, d); });
    QVERIFY2(made.ok(), qPrintable(made.failure().text));
    QCOMPARE(made->value("status").toString(), "pending_approval");
    QCOMPARE(made->value("approver_email").toString(), "boss@demo.skerry.test");
  }

  // An organisation that hides addresses: the address the server sends is never handed out.
  void hiddenAddresses() {
    CoreShare t([](auto& server) { server.set_link_policy({{"url_copyable", false}}); });
    t.load();
    ShareController& c = *t.ctl;
    LinkOptions mailed;
    mailed.emails = {"ivan@firm.ru"};
    const Reply made = t.reply([&](auto d) { c.createLink("view", 7, mailed, d); });
    QVERIFY2(made.ok(), qPrintable(made.failure().text));
    // The reply does contain the address, so the checks below show that the controller withholds
    // it, not that there was nothing to give. Both the reply and the loaded record are tried, as
    // either could be passed to linkUrl().
    QVERIFY(made->value("url").isString());
    QCOMPARE(c.linkUrl(*made), std::nullopt);
    QCOMPARE(c.linkUrl(t.linkOf(*made)), std::nullopt);
    // Sharing has to fail before the sheet is reached, which the empty list below confirms.
    QVERIFY(!t.done([&](auto d) { c.shareLink(t.linkOf(*made), d); }).ok());
    QVERIFY(t.sheet.shared.isEmpty());
  }

  // The file by mail, as a link and attached, one address failing; the reshare
  // request.
  void mail() {
    CoreShare t;
    t.load();
    ShareController& c = *t.ctl;
    for (const char* mode : {"link", "file"}) {
      const Reply sent = t.reply([&](auto d) {
        c.sendByMail({"a@firm.ru", "bad@mail.invalid"}, " Договор ", mode, d);
      });
      QVERIFY2(sent.ok(), qPrintable(sent.failure().text));
      // One bad address does not fail the whole call: the reply is a success, and the address that
      // could not be served is listed in "failed". A caller has to look there as well.
      QCOMPARE(sent->value("failed").toArray(), QJsonArray{"bad@mail.invalid"});
      const QJsonObject body = t.bodies("POST nodes/*/send-by-mail").last();
      QCOMPARE(body.value("mode").toString(), mode);
      QCOMPARE(body.value("message").toString(), "Договор");
    }

    const Reply asked = t.reply(
        [&](auto d) { c.requestFromOwner("  Нужен доступ ", "vera@firm.ru", "editor", d); });
    QVERIFY2(asked.ok(), qPrintable(asked.failure().text));
    QVERIFY(asked->value("owner_notified").toBool());
    const QJsonObject body = t.bodies("POST reshare-requests").last();
    QCOMPARE(body.value("recipient_email").toString(), "vera@firm.ru");
    QCOMPARE(body.value("role").toString(), "editor");
    QCOMPARE(body.value("message").toString(), "Нужен доступ");
  }

  // The summary and the history of a node after a share and a link.
  void summaryAndEvents() {
    CoreShare t;
    t.load();
    ShareController& c = *t.ctl;
    c.togglePick({{"id", t.userId("boris")}, {"name", "Борис Петров"}});
    // No role is set beforehand, so the grant uses the default one; the summary below counts it
    // under "viewer".
    QVERIFY(await<Result<QStringList>>([&](auto d) { c.grantPicked(d); }).value_or(app::Failure{}));
    t.newLink();
    QVERIFY(t.done([&](auto d) { c.loadSummary(d); }).ok());
    const QJsonObject summary = *c.summary();
    QCOMPARE(summary.value("unique_users").toInt(), 1);
    QCOMPARE(summary.value("counts").toObject().value("active_public_links").toInt(), 1);
    QCOMPARE(summary.value("by_role").toObject().value("viewer").toInt(), 1);

    QVERIFY(t.done([&](auto d) { c.loadEvents(d); }).ok());
    QStringList kinds;
    for (const QJsonObject& event : *c.events()) kinds << event.value("kind").toString();
    // Only the presence of both kinds is checked, so extra events or another order do not break
    // the test. The kinds found are printed on failure.
    QVERIFY2(kinds.contains("share") && kinds.contains("link"), qPrintable(kinds.join(",")));
  }

  // A failing policy or share list, scripted in the server.
  void loadFallbacks_data() {
    // Each row names the one route that fails; loadFallbacks() runs once per row with a server of
    // its own.
    QTest::addColumn<QString>("route");
    QTest::newRow("link policy") << "GET link-policy";
    QTest::newRow("share policy") << "GET share-policy";
    QTest::newRow("shares") << "GET nodes/*/shares";
  }
  void loadFallbacks() {
    QFETCH(QString, route);
    CoreShare t([&](auto& server) {
      // These roles differ on purpose from the fallback pair: seeing "commenter" means the
      // server's policy was used, seeing "editor" means the fallback was.
      server.set_share_policy({{"roles", {"viewer", "commenter"}}});
      // The error is scripted before load(), so it meets the controller's first request on this
      // route.
      server.script(route.toStdString(), {Step::error(403, "forbidden", "Нет доступа")});
    });
    t.load();
    ShareController& c = *t.ctl;
    const bool linkPolicy = route == "GET link-policy";
    // A failed share list also ends in the fallback roles, though the share policy itself is not
    // the failing route. Only the "link policy" row keeps viewer and commenter.
    const bool shares = route == "GET nodes/*/shares";
    // No link policy: no links at all.
    QCOMPARE(c.linksOn(), !linkPolicy);
    QCOMPARE(c.links().has_value(), !linkPolicy);
    // No share policy: the two plain roles.
    QCOMPARE(c.roles(), route == "GET share-policy" || shares
                            ? QStringList({"viewer", "editor"})
                            : QStringList({"viewer", "commenter"}));
    // The list has a value in all three rows: after a failure it is empty rather than unset, so
    // the user interface is not left waiting.
    QVERIFY(c.shares().has_value());
    // Only the share list reports its failure; the two policies fall back silently.
    QCOMPARE(c.error().has_value(), shares);
    if (shares) {
      QVERIFY(c.error()->contains("Нет доступа"));
      QVERIFY(c.shares()->isEmpty());
      // The links are loaded all the same.
      QVERIFY(c.links().has_value());
    }
  }
};

// Runs on a QCoreApplication, so no display is needed. The include after it is required because a
// Q_OBJECT class defined in a .cpp file needs its moc output compiled into the same unit.
QTEST_GUILESS_MAIN(ShareCoreTest)
#include "share_core_test.moc"
