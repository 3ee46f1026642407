/*
 * Counts an action before starting it and uncounts it when its callback fires, so an action must
 * call that callback exactly once, on failure too.
 */
#include "files/action_guard.h"

#include <QPointer>

namespace app {

void ActionGuard::run(const std::function<void(std::function<void(Result<Done>)>)>& action,
                      std::function<void(const Failure&)> failed) {
  ++running_;
  Q_EMIT changed();
  // The callback may come after the page is gone; it then touches nothing and reports nothing.
  QPointer<ActionGuard> self(this);
  action([self, failed = std::move(failed)](const Result<Done>& result) {
    if (!self) return;
    --self->running_;
    Q_EMIT self->changed();
    if (!result && failed) failed(result.failure());
  });
}

}  // namespace app
