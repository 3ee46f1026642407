/*
 * Lays items out in rows that wrap at the available width. One routine, arrange, does both
 * measuring and placing: heightForWidth runs it without moving anything and setGeometry runs it
 * for real, so both break the lines alike. The layout owns its items and deletes those still in it
 * when it goes.
 */
#include "ui/macos/widgets_flow.h"

#include <QWidget>

#include <algorithm>

namespace app {

MacFlowLayout::MacFlowLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) {
  setContentsMargins(0, 0, 0, 0);
}

MacFlowLayout::~MacFlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

QLayoutItem* MacFlowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int MacFlowLayout::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  return arrange(QRect(0, 0, width, 0).marginsRemoved(m), false) + m.top() + m.bottom();
}

QSize MacFlowLayout::minimumSize() const {
  QSize size;
  for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void MacFlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect.marginsRemoved(contentsMargins()), true);
}

int MacFlowLayout::arrange(const QRect& rect, bool place) const {
  int x = rect.x();
  int y = rect.y();
  int line = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    QSize hint = item->sizeHint();
    // A widget wider than the line is given the line's width.
    hint.setWidth(std::min(hint.width(), std::max(rect.width(), 0)));
    // The first item of a line never wraps. QRect's right() is x + width - 1, hence the + 1: in a
    // width of 100, items of 60 and 40 without a gap share a line.
    if (x > rect.x() && x + hint.width() > rect.right() + 1) {
      x = rect.x();
      y += line + gap_;
      line = 0;
    }
    if (place) item->setGeometry(QRect(QPoint(x, y), hint));
    x += hint.width() + gap_;
    line = std::max(line, hint.height());
  }
  return y + line - rect.y();
}

}  // namespace app
