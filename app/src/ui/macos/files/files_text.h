#pragma once

// The texts of the files table that depend on a node record: its kind and its Size column.

#include <QJsonObject>
#include <QString>

#include "display.h"
#include "files/file_node.h"

namespace app {

class L;

// A node's kind: a folder by its "type", else by its name.
FileKind nodeKind(const QJsonObject& node);
// The Size column: the people it is shared with, else its links, else the file's size or the
// folder's item count; "—" where the value is missing.
QString nodeSizeText(const L& l, const QJsonObject& node);

}  // namespace app
