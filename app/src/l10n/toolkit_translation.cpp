#include "l10n/toolkit_translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <memory>

namespace app {

namespace {

struct Installed {
  QString language = QStringLiteral("en");
  bool loaded = true;
  std::unique_ptr<QTranslator> translator;
};

Installed& installed() {
  static Installed current;
  return current;
}

}  // namespace

bool useToolkitLanguage(const QString& language, const QString& folder) {
  // Qt's own texts beyond the translator (a file type's description, a calendar's names) follow
  // the default locale, so it follows the window's language rather than the system's.
  QLocale::setDefault(QLocale(language));
  Installed& current = installed();
  if (current.language == language) return current.loaded;
  if (current.translator) QCoreApplication::removeTranslator(current.translator.get());
  current.translator.reset();
  current.language = language;
  current.loaded = language == QStringLiteral("en");
  if (current.loaded) return true;
  auto translator = std::make_unique<QTranslator>();
  const QString from =
      folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
  // "qt_ru.qm" gathers the translations of Qt's modules (qtbase_ru.qm for the dialogs).
  if (!translator->load(QLocale(language), QStringLiteral("qt"), QStringLiteral("_"), from))
    return false;
  QCoreApplication::installTranslator(translator.get());
  current.translator = std::move(translator);
  current.loaded = true;
  return true;
}

QString toolkitLanguage() {
  return installed().language;
}

}  // namespace app
