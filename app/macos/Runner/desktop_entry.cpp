#include "desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <optional>

#include "file_io.h"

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

// The commands on a file, as the file managers offer them: each runs the application with its
// verb and the file, which a running window takes over the hand-over socket.
struct FileCommand {
  const char* id;
  const char* verb;
  const char* name;
  const char* nameRu;
};
constexpr FileCommand kFileCommands[] = {
    {"share", "--share", "Share", "Поделиться"},
    {"link", "--link", "Copy public link", "Скопировать публичную ссылку"},
    {"colleague-link", "--colleague-link", "Copy link for colleagues",
     "Скопировать ссылку для коллег"},
    {"info", "--info", "Info", "Свойства"},
};

app::Result<QString> execOf(const QString& executable) {
  const bool control = std::any_of(executable.begin(), executable.end(), [](QChar c) {
    return c.unicode() < 0x20 || c.unicode() == 0x7f;
  });
  if (!QDir::isAbsolutePath(executable) || control)
    return app::Failure::of(app::Failure::Kind::Other,
                            QStringLiteral("путь приложения не годится для ярлыка: ") + executable);
  return execArgument(executable);
}

// The actions list and one group per command, after an entry's own keys.
QString fileCommandActions(const QString& exec) {
  QString ids;
  QString groups;
  for (const auto& command : kFileCommands) {
    ids += QLatin1String(command.id) + QLatin1Char(';');
    groups += QStringLiteral("\n[Desktop Action %1]\nName=%2\nName[ru]=%3\nExec=%4 %5 %f\n")
                  .arg(QLatin1String(command.id), QLatin1String(command.name),
                       QString::fromUtf8(command.nameRu), exec, QLatin1String(command.verb));
  }
  return QStringLiteral("Actions=") + ids + QLatin1Char('\n') + groups;
}

// Writes the bytes as the named file of the folder (made when missing), as a new file renamed
// over the old one; an unchanged file is left alone: no write and no sync on every start.
app::Result<app::Done> writeEntry(const QString& folder, const char* name, const QByteArray& bytes,
                                  int mode) {
  if (!QDir().mkpath(folder))
    return app::Failure::of(app::Failure::Kind::Other,
                            QStringLiteral("папка не создана: ") + folder);
  const QString path = folder + QLatin1Char('/') + QLatin1String(name);
  if (regularFileBytes(path, bytes.size()) == bytes) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) == 0 &&
        (status.st_mode & 07777) == mode_t(mode))
      return app::Done{};
  }
  return app::writeFileAtomically(path, bytes, mode);
}

}  // namespace

app::Result<QByteArray> desktopEntry(const QString& executable) {
  const auto exec = execOf(executable);
  if (!exec) return exec.failure();
  return (QStringLiteral("[Desktop Entry]\n"
                         "Type=Application\n"
                         "Name=Skerry\n"
                         "Exec=%1 %u\n"
                         "Terminal=false\n"
                         "NoDisplay=true\n"
                         "MimeType=x-scheme-handler/skerry;\n")
              .arg(*exec) +
          fileCommandActions(*exec))
      .toUtf8();
}

app::Result<QByteArray> serviceMenu(const QString& executable) {
  const auto exec = execOf(executable);
  if (!exec) return exec.failure();
  return (QStringLiteral("[Desktop Entry]\n"
                         "Type=Service\n"
                         "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
                         "MimeType=all/allfiles;application/octet-stream;\n"
                         "X-KDE-Submenu=Skerry\n") +
          fileCommandActions(*exec))
      .toUtf8();
}

app::Result<app::Done> writeDesktopEntry(const QString& folder, const QString& executable) {
  const auto entry = desktopEntry(executable);
  if (!entry) return entry.failure();
  return writeEntry(folder, kDesktopEntryName, *entry, 0600);
}

app::Result<app::Done> writeServiceMenu(const QString& folder, const QString& executable) {
  const auto menu = serviceMenu(executable);
  if (!menu) return menu.failure();
  // The file manager runs the commands of a menu in the user's own folder only when the file may
  // be executed: by its owner alone.
  return writeEntry(folder, kServiceMenuName, *menu, 0700);
}

}  // namespace runner
