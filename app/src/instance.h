#pragma once

// The interface's handle of one instance of the core: its id and the paths derived from it.

#include <QString>

namespace app {

class Instance {
 public:
  // The paths are worked out from $HOME (the empty text when unset) at construction.
  explicit Instance(QString id);

  const QString& id() const { return id_; }
  // The instance folder, which the core owns.
  const QString& root() const { return root_; }
  QString socketPath() const { return root_ + QStringLiteral("/control.sock"); }

 private:
  QString id_;
  QString root_;
};

}  // namespace app
