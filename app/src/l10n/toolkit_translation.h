#pragma once

// The toolkit's own texts (the platform's file dialogs, their buttons and messages) in the
// window's language, from the translations Qt ships.

#include <QString>

namespace app {

// Installs Qt's translation of the language ("ru", "en") on the application in place of the one
// installed before; English is Qt's own and needs none. The folder holds Qt's "qt_*.qm" files
// (empty: where this Qt keeps them). False when the language's file cannot be loaded, and the
// toolkit then speaks English.
bool useToolkitLanguage(const QString& language, const QString& folder = {});
// The language installed last ("en" before any).
QString toolkitLanguage();

}  // namespace app
