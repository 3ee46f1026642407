// The control-socket client against a scripted core on a real Unix socket.

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/socket_address.h"
#include "ipc.h"
#include "support/fake_core.h"
#include "support/temp_home.h"
#include "support/wait.h"

using app::Failure;
using app::IpcClient;
using app::Reply;
using app::test::Answer;
using app::test::FakeCore;

namespace {

// A plain socket listening where the instance's core would, for a test to play the core by hand;
// -1 when it cannot be made.
int listenAt(const app::Instance& instance) {
  // Binding creates the socket entry but not its parent directories, and a fresh temporary home
  // may lack them.
  if (!QDir().mkpath(QFileInfo(instance.socketPath()).absolutePath())) return -1;
  const sk::SocketAddress address(QFile::encodeName(instance.socketPath()).toStdString());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  // Once listen succeeds, the kernel completes a connect on its own, before anyone calls accept.
  // That lets a test connect and accept from the same thread. The descriptor passes to the caller,
  // who closes it; it is closed here only when bind or listen fails.
  if (::bind(listener, address.get(), address.size()) != 0 || ::listen(listener, 1) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

// Turns the callback interface into a plain return value: the callback hands its reply to the
// deliver function and awaited gives it back. The context is a local, so it lives just as long as
// this one call.
Reply callOnce(IpcClient& client, const QString& command, const app::Params& params = {}) {
  QObject context;
  return app::test::awaited<Reply>([&](auto deliver) {
    client.call(command, params, &context, [deliver](Reply reply) { deliver(std::move(reply)); });
  });
}

}  // namespace

// Each test makes its own TempHome before deriving the socket path. Most play the core through
// FakeCore; the two that need control over single bytes or over the event loop use a bare socket
// from listenAt.
class IpcTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // A row with a non-empty result expects success, and its kind, text, code and retry are then not
  // looked at. A row with an empty result expects a failure described by those four columns.
  void outcomes_data() {
    QTest::addColumn<QString>("how");  // "answer", "close", "hold" or "no socket"
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("result");  // the result map as JSON; empty for a failure
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariant>("code");
    QTest::addColumn<QVariant>("retry");
    // An invalid QVariant says the optional field must be absent, which differs from being present
    // with an empty value.
    const QVariant none;
    const int ipc = int(Failure::Kind::Ipc);
    const int decode = int(Failure::Kind::Decode);
    const QString unknown = QStringLiteral("неизвестная ошибка службы");

    QTest::newRow("object result") << "answer"
                                   << QByteArray(R"({"ok":true,"result":{"a":1}})"
                                                 "\n")
                                   << R"({"a":1})" << 0 << "" << none << none;
    QTest::newRow("list wrapped") << "answer" << QByteArray("{\"ok\":true,\"result\":[1,2]}\n")
                                  << R"({"value":[1,2]})" << 0 << "" << none << none;
    QTest::newRow("text wrapped") << "answer" << QByteArray("{\"ok\":true,\"result\":\"ok\"}\n")
                                  << R"({"value":"ok"})" << 0 << "" << none << none;
    QTest::newRow("null wrapped") << "answer" << QByteArray("{\"ok\":true,\"result\":null}\n")
                                  << R"({"value":null})" << 0 << "" << none << none;
    QTest::newRow("no result") << "answer" << QByteArray("{\"ok\":true}\n") << R"({"value":null})"
                               << 0 << "" << none << none;
    QTest::newRow("last line without line feed")
        << "answer" << QByteArray("{\"ok\":true,\"result\":7}") << R"({"value":7})" << 0 << ""
        << none << none;
    // The carriage return before the line feed must not spoil the first object, and the failure in
    // the second line must not replace the result 1.
    QTest::newRow("only the first line")
        << "answer" << QByteArray("{\"ok\":true,\"result\":1}\r\n{\"ok\":false}\n")
        << R"({"value":1})" << 0 << "" << none << none;
    // The wait is cut to whole seconds, not rounded: 2.7 is expected as 2.
    QTest::newRow("error with code and retry")
        << "answer"
        << QByteArray(R"({"ok":false,"error":"Слишком часто","code":"too_many_attempts",)"
                      R"("retry_after_s":2.7})"
                      "\n")
        << "" << ipc << "Слишком часто" << QVariant("too_many_attempts") << QVariant(2);
    QTest::newRow("ok false alone")
        << "answer" << QByteArray("{\"ok\":false}\n") << "" << ipc << unknown << none << none;
    // The string "true" is not the boolean, so this is a failure. A null error falls back to the
    // general text, the textual code is kept, and the string "5" is not a number, so no retry time
    // is reported.
    QTest::newRow("ok not exactly true")
        << "answer"
        << QByteArray(R"({"ok":"true","error":null,"code":"x","retry_after_s":"5"})"
                      "\n")
        << "" << ipc << unknown << QVariant("x") << none;
    // An error object is shown as its compact JSON, while a numeric code is dropped because a code
    // has to be text.
    QTest::newRow("error that is no text")
        << "answer"
        << QByteArray(R"({"ok":false,"error":{"a":[1]},"code":5})"
                      "\n")
        << "" << ipc << R"({"a":[1]})" << none << none;
    QTest::newRow("closed before the reply")
        << "close" << QByteArray() << "" << ipc << QString::fromUtf8(app::kDropped)
        << QVariant("service_dropped") << none;
    QTest::newRow("no socket") << "no socket" << QByteArray() << "" << ipc
                               << "служба Skerry не запущена" << none << none;
    // The text says 0 seconds because outcomes gives the client 300 ms, which is less than one
    // whole second.
    QTest::newRow("no reply in time") << "hold" << QByteArray() << "" << int(Failure::Kind::Timeout)
                                      << "служба Skerry не ответила за 0 с" << none << none;
    // The empty text leaves the message unchecked for this row; the kind alone is compared.
    QTest::newRow("not JSON") << "answer" << QByteArray("{\"ok\":tru}\n") << "" << decode << ""
                              << none << none;
    QTest::newRow("not an object") << "answer" << QByteArray("[true]\n") << "" << decode
                                   << "ответ не объект JSON" << none << none;
    QTest::newRow("malformed UTF-8")
        << "answer" << QByteArray("{\"ok\":true,\"result\":\"\xff\xfe\"}\n") << "" << decode
        << "ответ не в кодировке UTF-8" << none << none;
    // The bytes C0 AF spell "/" (2F) in two bytes where one is enough. UTF-8 forbids such longer
    // forms, so the reply must be refused and not read as a slash.
    QTest::newRow("overlong UTF-8 slash")
        << "answer" << QByteArray("{\"ok\":true,\"result\":\"\xc0\xaf\"}\n") << "" << decode
        << "ответ не в кодировке UTF-8" << none << none;
  }

  void outcomes() {
    QFETCH(QString, how);
    QFETCH(QByteArray, reply);
    QFETCH(QString, result);
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QVariant, code);
    QFETCH(QVariant, retry);

    app::test::TempHome home;
    const app::Instance instance(QStringLiteral("default"));
    FakeCore core(instance.socketPath());
    // Without listen nothing accepts at the path, which is the whole setup of the "no socket" row.
    if (how != "no socket") QVERIFY(core.listen());
    if (how == "answer") core.script("status", {Answer::raw(reply)});
    if (how == "close") core.script("status", {Answer::close()});
    if (how == "hold") core.script("status", {Answer::hold()});
    IpcClient client(instance, /*replyTimeoutMs=*/300);

    const Reply got = callOnce(client, "status");
    if (result.isEmpty()) {
      QVERIFY(!got.ok());
      QCOMPARE(int(got.failure().kind), kind);
      if (!text.isEmpty()) QCOMPARE(got.failure().text, text);
      // Presence is compared before the value is read. A failed QCOMPARE leaves the function, so
      // the dereference below is reached only when the optional holds something.
      QCOMPARE(got.failure().code.has_value(), code.isValid());
      if (code.isValid()) QCOMPARE(*got.failure().code, code.toString());
      QCOMPARE(got.failure().retryAfterS.has_value(), retry.isValid());
      if (retry.isValid()) QCOMPARE(*got.failure().retryAfterS, retry.toLongLong());
    } else {
      QVERIFY2(got.ok(), qPrintable(got.failure().text));
      QCOMPARE(*got, QJsonDocument::fromJson(result.toUtf8()).object());
    }
    // Exactly one request shows that the client does not send the command again after a dropped
    // connection, a timeout or an unreadable reply.
    if (how != "no socket") QCOMPARE(core.requests().size(), 1);
  }

