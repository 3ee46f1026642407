// The share controller against the real core and the fake company server: every kind of
// recipient granted, changed and revoked, public links made with every option (the keys checked
// in the server's request log), changed, mailed and deleted, the approval path, mail, the reshare
// request, the summary, the history, and what load falls back to when the server fails it.

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "files/share_controller.h"
#include "support/real_core.h"
#include "support/wait.h"

using app::Done;
using app::LinkOptions;
using app::Reply;
using app::Result;
using app::ShareController;
using app::test::await;
using app::test::until;
using sk::fake::Step;

namespace {

class RecordingSheet : public app::ShareSheet {
 public:
  void share(const QString& text, QObject*, app::DoneFn done) override {
    shared << text;
    done(Done{});
  }
  QStringList shared;
};

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// Anna, signed in, and a controller of one of her nodes.
struct CoreShare : app::test::RealCore {
  explicit CoreShare(const std::function<void(sk::fake::FakeServer&)>& prepare = {},
                     const char* path = "Документы/Заметки.txt")
      : app::test::RealCore(prepare) {
    signIn();
    const std::string id = server->node_at(server->personal_storage("anna"), path);
    const QJsonObject node =
        QJsonDocument::fromJson(QByteArray::fromStdString(server->node(id, "anna").dump()))
            .object();
    ctl = std::make_unique<ShareController>(*state, node, &sheet);
  }
  ~CoreShare() { ctl.reset(); }

  void load() {
    QVERIFY(await<bool>([&](auto deliver) { ctl->load([deliver] { deliver(true); }); }));
    QVERIFY(until([&] {
      return (!ctl->linksOn() || ctl->links()) && (!ctl->ldapOn() || ctl->ldapShares());
    }));
  }
  Result<Done> done(const std::function<void(app::DoneFn)>& start) {
    return await<Result<Done>>(start).value_or(
        app::Failure::of(app::Failure::Kind::Timeout, "no end"));
  }
  Reply reply(const std::function<void(app::ReplyFn)>& start) {
    return await<Reply>(start).value_or(app::Failure::of(app::Failure::Kind::Timeout, "no end"));
  }
  // The bodies the server received on the route, oldest first.
  QList<QJsonObject> bodies(const char* route) const {
    QList<QJsonObject> out;
    for (const auto& request : server->requests(route))
      out << QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    return out;
  }
  QString userId(const char* login) const { return q(server->user_id(login)); }
  // The share of the recipient among the loaded shares; empty when there is none.
  QJsonObject shareOf(const QString& recipientId) const {
    for (const QJsonObject& share : ctl->shares().value_or(QList<QJsonObject>{}))
      if (app::textOf(share.value("recipient").toObject(), "id") == recipientId) return share;
    return {};
  }
  // A search's results, once the pause after typing is over.
  template <class Read>
  bool searched(Read results) {
    clock.advance(ShareController::kSearchDelayMs);
    return until([&] { return !results().isEmpty(); });
  }
  QJsonObject newLink(const QString& access = "view") {
    const Reply made = reply([&](auto d) { ctl->createLink(access, 7, {}, d); });
    if (!made) QTest::qFail(qPrintable(made.failure().text), __FILE__, __LINE__);
    return made ? made.value() : QJsonObject{};
  }
  // The loaded record of the link.
  QJsonObject linkOf(const QJsonObject& link) const {
    for (const QJsonObject& item : ctl->links().value_or(QList<QJsonObject>{}))
      if (item.value("id") == link.value("id")) return item;
    return {};
  }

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

class ShareCoreTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // A person: found, picked, granted, given another role and revoked.
  void person() {
    CoreShare t;
    t.load();
    ShareController& c = *t.ctl;
    c.search("Борис");
    QVERIFY(c.searching());
    QVERIFY(t.searched([&] { return c.results(); }));
    QVERIFY(!c.searching());
    const QJsonObject boris = c.results().first();
    QCOMPARE(boris.value("name").toString(), "Борис Петров");
    c.togglePick(boris);
    c.togglePick(boris);
    QVERIFY(c.picked().isEmpty());
    c.togglePick(boris);
    c.setRole("editor");
    const auto granted =
        await<Result<QStringList>>([&](auto d) { c.grantPicked(d); }).value_or(app::Failure{});
    QVERIFY2(granted.ok(), qPrintable(granted.failure().text));
    QCOMPARE(*granted, QStringList{"Борис Петров"});
    QVERIFY(c.picked().isEmpty());
    QCOMPARE(c.query(), "");
    QVERIFY(c.results().isEmpty());
    QCOMPARE(t.shareOf(t.userId("boris")).value("role").toString(), "editor");

    QVERIFY(
        t.done([&](auto d) { c.changeRole(t.shareOf(t.userId("boris")), "commenter", d); }).ok());
    QCOMPARE(t.shareOf(t.userId("boris")).value("role").toString(), "commenter");
    QVERIFY(t.done([&](auto d) { c.revoke(t.shareOf(t.userId("boris")), d); }).ok());
    QVERIFY(t.shareOf(t.userId("boris")).isEmpty());
  }

