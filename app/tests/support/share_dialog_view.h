#pragma once

// The share dialog in a view of its own, its mail going to a recording sheet: shared by the tests
// against the scripted core and those against the real one.

#include <QJsonObject>
#include <QtTest>

#include "files/share_controller.h"
#include "files/share_dialog.h"
#include "support/page_view.h"
#include "support/recording_sheet.h"
#include "support/views.h"
#include "ui/adaptive_ui.h"

namespace app::test {

struct ShareDialogView : PageView {
  explicit ShareDialogView(bool ru) : PageView(ru, {560, 760}) {}
  ~ShareDialogView() { closePages(); }

  void open(AppState& state, const QJsonObject& node, ShareTab initial) {
    page = show(new ShareDialogPage(state, node, true, initial, lang(), &sheet));
  }

  RecordingSheet sheet;
  ShareDialogPage* page = nullptr;
};

inline void tap(QWidget* widget) {
  click(widget);
}

}  // namespace app::test
