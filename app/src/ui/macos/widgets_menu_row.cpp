/*
 * Gives a menu row its highlight and its ways of being chosen. Hover and focus changes each
 * request a repaint, because highlighted() depends on both. Clicks and confirming keys run the
 * choose callback, while other keys go on to the parent, where the menu handles arrows and Escape.
 * Subclasses call paintHighlight() first and draw with the ink it returns.
 */
#include "ui/macos/widgets_menu_row.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/macos/widgets_style.h"

namespace app {

MacMenuRow::MacMenuRow(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
}

QColor MacMenuRow::paintHighlight(QPainter& painter, const QColor& ink) const {
  if (!highlighted()) return ink;
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), mac::kMenuItemRadius, mac::kMenuItemRadius);
  painter.fillPath(shape, MacColors::of(this).accent);
  return Qt::white;
}

void MacMenuRow::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void MacMenuRow::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void MacMenuRow::focusInEvent(QFocusEvent*) {
  update();
}

void MacMenuRow::focusOutEvent(QFocusEvent*) {
  update();
}

void MacMenuRow::mouseReleaseEvent(QMouseEvent* event) {
  // A release after dragging off the row chooses nothing.
  if (rect().contains(event->position().toPoint()) && choose) choose();
}

void MacMenuRow::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && choose) {
    choose();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace app
