/*
 * Paints a full-window cover: a filled background with a rounded square, a cloud glyph in it and a
 * title below, all placed from the widget's current size at each paint.
 */
#include "ui/macos/widgets_cover.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "ui/macos/widgets_glyphs.h"
#include "ui/macos/widgets_style.h"

namespace app {

QWidget* zoreruCover(QWidget* parent) {
  // Without a parent the caller owns the widget and has to delete it.
  return new ZoreruCover(parent);
}

ZoreruCover::ZoreruCover(QWidget* parent) : QWidget(parent) {
  setLayoutDirection(Qt::LeftToRight);
}

void ZoreruCover::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), QColor::fromRgba(mac::kCoverFill));
  const QFont font = MacText::font(mac::kCoverTitleSize, QFont::DemiBold);
  const qreal textHeight = QFontMetricsF(font).height();
  const qreal square = mac::kCoverPadding + mac::kCoverGlyph + mac::kCoverPadding;
  // Square, gap and title are centred as one block. If they took 60, 8 and 20 in a height of 300,
  // the square would start at 150 - 44 = 106 and the title at 174.
  const qreal total = square + mac::kCoverGap + textHeight;
  const QRectF box(width() / 2.0 - square / 2, height() / 2.0 - total / 2, square, square);
  QPainterPath shape;
  shape.addRoundedRect(box, mac::kCoverRadius, mac::kCoverRadius);
  painter.fillPath(shape, QColor::fromRgba(mac::kCoverSquare));
  const qreal pad = mac::kCoverPadding;
  paintMacGlyph(painter, MacGlyph::Cloud, box.adjusted(pad, pad, -pad, -pad), Qt::white);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(QRectF(0, box.bottom() + mac::kCoverGap, width(), textHeight), Qt::AlignCenter,
                   QStringLiteral("Skerry"));
}

}  // namespace app