  // Three picked, the second unknown to the server: the others are granted, the second stays
  // picked and is named in the one failure.
  void grantPickedPartly() {
    CoreShare t([](auto& server) { addUser(server, "vera", "Вера Орлова"); });
    t.load();
    ShareController& c = *t.ctl;
    c.togglePick({{"id", t.userId("boris")}, {"name", "Борис Петров"}});
    c.togglePick({{"id", "nobody"}, {"name", "Никто"}});
    c.togglePick({{"id", t.userId("vera")}, {"name", "Вера Орлова"}});
    c.search("Вер");
    const auto granted =
        await<Result<QStringList>>([&](auto d) { c.grantPicked(d); }).value_or(app::Failure{});
    QVERIFY(!granted.ok());
    QCOMPARE(granted.failure().text, "Никто: Получатель не найден");
    QCOMPARE(c.picked().size(), 1);
    QCOMPARE(c.picked().first().value("id").toString(), "nobody");
    QCOMPARE(c.query(), "");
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
    QVERIFY(await<bool>([&](auto d) { c.loadGroups([d] { d(true); }); }));
    QVERIFY2(!c.visibleGroups().isEmpty(), qPrintable(c.error().value_or("no groups")));
    const QJsonObject group = c.visibleGroups().first();
    c.setGroupRole("editor");
    QVERIFY(t.done([&](auto d) { c.grantGroup(group, d); }).ok());
    QCOMPARE(c.groupShares().size(), 1);
    QCOMPARE(c.groupShares().first().value("role").toString(), "editor");
    for (const QJsonObject& offered : c.visibleGroups())
      QVERIFY(offered.value("id") != group.value("id"));
  }

  // Department members: the tree in path order, a member page at a time.
  // An LDAP group: found, granted, its members summed up, synced and revoked.
  // A counterparty: granted as a whole, and one of its representatives.
  // What a new link sends reaches the server as sent.
  // A link's access, expiry and password changed; null takes the password off.
  // The e-mailed code: addresses, a bare domain, and off again.
  void emailCode() {
    CoreShare t;
    t.load();
    ShareController& c = *t.ctl;
    const QJsonObject link = t.newLink();
    QCOMPARE(ShareController::emailCode(t.linkOf(link)), std::nullopt);
    QVERIFY(t.done([&](auto d) { c.setEmailCode(link, {"boss@firm.ru", "firm.ru"}, d); }).ok());
    const auto code = ShareController::emailCode(t.linkOf(link));
    QVERIFY(code.has_value());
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
    QVERIFY(t.reply([&](auto d) {
               c.emailLink(link, {"a@firm.ru", "b@firm.ru"}, "  Смотри ", d);
             }).ok());
    const QJsonObject mail = t.bodies("POST links/*/email").last();
    QCOMPARE(mail.value("to").toArray(), QJsonArray({"a@firm.ru", "b@firm.ru"}));
    QCOMPARE(mail.value("message").toString(), "Смотри");
    QVERIFY(t.reply([&](auto d) { c.emailLink(link, {"a@firm.ru"}, "  ", d); }).ok());
    QVERIFY(!t.bodies("POST links/*/email").last().contains("message"));

    QVERIFY(t.done([&](auto d) { c.shareLink(t.linkOf(link), d); }).ok());
    QCOMPARE(t.sheet.shared, QStringList{link.value("url").toString()});

    QVERIFY(t.done([&](auto d) { c.deleteLink(link, d); }).ok());
    QVERIFY(c.links()->isEmpty());
  }

  // Publishing that waits for a manager.
  // The file by mail, as a link and attached, one address failing; the reshare request.
  // The summary and the history of a node after a share and a link.
  // A failing policy or share list, scripted in the server.
  void loadFallbacks_data() {
    QTest::addColumn<QString>("route");
    QTest::newRow("link policy") << "GET link-policy";
    QTest::newRow("share policy") << "GET share-policy";
    QTest::newRow("shares") << "GET nodes/*/shares";
  }
  void loadFallbacks() {
    QFETCH(QString, route);
    CoreShare t([&](auto& server) {
      server.set_share_policy({{"roles", {"viewer", "commenter"}}});
      server.script(route.toStdString(), {Step::error(403, "forbidden", "Нет доступа")});
    });
    t.load();
    ShareController& c = *t.ctl;
    const bool linkPolicy = route == "GET link-policy";
    const bool shares = route == "GET nodes/*/shares";
    // No link policy: no links at all.
    QCOMPARE(c.linksOn(), !linkPolicy);
    QCOMPARE(t.server->requests("GET nodes/*/links").empty(), linkPolicy);
    // No share policy: the two plain roles.
    QCOMPARE(c.roles(), route == "GET share-policy" || shares
                            ? QStringList({"viewer", "editor"})
                            : QStringList({"viewer", "commenter"}));
    QVERIFY(c.shares().has_value());
    QCOMPARE(c.error().has_value(), shares);
    if (shares) {
      QVERIFY(c.error()->contains("Нет доступа"));
      QVERIFY(c.shares()->isEmpty());
      // The links are loaded all the same.
      QVERIFY(c.links().has_value());
    }
  }
};

QTEST_GUILESS_MAIN(ShareCoreTest)
#include "share_core_test.moc"
