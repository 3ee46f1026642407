// The updater's phases against the scripted core, with the fake clock driving automatic checks.

#include <QtTest>

#include "support/state_fixture.h"
#include "update/updater.h"

using app::UpdatePhase;
using app::test::Answer;
using app::test::commands;
using app::test::object;
using app::test::StateFixture;

namespace {

// The offer answer: 0.2.0 is on offer and 0.1.95 is the version in use. Tests scripting it expect
// version() to give "0.2.0", the "version" field and not "current".
const Answer kOffer =
    Answer::ok(object(R"({"available":true,"version":"0.2.0","current":"0.1.95"})"));
// This answer also carries a version, but with "available" false. The tests expect version() to be
// empty after it, so the flag decides and not the presence of the field.
const Answer kLatest = Answer::ok(object(R"({"available":false,"version":"0.1.95"})"));

// Turns the callback form of a check into a blocking call: the completion callback takes no
// argument, so a plain true is delivered to end the wait. It relies on the callback running even
// when the updater sends no command, as with an automatic check while the switch is off.
void check(app::Updater& updater, bool manual) {
  app::test::await<bool>(
      [&](auto deliver) { updater.check(manual, [deliver] { deliver(true); }); });
}

}  // namespace

class UpdaterTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void switchAndAddressFromTheStatus() {
    StateFixture f;
    app::Updater& updater = f.state->updater();
    QVERIFY(updater.enabled());
    QCOMPARE(updater.url(), QStringLiteral("https://updates.orlenta.ru/skerry/"));
    // The two refreshes take these answers in order. A null "enabled" leaves the checks on; an
    // explicit false turns them off, and the url beside it replaces the built-in address.
    f.core.script("status",
                  {Answer::ok(object(R"({"update":{"enabled":null}})")),
                   Answer::ok(object("{\"update\":{\"enabled\":false,\"url\":\"https://u/\"}}"))});
    QVERIFY(f.refresh().ok());
    QVERIFY(updater.enabled());
    QVERIFY(f.refresh().ok());
    QVERIFY(!updater.enabled());
    QCOMPARE(updater.url(), QStringLiteral("https://u/"));
  }

  // Automatic checks 20 s after start and every six hours; their failures stay quiet.
  void automaticChecks() {
    StateFixture f;
    f.core.script("update_check", {kOffer, Answer::error("каталог недоступен"), kLatest});
    app::Updater& updater = f.state->updater();
    QList<UpdatePhase> phases;
    // Every change signal records the phase, so a completed check adds two entries, Checking and
    // its outcome. The waits below count on this: four entries mean two finished checks, six mean
    // three.
    QObject::connect(&updater, &app::Updater::changed, [&] { phases << updater.phase(); });
    updater.startAuto();
    // One millisecond short of the 20 s delay. Settling first lets a request sent too early show
    // up before the list is found empty; the next single millisecond reaches 20000.
    f.clock.advance(19999);
    f.settle();
    QVERIFY(phases.isEmpty());
    f.clock.advance(1);
    WAIT_FOR(updater.phase() == UpdatePhase::Available);
    QCOMPARE(updater.version(), std::optional<QString>("0.2.0"));

    // The clock already stands at 20000, so this brings it to exactly one period after
    // startAuto(). The period is thus counted from the start and not from the first check.
    f.clock.advance(app::Updater::kPeriodMs - 20000);
    WAIT_FOR(phases.size() == 4);
    QCOMPARE(updater.phase(), UpdatePhase::Idle);  // a failed automatic check shows nothing
    QCOMPARE(updater.error(), std::optional<QString>("каталог недоступен"));
    QCOMPARE(updater.version(), std::optional<QString>("0.2.0"));

    f.clock.advance(app::Updater::kPeriodMs);
    WAIT_FOR(phases.size() == 6);
    QCOMPARE(phases, (QList<UpdatePhase>{UpdatePhase::Checking, UpdatePhase::Available,
                                         UpdatePhase::Checking, UpdatePhase::Idle,
                                         UpdatePhase::Checking, UpdatePhase::Idle}));
    QCOMPARE(updater.version(), std::nullopt);
    QCOMPARE(updater.error(), std::nullopt);

    // After dispose() a whole further period brings no request: the count stays at the three
    // checks already made.
    updater.dispose();
    f.clock.advance(app::Updater::kPeriodMs);
    f.settle();
    QCOMPARE(commands(f.core).count("update_check"), 3);
  }

  void automaticChecksOffAndManualChecks() {
    StateFixture f;
    f.core.script("status", {Answer::ok(object(R"({"update":{"enabled":false}})"))});
    f.core.script("update_check", {kOffer, Answer::error("нет сети"), kLatest});
    QVERIFY(f.refresh().ok());
    app::Updater& updater = f.state->updater();
    // With the switch off an automatic check still completes through its callback, but the phase
    // stays Idle and the core gets no command.
    check(updater, false);
    QCOMPARE(updater.phase(), UpdatePhase::Idle);
    QCOMPARE(commands(f.core).count("update_check"), 0);

    // A manual check ignores the switch. The three calls take the scripted offer, error and
    // "nothing newer" in turn, which shows that an error keeps the offered version and only the
    // last answer clears it.
    check(updater, true);
    QCOMPARE(updater.phase(), UpdatePhase::Available);
    check(updater, true);
    QCOMPARE(updater.phase(), UpdatePhase::Failed);
    QCOMPARE(updater.error(), std::optional<QString>("нет сети"));
    QCOMPARE(updater.version(), std::optional<QString>("0.2.0"));  // kept after a failed check
    check(updater, true);
    QCOMPARE(updater.phase(), UpdatePhase::UpToDate);
    QCOMPARE(updater.version(), std::nullopt);
  }

  // The download: a failure keeps the offered version; a verified package cannot be installed on
  // this system and fails with that text. No check runs while downloading.
  void download() {
    StateFixture f;
    f.core.script("update_check", {kOffer});
    // The first download fails at once; the second is held unanswered, which keeps the updater in
    // Downloading long enough to try a check against it.
    f.core.script("update_download", {Answer::error("подпись пакета неверна"), Answer::hold()});
    app::Updater& updater = f.state->updater();
    check(updater, true);
    app::test::await<bool>([&](auto deliver) { updater.install([deliver] { deliver(true); }); });
    QCOMPARE(updater.phase(), UpdatePhase::Failed);
    QCOMPARE(updater.error(), std::optional<QString>("подпись пакета неверна"));
    QCOMPARE(updater.version(), std::optional<QString>("0.2.0"));

    bool installed = false;
    updater.install([&] { installed = true; });
    QCOMPARE(updater.phase(), UpdatePhase::Downloading);
    // The held request must have reached the core before the check is tried and before
    // answerHeld(0) can address it.
    WAIT_FOR(f.core.held() == 1);
    check(updater, true);
    QCOMPARE(commands(f.core).count("update_check"), 1);
    // The package says 0.2.1 while the offer said 0.2.0, so the comparison below proves that the
    // version is taken from the download's answer.
    f.core.answerHeld(0,
                      Answer::ok(object(R"({"path":"/tmp/Skerry-0.2.1.dmg","version":"0.2.1"})")));
    WAIT_FOR(installed);
    QCOMPARE(updater.version(), std::optional<QString>("0.2.1"));
    QCOMPARE(updater.phase(), UpdatePhase::Failed);
    QCOMPARE(updater.error(),
             std::optional<QString>("установка обновления есть только на macOS: пакет "
                                    "/tmp/Skerry-0.2.1.dmg"));
  }

  void switchingAutomaticChecks() {
    StateFixture f;
    f.core.script("set_update", {Answer::ok(object(R"({"enabled":true})"))});
    f.core.script("status", {Answer::ok(object("{}"))});
    f.core.script("update_check", {kLatest});
    app::Updater& updater = f.state->updater();
    QObject context;
    // Off comes first so that the order of commands tells the two apart: each change sends
    // set_update and then status, and only switching on adds an update_check.
    for (bool on : {false, true}) {
      const auto set = app::test::awaited<app::Result<app::Done>>(
          [&](auto deliver) { updater.setEnabled(on, &context, deliver); });
      QVERIFY(set.ok());
    }
    WAIT_FOR(commands(f.core).contains("update_check"));
    QCOMPARE(commands(f.core),
             (QStringList{"set_update", "status", "set_update", "status", "update_check"}));
    QCOMPARE(f.core.requests().first(), QByteArray("{\"cmd\":\"set_update\",\"enabled\":false}\n"));
  }

  // The self-test stores its catalogue, checks by hand and downloads what is offered.
  void selftest() {
    // An address given to the fixture puts the updater in self-test mode. From there startAuto()
    // alone runs the whole chain, and the scripted download error ends it in Failed, the phase
    // awaited below.
    StateFixture f("https://test.example/updates/");
    f.core.script("set_update", {Answer::ok(object("{}"))});
    f.core.script("status", {Answer::ok(object("{}"))});
    f.core.script("update_check", {kOffer});
    f.core.script("update_download", {Answer::error("нет пакета")});
    f.state->updater().startAuto();
    WAIT_FOR(f.state->updater().phase() == UpdatePhase::Failed);
    QCOMPARE(commands(f.core),
             (QStringList{"set_update", "status", "update_check", "update_download"}));
    QCOMPARE(f.core.requests().first(),
             QByteArray("{\"cmd\":\"set_update\",\"url\":\"https://test.example/updates/\","
                        "\"enabled\":true}\n"));
    QCOMPARE(f.clock.pending(), 0);  // no automatic timers in a self-test
  }

  // Only a build made for it reads the self-test variable.
  void selftestVariableNeedsATestBuild() {
    // The macro and the environment variable share a name but act at different times: the macro,
    // at compile time, decides whether the variable set here is read at all.
    qputenv("SK_UPDATE_SELFTEST", "https://elsewhere.example/");
#ifdef SK_UPDATE_SELFTEST
    QCOMPARE(app::updateSelftestUrl(), std::optional<QString>("https://elsewhere.example/"));
#else
    QCOMPARE(app::updateSelftestUrl(), std::nullopt);
#endif
    qputenv("SK_UPDATE_SELFTEST", "");
    QCOMPARE(app::updateSelftestUrl(), std::nullopt);
    qunsetenv("SK_UPDATE_SELFTEST");
  }
};

QTEST_GUILESS_MAIN(UpdaterTest)
#include "updater_test.moc"
