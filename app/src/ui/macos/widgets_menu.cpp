/*
 * Shows a context menu as a child widget that covers its window, with one row widget for each
 * entry inside a painted box. Opening dismisses the menu already there, notes the focus, places
 * the box and takes the keyboard. A click or key on a row runs its callback, which leads by index
 * to the menu's own choose(), and that closes the menu before the entry runs. The flag done_ goes
 * from false to true once: it makes closing happen a single time and hides a closing menu from
 * openOf() until its deferred deletion.
 */
#include "ui/macos/widgets_menu.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "ui/macos/widgets_menu_row.h"
#include "ui/macos/widgets_modal.h"

namespace app {

namespace {

class ContextRow : public MacMenuRow {
 public:
  ContextRow(const MacMenuEntry& entry, QWidget* parent) : MacMenuRow(parent), entry_(entry) {}
  QSize sizeHint() const override {
    const qreal text =
        QFontMetricsF(MacText::font(mac::kMenuTextSize)).horizontalAdvance(entry_.label);
    // Rounding up keeps a fractional text width from costing the label its last letters.
    return {std::max(mac::kContextItemMinWidth,
                     int(std::ceil(textLeft() + text + mac::kMenuItemPadding))),
            mac::kContextItemHeight};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const MacColors colors = MacColors::of(this);
    const QColor ink =
        paintHighlight(painter, entry_.destructive ? colors.danger() : colors.label());
    const qreal glyph = mac::kContextGlyph;
    if (entry_.glyph != MacGlyph::None)
      paintMacGlyph(painter, entry_.glyph,
                    QRectF(mac::kMenuItemPadding, height() / 2.0 - glyph / 2, glyph, glyph), ink);
    painter.setFont(MacText::font(mac::kMenuTextSize));
    painter.setPen(ink);
    const QRectF text(textLeft(), 0, width() - textLeft() - mac::kMenuItemPadding, height());
    // The extra unit absorbs rounding, so a label that just fits is not shortened.
    painter.drawText(
        text, Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetricsF(painter.font()).elidedText(entry_.label, Qt::ElideRight, text.width() + 1));
  }
  // The glyph's column is reserved even for an entry without one, which keeps the labels aligned.
  static int textLeft() {
    return mac::kMenuItemPadding + int(mac::kContextGlyph) + mac::kContextGlyphGap;
  }

 private:
  MacMenuEntry entry_;
};

}  // namespace

MacContextMenu* MacContextMenu::open(QWidget* place, const QPoint& at,
                                     QList<MacMenuEntry> entries) {
  // This comes before the focus is read below: dismissing hands the focus back, so the new menu
  // remembers the earlier widget and not the old menu.
  if (MacContextMenu* old = openOf(place)) old->dismiss();
  QWidget* window = place->window();
  auto* menu = new MacContextMenu(window, std::move(entries));
  menu->previousFocus_ = QApplication::focusWidget();
  // The menu fills the window from its origin, so window coordinates serve as its own.
  menu->place(place->mapTo(window, at));
  menu->show();
  menu->raise();
  menu->setFocus(Qt::PopupFocusReason);
  return menu;
}

MacContextMenu* MacContextMenu::openOf(const QWidget* place) {
  if (place == nullptr) return nullptr;
  // A dismissed menu stays a child until its deferred deletion runs, hence the check of done_.
  for (auto* menu : place->window()->findChildren<MacContextMenu*>(Qt::FindDirectChildrenOnly))
    if (!menu->done_) return menu;
  return nullptr;
}

MacContextMenu::MacContextMenu(QWidget* window, QList<MacMenuEntry> entries)
    : QWidget(window), entries_(std::move(entries)) {
  setObjectName(QStringLiteral("mac-menu"));
  setGeometry(window->rect());
  setFocusPolicy(Qt::StrongFocus);
  markMacModal(this);
  for (int i = 0; i < entries_.size(); ++i) {
    auto* row = new ContextRow(entries_[i], this);
    row->setObjectName(QStringLiteral("mac-menu-") + entries_[i].label);
    row->choose = [this, i] { choose(i); };
    rows_ << row;
  }
}

void MacContextMenu::place(const QPoint& at) {
  int width = mac::kContextItemMinWidth;
  for (QWidget* row : rows_) width = std::max(width, row->sizeHint().width());
  const int pad = mac::kMenuPadding;
  const int item = mac::kContextItemHeight;
  const int margin = mac::kMenuWindowMargin;
  // For example, a box 200 wide opened at x = 700 in a window 800 wide would end at 899, so it is
  // moved to end at 700 and spans 501 to 700.
  QRect box(at, QSize(width + 2 * pad, pad + item * int(rows_.size()) + pad));
  // Opens leftwards or upwards where the window ends.
  if (box.right() > rect().right() - margin) box.moveRight(at.x());
  if (box.bottom() > rect().bottom() - margin) box.moveBottom(at.y());
  box.moveRight(std::min(box.right(), rect().right() - margin));
  box.moveBottom(std::min(box.bottom(), rect().bottom() - margin));
  // Left and top are corrected last, so in a window too small for the box its first rows stay in
  // view.
  box.moveLeft(std::max(margin, box.left()));
  box.moveTop(std::max(margin, box.top()));
  box_ = box;
  for (int i = 0; i < rows_.size(); ++i)
    rows_[i]->setGeometry(box.left() + pad, box.top() + pad + item * i, width, item);
}

QStringList MacContextMenu::labels() const {
  QStringList out;
  for (const MacMenuEntry& entry : entries_) out << entry.label;
  return out;
}

void MacContextMenu::choose(int index) {
  if (done_ || index < 0 || index >= entries_.size()) return;
  // A copy, because dismiss() schedules the menu and its entries for deletion and the callable may
  // outlive them.
  const std::function<void()> run = entries_[index].run;
  dismiss();
  if (run) run();
}

void MacContextMenu::dismiss() {
  if (done_) return;
  // Set before anything else, since hiding, moving the focus or a closed() handler may lead back
  // here.
  done_ = true;
  hide();
  if (previousFocus_) previousFocus_->setFocus(Qt::PopupFocusReason);
  Q_EMIT closed();
  // Deferred because the call often comes from a row's own event handler, which still has to
  // return.
  deleteLater();
}

void MacContextMenu::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintMacMenuBox(painter, QRectF(box_).adjusted(0.5, 0.5, -0.5, -0.5), MacColors::of(this));
}

void MacContextMenu::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    dismiss();
    return;
  }
  if (event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) {
    // Arrow keys arrive here because a row passes on what it doesn't handle. With no row focused
    // the index is -1, so Down goes to the first row and Up to the last; past either end the focus
    // stays put.
    int index = int(rows_.indexOf(focusWidget()));
    if (index < 0)
      index = event->key() == Qt::Key_Down ? 0 : int(rows_.size()) - 1;
    else
      index += event->key() == Qt::Key_Down ? 1 : -1;
    if (index >= 0 && index < rows_.size()) rows_[index]->setFocus();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MacContextMenu::mousePressEvent(QMouseEvent* event) {
  // A press on a row also arrives here, falls inside the box and does nothing; the row acts on the
  // release.
  if (!box_.contains(event->position().toPoint())) dismiss();
}

}  // namespace app
