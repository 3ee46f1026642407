#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace app {

namespace {

QString errnoText(int number) {
  return QString::fromLocal8Bit(std::strerror(number));
}

Result<Done> io(const QString& what, int number) {
  return Failure::of(Failure::Kind::Other, what + QStringLiteral(": ") + errnoText(number));
}

}  // namespace

Result<Done> writeFileAtomically(const QString& path, const QByteArray& bytes, int mode) {
  // A name of its own for every write: two writers of one file (the window and a background pass)
  // never share a half-written part, and a link planted at a fixed name is never written through.
  QByteArray part = QFile::encodeName(path + QStringLiteral(".XXXXXX"));
  const int fd = ::mkostemp(part.data(), O_CLOEXEC);
  if (fd < 0) return io(path, errno);
  const auto fail = [&](int error) {
    ::close(fd);
    ::unlink(part.constData());
    return io(path, error);
  };
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += n;
  }
  if (mode != 0600 && ::fchmod(fd, mode_t(mode)) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::rename(part.constData(), QFile::encodeName(path).constData()) != 0) return fail(errno);
  ::close(fd);
  const int dir = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Done{};
}

bool validInstanceId(const QString& id) {
  static const QRegularExpression pattern(QStringLiteral("^(default|s[0-9]+)$"));
  return pattern.match(id).hasMatch();
}

Result<Done> removeInstanceFolder(const QString& parent, const QString& id) {
  if (!validInstanceId(id))
    return Failure::of(Failure::Kind::Other,
                       QStringLiteral("недопустимый идентификатор сервера «%1»").arg(id));
  if (parent.isEmpty() || !QDir::isAbsolutePath(parent))
    return Failure::of(Failure::Kind::Other,
                       QStringLiteral("каталог серверов не задан: «%1»").arg(parent));
  namespace fs = std::filesystem;
  const fs::path target = fs::path(QFile::encodeName(parent).toStdString()) / id.toStdString();
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(target, ec);
  if (ec || !fs::exists(status)) return Done{};
  // remove_all does not follow links: a link in the folder's place, or inside it, goes itself.
  fs::remove_all(target, ec);
  if (ec) return Failure::of(Failure::Kind::Other, QString::fromStdString(ec.message()));
  return Done{};
}

}  // namespace app
