/*
 * Lists the images, and on request the videos, found under a folder and its subfolders, and turns
 * an entry of such a listing back into a file path. Each listing walks the whole tree again and
 * nothing is kept between calls, so the item's relative path is what links a listing to a later
 * lookup. The lookup checks the disk once more, since a file can vanish in between.
 */
#include "sync/photo_library.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>

#include "clock.h"

namespace app {

namespace {

constexpr qint64 kDayMs = 86400 * 1000;

const QSet<QString>& imageExtensions() {
  static const QSet<QString> set{
      QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("png"),
      QStringLiteral("heic"), QStringLiteral("heif"), QStringLiteral("gif"),
      QStringLiteral("webp"), QStringLiteral("tif"),  QStringLiteral("tiff"),
      QStringLiteral("bmp"),  QStringLiteral("dng"),  QStringLiteral("raw"),
      QStringLiteral("cr2"),  QStringLiteral("nef"),  QStringLiteral("arw"),
      QStringLiteral("avif")};
  return set;
}

const QSet<QString>& videoExtensions() {
  static const QSet<QString> set{
      QStringLiteral("mov"), QStringLiteral("mp4"),  QStringLiteral("m4v"), QStringLiteral("3gp"),
      QStringLiteral("mkv"), QStringLiteral("webm"), QStringLiteral("avi")};
  return set;
}

qint64 createdAtOf(const QFileInfo& info) {
  const QDateTime birth = info.birthTime();
  return (birth.isValid() ? birth : info.lastModified()).toSecsSinceEpoch();
}

}  // namespace

PicturesFolder::PicturesFolder(QString folder, Clock& clock)
    : folder_(std::move(folder)), clock_(clock) {}

QList<PhotoItem> PicturesFolder::since(qint64 fromMs, bool videos) {
  // Files dated up to a day ahead of the clock are still listed. Without this bound a file dated
  // years ahead would pull the start point of a caller that resumes from the last item's time past
  // all ordinary files.
  const qint64 untilMs = clock_.epochMs() + kDayMs;
  QList<PhotoItem> items;
  const QDir root(folder_);
  QDirIterator it(folder_, QDir::Files | QDir::Readable, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo info(it.next());
    const QString extension = info.suffix().toLower();
    const bool video = videoExtensions().contains(extension);
    if (!imageExtensions().contains(extension) && !(videos && video)) continue;
    const qint64 created = createdAtOf(info);
    // Both ends are inclusive: with fromMs 5000 an item created at second 5 is listed, so a caller
    // resuming from that item's time gets it again and has to drop it.
    if (created * 1000 < fromMs || created * 1000 > untilMs) continue;
    items.append({root.relativeFilePath(info.filePath()), created, info.fileName(), video});
  }
  // The walk's order is the file system's; ties keep a fixed order by path.
  std::sort(items.begin(), items.end(), [](const PhotoItem& a, const PhotoItem& b) {
    return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
  });
  return items;
}

std::optional<QString> PicturesFolder::fileOf(const PhotoItem& item) {
  const QFileInfo info(QDir(folder_).filePath(item.id));
  if (!info.isFile()) return std::nullopt;
  return info.filePath();
}

bool PicturesFolder::hasAccess() {
  const QFileInfo info(folder_);
  return info.isDir() && info.isReadable() && info.isExecutable();
}

QString picturesLocation() {
  return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
}

}  // namespace app
