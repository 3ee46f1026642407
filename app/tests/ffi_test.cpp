// The in-process core channel against a fake shared library that exports the entry points.

#include <dlfcn.h>

#include <QDir>
#include <QFile>
#include <QtTest>

#include "background.h"
#include "ffi_channel.h"
#include "support/temp_home.h"
#include "support/wait.h"

using app::FfiChannel;
using app::HostAnswer;
using app::Reply;

namespace {

// The fake library's controls.
struct FakeLib {
  // The library is opened by the same path the tests give to FfiChannel. The loader keeps one copy
  // per file, so a script set here is what the channel meets, and the calls the channel makes can
  // be read back here.
  FakeLib() {
    handle = ::dlopen(SK_FAKE_CORE_LIB, RTLD_NOW);
    script = reinterpret_cast<void (*)(const char*, const char*)>(::dlsym(handle, "fake_script"));
    calls = reinterpret_cast<const char* (*)()>(::dlsym(handle, "fake_calls"));
    outstanding = reinterpret_cast<int (*)()>(::dlsym(handle, "fake_outstanding"));
    sameThread = reinterpret_cast<int (*)()>(::dlsym(handle, "fake_called_from_this_thread"));
  }
  // One entry per recorded call. Empty parts are dropped, so a newline at the end adds no entry
  // and no calls at all give an empty list.
  QStringList recorded() const {
    return QString::fromUtf8(calls()).split('\n', Qt::SkipEmptyParts);
  }
  void* handle;
  // Replies, one per line: the first text answers starts, the second answers commands, both in the
  // order they are asked for. With two lines in the first text, a refused start can be followed by
  // one that succeeds.
  void (*script)(const char*, const char*);
  const char* (*calls)();
  int (*outstanding)();
  int (*sameThread)();
};

// The host side of a start: it answers the two questions the channel asks before it starts the
// core, the data folder and the master key. Its handler keeps a pointer to this object, so a Host
// must stay where it was made.
struct Host {
  Host() {
    bridge.setHandler(app::kCoreChannel, "dataRoot", [](const app::HostArgs&, auto reply) {
      reply(HostAnswer::of(QString("/data/root")));
    });
    // The key has Cyrillic letters, so a wrong text conversion on its way to the library would
    // show in the recorded start line.
    answerKey({HostAnswer::of(QString("ключ-1"))});
  }
  // Answers of "masterKey" in order; the last one repeats.
  void answerKey(QList<HostAnswer> answers) {
    // A later call replaces both the list and the handler but leaves keyAsked as it was, so a test
    // that counts afresh has to zero it first.
    keyAnswers = std::move(answers);
    bridge.setHandler(app::kCoreChannel, "masterKey", [this](const app::HostArgs&, auto reply) {
      ++keyAsked;
      // With {error, "k2"} the first question gets the error and later ones get "k2". The list
      // must hold at least one answer, because first() needs an element.
      reply(keyAnswers.size() > 1 ? keyAnswers.takeFirst() : keyAnswers.first());
    });
  }
  QList<HostAnswer> keyAnswers;
  app::HostBridge bridge;
  // Built from a reference to bridge, so it has to be declared after it.
  app::PlatformBridge platform{bridge};
  int keyAsked = 0;
};

// Makes the asynchronous call read like a blocking one: awaited passes in deliver and returns the
// reply given to it. The context lives on this stack frame until then.
Reply call(FfiChannel& channel, const QString& command, const app::Params& params = {}) {
  QObject context;
  return app::test::awaited<Reply>(
      [&](auto deliver) { channel.call(command, params, &context, deliver); });
}

}  // namespace

