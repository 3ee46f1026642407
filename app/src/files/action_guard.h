#pragma once

// The busy state of a page: how many of its actions run. Each action is counted from its start to
// its end, so a second action keeps the page busy after the first one ends.

#include <QObject>

#include <functional>

#include "result.h"

namespace app {

class ActionGuard : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  bool busy() const { return running_ > 0; }
  int running() const { return running_; }

  // Runs the action; when it fails, failed gets the failure. The count falls once it ends.
  void run(const std::function<void(std::function<void(Result<Done>)>)>& action,
           std::function<void(const Failure&)> failed);

 Q_SIGNALS:
  void changed();

 private:
  int running_ = 0;
};

}  // namespace app
