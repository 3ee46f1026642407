/*
 * Converts one registry entry between its struct and JSON: reading passes the value of each of the
 * four keys through textOrEmpty, and writing goes through OrderedJson so that the keys keep their
 * order.
 */
#include "server_entry.h"

#include "json_text.h"

namespace app {

ServerEntry ServerEntry::fromJson(const QJsonObject& object) {
  return {textOrEmpty(object.value(QStringLiteral("instance"))),
          textOrEmpty(object.value(QStringLiteral("title"))),
          textOrEmpty(object.value(QStringLiteral("server"))),
          textOrEmpty(object.value(QStringLiteral("user")))};
}

QByteArray ServerEntry::toJson() const {
  return OrderedJson()
      .set(QStringLiteral("instance"), instance)
      .set(QStringLiteral("title"), title)
      .set(QStringLiteral("server"), server)
      .set(QStringLiteral("user"), user)
      .bytes();
}

}  // namespace app