  // The request keeps "cmd" first and the parameters in the caller's order, byte for byte.
  void requestLines() {
    app::test::TempHome home;
    const app::Instance instance(QStringLiteral("default"));
    FakeCore core(instance.socketPath());
    QVERIFY(core.listen());
    core.setFallback(Answer::ok(QJsonObject{}));
    IpcClient client(instance);

    callOnce(client, "login_password",
             {{"storage_key", "files-example-ru"},
              {"login", "anna"},
              {"password", "пароль \"1\""},
              {"tenant", QJsonValue()}});
    callOnce(client, "pair_ignore_set",
             {{"id", "p1"}, {"patterns", QJsonArray{"*.bak", "node_modules"}}, {"n", 12000}});
    // A parameter named "cmd" takes over the value but not the place: the line sent is
    // {"cmd":"ping","x":true}, with no second "cmd" key.
    callOnce(client, "status", {{"x", true}, {"cmd", "ping"}});
    callOnce(client, "ping");

    const QList<QByteArray> expected = {
        "{\"cmd\":\"login_password\",\"storage_key\":\"files-example-ru\",\"login\":\"anna\","
        "\"password\":\"пароль \\\"1\\\"\",\"tenant\":null}\n",
        "{\"cmd\":\"pair_ignore_set\",\"id\":\"p1\",\"patterns\":[\"*.bak\",\"node_modules\"],"
        "\"n\":12000}\n",
        "{\"cmd\":\"ping\",\"x\":true}\n",
        "{\"cmd\":\"ping\"}\n",
    };
    QCOMPARE(core.requests(), expected);
  }

