#pragma once

// A node record of the server's listings as every files module reads it: its id, its kind, what
// it lets the user do, and where an external storage's entry lies.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace app {

using Node = QJsonObject;

// A node's id as text, as ids are compared and sent.
QString idOf(const Node& node);
bool isFolderNode(const Node& node);
bool isShortcut(const Node& node);
// An entry of an external storage, which has no id of the server.
bool isExternal(const Node& node);
// What the node lets the user do ("can"); empty when it says nothing.
QJsonObject canOf(const Node& node);
// An external entry's connection and its path inside it.
QString extConn(const Node& node);
QString extPath(const Node& node);
// A node as the server sent it, without the keys that name local files: only the core says where
// a file of this machine is.
Node fromServer(QJsonObject record);

}  // namespace app
