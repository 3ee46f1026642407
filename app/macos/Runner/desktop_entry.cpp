#include "desktop_entry.h"

#include <QDir>

#include <algorithm>

#include "files.h"

namespace runner {

namespace {

// One argument of the Exec key: quoted, with the characters that quoting reserves escaped, then
// the backslashes escaped once more for the string value, and "%" doubled against field codes.
QString execArgument(const QString& text) {
  QString quoted;
  for (const QChar c : text) {
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
        c == QLatin1Char('\\'))
      quoted += QLatin1Char('\\');
    quoted += c;
  }
  quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
  quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
  return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

app::Result<QByteArray> desktopEntry(const QString& executable) {
  const bool control = std::any_of(executable.begin(), executable.end(), [](QChar c) {
    return c.unicode() < 0x20 || c.unicode() == 0x7f;
  });
  if (!QDir::isAbsolutePath(executable) || control)
    return app::Failure::of(app::Failure::Kind::Other,
                            QStringLiteral("путь приложения не годится для ярлыка: ") + executable);
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Skerry\n"
             "Exec=%1 %u\n"
             "Terminal=false\n"
             "NoDisplay=true\n"
             "MimeType=x-scheme-handler/skerry;\n")
      .arg(execArgument(executable))
      .toUtf8();
}

app::Result<app::Done> writeDesktopEntry(const QString& folder, const QString& executable) {
  const auto entry = desktopEntry(executable);
  if (!entry) return entry.failure();
  if (!QDir().mkpath(folder))
    return app::Failure::of(app::Failure::Kind::Other,
                            QStringLiteral("папка не создана: ") + folder);
  return app::writeFileAtomically(folder + QLatin1Char('/') + QLatin1String(kDesktopEntryName),
                                  *entry);
}

}  // namespace runner
