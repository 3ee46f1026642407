#pragma once

// One server of the registry as "servers.json" lists it.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace app {

struct ServerEntry {
  QString instance;
  QString title;
  QString server;  // without scheme and trailing "/"
  QString user;    // the user last seen

  static ServerEntry fromJson(const QJsonObject& object);
  // {"instance","title","server","user"} in this order.
  QByteArray toJson() const;
  bool operator==(const ServerEntry&) const = default;
};

}  // namespace app
