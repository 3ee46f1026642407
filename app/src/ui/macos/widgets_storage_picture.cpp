#include "ui/macos/widgets_storage_picture.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace app {

namespace {

// Whether a picture shows anything: a server's stand-in for "no picture" is a single pixel, or
// one with no opaque pixel at all.
bool showsAnything(const QImage& image) {
  if (image.width() <= 1 || image.height() <= 1) return false;
  if (!image.hasAlphaChannel()) return true;
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < argb.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < argb.width(); ++x)
      if (qAlpha(line[x]) != 0) return true;
  }
  return false;
}

// A brand icon's corners, as a share of its side.
constexpr qreal kIconCornerShare = 0.22;

// The image of a (path, stamp) through the shared byte cache, at size × size; null when the file is
// missing, unreadable or not an image.
QPixmap imageOf(const std::optional<FileStamp>& file, int size) {
  if (!file) return {};
  const QByteArray bytes = ByteCache::shared().bytes(file->first, file->second);
  QImage image;
  if (bytes.isEmpty() || !image.loadFromData(bytes) || !showsAnything(image)) return {};
  return QPixmap::fromImage(
      image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

}  // namespace

StoragePicture::StoragePicture(Outline outline, int size, QWidget* fallback, QWidget* parent)
    : QWidget(parent), outline_(outline), size_(size), fallback_(fallback) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setAlignment(Qt::AlignCenter);
  setFixedSize(size, size);
  if (fallback) layout->addWidget(fallback, 0, Qt::AlignCenter);
}

bool StoragePicture::show(const std::optional<FileStamp>& file) {
  const QString key =
      file ? file->first + QLatin1Char('#') + QString::number(file->second) : QString();
  if (key == key_) return false;
  key_ = key;
  image_ = imageOf(file, size_);
  if (fallback_) fallback_->setVisible(image_.isNull());
  update();
  return true;
}

void StoragePicture::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  const QRectF box(0, 0, size_, size_);
  if (outline_ == Outline::Circle)
    clip.addEllipse(box);
  else
    clip.addRoundedRect(box, kIconCornerShare * size_, kIconCornerShare * size_);
  painter.setClipPath(clip);
  painter.drawPixmap(0, 0, image_);
}

BrandIcon::BrandIcon(const QJsonObject& storage, int size, QWidget* fallback, QWidget* parent)
    : StoragePicture(Outline::RoundedSquare, size, fallback, parent) {
  setStorage(storage);
}

void BrandIcon::setStorage(const QJsonObject& storage) {
  show(brandIcon(storage));
}

UserAvatar::UserAvatar(const QJsonObject& storage, int size, QWidget* fallback, QWidget* parent)
    : StoragePicture(Outline::Circle, size, fallback, parent) {
  setStorage(storage);
}

void UserAvatar::setStorage(const QJsonObject& storage) {
  const bool signedIn = storage.value(QStringLiteral("logged_in")) == QJsonValue(true);
  if (show(signedIn ? userAvatar(storage) : std::nullopt))
    setObjectName(showsImage() ? QStringLiteral("user-avatar-photo") : QString());
}

}  // namespace app
