/*
 * Paints a file's card: a rounded page with a shadow, the glyph of the file's kind, and a coloured
 * band with its label along the bottom. The stored name decides the content: setName keeps it and
 * asks for a repaint, and paintEvent works out kind, colour and label again from it. The card's
 * measures are fractions of size_, so it keeps its proportions at any size.
 */
#include "ui/macos/widgets_file_card.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "display.h"
#include "ui/macos/widgets_glyphs.h"
#include "ui/macos/widgets_style.h"

namespace app {

FileTypeIcon::FileTypeIcon(const QString& name, int size, QWidget* parent)
    : QWidget(parent), size_(size) {
  setFixedSize(size, size);
  setName(name);
}

void FileTypeIcon::setName(const QString& name) {
  name_ = name;
  // label() reads name_, so the name has to be stored before this line.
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
  const QRectF card((s - 0.78 * s) / 2, (s - 0.96 * s) / 2, 0.78 * s, 0.96 * s);
  const qreal radius = 0.10 * s;
  QPainterPath shape;
  shape.addRoundedRect(card, radius, radius);
  paintMacShadow(painter, shape, mac::kFileCardShadow);
  painter.fillPath(shape, colors.tone(mac::kAdaptiveGroupFill));
  const QString label = this->label();
  // Without a label the band has no height and the glyph centres in the whole card. At size 100 a
  // band takes 27 of the card's 96.
  const qreal band = label.isEmpty() ? 0 : 0.27 * s;
  const QRectF upper(card.left(), card.top(), card.width(), card.height() - band);
  const qreal glyph = 0.36 * s;
  paintMacGlyph(
      painter, macGlyphOf(kind),
      QRectF(upper.center().x() - glyph / 2, upper.center().y() - glyph / 2, glyph, glyph),
      kindColor);
  if (!label.isEmpty()) {
    painter.save();
    // The clip gives the band the card's rounded lower corners.
    painter.setClipPath(shape);
    const QRectF bandBox(card.left(), card.bottom() - band, card.width(), band);
    painter.fillRect(bandBox, kindColor);
    QFont font = MacText::font(band * mac::kFileCardLabelShare, QFont::ExtraBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.3);
    const qreal room = bandBox.width() - 2 * 0.05 * s;
    const qreal wide = QFontMetricsF(font).horizontalAdvance(label);
    // Shrinks a long label to fit: 85 wide in a room of 68 turns 20 pixels into 16.
    if (wide > room && wide > 0)
      font.setPixelSize(std::max(1, int(font.pixelSize() * room / wide)));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(bandBox, Qt::AlignCenter, label);
    painter.restore();
  }
  painter.setPen(QPen(colors.tone(mac::kSeparatorGrey), 0.6));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(shape);
}

}  // namespace app
