#pragma once

// What the entries of the set's menus share: the highlight under the pointer or the focus, and
// choosing by a click or by Return, Enter or Space.

#include <QColor>
#include <QWidget>

#include <functional>

class QPainter;

namespace app {

class MacMenuRow : public QWidget {
 public:
  explicit MacMenuRow(QWidget* parent);
  std::function<void()> choose;
  bool highlighted() const { return hovered_ || hasFocus(); }

 protected:
  // Fills the highlight when there is one; the ink the entry's content is then drawn in.
  QColor paintHighlight(QPainter& painter, const QColor& ink) const;

  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool hovered_ = false;
};

}  // namespace app
