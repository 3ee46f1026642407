// The settings page and its AI agent group against the scripted core, with a small script in place
// of the core's command line (its answers are files the test writes): the drive rows as the
// status makes them, the autostart row, the language and version rows, the agent model's rules,
// and screenshots of the whole page.

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include "build_info.h"
#include "l10n/app_localizations.h"
#include "support/files.h"
#include "support/screenshot.h"
#include "support/state_fixture.h"
#include "support/views.h"
#include "support/wait.h"
#include "ui/macos/mcp_settings.h"
#include "ui/macos/settings_page.h"
#include "ui/macos/shell.h"
#include "ui/macos/widgets.h"

using app::MacAlert;
using app::MacGroup;
using app::MacPopup;
using app::MacRow;
using app::MacSettingsPage;
using app::MacSwitch;
using app::McpClient;
using app::McpModel;
using app::test::Answer;
using app::test::choose;
using app::test::click;
using app::test::object;
using app::test::Opened;
using app::test::StateFixture;

namespace {

// The core's command line as a script: every run is logged; the output, standard error and exit
// code of "a b c" come from the files out-a_b_c, err-a_b_c and code-a_b_c beside it.
class ScriptCore {
 public:
  ScriptCore() {
    const QString path =
        app::test::writeScript(dir_.path() + QStringLiteral("/sk-core"),
                               "#!/bin/sh\n"
                               "dir=$(dirname \"$0\")\n"
                               "shift 2\n"
                               "echo \"$*\" >> \"$dir/runs.log\"\n"
                               "key=$(echo \"$*\" | tr ' ' '_')\n"
                               "[ -f \"$dir/out-$key\" ] && cat \"$dir/out-$key\"\n"
                               "[ -f \"$dir/err-$key\" ] && cat \"$dir/err-$key\" >&2\n"
                               "[ -f \"$dir/code-$key\" ] && exit $(cat \"$dir/code-$key\")\n"
                               "exit 0\n");
    qputenv("SK_CORE_BIN", path.toUtf8());
  }
  ~ScriptCore() { qunsetenv("SK_CORE_BIN"); }

