// The application state against a scripted core, a fake clock and a recording host.

#include <QtTest>

#include "servers.h"
#include "support/state_fixture.h"

using app::Reply;
using app::test::Answer;
using app::test::commands;
using app::test::object;
using app::test::StateFixture;

namespace {

// Signed in, drive in File Provider mode, with a branding icon and offline favourites on.
const char* kSignedIn =
    R"({"version":"0.1.95","offline_favorites":true,)"
    R"("disk":{"mode":"file_provider","mount_point":"/old"},)"
    R"("storages":[{"key":"k1","title":"Орлента","server":"https://files.example.ru/","logged_in":true,)"
    R"("branding_icon":"/icons/o.png","branding_icon_mtime":7,"changes_seen":2},)"
    R"({"key":"k2","logged_in":false,"changes_seen":3.9}]})";

// Gives each host method that the File Provider duties call a plain success. The empty QVariant
// for fileProviderRegister carries no folder; domainRegistration replaces that answer with a path
// to see it kept.
void answerHost(app::test::RecordingHost& host) {
  using app::HostAnswer;
  host.answer(app::kWindowChannel, "appIcon", HostAnswer::of(true));
  host.answer(app::kCoreChannel, "fileProviderRegister", HostAnswer::of(QVariant()));
  host.answer(app::kCoreChannel, "fileProviderPath", HostAnswer::of(QString("/Domains/Orlenta")));
  host.answer(app::kCoreChannel, "fileProviderEnabled", HostAnswer::of(true));
  host.answer(app::kCoreChannel, "fileProviderSignal", HostAnswer::of(QVariant()));
}

}  // namespace

