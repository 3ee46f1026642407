/*
 * Runs a core process against an in-process server and ties an AppState to it over IPC.
 * Construction goes server, core, state, then pings until the core answers. Commands sent through
 * direct() bypass the state, so signIn() refreshes after each one before reading the state.
 */
#include "support/real_core.h"

#include <QtTest>

#include "support/wait.h"

namespace app::test {

void builtInPlaces(sk::fake::FakeServer& fake) {
  sk::fake::Step fail;
  fail.status = 500;
  fake.script("GET places", {fail, fail, fail, fail, fail, fail, fail, fail});
}

RealCore::RealCore(const std::function<void(sk::fake::FakeServer&)>& prepare, Transport transport,
                   std::uint16_t port) {
  sk::fake::Options serverOptions;
  serverOptions.tls = transport == Transport::https;
  serverOptions.port = port;
  serverOptions.seed_demo = true;
  server = sk::fake::FakeServer::start(serverOptions);
  if (prepare) prepare(*server);
  core = std::make_unique<Program>(QStringLiteral(SK_CORE_BIN),
                                   QStringList{"--instance", "default", "serve", "--no-mount"});
  AppState::Options stateOptions;
  stateOptions.clock = &clock;
  stateOptions.console = [](const QString&) {};
  state =
      std::make_unique<AppState>(Instance(QStringLiteral("default")), host.bridge, stateOptions);
  const auto answers = [&] {
    // Each ping gets a context of its own that ends with the attempt; a ping that yields no value
    // counts as not answered.
    QObject context;
    return await<bool>([&](auto deliver) { state->ipc().ping(&context, deliver); }).value_or(false);
  };
  // An exited core ends the wait early too, so the check after it tells the two outcomes apart.
  WAIT_FOR2(answers() || core->process().state() == QProcess::NotRunning, core->errors());
  QVERIFY2(core->process().state() != QProcess::NotRunning, qPrintable(core->errors()));
}

// Members then go in reverse order: the core's process is ended before the server and the home it
// uses.
RealCore::~RealCore() {
  state->dispose();
  direct(QStringLiteral("quit"));
}

void RealCore::signIn() {
  const app::Reply added =
      direct(QStringLiteral("add_storage"), {{"server", QString::fromStdString(server->url())}});
  QVERIFY2(added.ok(), qPrintable(added.failure().text));
  QVERIFY(refresh());
  // first() needs a list that is not empty, which the refresh above has to fill.
  key = state->storages().first().value(QStringLiteral("key")).toString();
  const auto demo = server->demo_credentials();
  const app::Reply in = direct(QStringLiteral("login_password"),
                               {{"storage_key", key},
                                {"login", QString::fromStdString(demo.login)},
                                {"password", QString::fromStdString(demo.password)}});
  QVERIFY2(in.ok(), qPrintable(in.failure().text));
  QVERIFY(refresh());
  QVERIFY(state->loggedIn());
  login = demo.login;
}

// A refused command still comes back as a Reply, so callers check ok().
Reply RealCore::direct(const QString& command, const Params& params) {
  IpcClient client(Instance(QStringLiteral("default")));
  QObject context;
  return *await<Reply>([&](auto deliver) { client.call(command, params, &context, deliver); });
}

bool RealCore::refresh() {
  return await<Result<Done>>([&](auto deliver) { state->refresh(deliver); })->ok();
}

}  // namespace app::test
