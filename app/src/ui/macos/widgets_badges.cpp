/*
 * Paints the small status and identity marks with QPainter: a pill, tiles with a glyph, a bare
 * kind glyph and a turning spinner. Setters store a value and schedule a repaint, skipping both
 * when nothing changed; painting then works from the stored fields. The pill is measured from its
 * text, so a new text also asks the layout for a new size, while the other widgets fix their size
 * in the constructor. The spinner alone has a timer, which runs between its show and hide events.
 */
#include "ui/macos/widgets_badges.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace app {

MacStatusPill::MacStatusPill(const QString& text, const QColor& color, QWidget* parent)
    : QWidget(parent), text_(text), color_(color) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void MacStatusPill::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  // The width follows the text, so the layout has to ask for sizeHint() again; a colour change
  // needs no such step.
  updateGeometry();
  update();
}

void MacStatusPill::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  update();
}

QSize MacStatusPill::sizeHint() const {
  // This font must match the one set in paintEvent(), or the measured width no longer fits the
  // drawn text.
  const QFontMetricsF metrics(MacText::font(mac::kPillTextSize, QFont::DemiBold));
  return {
      int(std::ceil(textLeft() + metrics.horizontalAdvance(text_) + mac::kPillPaddingX)),
      int(std::ceil(2 * mac::kPillPaddingY + std::max<qreal>(metrics.height(), mac::kPillDot)))};
}

qreal MacStatusPill::textLeft() {
  return mac::kPillPaddingX + mac::kPillDot + mac::kPillGap;
}

void MacStatusPill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MacColors colors = MacColors::of(this);
  const QRectF box(rect());
  QPainterPath shape;
  // Capping the radius at half the height gives round ends when the pill is low.
  const qreal radius = std::min(mac::kPillRadius, box.height() / 2);
  shape.addRoundedRect(box, radius, radius);
  QColor fill = color_;
  // Replaces any alpha the status colour had; the dot below still uses the colour unchanged.
  fill.setAlphaF(float(mac::kPillFillOpacity));
  painter.fillPath(shape, fill);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_);
  const qreal dot = mac::kPillDot;
  painter.drawEllipse(QRectF(mac::kPillPaddingX, box.center().y() - dot / 2, dot, dot));
  painter.setFont(MacText::font(mac::kPillTextSize, QFont::DemiBold));
  painter.setPen(macMix(color_, colors.label(), mac::kPillInkMix));
  // The box gets one pixel more than the space up to the right padding, as slack for a fractional
  // text width.
  painter.drawText(
      QRectF(textLeft(), 0, box.width() - textLeft() - mac::kPillPaddingX + 1, box.height()),
      Qt::AlignLeft | Qt::AlignVCenter, text_);
}

MacBadgeIcon::MacBadgeIcon(MacGlyph glyph, const QColor& color, int size, QWidget* parent)
    : QWidget(parent), glyph_(glyph), color_(color), size_(size) {
  // The call resolves to this class's own sizeHint(), which needs size_ already initialised.
  setFixedSize(sizeHint());
  // Clicks and hovering pass through to the widget underneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MacBadgeIcon::setGlyph(MacGlyph glyph) {
  if (glyph_ == glyph) return;
  glyph_ = glyph;
  update();
}

void MacBadgeIcon::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  update();
}

void MacBadgeIcon::setOutlined(bool outlined) {
  if (outlined_ == outlined) return;
  outlined_ = outlined;
  update();
}

void MacBadgeIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A default tile of 26 in a 28 wide widget leaves 1 at each side, 0.5 above and 1.5 below, so
  // the shadow has more room downwards.
  const QRectF box(1, 0.5, size_, size_);
  const qreal glyph = mac::kBadgeIconGlyph * size_;
  const QRectF glyphBox(box.center().x() - glyph / 2, box.center().y() - glyph / 2, glyph, glyph);
  // Both styles share glyphBox, so switching between them does not move the glyph.
  if (outlined_) {
    paintMacGlyph(painter, glyph_, glyphBox, color_);
    return;
  }
  const qreal radius = mac::kBadgeIconRadius * size_;
  QPainterPath shape;
  shape.addRoundedRect(box, radius, radius);
  // The shadow comes before the gradient, which then covers the part under the tile.
  paintMacShadow(painter, shape, mac::kBadgeShadow);
  QLinearGradient gradient(box.topLeft(), box.bottomLeft());
  gradient.setColorAt(0, macMix(color_, Qt::white, mac::kBadgeIconTopMix));
  gradient.setColorAt(1, color_);
  painter.fillPath(shape, gradient);
  paintMacGlyph(painter, glyph_, glyphBox, Qt::white);
}

