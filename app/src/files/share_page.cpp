/*
 * Connects a page to its controller's change signal; with a null controller nothing is connected
 * and canRender() stays false.
 */
#include "files/share_page.h"

#include "files/share_controller.h"

namespace app {

SharePage::SharePage(ShareController* controller, bool macStyle, LFn l, QWidget* parent)
    : AdaptivePage(macStyle, std::move(l), parent), c_(controller) {
  if (c_) connect(c_, &ShareController::changed, this, &SharePage::scheduleRender);
}

}  // namespace app