// Each slot builds its own StateFixture, so core scripts, clock, host calls and state never carry
// over between tests. The usual pattern is to script replies by command name, drive a refresh,
// then compare the commands the core received with what the state now reports.
class StateTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // start: launcher, one refresh, then a refresh every 3 s of the fake clock and the first update
  // check at 20 s.
  void startAndThePeriodicRefresh() {
    StateFixture f;
    // One scripted status answer serves every status request in this test; error() staying empty
    // after the second request depends on that.
    f.core.script("status", {Answer::ok(object(R"({"version":"0.1.95"})"))});
    f.core.script("update_check", {Answer::ok(object(R"({"available":false})"))});
    QVERIFY(f.state->starting());
    f.start();
    QVERIFY(!f.state->starting());
    QVERIFY(!f.state->error());
    QCOMPARE(commands(f.core), (QStringList{"status", "status"}));  // version check, refresh

    // One millisecond short of the 3 s period, so the count must still be the two requests from
    // start; the next single millisecond brings the third.
    f.clock.advance(2999);
    f.settle();
    QCOMPARE(commands(f.core).size(), 2);
    f.clock.advance(1);
    WAIT_FOR(commands(f.core).size() == 3);
    // Five more periods bring the clock to 18 s: 2 requests from start plus 6 ticks make 8.
    f.clock.advance(3000 * 5);
    WAIT_FOR(commands(f.core).count("status") == 8);
    // Adds the remaining 2000 ms to land exactly on 20 s, when the first update check is due and
    // before the next status tick at 21 s.
    f.clock.advance(20000 - 3000 * 6);
    WAIT_FOR(commands(f.core).contains("update_check"));

    // After dispose, a minute that would have held twenty refresh periods must neither reach the
    // core nor notify listeners. Both counts are taken after dispose so that only later activity
    // could change them.
    f.state->dispose();
    const int before = commands(f.core).size();
    const int notified = f.notified;
    f.clock.advance(60000);
    f.settle();
    QCOMPARE(commands(f.core).size(), before);
    QCOMPARE(f.notified, notified);
  }

  void startWhenTheCoreCannotBeStarted() {
    StateFixture f;
    f.core.stop();
    // The variable has to be set before start, since the launcher runs there. It belongs to the
    // whole process and is unset before the first check, because a failing QVERIFY returns at once
    // and would leave it set for the following tests.
    qputenv("SK_CORE_BIN", QByteArray(SK_STANDIN_BIN));  // install exits 0, nothing comes up
    f.start();
    qunsetenv("SK_CORE_BIN");
    QVERIFY(!f.state->starting());
    // The refresh after the launcher's failure replaces its text.
    QCOMPARE(f.state->error(), std::optional<QString>("служба Skerry не запущена"));
    QVERIFY(!f.state->status());
    QCOMPARE(f.clock.pending(), 3);  // the refresh and the two update timers still run
  }

  void failedRefreshKeepsTheLastStatus() {
    StateFixture f;
    const QJsonObject first = object(R"({"version":"0.1.95","ui_language":"ru"})");
    // The four answers are used up in order, one per refresh: a good status, an error reply, a
    // line that is not JSON, and an empty object.
    f.core.script("status", {Answer::ok(first), Answer::error("сбой службы"),
                             Answer::raw("не JSON\n"), Answer::ok(object("{}"))});
    QVERIFY(f.refresh().ok());
    QCOMPARE(*f.state->status(), first);
    QCOMPARE(f.state->locale(), std::optional<QString>("ru"));

    // An error reply still counts as a completed refresh, so ok() is true; its text goes to
    // error() while the earlier status stays in place.
    QVERIFY(f.refresh().ok());
    QCOMPARE(f.state->error(), std::optional<QString>("сбой службы"));
    QCOMPARE(*f.state->status(), first);

    // An undecodable reply is a failure for the caller only: error() keeps the text of the
    // previous refresh and listeners are not notified.
    const int notified = f.notified;
    const auto broken = f.refresh();
    QVERIFY(!broken.ok());
    QCOMPARE(int(broken.failure().kind), int(app::Failure::Kind::Decode));
    QCOMPARE(f.state->error(), std::optional<QString>("сбой службы"));
    QCOMPARE(f.notified, notified);

    // The empty object is a valid status, so it replaces the old one and clears the error. With
    // ui_language gone the locale becomes empty rather than staying "ru".
    QVERIFY(f.refresh().ok());
    QVERIFY(!f.state->error());
    QCOMPARE(f.state->locale(), std::nullopt);
  }

  // call refreshes after success and after a dropped connection, and only then.
  void callRefreshes_data() {
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("ok");
    // The commands the core must have received, in order; a trailing "status" marks the rows where
    // call refreshes.
    QTest::addColumn<QStringList>("sent");
    QTest::newRow("success") << Answer::ok(object(R"({"ok":true})")) << true
                             << QStringList{"pair_pause", "status"};
    // The core received the command before the connection closed, so the status is fetched even
    // though the caller gets a failure.
    QTest::newRow("dropped") << Answer::close() << false << QStringList{"pair_pause", "status"};
    QTest::newRow("refused") << Answer::error("пары p1 нет", "not_found") << false
                             << QStringList{"pair_pause"};
    QTest::newRow("malformed") << Answer::raw("{]\n") << false << QStringList{"pair_pause"};
  }
  void callRefreshes() {
    QFETCH(Answer, answer);
    QFETCH(bool, ok);
    QFETCH(QStringList, sent);
    StateFixture f;
    f.core.script("pair_pause", {answer});
    f.core.script("status", {Answer::ok(object(R"({"version":"0.1.95"})"))});
    const Reply reply = f.call("pair_pause", {{"id", "p1"}});
    QCOMPARE(reply.ok(), ok);
    QCOMPARE(commands(f.core), sent);
    // The refresh has landed before the caller hears of the outcome.
    QCOMPARE(f.state->status().has_value(), sent.size() == 2);
  }

  // The duties after a status, in order; then their spacing on the fake clock.
  void dutiesAndTheirSpacing() {
    StateFixture f;
    answerHost(f.host);
    f.core.script("status", {Answer::ok(object(kSignedIn))});
    f.core.script("notifications", {Answer::ok(object(R"({"items":[]})"))});
    f.core.script("offline_favorites_sync", {Answer::ok(object(R"({"on":true})"))});
    f.core.script("disk_fp_path_set", {Answer::ok(object("{}"))});
    QVERIFY(f.refresh().ok());
    // The wait ends as soon as four commands have arrived; settling afterwards gives an unwanted
    // fifth the chance to show up before the exact list is compared.
    WAIT_FOR(commands(f.core).size() == 4);
    f.settle();
    QCOMPARE(commands(f.core), (QStringList{"status", "notifications", "offline_favorites_sync",
                                            "disk_fp_path_set"}));
    // The path comes from the host's fileProviderPath answer, while the status names "/old". The
    // status goes on naming "/old", yet the later refreshes below do not send the path again.
    QVERIFY(f.core.requests().contains(
        QByteArray("{\"cmd\":\"disk_fp_path_set\",\"path\":\"/Domains/Orlenta\"}\n")));
    QCOMPARE(
        f.host.described(),
        (QStringList{"appIcon:path=/icons/o.png",
                     "fileProviderRegister:logged_in=true,title=Орлента,instance=default",
                     "fileProviderEnabled:instance=default", "fileProviderSignal:instance=default",
                     "fileProviderPath:instance=default"}));
    // 2 from k1 plus 3.9 from k2 gives 5: the fraction is dropped, not rounded, and the signed-out
    // storage counts too.
    QCOMPARE(f.state->changesSeen(), 5);
    QCOMPARE(f.console,
             QStringList{"Skerry: лента принесла события (5), сигнал файловому провайдеру"});
    QCOMPARE(f.state->fileProviderEnabled(), std::optional<bool>(true));

    // 3 s later nothing but the status repeats; the enabled question after 5 s, notifications
    // after 60 s, offline favourites after 900 s.
    auto after = [&](qint64 ms) -> QStringList {
      // Marks the current ends of both logs, so the result holds only what this step added: core
      // commands first, then host methods, whatever their real interleaving. A failed refresh
      // returns a text that matches no expected list.
      const int sent = commands(f.core).size();
      const int asked = f.host.calls.size();
      f.clock.advance(ms);
      if (!f.refresh().ok()) return {"refresh failed"};
      f.settle();
      QStringList out = commands(f.core).mid(sent);
      for (const auto& call : f.host.calls.mid(asked)) out << call.first;
      return out;
    };
    // The steps add up to 3, 5, 60 and 900 s since the first refresh, so each one lands exactly on
    // a duty's interval. A duty runs once per refresh however many of its intervals have passed:
    // the last step spans 840 s and still fetches notifications once.
    QCOMPARE(after(3000), QStringList{"status"});
    QCOMPARE(after(2000), (QStringList{"status", "fileProviderEnabled"}));
    QCOMPARE(after(55000), (QStringList{"status", "notifications", "fileProviderEnabled"}));
    QCOMPARE(after(840000), (QStringList{"status", "notifications", "offline_favorites_sync",
                                         "fileProviderEnabled"}));
  }

  void changeSignalWaitsForASignedInStorage() {
    StateFixture f;
    answerHost(f.host);
    f.core.script(
        "status",
        {Answer::ok(object(R"({"disk":{"mode":"file_provider"},)"
                           R"("storages":[{"key":"k","logged_in":false,"changes_seen":5}]})")),
         Answer::ok(object(R"({"disk":{"mode":"file_provider"},)"
                           R"("storages":[{"key":"k","logged_in":false,"changes_seen":6}]})"))});
    // On the first status, a count of 5 with no storage signed in sends no signal, but it is
    // remembered as the baseline. In dutiesAndTheirSpacing the same count signals at once because
    // a storage is signed in.
    QVERIFY(f.refresh().ok());
    f.settle();
    QVERIFY(!f.host.methods().contains("fileProviderSignal"));
    QCOMPARE(f.state->changesSeen(), 5);
    // The rise from 5 to 6 sends the signal even though the storage is still signed out; only the
    // first status depends on the sign-in.
    QVERIFY(f.refresh().ok());
    f.settle();
    QCOMPARE(f.host.methods().count("fileProviderSignal"), 1);
  }

  // Signing out, and switching to the network drive, each send one removal; its folder is kept.
  void domainRegistration() {
    StateFixture f;
    answerHost(f.host);
    // Replaces the empty answer from answerHost, so that the reply carries a folder for
    // keptFilesFolder to report.
    f.host.answer(app::kCoreChannel, "fileProviderRegister",
                  app::HostAnswer::of(QString("/Users/anna/Unsent")));
    const char* signedOut = R"({"disk":{"mode":"file_provider"},"storages":[{"logged_in":false}]})";
    const char* webdav = R"({"disk":{"mode":"webdav"},"storages":[{"logged_in":true}]})";
    const char* none = R"({"disk":{"mode":"webdav"},"storages":[]})";
    // One answer per refresh: nothing, signed in, signed out twice, signed in, network drive
    // twice. The repeated states show that a removal is not sent again while nothing changes.
    f.core.script("status", {Answer::ok(object(none)), Answer::ok(object(kSignedIn)),
                             Answer::ok(object(signedOut)), Answer::ok(object(signedOut)),
                             Answer::ok(object(kSignedIn)), Answer::ok(object(webdav)),
                             Answer::ok(object(webdav))});
    // Covers the commands the other duties send, such as notifications, which this test does not
    // look at.
    f.core.setFallback(Answer::ok(object("{}")));
    auto registrations = [&] {
      QStringList out;
      // Cuts each call at its first comma, leaving the method and logged_in and dropping the title
      // and instance.
      for (const QString& call : f.host.described())
        if (call.startsWith("fileProviderRegister")) out << call.section(',', 0, 0);
      return out;
    };
    QVERIFY(f.refresh().ok());  // no storages, network drive: nothing sent
    f.settle();
    QVERIFY(registrations().isEmpty());
    QCOMPARE(f.state->iconKey(), QString());
    for (int i = 0; i < 6; ++i) {
      QVERIFY(f.refresh().ok());
      f.settle();
    }
    // Six refreshes give four calls, as the two repeats add none. The last removal comes from the
    // network drive status, whose storage is still signed in, so the mode alone is enough to cause
    // it.
    QCOMPARE(registrations(),
             (QStringList{
                 "fileProviderRegister:logged_in=true", "fileProviderRegister:logged_in=false",
                 "fileProviderRegister:logged_in=true", "fileProviderRegister:logged_in=false"}));
    QCOMPARE(f.state->keptFilesFolder(), std::optional<QString>("/Users/anna/Unsent"));
  }

  // Two registry entries with one title: the domain carries the server in parentheses.
  void domainTitleOfASharedTitle() {
    StateFixture f;
    answerHost(f.host);
    const QString file = f.home.skerry() + "/servers.json";
    QDir().mkpath(f.home.skerry());
    QFile json(file);
    QVERIFY(json.open(QIODevice::WriteOnly));
    json.write(R"({"active":"default","servers":[{"instance":"default","title":"Орлента"},)"
               R"({"instance":"s2","title":"Орлента","server":"other.example.ru"}]})");
    // Closing flushes the text to disk, which must happen before load reads the file.
    json.close();
    app::Servers servers(file, {});
    servers.load();
    f.state->setServers(&servers, &servers.entries());
    f.core.script("status", {Answer::ok(object(kSignedIn))});
    f.core.setFallback(Answer::ok(object("{}")));
    QVERIFY(f.refresh().ok());
    // The active entry has no server of its own in the file; the name in parentheses matches the
    // storage's server in the status, without the scheme and the trailing slash.
    QCOMPARE(f.state->fileProviderTitle(), std::optional<QString>("Орлента (files.example.ru)"));
  }

  void notifications() {
    StateFixture f;
    f.core.script("status", {Answer::ok(object(R"({"storages":[{"logged_in":true}]})"))});
    // The bare 7 is not an object and is dropped, leaving two items. In the second list id 1 is
    // already known and "4" is read, so only "3" is new and unread: its "no" is not exactly true.
    f.core.script(
        "notifications",
        {Answer::ok(object(R"({"items":[{"id":1,"read":false},{"id":"2","read":true},7]})")),
         Answer::ok(object(R"({"items":[{"id":1,"read":false},{"id":"3","read":"no"},)"
                           R"({"id":"4","read":true}],"unread":9.7})"))});
    QList<QList<QJsonObject>> announced;
    f.state->onNewNotifications = [&](const QList<QJsonObject>& items) { announced << items; };
    QVERIFY(f.refresh().ok());
    WAIT_FOR(f.state->notifications().has_value());
    QCOMPARE(f.state->notifications()->size(), 2);
    QCOMPARE(f.state->unread(), 1);  // no "unread": the items not read
    QVERIFY(announced.isEmpty());    // the first fetch announces nothing

    QObject context;
    const auto marked = app::test::awaited<app::Result<app::Done>>([&](auto deliver) {
      f.state->markNotificationsRead(QJsonArray{1}, false, &context, deliver);
    });
    QVERIFY(!marked.ok());  // "notifications_read" has no script: the failure reaches the caller
    f.core.script("notifications_read", {Answer::ok(object("{}"))});
    const auto again = app::test::awaited<app::Result<app::Done>>([&](auto deliver) {
      f.state->markNotificationsRead(QJsonArray{1}, false, &context, deliver);
    });
    QVERIFY(again.ok());
    // The second list has landed by the time the caller hears of success. Its own "unread" of 9.7
    // is cut to 9 and takes precedence over counting the items.
    QCOMPARE(f.state->unread(), 9);
    QCOMPARE(announced.size(), 1);
    QCOMPARE(announced.first().size(), 1);
    QCOMPARE(announced.first().first().value("id").toString(), QStringLiteral("3"));
    QVERIFY(
        f.core.requests().contains("{\"cmd\":\"notifications_read\",\"ids\":[1],\"all\":false}\n"));
  }

  void oneOfflineFavouritesRunAtATime() {
    StateFixture f;
    f.core.script(
        "status",
        {Answer::ok(object(R"({"offline_favorites":true,"storages":[{"logged_in":true}]})"))});
    f.core.script("notifications", {Answer::ok(object(R"({"items":[]})"))});
    // The held answer keeps the run open, so both calls below arrive while it is still in
    // progress.
    f.core.script("offline_favorites_sync", {Answer::hold()});
    QVERIFY(f.refresh().ok());  // starts a run
    WAIT_FOR(f.core.held() == 1);
    QVERIFY(f.state->favoritesRunning());
    QObject context;
    QList<Reply> replies;
    f.state->syncOfflineFavorites(&context, [&](Reply r) { replies << r; });
    f.state->syncOfflineFavorites(&context, [&](Reply r) { replies << r; });
    // Both callers joined the run already under way, so this single answer reaches each of them
    // and the core sees one command in total.
    f.core.answerHeld(0, Answer::ok(object(R"({"on":true,"waiting_wifi":false})")));
    WAIT_FOR(replies.size() == 2);
    QCOMPARE(replies[0]->value("on"), QJsonValue(true));
    QCOMPARE(replies[1]->value("on"), QJsonValue(true));
    QCOMPARE(commands(f.core).count("offline_favorites_sync"), 1);
    QVERIFY(!f.state->favoritesRunning());
  }

  void pairLink() {
    StateFixture f;
    f.core.script("login_pair", {Answer::error("код пары устарел"), Answer::ok(object("{}"))});
    f.core.script("status", {Answer::ok(object("{}"))});
    const QUrl link("skerry://pair?server=https%3A%2F%2Ffiles.example.ru&login=anna&code=X1");
    f.state->setPendingPairLink(link);
    QCOMPARE(f.state->pendingPairServer(), QStringLiteral("files.example.ru"));
    QCOMPARE(f.state->pendingPairLogin(), std::optional<QString>("anna"));
    // The callback of confirmPendingPairLink carries no result, so a fixed true only marks the
    // end; the outcome is read from pairLinkError.
    app::test::await<bool>(
        [&](auto deliver) { f.state->confirmPendingPairLink([deliver] { deliver(true); }); });
    QCOMPARE(f.state->pairLinkError(), std::optional<QString>("код пары устарел"));
    // The link is dropped after a refusal as well, so another attempt needs it to be set again.
    QVERIFY(!f.state->pendingPairLink());
    // The link is sent in its encoded form, keeping escapes such as %3A as they were.
    QCOMPARE(f.core.requests().first(),
             QByteArray("{\"cmd\":\"login_pair\",\"url\":\"") + link.toEncoded() + "\"}\n");

    // Setting a new link clears the error left by the previous one. This link has no login
    // parameter, so the login is empty rather than an empty string.
    f.state->setPendingPairLink(QUrl("skerry://pair?server=x"));
    QVERIFY(!f.state->pairLinkError());
    QCOMPARE(f.state->pendingPairLogin(), std::nullopt);
    app::test::await<bool>(
        [&](auto deliver) { f.state->confirmPendingPairLink([deliver] { deliver(true); }); });
    QVERIFY(!f.state->pairLinkError());
    QVERIFY(!f.state->pendingPairLink());
  }

  void gettersWithoutAndWithStatus() {
    StateFixture f;
    QVERIFY(f.state->storages().isEmpty());
    QVERIFY(!f.state->loggedIn());
    QVERIFY(f.state->disk().isEmpty());
    QCOMPARE(f.state->locale(), std::nullopt);
    // Values of the wrong type are skipped instead of failing the refresh: the 5 among the
    // storages and the "b" among the notices are dropped, and a disk that is an array reads as
    // empty. An empty ui_language counts as no locale.
    f.core.script(
        "status",
        {Answer::ok(object(
            R"({"ui_language":"","wiped":true,)"
            R"("storages":[5,{"logged_in":"true"}],"policy_notices":[{"kind":"a"},"b"],"disk":[1]})"))});
    QVERIFY(f.refresh().ok());
    QCOMPARE(f.state->storages().size(), 1);
    QVERIFY(!f.state->loggedIn());  // only exactly true counts
    QCOMPARE(f.state->policyNotices().size(), 1);
    QVERIFY(f.state->wiped());
    QVERIFY(f.state->disk().isEmpty());
    QCOMPARE(f.state->locale(), std::nullopt);
  }
};

// Runs the slots under QCoreApplication, which supplies the event loop without needing a display.
// The moc include that follows is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(StateTest)
#include "state_test.moc"
