#pragma once

// An AppState of the instance "default" against a scripted core, a fake clock and a host whose
// methods answer as the test says and record every call.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <memory>

#include "platform_bridge.h"
#include "state.h"
#include "support/fake_clock.h"
#include "support/fake_core.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace app::test {

class RecordingHost {
 public:
  // Answers the method with the value (and records its calls); without this it is not implemented.
  void answer(const char* channel, const char* method, HostAnswer answer) {
    const QString name = QString::fromLatin1(method);
    bridge.setHandler(QString::fromLatin1(channel), name,
                      [this, name, answer](const HostArgs& args, HostBridge::Reply reply) {
                        calls.append({name, args});
                        reply(answer);
                      });
  }
  QStringList methods() const {
    QStringList out;
    for (const auto& call : calls) out << call.first;
    return out;
  }
  // "method:key=value,…" of every call, in order.
  QStringList described() const {
    QStringList out;
    for (const auto& [method, args] : calls) {
      QStringList parts;
      for (const auto& [key, value] : args) parts << key + "=" + value.toString();
      out << method + ":" + parts.join(",");
    }
    return out;
  }

  HostBridge bridge;
  QList<QPair<QString, HostArgs>> calls;
};

struct StateFixture {
  explicit StateFixture(std::optional<QString> updateSelftest = std::nullopt)
      : core(Instance(QStringLiteral("default")).socketPath()) {
    core.listen();
    core.script(QStringLiteral("ping"), {Answer::ok(QJsonObject{{"pong", true}})});
    AppState::Options options;
    options.clock = &clock;
    options.launcher.pollIntervalMs = 1;
    options.console = [this](const QString& line) { console << line; };
    options.updateSelftest = std::move(updateSelftest);
    state = std::make_unique<AppState>(Instance(QStringLiteral("default")), host.bridge, options);
    QObject::connect(state.get(), &AppState::changed, [this] { ++notified; });
  }

  // Runs start() to its end; the test fails when it does not end.
  void start() {
    const auto ended =
        await<bool>([&](auto deliver) { state->start([deliver] { deliver(true); }); });
    QVERIFY2(ended.has_value(), "the state's start did not end");
  }
  // A refresh or a command, to its end; one that does not end fails the test (and gives a
  // failure).
  Result<Done> refresh() {
    return ended(await<Result<Done>>([&](auto deliver) { state->refresh(deliver); }), "refresh");
  }
  Reply call(const QString& command, const Params& params = {}) {
    QObject context;
    return ended(
        await<Reply>([&](auto deliver) { state->call(command, params, &context, deliver); }),
        command);
  }
  // Waits until the core has had `n` requests in all.
  bool requests(int n) {
    return waitFor("the requests", [&] { return core.requests().size() >= n; }) &&
           core.requests().size() == n;
  }
  // Lets the work under way settle: a round trip of its own through the core and the host.
  // The test fails when the round trip does not end.
  void settle() {
    QObject context;
    IpcClient probe(Instance(QStringLiteral("default")));
    const auto answered = await<bool>([&](auto deliver) { probe.ping(&context, deliver); });
    core.script(QStringLiteral("ping"), {Answer::ok(QJsonObject{{"pong", true}})});
    QVERIFY2(answered.has_value(), "the work under way did not settle");
  }

  template <class T>
  static Result<T> ended(std::optional<Result<T>> got, const QString& what) {
    if (got) return *got;
    const QString text = what + QStringLiteral(" did not end");
    QTest::qFail(qPrintable(text), __FILE__, __LINE__);
    return Failure::of(Failure::Kind::Timeout, text);
  }

  TempHome home;
  FakeClock clock;
  FakeCore core;
  RecordingHost host;
  QStringList console;
  std::unique_ptr<AppState> state;
  int notified = 0;
};

// An object from JSON text.
inline QJsonObject object(const char* json) {
  return QJsonDocument::fromJson(json).object();
}

// The commands the core received, without the pings.
inline QStringList commands(const FakeCore& core) {
  QStringList out = core.commands();
  out.removeAll(QStringLiteral("ping"));
  return out;
}

}  // namespace app::test
