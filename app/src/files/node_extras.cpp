/*
 * Turns a tag's stored colour value into a QColor and paints the two widgets that show it, a chip
 * with the name and a bare dot. The chip's size hints, its eliding and its painting work from the
 * same font() and textLeft(), so layout and drawing agree only while they change together. The
 * setters skip equal values and otherwise ask Qt for a repaint; the drawing itself happens in
 * paintEvent.
 */
#include "files/node_extras.h"

#include <QFontMetricsF>
#include <QJsonArray>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "json_text.h"
#include "ui/macos/widgets_style.h"

namespace app {

namespace {

// A tag's or a classification's chip on the detail pages.
constexpr qreal kTagChipRadius = 10;
constexpr qreal kTagChipPaddingX = 8;
constexpr qreal kTagChipPaddingY = 3;
constexpr qreal kTagChipTextSize = 13;
constexpr qreal kTagChipDot = 8;
constexpr qreal kTagChipDotGap = 5;
constexpr qreal kTagChipWashOpacity = 0.14;

}  // namespace

QColor tagColor(const QJsonValue& value) {
  if (value.isUndefined() || value.isNull()) return QColor::fromRgba(kTagGrey);
  QString text = textForm(value);
  // The "#" is removed wherever it first stands, and only once: "##1E90FF" still has seven
  // characters and ends up grey.
  if (const qsizetype hash = text.indexOf(QLatin1Char('#')); hash >= 0) text.remove(hash, 1);
  if (text.size() != 6) return QColor::fromRgba(kTagGrey);
  // The digits are checked here because toUInt below is given no ok flag: it returns 0 for text it
  // can't read, which would paint black instead of the grey.
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
    if (!hex) return QColor::fromRgba(kTagGrey);
  }
  // "1E90FF" becomes 0xFF1E90FF, an opaque colour with red 30, green 144 and blue 255.
  return QColor::fromRgb(QRgb(0xFF000000u | text.toUInt(nullptr, 16)));
}

TagChip::TagChip(const QString& name, const QColor& color, bool filled, QWidget* parent)
    : QWidget(parent), name_(name), color_(color), filled_(filled) {
  // Maximum lets a layout squeeze the chip below sizeHint, down to minimumSizeHint, but not
  // stretch it; the height stays fixed.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void TagChip::set(const QString& name, const QColor& color, bool filled) {
  if (name_ == name && color_ == color && filled_ == filled) return;
  const bool resized = name_ != name || filled_ != filled;
  name_ = name;
  color_ = color;
  filled_ = filled;
  // The name and the filled state decide the width (text, font weight, room for the dot), so they
  // need a new layout; a new colour needs only the repaint.
  if (resized) updateGeometry();
  update();
}

QFont TagChip::font() const {
  return MacText::font(kTagChipTextSize, filled_ ? QFont::DemiBold : QFont::Medium);
}

// Filled text starts at 8; unfilled text starts at 8 + 8 + 5 = 21, after the dot and its gap.
qreal TagChip::textLeft() const {
  return filled_ ? kTagChipPaddingX : kTagChipPaddingX + kTagChipDot + kTagChipDotGap;
}

QSize TagChip::sizeHint() const {
  const QFontMetricsF metrics(font());
  // Rounded up so that a fraction of a pixel doesn't cost the last letter: an unfilled name 40.3
  // wide needs 21 + 40.3 + 8 = 69.3 and gets 70.
  return {int(std::ceil(textLeft() + metrics.horizontalAdvance(name_) + kTagChipPaddingX)),
          int(std::ceil(2 * kTagChipPaddingY + metrics.height()))};
}

// Room for the ellipsis alone, the least a squeezed chip can still show; the height is that of the
// full chip.
QSize TagChip::minimumSizeHint() const {
  const QFontMetricsF metrics(font());
  return {int(std::ceil(textLeft() + metrics.horizontalAdvance(QChar(mac::kEllipsis)) +
                        kTagChipPaddingX)),
          sizeHint().height()};
}

QString TagChip::shownText() const {
  const QFontMetricsF metrics(font());
  // The extra pixel is slack against eliding a name that just fits; the text rectangle in
  // paintEvent has the same one, and the two must stay equal.
  return metrics.elidedText(name_, Qt::ElideRight, width() - textLeft() - kTagChipPaddingX + 1);
}

void TagChip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  QPainterPath shape;
  // Capped at half the height, so a low chip gets round ends.
  const qreal radius = std::min(kTagChipRadius, box.height() / 2);
  shape.addRoundedRect(box, radius, radius);
  // The alpha goes on a copy, since the dot below is painted with color_ at full strength.
  QColor fill = color_;
  if (!filled_) fill.setAlphaF(float(kTagChipWashOpacity));
  painter.fillPath(shape, fill);
  if (!filled_) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(
        QRectF(kTagChipPaddingX, box.center().y() - kTagChipDot / 2, kTagChipDot, kTagChipDot));
  }
  painter.setFont(font());
  painter.setPen(filled_ ? QColor(Qt::white) : MacColors::of(this).label());
  painter.drawText(
      QRectF(textLeft(), 0, box.width() - textLeft() - kTagChipPaddingX + 1, box.height()),
      Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

TagDot::TagDot(const QColor& color, int diameter, QWidget* parent)
    : QWidget(parent), color_(color) {
  setFixedSize(diameter, diameter);
}

void TagDot::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  update();
}

void TagDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_);
  painter.drawEllipse(QRectF(rect()));
}

}  // namespace app
