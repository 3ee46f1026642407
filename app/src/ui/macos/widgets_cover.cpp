#include "ui/macos/widgets_cover.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "ui/macos/widgets_glyphs.h"
#include "ui/macos/widgets_style.h"

namespace app {

QWidget* zoreruCover(QWidget* parent) {
  return new ZoreruCover(parent);
}

ZoreruCover::ZoreruCover(QWidget* parent) : QWidget(parent) {
  setLayoutDirection(Qt::LeftToRight);
}

void ZoreruCover::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), QColor::fromRgba(mac::kCoverFill));
  const QFont font = MacText::font(18, QFont::DemiBold);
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
