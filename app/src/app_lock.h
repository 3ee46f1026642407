#pragma once

// The app lock: one observable flag for the whole process. While it is closed the window asks the
// core for nothing on its own (login requests, notification permission). It starts open.

#include <QObject>

namespace app {

class AppLock : public QObject {
  Q_OBJECT
 public:
  bool open() const { return open_; }
  // Notifies only when the value changes.
  void setOpen(bool open);

 Q_SIGNALS:
  void changed(bool open);

 private:
  bool open_ = true;
};

// The process's one flag.
AppLock& appLockOpen();

}  // namespace app
