#include "ui/app_root.h"

#include <QVBoxLayout>

#include <thread>

#include "instance.h"
#include "notify/os_notifications.h"
#include "platform/app_links.h"
#include "platform/color_scheme.h"
#include "servers.h"
#include "state.h"
#include "ui/macos/shell.h"
#include "ui/macos/widgets.h"
#include "ui/shell_commands.h"

namespace app {

QWidget* makeShell(AppState& state, QWidget* parent) {
  return new MacosShell(state, parent);
}

SkerryApp::SkerryApp(std::unique_ptr<Servers> servers, QWidget* parent)
    : QWidget(parent), servers_(std::move(servers)) {
  setObjectName(QStringLiteral("skerry-app"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  connect(servers_.get(), &Servers::changed, this, &SkerryApp::rebuild);
  rebuild();
}

SkerryApp::~SkerryApp() {
  // The shell refers to the registry's state: it goes first.
  delete shell_;
}

void SkerryApp::rebuild() {
  // Keyed by the state object: each opening of an instance makes a new one, and the registry
  // deletes the old one only later, so a new state never passes for the one shown.
  AppState* state = servers_->state();
  if (state == shownState_) return;
  if (shell_) {
    // The change may come from a control inside the old shell, whose handler is still running.
    shell_->hide();
    layout()->removeWidget(shell_);
    shell_->deleteLater();
    shell_ = nullptr;
    // Sheets, alerts and menus stand over the whole window, outside the shell, and hold the old
    // state: they go with the shell.
    for (QWidget* overlay : window()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (!overlay->property("macModal").toBool()) continue;
      overlay->hide();
      overlay->deleteLater();
    }
  }
  shownState_ = state;
  if (!state) return;
  shell_ = makeShell(*state, this);
  layout()->addWidget(shell_);
}

void followDesktopAppearance(DesktopColorScheme& scheme) {
  QObject::connect(&scheme, &DesktopColorScheme::changed, [](ColorScheme chosen) {
    if (chosen == ColorScheme::NoPreference)
      setMacAppearance(std::nullopt);
    else
      setMacAppearance(chosen == ColorScheme::Dark ? MacAppearance::Dark : MacAppearance::Light);
  });
  scheme.start();
}

void followDesktopContrast(DesktopContrast& contrast) {
  QObject::connect(&contrast, &DesktopContrast::changed,
                   [](Contrast chosen) { setMacHighContrast(chosen == Contrast::High); });
  contrast.start();
}

Result<SkerryApp*> startInterface(HostBridge& host, const QStringList& arguments, QWidget* parent) {
  const auto file = Servers::defaultRegistry();
  if (!file) return file.failure();
  // The session bus's handshake runs while the window is built instead of holding this thread
  // when the colour scheme first asks for the bus.
  std::thread busConnect([] { QDBusConnection::sessionBus(); });
  auto servers = std::make_unique<Servers>(*file, [&host](const QString& id) {
    auto* state = new AppState(Instance(id), host);
    wireOsNotifications(*state);
    return state;
  });
  servers->load();
  servers->updateOtherServices();
  listenForPairLinks(*servers, AppLinks::shared());
  ShellCommands::shared().listen(host, arguments);
  auto* app = new SkerryApp(std::move(servers), parent);
  busConnect.join();
  followDesktopAppearance(*new DesktopColorScheme(QDBusConnection::sessionBus(), app));
  followDesktopContrast(*new DesktopContrast(QDBusConnection::sessionBus(), app));
  return app;
}

}  // namespace app
