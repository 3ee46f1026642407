#pragma once

// The "Folders" page: every sync pair of the instance as one group with its state, its problems
// and its actions, and the button that opens the add-pair sheet. It keeps no data of its own: it
// renders in place from AppState's status, and every action is a command through AppState.call.

#include <QHash>
#include <QList>

#include "ui/macos/add_pair_sheet.h"
#include "ui/macos/widgets.h"

class QVBoxLayout;

namespace app {

class AppState;
class L;

class MacPairsPage : public MacPage {
  Q_OBJECT
 public:
  // An empty chooser is the system's folder dialog (for the add-pair sheet).
  explicit MacPairsPage(AppState& state, QWidget* parent = nullptr,
                        LocalFolderChooser chooser = {});

  // Sets every text and value from the state and the language.
  void render();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  class PairGroup;

  AppState& state_;
  LocalFolderChooser chooser_;
  MacButton* add_;
  MacGroup* empty_;
  MacRow* emptyRow_;
  QVBoxLayout* groupsLayout_;
  QHash<QString, PairGroup*> groups_;
};

}  // namespace app
