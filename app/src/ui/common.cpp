/*
 * Draws small pictures for the interface: an organisation icon, a user photo, a file card and a
 * fixed cover. The icon and the photo work alike: setStorage asks the display helpers for a path
 * and stamp, joins them into a key, and reloads and repaints only when that key changes. Loading
 * goes through imageOf, whose null result shows the fallback widget, while a real picture hides it
 * and is painted clipped. The file card and the cover hold no pixmap and work out their geometry
 * on each paint.
 */
#include "ui/common.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QVBoxLayout>

#include "display.h"
#include "ui/macos/widgets.h"

namespace app {

namespace {

// The image of a (path, stamp) through the shared byte cache, at size × size; null when the file is
// missing, unreadable or not an image.
// Whether a picture shows anything: a server's stand-in for "no picture" is a single pixel, or
// one with no opaque pixel at all.
bool showsAnything(const QImage& image) {
  // A picture one pixel wide or high counts as empty, whatever its colour.
  if (image.width() <= 1 || image.height() <= 1) return false;
  if (!image.hasAlphaChannel()) return true;
  // After the conversion each pixel is one 32-bit QRgb, so a scan line can be read as an array
  // whatever format the file had.
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  // The first pixel with any alpha above zero settles it, even a faint one; only a fully
  // transparent picture is read to the end.
  for (int y = 0; y < argb.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < argb.width(); ++x)
      if (qAlpha(line[x]) != 0) return true;
  }
  return false;
}

// Gives a null pixmap for no file, no bytes, undecodable bytes or an empty picture, so callers
// need only test isNull. The proportions are not kept: a 200 × 100 picture at size 40 is squeezed
// to 40 × 40.
QPixmap imageOf(const std::optional<FileStamp>& file, int size) {
  if (!file) return {};
  const QByteArray bytes = ByteCache::shared().bytes(file->first, file->second);
  QImage image;
  if (bytes.isEmpty() || !image.loadFromData(bytes) || !showsAnything(image)) return {};
  return QPixmap::fromImage(
      image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

// Fixes the owner at size × size and centres the fallback in it. Adding the fallback to the layout
// makes it a child of the owner, which then deletes it. A null fallback leaves the box empty.
void holdFallback(QWidget* owner, QWidget* fallback, int size) {
  auto* layout = new QVBoxLayout(owner);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setAlignment(Qt::AlignCenter);
  owner->setFixedSize(size, size);
  if (fallback) layout->addWidget(fallback, 0, Qt::AlignCenter);
}

}  // namespace

// With pointAt, a path such as /a/b/c.txt opens /a/b; without it the path itself is opened.
void showFolder(const QString& path, bool pointAt) {
  const QString folder = pointAt ? QFileInfo(path).absolutePath() : path;
  QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

BrandIcon::BrandIcon(const QJsonObject& storage, int size, QWidget* fallback, QWidget* parent)
    : QWidget(parent), size_(size), fallback_(fallback) {
  holdFallback(this, fallback, size);
  // The starting key "#" equals no key built below, neither the empty one nor path#stamp, so this
  // first call always takes effect and sets the fallback's visibility.
  setStorage(storage);
}

void BrandIcon::setStorage(const QJsonObject& storage) {
  const auto file = brandIcon(storage);
  const QString key =
      file ? file->first + QLatin1Char('#') + QString::number(file->second) : QString();
  if (key == key_) return;
  // The key is kept even when loading then fails, so a broken file is not decoded again until its
  // path or stamp changes.
  key_ = key;
  image_ = imageOf(file, size_);
  if (fallback_) fallback_->setVisible(image_.isNull());
  update();
}

void BrandIcon::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  // The corner radius grows with the icon: 11 at size 50.
  clip.addRoundedRect(QRectF(0, 0, size_, size_), 0.22 * size_, 0.22 * size_);
  painter.setClipPath(clip);
  painter.drawPixmap(0, 0, image_);
}

UserAvatar::UserAvatar(const QJsonObject& storage, int size, QWidget* fallback, QWidget* parent)
    : QWidget(parent), size_(size), fallback_(fallback) {
  holdFallback(this, fallback, size);
  setStorage(storage);
}

void UserAvatar::setStorage(const QJsonObject& storage) {
  // Only a JSON true counts as signed in; a missing value, a number or a string does not.
  const bool signedIn = storage.value(QStringLiteral("logged_in")).toBool(false) &&
                        storage.value(QStringLiteral("logged_in")).isBool();
  const auto file = signedIn ? userAvatar(storage) : std::nullopt;
  const QString key =
      file ? file->first + QLatin1Char('#') + QString::number(file->second) : QString();
  // Signing out empties the key, which differs from the photo's, so the photo is dropped and the
  // fallback comes back.
  if (key == key_) return;
  key_ = key;
  image_ = imageOf(file, size_);
  setObjectName(image_.isNull() ? QString() : QStringLiteral("user-avatar-photo"));
  if (fallback_) fallback_->setVisible(image_.isNull());
  update();
}

void UserAvatar::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addEllipse(QRectF(0, 0, size_, size_));
  painter.setClipPath(clip);
  painter.drawPixmap(0, 0, image_);
}

FileTypeIcon::FileTypeIcon(const QString& name, int size, QWidget* parent)
    : QWidget(parent), size_(size) {
  setFixedSize(size, size);
  setName(name);
}

// The object name follows the label, so it changes with the file name; a name without a label
// gives "type-" alone.
void FileTypeIcon::setName(const QString& name) {
  name_ = name;
  setObjectName(QStringLiteral("type-") + label());
  update();
}

QString FileTypeIcon::label() const {
  return fileTypeLabel(name_);
}

void FileTypeIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The appearance alone: no accent is looked up for fills that take none.
  const MacColors colors{.dark = MacColors::isDark(this)};
  const qreal s = size_;
  const FileKind kind = fileKind(name_);
  const QColor kindColor = QColor::fromRgba(fileKindColor(kind));
  // At size 100 the card starts at (11, 2) and is 78 × 96 with corners of 10.
  const QRectF card((s - 0.78 * s) / 2, (s - 0.96 * s) / 2, 0.78 * s, 0.96 * s);
  const qreal radius = 0.10 * s;
  QPainterPath shape;
  shape.addRoundedRect(card, radius, radius);
  paintMacShadow(painter, shape, mac::kFileCardShadow);
  painter.fillPath(shape, colors.tone(mac::kAdaptiveGroupFill));
  const QString label = this->label();
  // Without a label there is no band and the glyph is centred on the whole card. With one, at size
  // 100, the band takes 27, leaving 69 above it for the 36-wide glyph.
  const qreal band = label.isEmpty() ? 0 : 0.27 * s;
  const QRectF upper(card.left(), card.top(), card.width(), card.height() - band);
  const qreal glyph = 0.36 * s;
  paintMacGlyph(
      painter, macGlyphOf(kind),
      QRectF(upper.center().x() - glyph / 2, upper.center().y() - glyph / 2, glyph, glyph),
      kindColor);
  if (!label.isEmpty()) {
    painter.save();
    // The clip gives the square band the card's rounded lower corners; save and restore keep it
    // from cutting the outline drawn later.
    painter.setClipPath(shape);
    const QRectF bandBox(card.left(), card.bottom() - band, card.width(), band);
    painter.fillRect(bandBox, kindColor);
    QFont font = MacText::font(band * 0.62, QFont::ExtraBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.3);
    const qreal room = bandBox.width() - 2 * 0.05 * s;
    const qreal wide = QFontMetricsF(font).horizontalAdvance(label);
    // A label too wide for the band gets a smaller font, rounded down and at least 1 pixel: 16
    // pixels with 85 wanted and 68 free gives 12.
    if (wide > room && wide > 0)
      font.setPixelSize(std::max(1, int(font.pixelSize() * room / wide)));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(bandBox, Qt::AlignCenter, label);
    painter.restore();
  }
  // The outline comes last so that it lies over both the fill and the band.
  painter.setPen(QPen(colors.tone(mac::kSeparatorGrey), 0.6));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(shape);
}