// QtTest runs the private slots as separate tests in the order of declaration. Where the core is
// reached, a test scripts FakeLib before the first command, lets a Host answer the channel's
// questions, and then compares the replies with what the library recorded.
class FfiTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void requestCarriesTheInstance() {
    QCOMPARE(FfiChannel::requestText("s2", "status", {}),
             QByteArray("{\"cmd\":\"status\",\"instance\":\"s2\"}"));
    // The channel's own instance wins over one in the parameters: "x" becomes "s2" and keeps its
    // place between "id" and "wait". When the parameters have none, it is added at the end, as in
    // the upload_file call recorded in startThenCommands.
    QCOMPARE(FfiChannel::requestText("s2", "pair_sync",
                                     {{"id", "p"}, {"instance", "x"}, {"wait", true}}),
             QByteArray("{\"cmd\":\"pair_sync\",\"id\":\"p\",\"instance\":\"s2\",\"wait\":true}"));
  }

  void startThenCommands() {
    FakeLib lib;
    // One reply for the start and five for the commands below, taken in order. Adding or moving a
    // command shifts every later reply.
    lib.script(
        "{\"ok\":true,\"result\":{\"ready\":true}}",
        "{\"ok\":true,\"result\":[1,2]}\n{\"ok\":true}\n{\"ok\":false}\n"
        "{\"ok\":false,\"error\":\"мало места\",\"code\":\"no_space\",\"retry_after_s\":2.7}\n"
        "не JSON");
    Host host;
    FfiChannel channel("s2", host.platform, SK_FAKE_CORE_LIB);
    QVERIFY(!channel.started());

    // No test step starts the core: the first command asks the host, starts the library and is
    // then sent itself.
    const Reply list = call(channel, "activity");
    QVERIFY(channel.started());
    // Replies are objects for the caller, so a result that is an array is wrapped as "value". A
    // reply without a result gives a null "value".
    QCOMPARE(*list, (QJsonObject{{"value", QJsonArray{1, 2}}}));
    QCOMPARE(*call(channel, "ping"), (QJsonObject{{"value", QJsonValue()}}));
    // A refusal without a text still counts as an answer of the core: it gets the general message
    // and no code.
    const Reply unknown = call(channel, "status");
    QVERIFY(unknown.failure().isIpc());
    QCOMPARE(unknown.failure().text, QStringLiteral("неизвестная ошибка ядра"));
    QCOMPARE(unknown.failure().code, std::nullopt);
    const Reply refused = call(channel, "upload_file", {{"path", "/a"}});
    QCOMPARE(refused.failure().text, QStringLiteral("мало места"));
    QCOMPARE(refused.failure().code, std::optional<QString>("no_space"));
    // The fraction is cut off, not rounded: 2.7 seconds become 2.
    QCOMPARE(refused.failure().retryAfterS, std::optional<qint64>(2));
    QCOMPARE(int(call(channel, "status").failure().kind), int(app::Failure::Kind::Decode));

    QCOMPARE(lib.recorded(),
             (QStringList{"start /data/root s2 ключ-1",
                          "call {\"cmd\":\"activity\",\"instance\":\"s2\"}",
                          "call {\"cmd\":\"ping\",\"instance\":\"s2\"}",
                          "call {\"cmd\":\"status\",\"instance\":\"s2\"}",
                          "call {\"cmd\":\"upload_file\",\"path\":\"/a\",\"instance\":\"s2\"}",
                          "call {\"cmd\":\"status\",\"instance\":\"s2\"}"}));
    QCOMPARE(lib.outstanding(), 0);  // every reply went back to sk_free
    QCOMPARE(lib.sameThread(), 0);   // the entry points ran off the event loop's thread
    QCOMPARE(host.keyAsked, 1);
  }

  // A failed start leaves the channel unstarted; the next command starts it again.
  void failedStartIsTriedAgain() {
    FakeLib lib;
    // The first start takes the refusal, the second the success.
    lib.script("{\"ok\":false,\"error\":\"ядро не готово\"}\n{\"ok\":true}", "{\"ok\":true}");
    Host host;
    FfiChannel channel("default", host.platform, SK_FAKE_CORE_LIB);
    const Reply first = call(channel, "status");
    QVERIFY(first.failure().isIpc());
    QCOMPARE(first.failure().text, QStringLiteral("ядро не готово"));
    QVERIFY(!channel.started());
    QVERIFY(call(channel, "status").ok());
    QCOMPARE(lib.recorded().filter("start ").size(), 2);
  }

  void masterKeyFromTheHost() {
    FakeLib lib;
    lib.script("{\"ok\":true}", "{\"ok\":true}");
    Host host;
    // The first question fails and the second succeeds. The channel asks again after 5 ms, so the
    // command succeeds and its caller never sees the first error.
    host.answerKey({HostAnswer::error("LOCKED", "связка заперта"), HostAnswer::of(QString("k2"))});
    FfiChannel retried("default", host.platform, SK_FAKE_CORE_LIB, /*masterKeyRetryMs=*/5);
    const Reply started = call(retried, "status");
    QVERIFY2(started.ok(), qPrintable(started.failure().text));
    QCOMPARE(host.keyAsked, 2);
    QCOMPARE(lib.recorded().first(), QStringLiteral("start /data/root default k2"));

    host.keyAsked = 0;
    // A single answer repeats, so each question now fails. The channel gives up after the second
    // one, and the host's message without its code "LOCKED" ends the failure text.
    host.answerKey({HostAnswer::error("LOCKED", "связка заперта")});
    FfiChannel locked("default", host.platform, SK_FAKE_CORE_LIB, 5);
    const Reply refused = call(locked, "status");
    QCOMPARE(host.keyAsked, 2);
    QVERIFY(refused.failure().isIpc());
    QCOMPARE(refused.failure().text, QStringLiteral("хранилище ключей недоступно: связка заперта"));

    app::HostBridge desktop;  // the desktop host answers neither method
    app::PlatformBridge platform(desktop);
    FfiChannel unanswered("default", platform, SK_FAKE_CORE_LIB, 5);
    // The text speaks of the key store although it is the dataRoot question that failed: both
    // questions share one prefix.
    QCOMPARE(call(unanswered, "status").failure().text,
             QStringLiteral("хранилище ключей недоступно: метод dataRoot канала "
                            "ru.orlenta.skerry/core не реализован"));
  }

  // Nothing in this program exports the entry points: the lookup error comes back as it is.
  void missingEntryPoint() {
    Host host;
    // Without a library path the entry points are looked up in the running program. The failure is
    // of kind Other, not an answer of the core.
    FfiChannel channel("default", host.platform);
    const Reply reply = call(channel, "status");
    QVERIFY(!reply.ok());
    QCOMPARE(int(reply.failure().kind), int(app::Failure::Kind::Other));
    QVERIFY2(reply.failure().text.contains("sk_start"), qPrintable(reply.failure().text));
  }

  // One pass per registry instance; notifications and offline favourites only where the pass did
  // not skip; a failed pass is logged; "done" reports whether all went well.
  void backgroundRun() {
    app::test::TempHome home;
    QDir().mkpath(home.skerry());
    QFile registry(home.skerry() + "/servers.json");
    QVERIFY(registry.open(QIODevice::WriteOnly));
    registry.write(R"({"servers":[{"instance":"default"},{"instance":"s2"},{"instance":"s3"}]})");
    // The file must be closed before the run, which reads it by its path; until then the text may
    // still sit in the buffer.
    registry.close();
    FakeLib lib;
    lib.script("{\"ok\":true}", "{\"ok\":false,\"error\":\"нет сети\"}");
    Host host;
    QList<bool> reported;
    host.bridge.setHandler(app::kBackgroundChannel, "done",
                           [&](const app::HostArgs& args, auto reply) {
                             reported << args.first().second.toBool();
                             reply(HostAnswer::of(QVariant()));
                           });
    // A pass whose outcome depends on its instance: s2 fails, s3 reports that it was skipped,
    // others finish normally. It answers within run(), so the log keeps the order of the run.
    struct Pass : app::BackgroundPass {
      Pass(QStringList& log, QString name, QString kind) : log(log), name(name), kind(kind) {}
      void run(std::function<void(app::Result<app::BackgroundReport>)> done) override {
        log << "pass " + name + " " + kind;
        if (name == "s2") return done(app::Failure::ipc("служба недоступна"));
        app::BackgroundReport report;
        if (name == "s3") report.skipped = "не вошли";
        done(report);
      }
      void stop() override { log << "stop " + name; }
      // A reference to the test's list, so the entries outlast the pass, which belongs to the
      // runner.
      QStringList& log;
      QString name, kind;
    };
    QStringList log, console;
    app::BackgroundParts parts;
    parts.makePass = [&](const QString& name, app::CommandChannel&, const QString& kind) {
      return std::make_unique<Pass>(log, name, kind);
    };
    parts.deliverNotifications = [&](app::CommandChannel&, const QString& name, auto done) {
      log << "notify " + name;
      done();
    };
    parts.console = [&](const QString& line) { console << line; };
    parts.library = SK_FAKE_CORE_LIB;
    const auto finished = app::test::awaited<app::Result<app::Done>>([&](auto deliver) {
      app::backgroundMain({"processing"}, host.bridge, home.skerry() + "/servers.json", parts,
                          deliver);
    });
    QVERIFY(finished.ok());
    QCOMPARE(log, (QStringList{"pass default processing", "notify default", "pass s2 processing",
                               "pass s3 processing"}));
    // Lines of the default instance carry no instance name, others have it in brackets. The
    // skipped s3 writes nothing.
    QCOMPARE(console, (QStringList{"Skerry фон, избранное: нет сети",
                                   "Skerry фон (s2): служба недоступна"}));
    // One report for the whole run, not one per instance.
    QCOMPARE(reported, QList<bool>{false});
    QVERIFY(lib.recorded().contains(
        "call {\"cmd\":\"offline_favorites_sync\",\"instance\":\"default\"}"));

    // "stop" arriving while the first pass is made: no further pass runs, "done" still goes.
    log.clear();
    parts.makePass = [&](const QString& name, app::CommandChannel&, const QString& kind) {
      QObject context;
      // Sent from inside makePass, before the runner has the pass in hand. The default pass still
      // runs and is notified; s2 and s3 are left out.
      host.bridge.invoke(app::kBackgroundChannel, "stop", {}, &context, [](const HostAnswer&) {});
      return std::make_unique<Pass>(log, name, kind);
    };
    const auto stopped = app::test::awaited<app::Result<app::Done>>([&](auto deliver) {
      // Without arguments the kind of the pass is "refresh".
      app::backgroundMain({}, host.bridge, home.skerry() + "/servers.json", parts, deliver);
    });
    QVERIFY(stopped.ok());
    QCOMPARE(log, (QStringList{"pass default refresh", "notify default"}));
    // A run cut short by "stop" still reports success.
    QCOMPARE(reported, (QList<bool>{false, true}));
  }

  void secretBufferIsWiped() {
    app::SecretBuffer buffer(QByteArray("мастер-ключ"));
    QCOMPARE(QByteArray(buffer.data()), QByteArray("мастер-ключ"));
    buffer.wipe();
    // Compared by length, because a C string would end at the first zero and hide what follows.
    // The extra byte is the closing zero. The memory has to stay readable after wipe().
    QCOMPARE(QByteArray(buffer.data(), qsizetype(buffer.size() + 1)),
             QByteArray(qsizetype(buffer.size() + 1), '\0'));
  }
};

// The replies need an event loop but no window system, so a core application is enough.
QTEST_GUILESS_MAIN(FfiTest)
#include "ffi_test.moc"
