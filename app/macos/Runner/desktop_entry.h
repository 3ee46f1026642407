#pragma once

// The desktop learns that links of the application's scheme ("skerry://…") open with it from a
// desktop entry in the user's applications folder, which the application writes at every start
// so that it names the executable that runs now. The same start writes the commands on a file
// (share, the public link, the link for colleagues, the details) where the file managers read
// them: the entry's actions, and a service menu of KDE's file manager.

#include <QByteArray>
#include <QString>

#include "result.h"

namespace runner {

inline constexpr const char* kDesktopEntryName = "skerry.desktop";
inline constexpr const char* kServiceMenuName = "skerry.desktop";

// The entry that runs the executable with the link, and with a verb and a file for each action.
// Fails for a path the entry cannot hold (control characters, not absolute).
app::Result<QByteArray> desktopEntry(const QString& executable);
// The service menu with the same actions, on every file.
app::Result<QByteArray> serviceMenu(const QString& executable);

// Writes the entry into the folder (made when missing) as a new file renamed over the old one, so
// that a link at its name is replaced, never written through; an entry already as it should be is
// kept.
app::Result<app::Done> writeDesktopEntry(const QString& folder, const QString& executable);
// The same for the service menu, made executable by its owner alone (~/.local/share/kio/
// servicemenus).
app::Result<app::Done> writeServiceMenu(const QString& folder, const QString& executable);

}  // namespace runner
