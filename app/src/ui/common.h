#pragma once

// The views of the shared display helpers: the organisation's icon, the user's photo, the file
// card and the fixed cover screen. Icon and photo files are read through the shared ByteCache.

#include <QJsonObject>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include "display.h"

namespace app {

// The organisation's icon of a storage at size × size in a rounded square, or the fallback (a
// widget it takes) when the storage has none or it cannot be read or decoded.
class BrandIcon : public QWidget {
  Q_OBJECT
 public:
  BrandIcon(const QJsonObject& storage, int size, QWidget* fallback, QWidget* parent = nullptr);
  // Reads the icon again only when its path or stamp changed.
  void setStorage(const QJsonObject& storage);
  // Whether the icon (not the fallback) is shown.
  bool showsImage() const { return !image_.isNull(); }
  QWidget* fallback() const { return fallback_; }

  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int size_;
  QPointer<QWidget> fallback_;
  // The icon's path and stamp shown now ("#" alone before the first storage).
  QString key_ = QStringLiteral("#");
  QPixmap image_;
};

// The signed-in user's photo of a storage in a circle (key "user-avatar-photo"), or the fallback
// in a size × size box when not signed in or without a readable photo.
class UserAvatar : public QWidget {
  Q_OBJECT
 public:
  UserAvatar(const QJsonObject& storage, int size, QWidget* fallback, QWidget* parent = nullptr);
  void setStorage(const QJsonObject& storage);
  bool showsImage() const { return !image_.isNull(); }
  QWidget* fallback() const { return fallback_; }

  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int size_;
  QPointer<QWidget> fallback_;
  // The icon's path and stamp shown now ("#" alone before the first storage).
  QString key_ = QStringLiteral("#");
  QPixmap image_;
};

// A document card with the kind's glyph and the extension band (key "type-<label>").
class FileTypeIcon : public QWidget {
  Q_OBJECT
 public:
  FileTypeIcon(const QString& name, int size, QWidget* parent = nullptr);
  void setName(const QString& name);
  QString label() const;

  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  int size_;
};

// Shows a folder in the file manager: with pointAt, the folder that holds the path (the file or
// folder to point at), otherwise the path itself.
void showFolder(const QString& path, bool pointAt);

// The fixed branded cover screen.
class ZoreruCover : public QWidget {
  Q_OBJECT
 public:
  explicit ZoreruCover(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The second entry of the interface: the cover as the whole interface, in place of the
// application. Nothing of this system starts it.
QWidget* zoreruCover(QWidget* parent = nullptr);

// The last element of a scrolling list: an empty block as high as the window's bottom safe area
// (none on a desktop) plus 16.
class SliverBottomInset : public QWidget {
  Q_OBJECT
 public:
  explicit SliverBottomInset(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {0, height()}; }
};

}  // namespace app
