#pragma once

// What the share dialog and the pages it opens have in common: the dialog's controller, and a
// render that follows every change of it.

#include <QJsonObject>
#include <QPointer>

#include "files/share_controller.h"
#include "ui/adaptive_page.h"

namespace app {

class SharePage : public AdaptivePage {
  Q_OBJECT
 public:
  SharePage(ShareController* controller, bool macStyle, LFn l, QWidget* parent = nullptr);

  ShareController* controller() const { return c_; }

 protected:
  bool canRender() const override { return bool(c_); }

  QPointer<ShareController> c_;
};

}  // namespace app