  void answer(const QString& args, const QByteArray& out, int code = 0,
              const QByteArray& err = {}) {
    const QString key = QString(args).replace(QLatin1Char(' '), QLatin1Char('_'));
    write(QStringLiteral("out-") + key, out);
    write(QStringLiteral("err-") + key, err);
    write(QStringLiteral("code-") + key, QByteArray::number(code));
  }
  QStringList runs() const {
    QFile file(dir_.path() + QStringLiteral("/runs.log"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

 private:
  void write(const QString& name, const QByteArray& bytes) {
    app::test::writeAll(dir_.path() + QLatin1Char('/') + name, bytes);
  }
  QTemporaryDir dir_;
};

const QByteArray kOff = "Автозапуск: выключен; служба: отвечает\n";
const QByteArray kOn = "Автозапуск: включён; служба: отвечает\n";

// The core's agent list: one client of each kind the rules tell apart.
const QByteArray kClients =
    R"json({"entry":"{\"skerry\":{\"command\":\"/opt/sk-core\"}}","clients":[
  {"id":"gigacode-cli","title":"GigaCode (CLI и Desktop)","auto":true,"detected":false,"connected":false},
  {"id":"gigacode-ide","title":"GigaCode (GigaIDE, JetBrains)","auto":false,"detected":false,"connected":false},
  {"id":"claude-code","title":"Claude Code","auto":true,"detected":true,"connected":true},
  {"id":"cursor","title":"Cursor","auto":true,"detected":true,"connected":false},
  {"id":"vscode","title":"VS Code","auto":true,"detected":"yes","connected":false},
  {"id":"other","title":"Другой клиент MCP","auto":false,"detected":false,"connected":false}]})json";

QJsonObject status(const QString& language, const QJsonObject& disk = {},
                   const QJsonObject& extra = {}) {
  QJsonObject out{{"version", "0.1.95"}, {"contract", "1.27"}, {"ui_language", language}};
  if (!disk.isEmpty()) out["disk"] = disk;
  for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

// The request lines of a command, without the line feed.
QStringList sent(const StateFixture& f, const QString& command) {
  QStringList out;
  for (const QByteArray& line : f.core.requests())
    if (line.contains("\"cmd\":\"" + command.toUtf8() + "\""))
      out << QString::fromUtf8(line).trimmed();
  return out;
}

// A state over the scripted core with the given status, and the settings page on screen.
struct Page {
  explicit Page(const QJsonObject& reply, const QByteArray& autostart = kOff) {
    script.answer(QStringLiteral("service status"), autostart);
    f.core.script("status", {Answer::ok(reply)});
    f.core.script("network_settings",
                  {Answer::ok(object(R"({"proxy_mode":"system","ca":[],"speed_down_kbs":0,)"
                                     R"("speed_up_kbs":0})"))});
    f.start();
    window.resize(760, 900);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* accent = new app::MacAccent;
    layout->addWidget(accent);
    page = new MacSettingsPage(*f.state);
    accent->setContent(page);
    window.show();
    WAIT_FOR(page->autostart().has_value());
  }
  template <class T = QWidget>
  T* find(const QString& key) const {
    return page->findChild<T*>(key);
  }
  bool shown(const QString& key) const { return find(key)->isVisibleTo(page); }
  void respond(const QJsonObject& reply) {
    f.core.script("status", {Answer::ok(reply)});
    QVERIFY(f.refresh().ok());
  }
  // The page's agent group once its model is loaded.
  McpModel& mcp() { return page->findChild<app::McpHost*>()->model(); }

  ScriptCore script;
  StateFixture f;
  QWidget window;
  MacSettingsPage* page = nullptr;
};

}  // namespace

class SettingsPageTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void init() { app::setMacAnimations(false); }

  // The drive group as the status's disk object makes it.
  void driveRows_data() {
    QTest::addColumn<QJsonObject>("disk");
    QTest::addColumn<bool>("modeRow");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("mountRow");
    QTest::addColumn<QString>("mountSubtitle");
    QTest::addColumn<bool>("mountOn");
    QTest::newRow("no mode: no choice, no footer, mounting offered")
        << object(R"({"label":"Work","mount_on_start":true})") << false << "" << true << "Work"
        << true;
    QTest::newRow("file provider: nothing to mount")
        << object(R"({"mode":"file_provider","mount_on_start":true})") << true << "file_provider"
        << false << "Skerry" << true;
    QTest::newRow("network drive without label or volume")
        << object(R"({"mode":"webdav","mount_on_start":false})") << true << "webdav" << true
        << "Skerry" << false;
    QTest::newRow("volume when there is no label")
        << object(R"({"mode":"webdav","volume":"Vol","mount_on_start":"true"})") << true << "webdav"
        << true << "Vol" << false;
    // Where the core cannot mount, no switch that could only fail; where it can, as before.
    QTest::newRow("network drive that cannot be mounted")
        << object(R"({"mode":"webdav","mountable":false,"mount_on_start":true})") << true
        << "webdav" << false << "Skerry" << true;
    QTest::newRow("no mode, cannot be mounted")
        << object(R"({"mountable":false,"mount_on_start":true})") << false << "" << false
        << "Skerry" << true;
    QTest::newRow("network drive that can be mounted")
        << object(R"({"mode":"webdav","mountable":true,"mount_on_start":true})") << true << "webdav"
        << true << "Skerry" << true;
  }
  void driveRows() {
    QFETCH(QJsonObject, disk);
    QFETCH(bool, modeRow);
    QFETCH(QString, mode);
    QFETCH(bool, mountRow);
    QFETCH(QString, mountSubtitle);
    QFETCH(bool, mountOn);
    Page p(status("en", disk));
    QCOMPARE(p.shown("settings-drive-mode"), modeRow);
    QCOMPARE(p.find<MacGroup>("settings-drive")->footer().isEmpty(), !modeRow);
    if (modeRow) QCOMPARE(p.find<MacPopup>("disk-mode")->value().toString(), mode);
    QCOMPARE(p.shown("settings-mount"), mountRow);
    QCOMPARE(p.find<MacRow>("settings-mount")->subtitle(), mountSubtitle);
    QCOMPARE(p.find<MacSwitch>("settings-mount-switch")->value(), mountOn);
    QVERIFY(p.shown("settings-autostart"));
  }

  // The drive controls send their commands; the switch follows the status, so a refused change
  // snaps back and the failure is shown.
  void driveCommands() {
    Page p(status("en", object(R"({"mode":"webdav","mount_on_start":false})")));
    p.f.core.script("disk_mode_set", {Answer::ok(QJsonObject{})});
    choose(p.find<MacPopup>("disk-mode"), 0);
    WAIT_FOR(p.f.core.count("disk_mode_set") == 1);
    QCOMPARE(sent(p.f, "disk_mode_set"),
             QStringList{R"({"cmd":"disk_mode_set","mode":"file_provider"})"});

    p.f.core.script("mount",
                    {Answer::error("Политика организации запрещает диск на этом устройстве")});
    click(p.find("settings-mount-switch"));
    WAIT_FOR(!MacAlert::openAlerts(p.page).isEmpty());
    QCOMPARE(MacAlert::openAlerts(p.page).first()->message(),
             "Политика организации запрещает диск на этом устройстве");
    QCOMPARE(p.find<MacSwitch>("settings-mount-switch")->value(), false);
    MacAlert::openAlerts(p.page).first()->finish(true);

    p.respond(status("en", object(R"({"mode":"webdav","mount_on_start":true})")));
    QVERIFY(p.find<MacSwitch>("settings-mount-switch")->value());
    p.f.core.script("unmount", {Answer::ok(QJsonObject{{"ok", true}})});
    p.f.core.script(
        "status",
        {Answer::ok(status("en", object(R"({"mode":"webdav","mount_on_start":false})")))});
    click(p.find("settings-mount-switch"));
    WAIT_FOR(!p.find<MacSwitch>("settings-mount-switch")->value());
    QCOMPARE(sent(p.f, "unmount"), QStringList{R"({"cmd":"unmount"})"});
  }

  // The autostart row: unknown, then the command line's text; switching runs install or
  // uninstall and reads the status again; a command line that cannot run leaves it unknown.
  void autostart() {
    {
      Page p(status("en"), kOff);
      QCOMPARE(p.find<MacRow>("settings-autostart")->subtitle(),
               "Автозапуск: выключен; служба: отвечает");
      auto* toggle = p.find<MacSwitch>("settings-autostart-switch");
      QVERIFY(!toggle->value());
      QVERIFY(toggle->isEnabled());
      p.script.answer("service status", kOn);
      QSignalSpy checked(p.page, &MacSettingsPage::autostartChecked);
      click(toggle);
      WAIT_FOR(checked.count() == 1);
      QVERIFY(toggle->value());
      QCOMPARE(p.script.runs(),
               (QStringList{"service status", "service install", "service status"}));
      // A non-zero exit is not reported: the text read afterwards tells.
      p.script.answer("service uninstall", "", 1, "нет systemctl\n");
      click(toggle);
      WAIT_FOR(checked.count() == 2);
      QVERIFY(toggle->value());
      QVERIFY(MacAlert::openAlerts(p.page).isEmpty());
      QCOMPARE(p.script.runs().mid(3), (QStringList{"service uninstall", "service status"}));
    }
    {
      // The core's executable cannot be run: no subtitle, the switch stays disabled.
      StateFixture f;
      f.core.script("status", {Answer::ok(status("en"))});
      f.start();
      qputenv("SK_CORE_BIN", QDir::temp().filePath(QStringLiteral("no-such-core")).toUtf8());
      MacSettingsPage page(*f.state);
      QSignalSpy checked(&page, &MacSettingsPage::autostartChecked);
      WAIT_FOR(checked.count() == 1);
      qunsetenv("SK_CORE_BIN");
      QVERIFY(!page.autostart());
      QVERIFY(page.findChild<MacRow*>("settings-autostart")->subtitle().isEmpty());
      QVERIFY(!page.findChild<MacSwitch*>("settings-autostart-switch")->isEnabled());
    }
  }

  // The language pop-up shows the stored language (the empty value for none) and sends the code;
  // "Same as system" sends an empty language. The version row leaves out a missing contract.
  void languageAndVersion() {
    Page p(status("ru"));
    auto* language = p.find<MacPopup>("settings-language");
    QCOMPARE(language->value().toString(), "ru");
    QCOMPARE(language->shownLabel(), "Русский");
    QCOMPARE(p.find<MacRow>("settings-version")->subtitle(),
             "Протокол клиента 1.27  ·  Инстанс: default");
    QCOMPARE(p.find<MacRow>("settings-language-row")->title(), "Язык интерфейса");

    p.f.core.script("set_ui_language", {Answer::ok(QJsonObject{})});
    p.f.core.script("status", {Answer::ok(QJsonObject{{"version", "0.1.95"}})});
    choose(language, 0);
    WAIT_FOR(p.f.core.count("set_ui_language") == 1);
    QCOMPARE(sent(p.f, "set_ui_language"),
             QStringList{R"({"cmd":"set_ui_language","language":""})"});
    WAIT_FOR(p.find<MacRow>("settings-version")->subtitle() !=
             "Протокол клиента 1.27  ·  Инстанс: default");
    QCOMPARE(language->value().toString(), "");
    QCOMPARE(p.find<MacRow>("settings-version")->subtitle(),
             app::windowL(*p.f.state).pick("Instance: default", "Инстанс: default"));

    choose(language, 2);
    WAIT_FOR(p.f.core.count("set_ui_language") == 2);
    QCOMPARE(sent(p.f, "set_ui_language").last(), R"({"cmd":"set_ui_language","language":"en"})");
  }

  // The window's last sidebar entry opens this page; without an agent status there is no agent
  // group.
  void inTheWindow() {
    ScriptCore script;
    script.answer("service status", kOff);
    StateFixture f;
    f.core.script("status", {Answer::ok(status("en"))});
    app::MacosShell shell(*f.state);
    shell.resize(980, 700);
    shell.show();
    f.start();
    app::MacWindow* window = shell.macWindow();
    click(window->findChild<QWidget*>("sidebar-5"));
    auto* page = qobject_cast<MacSettingsPage*>(window->page(5));
    QVERIFY(page != nullptr && page->isVisible());
    QCOMPARE(page->title(), "Settings");
    WAIT_FOR(f.core.count("mcp_status") == 1);
    f.settle();
    QVERIFY(page->findChild<QWidget*>("settings-mcp") == nullptr);
    QVERIFY(!page->findChild<app::McpHost*>()->isVisibleTo(page));
  }

  // Every group of the page follows the one before by the groups' own spacing, the network groups
  // too: nothing stands between them while the network has no error.
  void groupsFollowTheGroupSpacing() {
    Page p(status("en"));
    WAIT_FOR(p.find("net-proxy")->isVisible());
    QCoreApplication::processEvents();
    QList<QWidget*> groups;
    for (const char* key :
         {"settings-drive", "settings-general", "net-proxy", "net-ca", "net-speed"})
      groups << p.find(key);
    for (int i = 1; i < groups.size(); ++i) {
      const int bottom = groups[i - 1]->mapTo(p.page, QPoint(0, groups[i - 1]->height())).y();
      const int top = groups[i]->mapTo(p.page, QPoint(0, 0)).y();
      QVERIFY2(top == bottom, qPrintable(QString("%1: %2 px after the group before")
                                             .arg(groups[i]->objectName())
                                             .arg(top - bottom)));
    }
  }

  // Choosing proxy modes keeps the user's place: the page scrolls only when the user scrolls it.
  void proxyModesKeepThePlace() {
    Page p(status("ru"));
    // As high as the smallest window; focus follows the clicks only in the active window.
    p.window.resize(760, 560);
    p.window.activateWindow();
    WAIT_FOR(app::test::active(&p.window));
    auto* mode = p.find<app::MacPopup>("net-proxy-mode");
    WAIT_FOR(mode->isVisible());
    QScrollBar* bar = p.page->scrollArea()->verticalScrollBar();
    // The proxy row near the top of the view.
    bar->setValue(mode->mapTo(p.page->scrollArea()->widget(), QPoint(0, 0)).y() - 120);
    const int place = bar->value();
    QVERIFY(place > 0);
    p.f.core.script("proxy_set", {Answer::ok(object(R"({"proxy_mode":"system"})"))});
    app::test::choose(mode, 2);  // "Свой": the form opens below the row
    QVERIFY(p.find("net-proxy-url")->isVisible());
    QCoreApplication::processEvents();
    QCOMPARE(bar->value(), place);
    app::test::choose(mode, 0);  // "Как в системе": saved at once, the form goes
    WAIT_FOR(p.f.core.count("proxy_set") == 1 && mode->active());
    QVERIFY(!p.find("net-proxy-url")->isVisible());
    QCoreApplication::processEvents();
    QCOMPARE(bar->value(), place);

    // Tab still brings the control it reaches into view.
    bar->setValue(0);
    p.find("net-down")->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), p.find("net-up"));
    const int upTop = p.find("net-up")->mapTo(p.page->scrollArea()->viewport(), QPoint(0, 0)).y();
    QVERIFY(bar->value() > 0);
    QVERIFY(upTop >= 0 && upTop < p.page->scrollArea()->viewport()->height());
  }