QWidget* zoreruCover(QWidget* parent) {
  return new ZoreruCover(parent);
}

SliverBottomInset::SliverBottomInset(QWidget* parent) : QWidget(parent) {
  // sizeHint returns height(), so this fixed height is also the hint.
  setFixedHeight(16);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

ZoreruCover::ZoreruCover(QWidget* parent) : QWidget(parent) {
  setLayoutDirection(Qt::LeftToRight);
}

void ZoreruCover::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), QColor::fromRgba(mac::kCoverFill));
  const QFont font = MacText::font(18, QFont::DemiBold);
  // The square is 72 (a 44 glyph with 14 around it), and square, gap of 12 and text are centred as
  // one block: with text 22 high the block is 106, so in a height of 300 it starts at 97.
  const qreal textHeight = QFontMetricsF(font).height();
  const qreal square = 14 + 44 + 14;
  const qreal total = square + 12 + textHeight;
  const QRectF box(width() / 2.0 - square / 2, height() / 2.0 - total / 2, square, square);
  QPainterPath shape;
  shape.addRoundedRect(box, 18, 18);
  painter.fillPath(shape, QColor::fromRgba(mac::kCoverSquare));
  paintMacGlyph(painter, MacGlyph::Cloud, box.adjusted(14, 14, -14, -14), Qt::white);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(QRectF(0, box.bottom() + 12, width(), textHeight), Qt::AlignCenter,
                   QStringLiteral("Skerry"));
}

}  // namespace app
