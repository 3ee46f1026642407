// The desktop application with the interface inside, against the real core (`sk-core serve` in a
// temporary home) and the fake company server, in the File Provider drive mode: signing in
// registers the instance's domain in the stand-in's registry, a change on the server reaches the
// driver's replica through the working set's signal, and signing out removes the domain.

#include <QFileInfo>
#include <QtTest>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "file_provider_extension.h"
#include "fp_driver.h"
#include "fp_manager.h"
#include "ipc.h"
#include "main_window.h"
#include "server_tree.h"
#include "servers.h"
#include "skfake/fake_server.h"
#include "state.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "ui/app_root.h"

using app::test::waitFor;

namespace {

const std::string kDomain = "ru.orlenta.skerry.default";

app::Reply direct(const QString& command, const app::Params& params = {}) {
  app::IpcClient client(app::Instance(QStringLiteral("default")));
  QObject context;
  return app::test::awaited<app::Reply>(
      [&](auto deliver) { client.call(command, params, &context, deliver); });
}

}  // namespace

class FileProviderCoreTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void domainFollowsTheSignIn() {
    app::test::TempHome home;
    sk::fake::Options options;
    options.tls = false;
    options.seed_demo = true;
    auto server = sk::fake::FakeServer::start(options);
    server->set_server_info({{"branding", {{"short_title", "Орлента"}}}});
    const auto demo = server->demo_credentials();
    const std::string root = server->root_of(server->personal_storage(demo.login));

    app::test::Program core(QStringLiteral(SK_CORE_BIN),
                            {"--instance", "default", "serve", "--no-mount"});
    WAIT_FOR2(direct("ping").ok() || core.process().state() == QProcess::NotRunning, core.errors());
    QVERIFY2(core.process().state() != QProcess::NotRunning, qPrintable(core.errors()));
    QVERIFY(direct("disk_mode_set", {{"mode", "file_provider"}}).ok());

    qputenv("SK_CORE_BIN", SK_CORE_BIN);
    auto started = runner::Host::start({});
    QVERIFY2(started.ok(), qPrintable(started.failure().text));
    runner::Host& host = *started.value();
    host.window().show();
    app::AppState* state = host.window().root().servers().state();
    WAIT_FOR(state->status().has_value());

    // The stand-in system's registry of this user, which the driver is given.
    const auto system = std::make_shared<fp::FileProviderManager>(
        home.path().toStdString() + "/Library/Application Support/FileProvider");
    const auto registered = [&] {
      const auto listed = system->domains();
      return listed.value.value_or(std::vector<fp::Domain>{});
    };
    QCOMPARE(registered(), std::vector<fp::Domain>{});

    QVERIFY(direct("add_storage", {{"server", QString::fromStdString(server->url())}}).ok());
    QVERIFY(direct("login_password", {{"login", QString::fromStdString(demo.login)},
                                      {"password", QString::fromStdString(demo.password)}})
                .ok());
    // Registered under the storage's title, once the server's branding has named it.
    WAIT_FOR((registered() == std::vector<fp::Domain>{{kDomain, "Орлента", true}}));
    // The interface tells the core where the domain's folder is.
    const QString folder =
        QString::fromStdString((system->domainFolder(kDomain) / "files").native());
    WAIT_FOR(state->disk().value("mount_point").toString() == folder);

    // The core binds the extension's socket in the container that the host made at its launch.
    WAIT_FOR(QFileInfo::exists(
        home.path() + "/Library/Group Containers/M4QZT7XW2P.ru.orlenta.skerry/default.sock"));
    fp::SignalListener signals(system->driverSocket());
    QVERIFY(signals.listening());
    fpdriver::Driver driver(
        std::make_shared<skfp::FileProviderExtension>(fp::Domain{kDomain, ""}, system));
    QVERIFY2(driver.enumerateAll(),
             driver.lastError() ? driver.lastError()->description.c_str() : "");
    QCOMPARE(driver.tree(), fpdriver::test::server_tree(*server, root));

    // A change on the server: the core's feed counts it, the interface signals the working set
    // and the driver follows it.
    WAIT_FOR(server->waiting_requests() > 0);
    const std::string added = server->put_file(root, "из ленты.txt", "новое");
    bool followed = true;
    WAIT_FOR([&] {
      const auto signal = signals.wait(std::chrono::milliseconds(0));
      if (signal && signal->domain == kDomain && signal->container == fp::kWorkingSet)
        followed = driver.followChanges();
      return !followed || driver.replicaItem(added) != nullptr;
    }());
    QVERIFY2(followed, driver.lastError() ? driver.lastError()->description.c_str() : "");
    QCOMPARE(driver.tree(), fpdriver::test::server_tree(*server, root));
    QCOMPARE(driver.faults(), std::vector<std::string>{});

    QVERIFY(direct("logout").ok());
    WAIT_FOR(registered().empty());
    qunsetenv("SK_CORE_BIN");
  }
};

QTEST_MAIN(FileProviderCoreTest)
#include "file_provider_core_test.moc"