  // The about rows: the web site opens in the browser; the licences sheet holds the build label,
  // the legal notice and the components.
  void licenses() {
    Page p(status("en"));
    Opened opened({QStringLiteral("https")});
    click(p.find("settings-site"));
    QCOMPARE(opened.urls, QList<QUrl>{QUrl(app::build::kWebSite)});
    QCOMPARE(p.find<MacRow>("settings-version")->title(),
             app::buildLabel(app::windowL(*p.f.state)));
    QVERIFY(p.find<MacRow>("settings-rights")->subtitle().startsWith("Developer: "));
    click(p.find("settings-licenses"));
    WAIT_FOR(!app::MacSheet::openSheets(p.page).isEmpty());
    QWidget* sheet = app::MacSheet::openSheets(p.page).first();
    QCOMPARE(sheet->findChild<app::MacLabel*>("licenses-version")->text(),
             app::buildLabel(app::windowL(*p.f.state)));
    QCOMPARE(sheet->findChild<app::MacLabel*>("licenses-notice")->text(),
             p.find<MacRow>("settings-rights")->title() + "\n" +
                 p.find<MacRow>("settings-rights")->subtitle());
    QVERIFY(sheet->findChild<app::MacLabel*>("licenses-list")->text().contains("Qt 6 — LGPL-3.0"));
    click(sheet->findChild<QWidget*>("licenses-done"));
    WAIT_FOR(app::MacSheet::openSheets(p.page).isEmpty());
    app::test::forEachLook([&](const app::L& l) {
      p.respond(status(l.isRu() ? "ru" : "en"));
      click(p.find("settings-licenses"));
      WAIT_FOR(!app::MacSheet::openSheets(p.page).isEmpty());
      app::test::saveScreenshot(&p.window, QStringLiteral("settings-licenses"));
      app::MacSheet::openSheets(p.page).first()->finish();
      WAIT_FOR(app::MacSheet::openSheets(p.page).isEmpty());
    });
  }

