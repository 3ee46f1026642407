#pragma once

// The pop-up button of the set and its menu.

#include <QList>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

#include "ui/macos/widgets_style.h"

namespace app {

// One entry of a MacPopup: its value (text or a whole number) and its label.
struct MacPopupItem {
  MacPopupItem(QVariant value, QString label) : value(std::move(value)), label(std::move(label)) {}
  QVariant value;
  QString label;
};

class MacPopupMenu;

// A pop-up button with a menu. The popup does not change its own value: choosing an item runs the
// action with the item's value, and the page passes the new value with setValue.
class MacPopup : public QWidget {
  Q_OBJECT
 public:
  explicit MacPopup(QWidget* parent = nullptr);
  MacPopup(const QList<MacPopupItem>& items, const QVariant& value,
           std::function<void(const QVariant&)> action, QWidget* parent = nullptr);
  void setItems(const QList<MacPopupItem>& items);
  const QList<MacPopupItem>& items() const { return items_; }
  void setValue(const QVariant& value);
  QVariant value() const { return value_; }
  // Without an action the popup is disabled.
  void setAction(std::function<void(const QVariant&)> action);
  bool active() const;
  // The item shown: the first whose value equals the value, else the first; -1 without items.
  int shownIndex() const;
  // The item marked in the menu: the one equal to the value, or -1.
  int checkedIndex() const;
  QString shownLabel() const;

  // The menu while open (its items are named "popup-item-<index>"); null when closed.
  MacPopupMenu* menu() const { return menu_; }
  bool menuOpen() const { return menu_ != nullptr; }
  void openMenu();
  void closeMenu();
  // Chooses the item at the index as a click in the menu does.
  void choose(int index);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QList<MacPopupItem> items_;
  QVariant value_;
  std::function<void(const QVariant&)> action_;
  QPointer<MacPopupMenu> menu_;
};

// The open menu of a MacPopup (a pop-up window 4 below the button).
class MacPopupMenu : public QWidget {
  Q_OBJECT
 public:
  MacPopupMenu(MacPopup* popup);
  // The item widgets in order.
  QList<QWidget*> itemWidgets() const { return rows_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  MacPopup* popup_;
  QList<QWidget*> rows_;
};

}  // namespace app
