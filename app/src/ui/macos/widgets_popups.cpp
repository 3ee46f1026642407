/*
 * Implements a pop-up button and the menu it opens. The button holds the items, the current value
 * and an action; opening builds a menu that covers the whole window, with one row per item inside
 * a smaller box. Choosing a row goes back to the button, which closes the menu and then calls the
 * action with the item's value. It does not store that value itself: the button shows the new
 * choice once setValue is called.
 */
#include "ui/macos/widgets_popups.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "ui/macos/widgets_glyphs.h"
#include "ui/macos/widgets_menu_row.h"
#include "ui/macos/widgets_modal.h"

namespace app {

namespace {

class PopupItemRow : public MacMenuRow {
 public:
  PopupItemRow(const QString& label, bool checked, QWidget* parent)
      : MacMenuRow(parent), label_(label), checked_(checked) {}
  // Rounded up so that a label of fractional width still fits.
  QSize sizeHint() const override {
    const qreal text = QFontMetricsF(MacText::font(mac::kMenuTextSize)).horizontalAdvance(label_);
    return {
        std::max(mac::kMenuItemMinWidth, int(std::ceil(textLeft() + text + mac::kMenuItemPadding))),
        mac::kMenuItemHeight};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const MacColors colors = MacColors::of(this);
    // The highlight decides the ink, so it is painted first and its colour serves both check mark
    // and label.
    const QColor ink = paintHighlight(painter, colors.label());
    if (checked_) {
      // The check mark is centred in its column.
      const qreal glyph = mac::kMenuCheckGlyph;
      paintMacGlyph(painter, MacGlyph::Check,
                    QRectF(mac::kMenuItemPadding + (mac::kMenuCheckColumn - glyph) / 2,
                           height() / 2.0 - glyph / 2, glyph, glyph),
                    ink);
    }
    painter.setFont(MacText::font(mac::kMenuTextSize));
    painter.setPen(ink);
    painter.drawText(QRectF(textLeft(), 0, width() - textLeft() - mac::kMenuItemPadding, height()),
                     Qt::AlignLeft | Qt::AlignVCenter, label_);
  }
  // Used for measuring and painting alike. The check column is reserved in unchecked rows too, so
  // all labels line up.
  static constexpr int textLeft() {
    return mac::kMenuItemPadding + mac::kMenuCheckColumn + mac::kMenuCheckGap;
  }

