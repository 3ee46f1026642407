// The settings page against the real core: `sk-core serve` in a temporary home, signed in to the
// in-process fake company server. Every switch goes to the core and comes back through the status
// it reports; the agent group lists the clients of the core's own command line and "Connect" has
// the core write the client's configuration into the temporary home. Only the service manager is
// stood in for (a test has no user session of systemd): a recording systemctl.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/real_core.h"
#include "support/screenshot.h"
#include "support/views.h"
#include "support/wait.h"
#include "ui/macos/mcp_settings.h"
#include "ui/macos/settings_page.h"
#include "ui/macos/widgets.h"

using app::MacAlert;
using app::MacGroup;
using app::MacPopup;
using app::MacRow;
using app::MacSettingsPage;
using app::MacSwitch;
using app::test::choose;
using app::test::click;

namespace {

// The core's executable with the system's service manager stood in for: "service ..." runs the
// core's own command line on a recording systemctl of this folder (which keeps whether the unit
// is enabled); everything else runs the real core.
class ServiceManagerStandIn {
 public:
  ServiceManagerStandIn() {
    write(QStringLiteral("systemctl"),
          "#!/bin/sh\n"
          "dir=$(dirname \"$0\")\n"
          "echo \"$*\" >> \"$dir/systemctl.log\"\n"
          "case \"$2\" in\n"
          "enable) touch \"$dir/enabled\" ;;\n"
          "disable) rm -f \"$dir/enabled\" ;;\n"
          "is-enabled) [ -f \"$dir/enabled\" ] || exit 1 ;;\n"
          "esac\n"
          "exit 0\n");
    const QString core =
        write(QStringLiteral("sk-core"), QByteArray("#!/bin/sh\n"
                                                    "dir=$(dirname \"$0\")\n"
                                                    "if [ \"$3\" = service ]; then exec '") +
                                             SK_LAUNCH_HOST + "' systemd \"$dir\" \"$@\"; fi\n" +
                                             "exec '" + SK_CORE_BIN + "' \"$@\"\n");
    qputenv("SK_CORE_BIN", core.toUtf8());
  }
  ~ServiceManagerStandIn() { qunsetenv("SK_CORE_BIN"); }
  // The systemctl calls, one line each.
  QStringList calls() const {
    QFile file(dir_.path() + QStringLiteral("/systemctl.log"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

 private:
  QString write(const QString& name, const QByteArray& script) {
    return app::test::writeScript(dir_.path() + QLatin1Char('/') + name, script);
  }
  QTemporaryDir dir_;
};

// The recording service manager, in place before the core starts.
struct WithServices {
  ServiceManagerStandIn services;
};

// The real core signed in to the fake server, and the settings page over its state.
struct CorePage : WithServices, app::test::RealCore {
  explicit CorePage(const std::function<void(sk::fake::FakeServer&)>& prepare = {})
      : app::test::RealCore([&](sk::fake::FakeServer& fake) {
          if (prepare) prepare(fake);
          // An agent application that is on this computer, as its configuration folder tells.
          QVERIFY(QDir::home().mkpath(QStringLiteral(".cursor")));
        }) {
    app::setMacAnimations(false);
    signIn();
  }
  ~CorePage() { window.reset(); }

  void open() {
    window = std::make_unique<QWidget>();
    window->resize(760, 1620);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* accent = new app::MacAccent;
    layout->addWidget(accent);
    page = new MacSettingsPage(*state);
    accent->setContent(page);
    window->show();
    WAIT_FOR(page->autostart().has_value());
  }
  QJsonObject disk() { return direct("status")->value("disk").toObject(); }
  template <class T = QWidget>
  T* find(const QString& key) const {
    return page->findChild<T*>(key);
  }
  bool shown(const QString& key) const {
    QWidget* widget = find(key);
    return widget != nullptr && widget->isVisibleTo(page);
  }
  app::McpModel& mcp() { return page->findChild<app::McpHost*>()->model(); }

  std::unique_ptr<QWidget> window;
  MacSettingsPage* page = nullptr;
};

}  // namespace

class SettingsCoreTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // Drive mode, the mounting switch's absence where the core cannot mount, language and
  // autostart, each sent and shown as the core reports it afterwards.
  void switchesAgainstTheRealCore() {
    CorePage r;
    r.open();

    // The drive mode: the network drive, then the Finder sidebar, as the core keeps it.
    auto* mode = r.find<MacPopup>("disk-mode");
    choose(mode, 1);
    WAIT_FOR(mode->value().toString() == "webdav");
    QCOMPARE(r.disk().value("mode").toString(), "webdav");
    // This core runs without mounting ("serve --no-mount"): it says it cannot mount, and no
    // switch is offered that could only fail.
    WAIT_FOR(r.disk().value("mountable") == QJsonValue(false));
    QVERIFY(r.refresh());
    QVERIFY(!r.shown("settings-mount"));
    QCOMPARE(r.disk().value("mount_on_start"), QJsonValue(true));

    choose(mode, 0);
    WAIT_FOR(mode->value().toString() == "file_provider");
    QCOMPARE(r.disk().value("mode").toString(), "file_provider");
    QVERIFY(!r.shown("settings-mount"));

    // The language: Russian, then the system's again (stored as none).
    auto* language = r.find<MacPopup>("settings-language");
    choose(language, 1);
    WAIT_FOR(r.page->title() == "Настройки");
    QCOMPARE(language->value().toString(), "ru");
    QCOMPARE(r.direct("status")->value("ui_language").toString(), "ru");
    choose(language, 0);
    WAIT_FOR(language->value().toString().isEmpty());
    QVERIFY(r.direct("status")->value("ui_language").isNull());

    // Autostart through the core's command line and the service manager.
    const QString unit = r.home.path() + "/.config/systemd/user/ru.orlenta.skerry.default.service";
    auto* autostart = r.find<MacSwitch>("settings-autostart-switch");
    QVERIFY(!autostart->value());
    QCOMPARE(r.find<MacRow>("settings-autostart")->subtitle(),
             "Автозапуск: выключен; служба: отвечает");
    QSignalSpy checked(r.page, &MacSettingsPage::autostartChecked);
    click(autostart);
    WAIT_FOR(checked.count() == 1);
    QVERIFY(autostart->value());
    QCOMPARE(r.find<MacRow>("settings-autostart")->subtitle(),
             "Автозапуск: включён; служба: отвечает");
    QVERIFY(QFile::exists(unit));
    click(autostart);
    WAIT_FOR(checked.count() == 2);
    QVERIFY(!autostart->value());
    QVERIFY(!QFile::exists(unit));
    const QString name = "ru.orlenta.skerry.default.service";
    QCOMPARE(r.services.calls(),
             (QStringList{"--user is-enabled " + name, "--user daemon-reload",
                          "--user enable " + name, "--user restart " + name,
                          "--user is-enabled " + name, "--user disable --now " + name,
                          "--user daemon-reload", "--user is-enabled " + name}));
  }

  // The agent group: consent on, the clients of `mcp clients --json`, "Connect" writing the
  // client's configuration, consent off.
  void agentsAgainstTheRealCore() {
    CorePage r;
    r.open();
    WAIT_FOR(r.shown("settings-mcp"));
    auto* toggle = r.find<MacSwitch>("mcp-switch");
    QVERIFY(!toggle->value());
    QVERIFY(r.find<MacGroup>("settings-mcp")->rowCount() == 1);

    click(toggle);
    WAIT_FOR(r.find(QStringLiteral("mcp-act-cursor")) != nullptr);
    QVERIFY(toggle->value());
    QCOMPARE(r.direct("mcp_status")->value("enabled"), QJsonValue(true));
    // Applications that are not on this computer and cannot be set up by hand have no row.
    QVERIFY(r.find(QStringLiteral("mcp-client-claude-desktop")) == nullptr);
    QVERIFY(r.shown("mcp-client-other"));
    QVERIFY(r.shown("mcp-client-sourcecraft"));
    QCOMPARE(r.find<MacRow>("mcp-client-cursor")->subtitle(), "Found on this computer");
    QVERIFY(!r.mcp().entry().isEmpty());

    click(r.find("mcp-act-cursor"));
    WAIT_FOR(r.find(QStringLiteral("mcp-act-cursor")) == nullptr);
    QCOMPARE(r.find<MacRow>("mcp-client-cursor")->subtitle(), "Connected");
    QCOMPARE(r.find<MacGroup>("settings-mcp")->footer(), "Cursor: connected, restart the client");
    QFile config(r.home.path() + "/.cursor/mcp.json");
    QVERIFY(config.open(QIODevice::ReadOnly));
    const QJsonObject entry = QJsonDocument::fromJson(config.readAll())
                                  .object()
                                  .value("mcpServers")
                                  .toObject()
                                  .value("skerry")
                                  .toObject();
    QCOMPARE(entry.value("command").toString(), QFileInfo(SK_CORE_BIN).canonicalFilePath());
    QCOMPARE(entry.value("args").toArray(), (QJsonArray{"--instance", "default", "mcp"}));

    click(toggle);
    WAIT_FOR(r.find<MacGroup>("settings-mcp")->rowCount() == 1);
    QVERIFY(!toggle->value());
    QCOMPARE(r.direct("mcp_status")->value("enabled"), QJsonValue(false));
  }

  // The organisation's policy forbids agents: the switch is off and cannot be changed.
  void agentsForbiddenByPolicy() {
    CorePage r([](sk::fake::FakeServer& server) {
      server.set_policy(nlohmann::json{{"mcp_allowed", false}});
    });
    WAIT_FOR(r.direct("mcp_status")->value("allowed") == QJsonValue(false));
    r.open();
    WAIT_FOR(r.shown("settings-mcp"));
    auto* toggle = r.find<MacSwitch>("mcp-switch");
    QVERIFY(!toggle->value());
    QVERIFY(!toggle->isEnabled());
    QCOMPARE(r.find<MacGroup>("settings-mcp")->footer(),
             "Your organization has disabled AI agent access");
    QCOMPARE(r.find<MacGroup>("settings-mcp")->rowCount(), 1);
  }
};

QTEST_MAIN(SettingsCoreTest)
#include "settings_core_test.moc"
