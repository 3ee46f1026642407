#pragma once

// File operations of the interface's own files.

#include <QByteArray>
#include <QString>

#include "result.h"

namespace app {

// Writes the file whole: a new file of its own beside it (0600), synced, renamed over the path,
// the folder synced. A failure leaves the old file and no part behind.
Result<Done> writeFileAtomically(const QString& path, const QByteArray& bytes);

// "default" or "s" followed by digits: the only ids whose folders the interface ever deletes.
bool validInstanceId(const QString& id);

// Deletes the folder named id inside parent with all it holds, never following a link (a link
// in its place is removed itself). Refuses an invalid id or parent before touching anything.
Result<Done> removeInstanceFolder(const QString& parent, const QString& id);

}  // namespace app