 private:
  QString label_;
  bool checked_;
};

}  // namespace

MacPopup::MacPopup(QWidget* parent) : QWidget(parent) {
  // Tab reaches the button, but a click does not take the focus from where it is.
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

MacPopup::MacPopup(const QList<MacPopupItem>& items, const QVariant& value,
                   std::function<void(const QVariant&)> action, QWidget* parent)
    : MacPopup(parent) {
  items_ = items;
  value_ = value;
  action_ = std::move(action);
}

void MacPopup::setItems(const QList<MacPopupItem>& items) {
  bool same = items.size() == items_.size();
  // Setting an equal list again leaves an open menu alone. A changed list closes it, since its
  // rows refer to items by index.
  for (int i = 0; same && i < items.size(); ++i)
    same = items[i].value == items_[i].value && items[i].label == items_[i].label;
  if (same) return;
  items_ = items;
  closeMenu();
  updateGeometry();
  update();
}

void MacPopup::setValue(const QVariant& value) {
  // QVariant can find values of different numeric types equal, such as 1 and 1.0; the type is
  // compared too, so that such a change is still stored.
  if (value_ == value && value_.typeId() == value.typeId()) return;
  value_ = value;
  update();
}

void MacPopup::setAction(std::function<void(const QVariant&)> action) {
  const bool had = bool(action_);
  action_ = std::move(action);
  if (!action_) closeMenu();
  // Only gaining or losing an action changes the look (see active()); swapping one for another
  // needs no repaint.
  if (had != bool(action_)) update();
}

bool MacPopup::active() const {
  return isEnabled() && action_;
}

// The first item wins when several have the same value.
int MacPopup::checkedIndex() const {
  for (int i = 0; i < items_.size(); ++i)
    if (items_[i].value == value_) return i;
  return -1;
}

// A value that matches no item shows the first one: with items 1, 2, 3 and value 7 the button
// reads as item 1, yet checkedIndex() is -1 and the menu checks no row.
int MacPopup::shownIndex() const {
  if (items_.isEmpty()) return -1;
  return std::max(0, checkedIndex());
}

QString MacPopup::shownLabel() const {
  const int index = shownIndex();
  return index < 0 ? QString() : items_[index].label;
}

// As wide as the widest item, so choosing another one moves nothing around it.
QSize MacPopup::sizeHint() const {
  const QFontMetricsF metrics(MacText::font(MacTextStyle::Body));
  qreal text = 0;
  for (const MacPopupItem& item : items_)
    text = std::max(text, metrics.horizontalAdvance(item.label));
  return {int(std::ceil(mac::kPopupPaddingLeft + text + mac::kPopupGap + mac::kPopupSquare +
                        mac::kPopupPaddingRight)),
          mac::kPopupHeight};
}

void MacPopup::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MacColors colors = MacColors::of(this);
  // Set before anything is drawn, so that the whole button is dimmed.
  if (!active()) painter.setOpacity(mac::kDisabledOpacity);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -1);
  QPainterPath shape;
  shape.addRoundedRect(box, mac::kPopupRadius, mac::kPopupRadius);
  paintMacLightShadow(painter, shape, colors);
  painter.fillPath(shape, colors.controlFill());
  painter.setPen(QPen(colors.hairline(), mac::kHairlineWidth));
  painter.drawPath(shape);
  const qreal side = mac::kPopupSquare;
  const QRectF square(box.right() - mac::kPopupPaddingRight - side, box.center().y() - side / 2,
                      side, side);
  QPainterPath squareShape;
  squareShape.addRoundedRect(square, mac::kPopupSquareRadius, mac::kPopupSquareRadius);
  painter.fillPath(squareShape, colors.accent);
  const qreal chevronInset = (side - mac::kPopupChevron) / 2;
  paintMacGlyph(painter, MacGlyph::ChevronUpDown,
                square.adjusted(chevronInset, chevronInset, -chevronInset, -chevronInset),
                Qt::white);
  painter.setFont(MacText::font(MacTextStyle::Body));
  painter.setPen(colors.label());
  const QRectF textBox(mac::kPopupPaddingLeft, 0,
                       square.left() - mac::kPopupPaddingLeft - mac::kPopupGap, height());
  // The box ends half a pixel inside the widget, which can leave the widest label half a pixel
  // short: a label 60 wide may get 59.5. The extra 1 keeps it from being elided.
  painter.drawText(
      textBox, Qt::AlignLeft | Qt::AlignVCenter,
      QFontMetricsF(painter.font()).elidedText(shownLabel(), Qt::ElideRight, textBox.width() + 1));
}

void MacPopup::mousePressEvent(QMouseEvent* event) {
  if (!active() || event->button() != Qt::LeftButton) return;
  if (menuOpen())
    closeMenu();
  else
    openMenu();
}

