#include "desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <optional>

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

// The bytes of the regular file at the path, not through a link; none for anything else.
std::optional<QByteArray> regularFileBytes(const QString& path, qsizetype limit) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<QByteArray> bytes;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= limit) {
    QByteArray read(qsizetype(status.st_size), Qt::Uninitialized);
    if (::read(fd, read.data(), size_t(read.size())) == ssize_t(read.size())) bytes = read;
  }
  ::close(fd);
  return bytes;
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
  const QString path = folder + QLatin1Char('/') + QLatin1String(kDesktopEntryName);
  // Unchanged, it is left alone: no write and no sync on every start.
  if (regularFileBytes(path, entry->size()) == *entry) return app::Done{};
  return app::writeFileAtomically(path, *entry);
}

}  // namespace runner
