#include "ui/adaptive_rows.h"

#include <QApplication>
#include <QBoxLayout>

#include "display.h"
#include "ui/macos/widgets_style.h"

namespace app {

namespace {

// More rows than this, added at once, are shown together.
constexpr qsizetype kShownOneByOne = 1;

}  // namespace

QMargins rowPadding(const QWidget& row, bool multiline) {
  const DisplayContext context = displayContextOf(row);
  if (const auto padding = tilePadding(context, {.multiline = multiline})) return *padding;
  using namespace mac;
  return context.direction == Qt::RightToLeft
             ? QMargins(kAdaptivePaddingEnd, 0, kAdaptivePaddingStart, 0)
             : QMargins(kAdaptivePaddingStart, 0, kAdaptivePaddingEnd, 0);
}

bool syncRows(QBoxLayout* layout, QWidget* owner, const QList<QWidget*>& wanted) {
  QList<QWidget*> current;
  for (int i = 0; i < layout->count(); ++i)
    if (QWidget* w = layout->itemAt(i)->widget()) current << w;
  if (current == wanted) return false;
  for (QWidget* w : current) {
    if (wanted.contains(w)) continue;
    layout->removeWidget(w);
    delete w;
  }
  // A row added to a shown owner is shown at once, and each such row costs a pass over its
  // siblings: many rows are added with the owner hidden and shown together with it.
  qsizetype added = 0;
  for (QWidget* w : wanted) added += layout->indexOf(w) < 0;
  const QWidget* focus = QApplication::focusWidget();
  const bool hold =
      added > kShownOneByOne && owner->isVisible() && !(focus && owner->isAncestorOf(focus));
  if (hold) owner->hide();
  // Only rows out of place are touched: taking every row out and back re-parents and re-shows
  // it, and a long list then costs a frame per added row.
  for (int i = 0; i < wanted.size(); ++i) {
    QWidget* w = wanted[i];
    if (layout->itemAt(i) && layout->itemAt(i)->widget() == w) continue;
    const bool kept = layout->indexOf(w) >= 0;
    if (kept)
      layout->removeWidget(w);
    else
      w->setParent(owner);
    layout->insertWidget(i, w);
    if (!kept) w->show();
  }
  if (hold) owner->show();
  return true;
}

bool replaceWidget(QPointer<QWidget>& slot, QWidget* widget) {
  if (slot == widget) return false;
  delete slot;
  slot = widget;
  return true;
}

}  // namespace app