  // A refresh that changed nothing creates no widget and paints nothing.
  void refreshChangesNothing() {
    Page p(status("en", object(R"({"mode":"webdav","mount_on_start":true})")));
    p.script.answer("mcp clients --json", kClients);
    p.f.core.script("mcp_status", {Answer::ok(object(R"({"enabled":true,"allowed":true})"))});
    p.mcp().load();
    WAIT_FOR(p.find("mcp-client-other") != nullptr);
    app::test::PaintCounter paints(&p.window);
    paints.settle();
    const int widgets = p.window.findChildren<QWidget*>().size();
    QVERIFY(p.f.refresh().ok());
    QCOMPARE(p.window.findChildren<QWidget*>().size(), widgets);
    QCOMPARE(paints.paints(), 0);
  }

  // The agent model's rules, without a window.
  void agentPolicyForbids() {
    {
      ScriptCore script;
      script.answer("mcp clients --json", kClients);
      StateFixture f;
      f.core.script("status", {Answer::ok(status("en"))});
      f.core.script("mcp_status", {Answer::ok(object(R"({"enabled":true,"allowed":true})"))});
      f.start();
      McpModel model(*f.state);
      QSignalSpy changed(&model, &McpModel::changed);
      model.load();
      WAIT_FOR(model.clients().size() == 6);
      // An earlier action's message is not shown while the policy forbids.
      for (const McpClient& client : model.clients())
        if (client.id == "gigacode-ide") model.act(client);
      QCOMPARE(*model.message(), "Configuration copied");
      f.core.script("mcp_status", {Answer::ok(object(R"({"enabled":true,"allowed":false})"))});
      bool loaded = false;
      model.load([&] { loaded = true; });
      WAIT_FOR(loaded);
      const auto en = app::makeLEn();
      QCOMPARE(app::mcpSubtitle(*en, model), "Your organization has disabled AI agent access");
      QVERIFY(app::mcpVisible(model).isEmpty());
    }

    // On the page: the switch off and disabled, no client rows.
    Page p(status("en"));
    p.f.core.script("mcp_status", {Answer::ok(object(R"({"enabled":true,"allowed":false})"))});
    auto* host = p.page->findChild<app::McpHost*>();
    bool again = false;
    host->model().load([&] { again = true; });
    WAIT_FOR(again && host->group() != nullptr);
    auto* toggle = p.find<MacSwitch>("mcp-switch");
    QVERIFY(!toggle->value());
    QVERIFY(!toggle->isEnabled());
    QVERIFY(p.page->findChildren<MacRow*>(QRegularExpression("^mcp-client-")).isEmpty());
    QCOMPARE(p.find<MacGroup>("settings-mcp")->footer(),
             "Your organization has disabled AI agent access");
    // The access row's badge: sparkles.
    auto* badge = qobject_cast<app::MacBadgeIcon*>(p.find<MacRow>("mcp-access")->leading());
    QVERIFY(badge != nullptr);
    QCOMPARE(badge->glyph(), app::MacGlyph::Sparkles);
  }