  void pingIsATruthValue() {
    app::test::TempHome home;
    const app::Instance instance(QStringLiteral("default"));
    IpcClient client(instance);
    QObject context;
    auto ping = [&] {
      return app::test::awaited<bool>([&](auto deliver) { client.ping(&context, deliver); });
    };
    // The same client is used before and after the core starts listening, so a failed first
    // attempt must not spoil later ones.
    QCOMPARE(ping(), false);  // no socket
    FakeCore core(instance.socketPath());
    QVERIFY(core.listen());
    // One answer serves each ping, in this order: an error reply and a dropped connection both
    // come out as false, and only the ok reply as true.
    core.script("ping", {Answer::error("занято"), Answer::close(),
                         Answer::ok(QJsonObject{{"pong", true}})});
    QCOMPARE(ping(), false);
    QCOMPARE(ping(), false);
    QCOMPARE(ping(), true);
  }

  // A request leaves as the call is made, with no turn of the event loop: a start-up that builds
  // and paints its window meanwhile does not hold its ping back. The core here is a plain socket
  // read without the event loop.
  void requestLeavesAtOnce() {
    app::test::TempHome home;
    const app::Instance instance(QStringLiteral("default"));
    const int listener = listenAt(instance);
    QVERIFY(listener >= 0);
    IpcClient client(instance);
    QObject context;
    client.call("ping", {}, &context, [](const Reply&) {});
    pollfd waiting{listener, POLLIN, 0};
    // This poll blocks the thread that owns the client, so no queued event can run meanwhile. A
    // connection that waited for the event loop would not show up, and poll would return 0 at the
    // limit.
    QCOMPARE(::poll(&waiting, 1, app::test::hangLimitMs()), 1);
    const int peer = ::accept(listener, nullptr, nullptr);
    QVERIFY(peer >= 0);
    pollfd readable{peer, POLLIN, 0};
    QCOMPARE(::poll(&readable, 1, app::test::hangLimitMs()), 1);
    char line[64] = {};
    const ssize_t n = ::read(peer, line, sizeof line - 1);
    ::close(peer);
    ::close(listener);
    // A failed read gives -1, and QByteArray takes a negative length as "up to the first zero
    // byte". Clamping to 0 keeps the length honest.
    QCOMPARE(QByteArray(line, int(std::max<ssize_t>(n, 0))), QByteArray("{\"cmd\":\"ping\"}\n"));
  }

