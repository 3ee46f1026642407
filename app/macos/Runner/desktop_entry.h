#pragma once

// The desktop learns that links of the application's scheme ("skerry://…") open with it from a
// desktop entry in the user's applications folder, which the application writes at every start
// so that it names the executable that runs now.

#include <QByteArray>
#include <QString>

#include "result.h"

namespace runner {

inline constexpr const char* kDesktopEntryName = "skerry.desktop";

// The entry that runs the executable with the link. Fails for a path the entry cannot hold
// (control characters, not absolute).
app::Result<QByteArray> desktopEntry(const QString& executable);

// Writes the entry into the folder (made when missing) as a new file renamed over the old one, so
// that a link at its name is replaced, never written through; an entry already as it should be is
// kept.
app::Result<app::Done> writeDesktopEntry(const QString& folder, const QString& executable);

}  // namespace runner
