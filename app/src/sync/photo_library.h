#pragma once

// The photo library the uploader reads. This platform has none of its own, so the library is the
// user's pictures folder: its images, and its videos when asked, told apart by extension.

#include <QList>
#include <QString>

#include <optional>

namespace app {

class Clock;

struct PhotoItem {
  QString id;        // stable while the item exists
  qint64 createdAt;  // seconds since the epoch
  QString title;     // may be empty
  bool isVideo = false;
};

class PhotoSource {
 public:
  virtual ~PhotoSource() = default;
  // The items created from fromMs up to a day after now, oldest first (ties in the library's
  // order); images only, or images and videos.
  virtual QList<PhotoItem> since(qint64 fromMs, bool videos) = 0;
  // The item's local file; none when it is gone or not on the device.
  virtual std::optional<QString> fileOf(const PhotoItem& item) = 0;
  // Whether the library can be read, without asking the user.
  virtual bool hasAccess() = 0;
};

// The files under a folder (the user's pictures folder in production). An item's id is its path
// inside the folder, its title the file name, its creation time the file's birth time where the
// file system records one, else its modification time.
class PicturesFolder final : public PhotoSource {
 public:
  PicturesFolder(QString folder, Clock& clock);

  QList<PhotoItem> since(qint64 fromMs, bool videos) override;
  std::optional<QString> fileOf(const PhotoItem& item) override;
  bool hasAccess() override;

 private:
  QString folder_;
  Clock& clock_;
};

// QStandardPaths' pictures folder.
QString picturesLocation();

}  // namespace app
