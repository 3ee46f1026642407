#pragma once

// The interface's entry and its root view. The entry loads the registry of servers and opens the
// active instance; the root view shows the window of the active instance and builds it afresh
// when another instance becomes active, so no screen of the previous instance is reused.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>

#include "platform_bridge.h"
#include "result.h"

namespace app {

class AppState;
class DesktopColorScheme;
class DesktopContrast;
class Servers;

// The window of one instance.
QWidget* makeShell(AppState& state, QWidget* parent);

class SkerryApp : public QWidget {
  Q_OBJECT
 public:
  // Shows the registry's active instance; the registry is loaded and lives as long as this view.
  explicit SkerryApp(std::unique_ptr<Servers> servers, QWidget* parent = nullptr);
  ~SkerryApp() override;

  Servers& servers() { return *servers_; }
  // The window of the active instance; none while no instance is open.
  QWidget* shell() const { return shell_; }

 private:
  void rebuild();

  std::unique_ptr<Servers> servers_;
  QPointer<QWidget> shell_;
  QPointer<AppState> shownState_;
};

// The window's appearance follows the desktop's colour scheme: dark or light as the scheme says,
// the palette's when the desktop has no preference; nothing is changed until the scheme is known.
// Starts the scheme.
void followDesktopAppearance(DesktopColorScheme& scheme);
// The window's contrast follows the desktop's: high while the desktop asks for it. Starts it.
void followDesktopContrast(DesktopContrast& contrast);

// The interface's entry: the registry under the home folder, with a state per instance that talks
// to this host, loaded and its active instance opened; the other instances' services are brought
// to this version in the background; pair links and shell commands (from the process arguments
// and the host) are taken; the appearance and the contrast follow the desktop's. Fails without a
// home folder.
Result<SkerryApp*> startInterface(HostBridge& host, const QStringList& arguments,
                                  QWidget* parent = nullptr);

}  // namespace app
