#pragma once

// The "Servers" group at the foot of the storage page: the servers added on this device (one
// instance each), the open one marked, opening, adding and removing one. It works on the registry
// only and sends no control command itself.

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "result.h"
#include "servers.h"

namespace app {

class AppState;
class L;
class MacGroup;
class MacRow;

// The entry's title, else its server, else "New server".
QString serverName(const L& l, const ServerEntry& entry);
// The user and the server (when it differs from the title) joined with " · "; none when neither.
std::optional<QString> serverSubtitle(const ServerEntry& entry);

class MacServersGroup : public QWidget {
  Q_OBJECT
 public:
  // Works on state.servers(); a failed removal goes to onError.
  MacServersGroup(AppState& state, std::function<void(const Failure&)> onError,
                  QWidget* parent = nullptr);
  ~MacServersGroup() override;

 private:
  struct Row;
  // Sets every text in place; rows are made only for servers not shown before.
  void render();
  // Asks for confirmation, then removes the server.
  void remove(const ServerEntry& entry);
  const L& l() const;

  QPointer<AppState> state_;
  QPointer<Servers> servers_;
  // The open server's state, whose changes (its language) redraw the group.
  QPointer<AppState> watched_;
  std::function<void(const Failure&)> onError_;
  MacGroup* group_;
  MacRow* add_;
  // The rows by instance id, in registry order; the group owns their widgets, this their records.
  QList<Row*> rows_;
};

}  // namespace app
