/*
 * Reads single facts out of a node's JSON record and keeps no state; a key that is missing or of
 * another type reads as an empty object or false, so chained lookups need no checks first.
 */
#include "files/file_node.h"

#include "json_text.h"

namespace app {

QString idOf(const Node& node) {
  return textOrEmpty(node.value(QStringLiteral("id")));
}

bool isFolderNode(const Node& node) {
  return node.value(QStringLiteral("type")).toString() == QStringLiteral("folder");
}

bool isShortcut(const Node& node) {
  return node.value(QStringLiteral("shortcut")).isObject();
}

bool isExternal(const Node& node) {
  return node.value(QStringLiteral("external")).isObject();
}

QJsonObject canOf(const Node& node) {
  return node.value(QStringLiteral("can")).toObject();
}

QString extConn(const Node& node) {
  return textOrEmpty(
      node.value(QStringLiteral("external")).toObject().value(QStringLiteral("conn")));
}

QString extPath(const Node& node) {
  return textOrEmpty(
      node.value(QStringLiteral("external")).toObject().value(QStringLiteral("path")));
}

// The record is taken by value, so the caller's own keeps its keys and only the returned copy
// loses them.
Node fromServer(QJsonObject record) {
  record.remove(QStringLiteral("offline_path"));
  record.remove(QStringLiteral("local_path"));
  return record;
}

}  // namespace app
