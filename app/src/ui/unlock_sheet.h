#pragma once

// The sheet that stands in for the system's own authentication prompt: it asks for the account
// password over the window and has it checked by PAM (platform/system_unlock).

#include <QString>

#include <functional>

#include "platform/system_unlock.h"

class QWidget;

namespace app {

class L;

// Asks for the account password in a sheet over the window of place, showing why, and checks it
// away from the event loop. done runs on the event loop, and not at all once place is gone.
void systemUnlock(const L& l, const QString& reason, QWidget* place,
                  std::function<void(LockCheck)> done, PamOptions options = {});

}  // namespace app