  // Which clients have rows, their subtitles and buttons; copying and connecting.
  void agentClients() {
    Page p(status("en"));
    p.script.answer("mcp clients --json", kClients);
    p.f.core.script("mcp_status", {Answer::ok(object(R"({"enabled":false,"allowed":true})"))});
    McpModel& model = p.mcp();
    bool loaded = false;
    model.load([&] { loaded = true; });
    WAIT_FOR(loaded);
    QVERIFY(p.shown("settings-mcp"));
    auto* toggle = p.find<MacSwitch>("mcp-switch");
    QVERIFY(!toggle->value());

    // A failing "mcp_set": the footer shows it, the switch keeps its state.
    p.f.core.script("mcp_set", {Answer::error("настройки не сохранились")});
    click(toggle);
    WAIT_FOR(model.message().has_value());
    QCOMPARE(p.find<MacGroup>("settings-mcp")->footer(), "настройки не сохранились");
    QVERIFY(!toggle->value());
    QCOMPARE(sent(p.f, "mcp_set"), QStringList{R"({"cmd":"mcp_set","enabled":true})"});

    p.f.core.script("mcp_set", {Answer::ok(object(R"({"enabled":true,"allowed":true})"))});
    click(toggle);
    WAIT_FOR(p.find("mcp-client-other") != nullptr);
    QVERIFY(toggle->value());
    QStringList rows;
    for (QWidget* row : p.find<MacGroup>("settings-mcp")->rows()) rows << row->objectName();
    // Not on this computer and not connected: gigacode-cli, and vscode ("detected" is not true).
    QCOMPARE(rows, (QStringList{"mcp-access", "mcp-client-gigacode-ide", "mcp-client-claude-code",
                                "mcp-client-cursor", "mcp-client-other"}));
    const auto row = [&](const char* id) {
      return p.find<MacRow>(QStringLiteral("mcp-client-") + id);
    };
    QCOMPARE(row("claude-code")->subtitle(), "Connected");
    QVERIFY(p.find(QStringLiteral("mcp-act-claude-code")) == nullptr);
    QCOMPARE(row("cursor")->subtitle(), "Found on this computer");
    QCOMPARE(p.find<app::MacButton>("mcp-act-cursor")->text(), "Connect");
    QCOMPARE(row("gigacode-ide")->subtitle(),
             "Settings, GigaCode, MCP: add a Local (STDIO) server, take the command and arguments "
             "from the configuration");
    QCOMPARE(row("other")->title(), "Other MCP client");
    QCOMPARE(p.find<app::MacButton>("mcp-act-other")->text(), "Copy configuration");

    // Copying puts exactly the core's entry on the clipboard.
    QGuiApplication::clipboard()->clear();
    click(p.find("mcp-act-other"));
    QCOMPARE(QGuiApplication::clipboard()->text(), R"({"skerry":{"command":"/opt/sk-core"}})");
    QCOMPARE(p.find<MacGroup>("settings-mcp")->footer(), "Configuration copied");

    // Connecting: a refusal shows the core's trimmed error; success reads the list again.
    p.script.answer("mcp install --client cursor", "", 2,
                    "Ошибка: настройки клиента не разобрались: строка 1\n");
    // Each attempt notifies twice: its message, then the list read again.
    QSignalSpy changes(&model, &McpModel::changed);
    click(p.find("mcp-act-cursor"));
    WAIT_FOR(changes.count() == 2);
    QCOMPARE(p.find<MacGroup>("settings-mcp")->footer(),
             "Ошибка: настройки клиента не разобрались: строка 1");
    p.script.answer("mcp install --client cursor", "");
    QByteArray connected = kClients;
    connected.replace(R"("cursor","title":"Cursor","auto":true,"detected":true,"connected":false)",
                      R"("cursor","title":"Cursor","auto":true,"detected":true,"connected":true)");
    p.script.answer("mcp clients --json", connected);
    click(p.find("mcp-act-cursor"));
    WAIT_FOR(changes.count() == 4);
    QVERIFY(p.find(QStringLiteral("mcp-act-cursor")) == nullptr);
    QCOMPARE(row("cursor")->subtitle(), "Connected");
    QCOMPARE(p.find<MacGroup>("settings-mcp")->footer(), "Cursor: connected, restart the client");

    // Switching off hides the rows and keeps the list.
    p.f.core.script("mcp_set", {Answer::ok(object(R"({"enabled":false,"allowed":true})"))});
    click(toggle);
    WAIT_FOR(p.find<MacGroup>("settings-mcp")->rowCount() == 1);
    QCOMPARE(model.clients().size(), 6);
  }

