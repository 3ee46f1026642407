#include "app_lock.h"

namespace app {

void AppLock::setOpen(bool open) {
  if (open_ == open) return;
  open_ = open;
  Q_EMIT changed(open);
}

AppLock& appLockOpen() {
  static AppLock lock;
  return lock;
}

}  // namespace app
