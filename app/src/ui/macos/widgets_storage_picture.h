#pragma once

// The pictures of a storage: the organisation's icon and the signed-in user's photo. Both files are
// read through the shared ByteCache.

#include <QJsonObject>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <optional>

#include "display.h"

namespace app {

// A picture of a storage at size × size within its outline, or the fallback (a widget it takes)
// when there is none or it cannot be read or decoded.
class StoragePicture : public QWidget {
  Q_OBJECT
 public:
  // Whether the picture (not the fallback) is shown.
  bool showsImage() const { return !image_.isNull(); }
  QWidget* fallback() const { return fallback_; }

  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  enum class Outline { RoundedSquare, Circle };
  StoragePicture(Outline outline, int size, QWidget* fallback, QWidget* parent);
  // Shows the file's picture, read again only when its path or stamp changed; false when they
  // did not.
  bool show(const std::optional<FileStamp>& file);
  void paintEvent(QPaintEvent* event) override;

 private:
  Outline outline_;
  int size_;
  QPointer<QWidget> fallback_;
  // The picture's path and stamp shown now ("#" alone before the first storage).
  QString key_ = QStringLiteral("#");
  QPixmap image_;
};

// The organisation's icon of a storage in a rounded square.
class BrandIcon : public StoragePicture {
  Q_OBJECT
 public:
  BrandIcon(const QJsonObject& storage, int size, QWidget* fallback, QWidget* parent = nullptr);
  void setStorage(const QJsonObject& storage);
};

// The signed-in user's photo of a storage in a circle (key "user-avatar-photo"); the fallback when
// not signed in.
class UserAvatar : public StoragePicture {
  Q_OBJECT
 public:
  UserAvatar(const QJsonObject& storage, int size, QWidget* fallback, QWidget* parent = nullptr);
  void setStorage(const QJsonObject& storage);
};

}  // namespace app
