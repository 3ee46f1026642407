/*
 * Draws a rounded, filled button and runs the stored action when it is clicked. The colours and
 * the mouse hit test both go through active(), so without an action, or disabled, the button
 * cannot be pressed with the mouse. One connection made in the constructor reads the action at
 * click time, so replacing the action needs no new connection.
 */
#include "ui/adaptive_button.h"

#include <QPainter>
#include <QPainterPath>

#include "ui/macos/widgets_style.h"

namespace app {

AdaptiveButton::AdaptiveButton(const QString& label, std::function<void()> action,
                               const QString& key, QWidget* parent)
    : QAbstractButton(parent), action_(std::move(action)) {
  setText(label);
  setObjectName(key);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::TabFocus);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (action_) action_();
  });
}

void AdaptiveButton::setAction(std::function<void()> action) {
  // Only gaining or losing an action changes the look, so swapping one action for another skips
  // the repaint. The old state has to be read before the move overwrites it.
  const bool had = bool(action_);
  action_ = std::move(action);
  if (had != bool(action_)) update();
}

QSize AdaptiveButton::sizeHint() const {
  return {mac::kAdaptiveButtonWidth, mac::kAdaptiveButtonHeight};
}

bool AdaptiveButton::hitButton(const QPoint& pos) const {
  return active() && QAbstractButton::hitButton(pos);
}

void AdaptiveButton::paintEvent(QPaintEvent*) {
  using namespace mac;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MacColors colors = MacColors::of(this);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), kAdaptiveButtonRadius, kAdaptiveButtonRadius);
  QColor fill = colors.accent;
  QColor ink = Qt::white;
  if (!active()) {
    fill = colors.tone(kSeparatorGrey);
    ink = colors.secondaryLabel();
  } else if (isDown()) {
    fill = macMix(fill, Qt::black, kButtonPressedMix);
  }
  painter.fillPath(shape, fill);
  painter.setFont(MacText::font(kAdaptiveButtonTextSize, QFont::DemiBold));
  painter.setPen(ink);
  // At a width of 300 and a padding of 16 the text gets 268 and is elided beyond that.
  const int padding = kAdaptiveButtonPadding;
  painter.drawText(
      rect().adjusted(padding, 0, -padding, 0), Qt::AlignCenter,
      QFontMetricsF(painter.font()).elidedText(text(), Qt::ElideRight, width() - 2 * padding));
}

}  // namespace app