MacSpinner::MacSpinner(int radius, QWidget* parent)
    : QWidget(parent), radius_(radius), timer_(new QTimer(this)) {
  setFixedSize(sizeHint());
  setAttribute(Qt::WA_TransparentForMouseEvents);
  timer_->setInterval(mac::kSpinnerStepMs);
  connect(timer_, &QTimer::timeout, this, [this] {
    // Wrapping keeps step_ below the spoke count, which the fade in paintEvent() relies on.
    step_ = (step_ + 1) % mac::kSpinnerSpokes;
    update();
  });
}

void MacSpinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The animation setting is read here, so a change while the spinner is visible takes effect the
  // next time it is shown.
  if (macAnimations()) timer_->start();
}

void MacSpinner::hideEvent(QHideEvent* event) {
  timer_->stop();
  QWidget::hideEvent(event);
}

void MacSpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(width() / 2.0, height() / 2.0);
  const QColor base = MacColors::of(this).secondaryLabel();
  const qreal thick = std::max(1.5, radius_ / 5.0);
  const int spokes = mac::kSpinnerSpokes;
  for (int i = 0; i < spokes; ++i) {
    // The spokes fade from the newest one round the circle.
    QColor spoke = base;
    // Adding spokes keeps the remainder from going negative. With twelve spokes and step_ 3, spoke
    // 3 gets 0.25 of the base alpha, and the share rises clockwise to the full alpha at spoke 2.
    spoke.setAlphaF(
        float(base.alphaF() * (0.25 + 0.75 * ((i + spokes - step_) % spokes) / (spokes - 1.0))));
    painter.setPen(QPen(spoke, thick, Qt::SolidLine, Qt::RoundCap));
    // Stopping half a thickness short leaves room for the round cap: at radius 8 the pen is 1.6
    // wide, the line ends at 7.2 and the cap reaches 8.
    painter.drawLine(QPointF(0, -radius_ * 0.5), QPointF(0, -radius_ + thick / 2));
    painter.rotate(360.0 / spokes);
  }
}

MacBrand::MacBrand(int size, QWidget* parent) : QWidget(parent), size_(size) {
  setFixedSize(sizeHint());
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MacBrand::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box(1, 0.5, size_, size_);
  const qreal radius = mac::kBadgeIconRadius * size_;
  QPainterPath shape;
  shape.addRoundedRect(box, radius, radius);
  paintMacShadow(painter, shape, mac::kBrandShadow);
  QLinearGradient gradient(box.topLeft(), box.bottomRight());
  gradient.setColorAt(0, QColor::fromRgba(mac::kBrandTop));
  gradient.setColorAt(1, QColor::fromRgba(mac::kBrandBottom));
  painter.fillPath(shape, gradient);
  const qreal glyph = mac::kBrandGlyph * size_;
  paintMacGlyph(painter, MacGlyph::Cloud,
                QRectF(box.center().x() - glyph / 2, box.center().y() - glyph / 2, glyph, glyph),
                Qt::white);
}

MacKindIcon::MacKindIcon(FileKind kind, int size, QWidget* parent)
    : QWidget(parent), kind_(kind), size_(size) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MacKindIcon::setKind(FileKind kind) {
  if (kind_ == kind) return;
  kind_ = kind;
  update();
}

void MacKindIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The glyph fills the whole widget, as there is no shadow to leave a margin for.
  paintMacGlyph(painter, macGlyphOf(kind_), rect(), QColor::fromRgba(fileKindColor(kind_)));
}

}  // namespace app
