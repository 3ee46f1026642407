#pragma once

// The desktop application: the host's bridge with its answers to the interface, and the main
// window that shows the interface.

#include <QMainWindow>

#include <memory>

#include "file_provider_stand_in.h"
#include "host_channels.h"
#include "platform_bridge.h"
#include "result.h"

namespace app {
class SkerryApp;
}

namespace runner {

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr int kMinWidth = 880;
  static constexpr int kMinHeight = 560;
  // The frame it opens with.
  static constexpr int kWidth = 1100;
  static constexpr int kHeight = 720;
  // How long a start waits for the core's first answer before it shows the window anyway.
  static constexpr int kStartShowLimitMs = 200;

  // Shows the interface's root view, which it owns.
  explicit MainWindow(app::SkerryApp* root, QWidget* parent = nullptr);

  app::SkerryApp& root() const { return *root_; }

 private:
  app::SkerryApp* root_;
};

// Shows the window once the interface has its instance's first answer from the core (a status, or
// the error shown in its place), or after `limitMs` at the latest: with a core that answers at
// once, the window's first frame is its first status rather than the starting screen replaced a
// few milliseconds later.
void showWhenStarted(MainWindow& window, int limitMs = MainWindow::kStartShowLimitMs);

class Host {
 public:
  // Starts the interface on the bridge in a new main window (not yet shown), with the process
  // arguments; fails when the interface cannot start.
  static app::Result<std::unique_ptr<Host>> start(const QStringList& arguments);

  app::HostBridge& bridge() { return bridge_; }
  ShellServices& services() { return services_; }
  MainWindow& window() { return *window_; }

 private:
  explicit Host(std::filesystem::path fileProviderRegistry)
      : fileProvider_(std::move(fileProviderRegistry)) {}

  app::HostBridge bridge_;
  ShellServices services_{bridge_};
  StandInFileProvider fileProvider_;
  SystemDesktop desktop_;
  HostChannels channels_{bridge_, services_, fileProvider_, desktop_};
  // Goes first: the interface's states call the bridge until they are gone.
  std::unique_ptr<MainWindow> window_;
};

}  // namespace runner
