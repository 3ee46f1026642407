/*
 * Holds the change-reporting flag and the process's one lock state, initially open.
 */
#include "app_lock.h"

namespace app {

void ObservableFlag::set(bool value) {
  if (value == value_) return;
  value_ = value;
  Q_EMIT changed(value);
}

ObservableFlag& appLockOpen() {
  static ObservableFlag flag(true);
  return flag;
}

}  // namespace app