  // A long reply that comes a few bytes at a time, each piece read before the next is sent, is
  // read whole: the line end is found in the last piece and what follows it is not taken.
  void replyInManySmallReads() {
    app::test::TempHome home;
    const app::Instance instance(QStringLiteral("default"));
    const int listener = listenAt(instance);
    QVERIFY(listener >= 0);

    QJsonArray names;
    // Quotes and backslashes are escaped in the JSON, so the cuts also fall inside escape
    // sequences.
    for (int i = 0; i < 2000; ++i) names.append(QStringLiteral("Отчёт \"%1\" \\ файл.txt").arg(i));
    const QJsonObject result{{"names", names}};
    // Compact output contains no line feed, so the only line end the client can find is the one
    // that opens the last piece.
    const QByteArray line =
        QJsonDocument(QJsonObject{{"ok", true}, {"result", result}}).toJson(QJsonDocument::Compact);
    // The "\r" of the line end closes one piece and its "\n" opens the next, with a second line.
    const QByteArray sent = line + "\r";
    const QByteArray after = "\n{\"ok\":false}\n";

    std::atomic<int> pieces = 0;
    std::thread server([&] {
      const int peer = ::accept(listener, nullptr, nullptr);
      if (peer < 0) return;
      char request[256];
      if (::read(peer, request, sizeof request) <= 0) return (void)::close(peer);
      // Pieces of 1 to 29 bytes, so that a character of two bytes is cut too.
      for (qsizetype at = 0, size = 1; at < sent.size(); at += size, size = size % 29 + 1) {
        // Sizes run 1, 2, up to 29, then 29 % 29 + 1 starts again at 1. The minimum trims the last
        // piece to what is left.
        const qsizetype n = std::min(size, sent.size() - at);
        // If the client has hung up, MSG_NOSIGNAL makes send return an error where SIGPIPE would
        // end the whole test process.
        if (::send(peer, sent.constData() + at, size_t(n), MSG_NOSIGNAL) != n) break;
        ++pieces;
        // The next piece leaves once the client has read this one.
        app::test::pollFor([&] {
          int queued = 1;
          // The queue length falls to 0 once the peer has read everything sent. A failing ioctl
          // also ends the wait.
          return ::ioctl(peer, SIOCOUTQ, &queued) != 0 || queued == 0;
        });
      }
      ::send(peer, after.constData(), size_t(after.size()), MSG_NOSIGNAL);
      ::close(peer);
    });
    IpcClient client(instance);
    const Reply got = callOnce(client, "list_children");
    // The join comes before the checks because a failed check returns at once, and destroying a
    // thread that is still joinable terminates the program. It also keeps the listener open while
    // the thread may use it.
    server.join();
    ::close(listener);
    QVERIFY2(got.ok(), qPrintable(got.failure().text));
    QCOMPARE(*got, result);
    // About 75 KB in pieces averaging 15 bytes makes some 5000 of them; a count under 1000 would
    // mean that the sending broke off early.
    QVERIFY(pieces > 1000);
  }

  // A caller that is gone by the time the reply arrives hears nothing.
  void goneCallerIsNotCalled() {
    app::test::TempHome home;
    const app::Instance instance(QStringLiteral("default"));
    FakeCore core(instance.socketPath());
    QVERIFY(core.listen());
    core.script("status", {Answer::hold()});
    IpcClient client(instance);
    bool called = false;
    // On the heap, so that it can be destroyed while the call is still pending.
    auto* context = new QObject;
    client.call("status", {}, context, [&](const Reply&) { called = true; });
    // The request must have reached the core first, so that the deletion falls between request and
    // reply.
    WAIT_FOR(core.held() == 1);
    delete context;
    core.answerHeld(0, Answer::ok(QJsonObject{}));
    // The client has read the answer once a second call made after it completes.
    callOnce(client, "ping");
    QCOMPARE(called, false);
  }
};

QTEST_GUILESS_MAIN(IpcTest)
#include "ipc_test.moc"
