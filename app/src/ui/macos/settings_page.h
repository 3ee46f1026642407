#pragma once

// The "Settings" page: how the drive is presented, mounting at start, the service's autostart,
// the interface language, the network groups, AI agent access, updates and the application's
// identity. Most rows send a control command through the state, whose refresh brings the core's
// new values back into the controls; the autostart row runs the core's command line.

#include <QWidget>

#include <functional>
#include <optional>

#include "json_text.h"
#include "result.h"
#include "ui/macos/widgets.h"

namespace app {

class AppState;
class L;
class McpHost;
class MacNetworkGroups;
class MacUpdateGroup;

class MacSettingsPage : public MacPage {
  Q_OBJECT
 public:
  explicit MacSettingsPage(AppState& state, QWidget* parent = nullptr);

  // The autostart status text, none until the core's command line has answered.
  const std::optional<QString>& autostart() const { return autostart_; }
  // Sets every text and value from the state and the language.
  void render();

 Q_SIGNALS:
  // The autostart status text was read again (or could not be).
  void autostartChecked();

 private:
  using Action = std::function<void(std::function<void(Result<Done>)> done)>;
  // Runs the action; its failure is shown in the window's error alert.
  void _guard(Action action);
  void _checkAutostart();
  // A command through the state, its refresh included.
  Action command(const QString& name, const Params& params = {});
  void showLicenses();

  AppState& state_;
  std::optional<QString> autostart_;

  MacGroup* drive_;
  MacRow* modeRow_;
  MacPopup* mode_;
  MacRow* mountRow_;
  MacSwitch* mount_;
  MacRow* autostartRow_;
  MacSwitch* autostartSwitch_;
  MacGroup* general_;
  MacRow* languageRow_;
  MacPopup* language_;
  MacNetworkGroups* network_;
  McpHost* mcp_;
  MacUpdateGroup* updates_;
  MacGroup* about_;
  MacRow* version_;
  MacRow* rights_;
  MacRow* site_;
  MacRow* licenses_;
};

}  // namespace app