void MacPopup::keyPressEvent(QKeyEvent* event) {
  if (active() && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Down)) {
    openMenu();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MacPopup::openMenu() {
  // An inactive button, an open menu or an empty list makes this do nothing.
  if (!active() || menu_ || items_.isEmpty()) return;
  menu_ = new MacPopupMenu(this);
  menu_->show();
  menu_->raise();
}

void MacPopup::closeMenu() {
  if (!menu_) return;
  MacPopupMenu* menu = menu_;
  // Cleared first, so a nested call while the menu hides returns at once.
  menu_ = nullptr;
  // Read before hiding, because hiding moves the focus away. The focus returns to the button only
  // if the menu had it.
  const bool hadFocus = menu->isAncestorOf(QApplication::focusWidget());
  menu->hide();
  // Deferred, because the call often comes from an event handler of the menu itself.
  menu->deleteLater();
  if (hadFocus) setFocus(Qt::PopupFocusReason);
}

void MacPopup::choose(int index) {
  if (!active() || index < 0 || index >= items_.size()) return;
  // Copied, because the action may replace the items while it still uses the value.
  const QVariant value = items_[index].value;
  closeMenu();
  action_(value);
}

// The menu covers the window so a click beside it closes it; the box stands below the button.
MacPopupMenu::MacPopupMenu(MacPopup* popup) : QWidget(popup->window()), popup_(popup) {
  setObjectName(popup->objectName().isEmpty() ? QStringLiteral("popup-menu")
                                              : popup->objectName() + QStringLiteral("-menu"));
  setGeometry(parentWidget()->rect());
  markMacModal(this);
  const int checked = popup->checkedIndex();
  int width = mac::kMenuItemMinWidth;
  for (int i = 0; i < popup->items().size(); ++i) {
    auto* row = new PopupItemRow(popup->items()[i].label, i == checked, this);
    row->setObjectName(QStringLiteral("popup-item-%1").arg(i));
    // The captured index stays valid because setItems closes the menu when the list changes.
    row->choose = [popup, i] { popup->choose(i); };
    width = std::max(width, row->sizeHint().width());
    rows_ << row;
  }
  const int pad = mac::kMenuPadding;
  const int item = mac::kMenuItemHeight;
  const int margin = mac::kMenuWindowMargin;
  const QPoint below = popup->mapTo(parentWidget(), QPoint(0, popup->height() + mac::kMenuOffset));
  // With padding 5 and items 22 high, three rows make 5 + 66 + 5 = 76.
  int height = pad + item * int(rows_.size()) + pad;
  QRect box(below, QSize(width + 2 * pad, height));
  // Keep the box inside the window.
  if (box.right() > rect().right()) box.moveRight(rect().right() - margin);
  // Without room below, the box goes above the button, the same offset away from it.
  if (box.bottom() > rect().bottom())
    box.moveBottom(popup->mapTo(parentWidget(), QPoint(0, -mac::kMenuOffset)).y());
  // The left and top margins are applied last and so win: a box too large for the window runs over
  // at the right or bottom, and its first rows stay in view.
  box.moveLeft(std::max(margin, box.left()));
  box.moveTop(std::max(margin, box.top()));
  for (int i = 0; i < rows_.size(); ++i)
    rows_[i]->setGeometry(box.left() + pad, box.top() + pad + item * i, width, item);
  // Painting and the click test read the box back from this property.
  setProperty("box", box);
  setFocusPolicy(Qt::StrongFocus);
  if (checked >= 0) rows_[checked]->setFocus();
  // The menu stands over the window, not in the pop-up: a pop-up that goes while its menu is open
  // (its sheet closed by a reply) takes the menu along.
  connect(popup, &QObject::destroyed, this, [this] {
    // Hidden at once, since deletion is deferred and popup_ must not be used any more by a key or
    // click.
    hide();
    deleteLater();
  });
}

void MacPopupMenu::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const MacColors colors = MacColors::of(this);
  paintMacMenuBox(painter, QRectF(property("box").toRect()).adjusted(0.5, 0.5, -0.5, -0.5), colors);
}

void MacPopupMenu::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    popup_->closeMenu();
    return;
  }
  if (event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) {
    // Without a focused row the index is -1, so Down goes to row 0 and Up does nothing. At either
    // end the focus stays, without wrapping round.
    int index = int(rows_.indexOf(focusWidget()));
    index = event->key() == Qt::Key_Down ? index + 1 : index - 1;
    if (index >= 0 && index < rows_.size()) rows_[index]->setFocus();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MacPopupMenu::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
}

// A press on the padding inside the box leaves the menu open.
void MacPopupMenu::mousePressEvent(QMouseEvent* event) {
  // A click beside the box closes the menu.
  if (!property("box").toRect().contains(event->position().toPoint())) popup_->closeMenu();
}

}  // namespace app