  // The whole page with the agent group listing clients, and with the policy forbidding agents.
  void screenshots() {
    for (const bool forbidden : {false, true}) {
      Page p(
          status("en", object(R"({"mode":"webdav","label":"Skerry — Work","mount_on_start":true})"),
                 QJsonObject{{"update", QJsonObject{{"enabled", true}}}}),
          kOn);
      p.script.answer("mcp clients --json", kClients);
      p.f.core.script("mcp_status",
                      {Answer::ok(QJsonObject{{"enabled", true}, {"allowed", !forbidden}})});
      bool loaded = false;
      p.mcp().load([&] { loaded = true; });
      WAIT_FOR(loaded && (forbidden || p.mcp().clients().size() == 6));
      p.window.resize(760, 1620);
      app::test::forEachLook([&](const app::L& l) {
        p.respond(
            status(l.isRu() ? "ru" : "en",
                   object(R"({"mode":"webdav","label":"Skerry — Work","mount_on_start":true})"),
                   QJsonObject{{"update", QJsonObject{{"enabled", true}}}}));
        QCOMPARE(app::test::cutLabels(&p.window), QStringList());
        app::test::saveScreenshot(&p.window, forbidden ? QStringLiteral("settings-page-forbidden")
                                                       : QStringLiteral("settings-page"));
      });
    }

    // A core that cannot mount: the drive group without the mounting switch.
    {
      Page p(status("en", object(R"({"mode":"webdav","mountable":false,"mount_on_start":true})")));
      p.window.resize(760, 900);
      app::test::forEachLook([&](const app::L& l) {
        p.respond(status(l.isRu() ? "ru" : "en",
                         object(R"({"mode":"webdav","mountable":false,"mount_on_start":true})")));
        QVERIFY(!p.shown("settings-mount"));
        app::test::saveScreenshot(&p.window, QStringLiteral("settings-page-not-mountable"));
      });
    }

    // The smallest window after "Custom" and then "System" were chosen, where the user was.
    Page p(status("en"));
    p.window.resize(760, 560);
    p.window.activateWindow();
    WAIT_FOR(app::test::active(&p.window));
    auto* mode = p.find<app::MacPopup>("net-proxy-mode");
    WAIT_FOR(mode->isVisible());
    QScrollBar* bar = p.page->scrollArea()->verticalScrollBar();
    bar->setValue(mode->mapTo(p.page->scrollArea()->widget(), QPoint(0, 0)).y() - 120);
    const int place = bar->value();
    p.f.core.script("proxy_set", {Answer::ok(object(R"({"proxy_mode":"system"})"))});
    app::test::choose(mode, 2);
    app::test::choose(mode, 0);
    WAIT_FOR(p.f.core.count("proxy_set") == 1 && mode->active());
    app::test::forEachLook([&](const app::L& l) {
      p.respond(status(l.localeName()));
      QCOMPARE(bar->value(), place);
      app::test::saveScreenshot(&p.window, QStringLiteral("settings-after-proxy-change"));
    });
  }
};

QTEST_MAIN(SettingsPageTest)
#include "settings_page_test.moc"
