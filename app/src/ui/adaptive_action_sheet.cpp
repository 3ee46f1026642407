/*
 * Covers a window with a dimmed overlay and keeps a box of choices centred near its bottom edge.
 * The box and the callback have to be supplied by the befriended AdaptiveUi, and the box must be
 * there before the window is resized or the overlay is pressed, as both use it unchecked. Escape
 * and a press beside the box end in finish() with no key, and the callback is called at most once.
 */
#include "ui/adaptive_action_sheet.h"

#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>

#include "ui/macos/widgets_modal.h"

namespace app {

AdaptiveActionSheet::AdaptiveActionSheet(QWidget* window) : QWidget(window) {
  setObjectName(QStringLiteral("adaptive-actions"));
  markMacModal(this);
  setGeometry(window->rect());
  // The overlay is not in a layout, so it learns of a new window size by watching the window's
  // events.
  window->installEventFilter(this);
  setFocusPolicy(Qt::StrongFocus);
}

AdaptiveActionSheet* AdaptiveActionSheet::openSheet(const QWidget* place) {
  if (!place) return nullptr;
  for (auto* sheet :
       place->window()->findChildren<AdaptiveActionSheet*>(Qt::FindDirectChildrenOnly))
    if (!sheet->finished_) return sheet;
  return nullptr;
}

void AdaptiveActionSheet::finish(std::optional<QString> key) {
  if (finished_) return;
  // Raised before the callback runs, so that a nested call does nothing and openSheet() already
  // passes over this sheet, which lives on until deleteLater() takes effect.
  finished_ = true;
  hide();
  auto done = std::move(done_);
  if (done) done(std::move(key));
  deleteLater();
}

void AdaptiveActionSheet::place() {
  setGeometry(parentWidget()->rect());
  using namespace mac;
  const int width = std::min(this->width() - 2 * kAdaptiveSheetMargin, kAdaptiveSheetMaxWidth);
  // A long message wraps: the box is as high as its rows need at this width.
  QLayout* layout = box_->layout();
  const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                                 : layout->sizeHint().height();
  box_->setGeometry((this->width() - width) / 2, this->height() - kAdaptiveSheetMargin - height,
                    width, height);
}

void AdaptiveActionSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor::fromRgba(mac::kAlertBarrier));
}

// A click beside the sheet cancels it.
void AdaptiveActionSheet::mousePressEvent(QMouseEvent* event) {
  if (!box_->geometry().contains(event->position().toPoint())) finish(std::nullopt);
}

void AdaptiveActionSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    finish(std::nullopt);
    return;
  }
  QWidget::keyPressEvent(event);
}

bool AdaptiveActionSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

}  // namespace app
