#pragma once

// The updates block: the update row drawn from the state's updater and, in full, the switch of
// the automatic checks. The full form stands on the settings page; the compact one, on the
// overview, takes no room unless there is an update to act on.

#include "ui/macos/widgets.h"

namespace app {

class AppState;

class MacUpdateGroup : public QWidget {
  Q_OBJECT
 public:
  MacUpdateGroup(AppState& state, bool compact, QWidget* parent = nullptr);
  bool compact() const { return compact_; }
  // Sets every text and value from the updater, the status and the language.
  void render();

 private:
  AppState& state_;
  bool compact_;
  MacGroup* group_;
  MacRow* row_;
  MacBadgeIcon* icon_;
  MacButton* button_;
  MacSpinner* spinner_;
  MacRow* autoRow_ = nullptr;
  MacSwitch* autoSwitch_ = nullptr;
};

}  // namespace app
