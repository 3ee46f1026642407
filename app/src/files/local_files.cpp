/*
 * Maps server nodes to local file names and keeps copies of them in folders that belong to the
 * current user. PrivateCache::dir walks from the base folder down one level at a time, making
 * missing levels and checking each through its descriptor. An open copy goes through a fixed
 * order: openCopyPath picks a path, sealFetched turns the file written there into a stamp, and
 * rememberFetched stores that stamp. A later openCopyPath compares the file with the stored stamp,
 * so a copy edited by hand is left alone and a numbered folder beside it is used.
 */
#include "files/local_files.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "file_io.h"
#include "instance/interface_cache.h"
#include "json_text.h"

namespace app {

namespace {

// Room left in a safe id for the "-<n>" of a second open folder and a thumbnail's version.
constexpr int kMaxIdBytes = 160;

QString optText(const QJsonValue& value) {
  return presentText(value).value_or(QString());
}

// Must run before any other system call can overwrite errno.
QString errnoText() {
  return QString::fromLocal8Bit(std::strerror(errno));
}

Failure unsafe(const QString& path) {
  return Failure::of(Failure::Kind::Other,
                     QStringLiteral("папка «%1» небезопасна: это ссылка или папка другого "
                                    "пользователя")
                         .arg(path));
}

Failure cannotOpen(const QString& path, const QString& why) {
  return Failure::of(Failure::Kind::Other,
                     QStringLiteral("не удалось открыть папку «%1»: %2").arg(path, why));
}

bool plainLevel(const QString& name) {
  return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// Opens (making it when missing) the folder name inside the folder parent, as a folder of this
// user that is no link; private levels are made 0700.
Result<int> openLevel(int parent, const QString& name, const QString& shown, bool makePrivate) {
  // Without this check a name such as ".." or "a/b" would take openat out of the parent folder.
  if (!plainLevel(name)) return unsafe(shown);
  const QByteArray raw = QFile::encodeName(name);
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, raw.constData(), flags);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST is no failure: another process may have made the folder after the first openat. The
    // second openat then opens it, and it passes through the same checks below.
    if (::mkdirat(parent, raw.constData(), 0700) != 0 && errno != EEXIST)
      return cannotOpen(shown, errnoText());
    fd = ::openat(parent, raw.constData(), flags);
  }
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return unsafe(shown);
    return cannotOpen(shown, errnoText());
  }
  // Closes the descriptor on each early return below; release() at the end hands it to the caller,
  // who must close it.
  Fd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return cannotOpen(shown, errnoText());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return unsafe(shown);
  // The mode is changed only when group or others have some access: 0755 & 077 is 055, so the
  // folder becomes 0700, while 0700 stays untouched.
  if (makePrivate && (st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    return cannotOpen(shown, errnoText());
  return held.release();
}

enum class Probe { Missing, Regular, Other };

Probe probe(const QString& path, LocalStamp* stamp) {
  const QByteArray raw = QFile::encodeName(path);
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes a link fail, which is
  // then reported as Other rather than Missing.
  Fd fd(::open(raw.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return errno == ENOENT ? Probe::Missing : Probe::Other;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Probe::Other;
  if (stamp)
    *stamp = {qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  return Probe::Regular;
}

// Where the stamp of the open copies of one open folder is kept: apart from the copies, so that
// no file name of the server can meet it.
QString stampName(const QString& path) {
  // For ".../open/42-2/a.pdf" this gives "42-2", the same folder name under which openCopyPath
  // looks for the record.
  return QFileInfo(path).dir().dirName();
}

}  // namespace

QString defaultCacheBase() {
  // The core finds the folder the same way when it removes the copies.
  const QByteArray xdg = qgetenv("XDG_CACHE_HOME");
  return QFile::decodeName(QByteArray::fromStdString(sk::instance::user_cache_folder(
      xdg.isEmpty() ? nullptr : xdg.constData(), qgetenv("HOME").toStdString())));
}

QString safeId(const QString& text) {
  static const QRegularExpression unsafeChars(QStringLiteral("[^A-Za-z0-9._-]"));
  return QString(text).replace(unsafeChars, QStringLiteral("_")).left(kMaxIdBytes);
}

QString fitName(const QString& name, int maxBytes) {
  // The limit counts UTF-8 bytes, not characters, and a name that fits is returned unchanged.
  if (name.toUtf8().size() <= maxBytes) return name;
  auto cut = [](const QString& text, int budget) {
    QString out;
    int used = 0;
    for (int i = 0; i < text.size(); ++i) {
      // A surrogate pair is measured and copied as one unit, since half of it is not valid text.
      const int width = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
      const int bytes = text.mid(i, width).toUtf8().size();
      if (used + bytes > budget) break;
      out += text.mid(i, width);
      used += bytes;
      i += width - 1;
    }
    return out;
  };
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  // A leading dot starts no extension, so ".profile" is cut as a whole. With a limit of 10,
  // "фотография.jpg" keeps 4 bytes for ".jpg" and 6 for three two-byte letters, giving "фот.jpg".
  if (dot > 0) {
    const QString extension = name.mid(dot);
    const int extensionBytes = extension.toUtf8().size();
    if (extensionBytes < maxBytes)
      return cut(name.left(dot), maxBytes - extensionBytes) + extension;
  }
  return cut(name, maxBytes);
}

QString plainFileName(const QJsonObject& node) {
  QString name = optText(node.value(QStringLiteral("name")));
  for (QChar& ch : name)
    if (ch == QLatin1Char('/') || ch.category() == QChar::Other_Control) ch = QLatin1Char('_');
  // These names cannot denote a file inside a folder, so the node's id stands in.
  if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral(".."))
    return safeId(optText(node.value(QStringLiteral("id"))));
  return fitName(name);
}

QString thumbFileName(const QJsonObject& node) {
  QString version = optText(node.value(QStringLiteral("etag")));
  // The size serves as the version when the node has no etag, so a changed size still gives a new
  // file name.
  if (version.isEmpty()) version = optText(node.value(QStringLiteral("size")));
  const QString plain = plainFileName(node);
  const QString extension = safeId(plain.section(QLatin1Char('.'), -1).toLower());
  // Id "42", etag "a/b" and name "Photo.JPG" give "42-a_b.jpg". A name without a dot supplies its
  // whole text as the extension.
  return fitName(safeId(optText(node.value(QStringLiteral("id")))) + QLatin1Char('-') +
                 safeId(version) + QLatin1Char('.') + extension);
}

Result<LocalStamp> sealFetched(const QString& path) {
  const QByteArray raw = QFile::encodeName(path);
  Fd fd(::open(raw.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Failure::of(Failure::Kind::Other, QStringLiteral("«%1» — не обычный файл").arg(path));
  // Drops the execute bits, so 0755 becomes 0644. Changing the mode does not touch the
  // modification time, so the stamp from the earlier fstat still holds.
  if ((st.st_mode & 0111) != 0 && ::fchmod(fd.get(), st.st_mode & 0666) != 0)
    return Failure::of(Failure::Kind::Other, errnoText());
  return LocalStamp{qint64(st.st_size),
                    qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

PrivateCache::PrivateCache(QString base, QStringList levels)
    : base_(std::move(base)), levels_(std::move(levels)) {
  // Only joins text; folders are made and checked when dir() is called.
  path_ = levels_.isEmpty() ? base_ : base_ + QLatin1Char('/') + levels_.join(QLatin1Char('/'));
}

Result<QString> PrivateCache::dir(const QStringList& sub) const {
  const QFileInfo baseInfo(base_);
  // A base that is relative or ends in a slash is refused, the latter because its last name is
  // empty.
  if (!baseInfo.isAbsolute() || !plainLevel(baseInfo.fileName())) return unsafe(base_);
  Fd top(
      ::open(QFile::encodeName(baseInfo.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.ok()) return cannotOpen(baseInfo.path(), errnoText());
  // The user's cache folder keeps its own mode; everything below it is ours alone.
  Result<int> level = openLevel(top.get(), baseInfo.fileName(), base_, false);
  QString shown = base_;
  for (const QString& name : levels_ + sub) {
    if (!level) return level.failure();
    // Takes over the previous level's descriptor and closes it after the next level has been
    // opened relative to it.
    Fd parent(level.value());
    shown += QLatin1Char('/') + name;
    level = openLevel(parent.get(), name, shown, true);
  }
  if (!level) return level.failure();
  ::close(level.value());
  return shown;
}

Result<QString> PrivateCache::openCopyPath(const QString& id, const QString& name) const {
  const Result<QString> stamps = dir({QStringLiteral("stamps")});
  if (!stamps) return stamps.failure();
  // Enough folders for every copy a person changes by hand; past them the open fails.
  for (int n = 1; n <= 1000; ++n) {
    // Id "42" tries "42", then "42-2", "42-3" and so on.
    const QString folder = n == 1 ? id : id + QStringLiteral("-%1").arg(n);
    const Result<QString> place = dir({QStringLiteral("open"), folder});
    if (!place) return place.failure();
    const QString path = place.value() + QLatin1Char('/') + name;
    LocalStamp now;
    const Probe found = probe(path, &now);
    if (found == Probe::Missing) return path;
    // A link, folder or unreadable file holds this place, so the next folder is tried.
    if (found != Probe::Regular) continue;
    QFile record(stamps.value() + QLatin1Char('/') + folder);
    if (!record.open(QIODevice::ReadOnly)) continue;
    const QJsonObject kept = QJsonDocument::fromJson(record.read(4096)).object();
    // All three values must match for the copy to be reused and overwritten. A missing size reads
    // as -1, which no real file has, so an empty or broken record counts as a mismatch.
    if (kept.value(QStringLiteral("name")).toString() == name &&
        qint64(kept.value(QStringLiteral("size")).toDouble(-1)) == now.size &&
        kept.value(QStringLiteral("mtime_ns")).toString() == QString::number(now.mtimeNs))
      return path;
  }
  return Failure::of(Failure::Kind::Other, QStringLiteral("нет места для копии «%1»").arg(name));
}

Result<Done> PrivateCache::rememberFetched(const QString& path, const LocalStamp& stamp) const {
  const Result<QString> stamps = dir({QStringLiteral("stamps")});
  if (!stamps) return stamps.failure();
  const QJsonObject record{{"name", QFileInfo(path).fileName()},
                           {"size", double(stamp.size)},
                           // As text: a double does not hold every nanosecond.
                           {"mtime_ns", QString::number(stamp.mtimeNs)}};
  // One record is kept per folder, so a new one replaces the old, whatever file name that held.
  return writeFileAtomically(stamps.value() + QLatin1Char('/') + stampName(path),
                             QJsonDocument(record).toJson(QJsonDocument::Compact));
}

}  // namespace app
