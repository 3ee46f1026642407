#pragma once

// The app lock's process-wide flag: true while the application is unlocked. The login-request gate
// polls only while it is open, and system notifications ask for permission only then.

#include <QObject>

namespace app {

// A boolean that tells its listeners when it changes.
class ObservableFlag : public QObject {
  Q_OBJECT
 public:
  explicit ObservableFlag(bool value, QObject* parent = nullptr) : QObject(parent), value_(value) {}
  bool value() const { return value_; }
  // Emits changed only when the value differs.
  void set(bool value);

 Q_SIGNALS:
  void changed(bool value);

 private:
  bool value_;
};

// The flag of this process; it starts true (open).
ObservableFlag& appLockOpen();

}  // namespace app
